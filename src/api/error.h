// The failure of a backend request that produced a status, and the rules that turn an error answer
// into one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::api {

// Carried as the payload of a base::Error; callers find it through any wrapping with
// err.As<api::Error>() and branch on Status, Code and FromBackend.
struct Error {
  int Status = 0;       // HTTP status; 401 also for the local "no usable session" errors
  std::string Code;     // machine-readable code after normalizeCode, may be empty
  std::string Message;  // the backend's text, a summary of a foreign answer, or a local text
  bool FromBackend = false;  // the answer carried the backend's own error envelope with content

  // "code (HTTP 403): message", or "HTTP 502: message" when there is no code.
  std::string text() const;
  // This error as a value to return; its text is text().
  base::Error err() const;
};

// Errors with fixed texts, compared by identity.
inline const base::Error kErrNoHosts = base::Error::New("api: список хостов пуст");
inline const base::Error kErrNoDeviceID = base::Error::New("api: не задан идентификатор устройства");
inline const base::Error kErrNoDeviceIDReturned = base::Error::New("api: бэкенд не вернул идентификатор устройства");
inline const base::Error kErrNoAccessTokenReturned = base::Error::New("api: бэкенд не вернул токен доступа");
inline const base::Error kErrEventTypeRequired = base::Error::New("api: event_type обязателен");

// A generic code ("", "entitlement_blocked", "entitlement_unavailable", "forbidden") whose text,
// trimmed, is one of the specific reasons the client acts on becomes that reason; any other code
// stays as it is.
std::string normalizeCode(std::string_view code, std::string_view text);

// Describes an error answer without the backend's envelope: "пустой ответ", or
// "ответ не от бэкенда (<kind>, <n> Б)" with the kind of page and its length in bytes as read.
std::string summarizeForeignBody(std::string_view body);

}  // namespace vantrel::api
