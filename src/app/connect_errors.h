// The typed failures of a connection attempt. Each is a payload of a base::Error, found through any
// wrapping with err.As<T>(), or an identity sentinel; the messages turn them into sentences.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vantrel::app {

// No level of the allocation came up. One line per skipped or failed level, in the order met.
struct ConnectFailure {
  std::vector<std::string> Attempts;

  std::string text() const { return "ни один уровень не поднялся: " + base::Join(Attempts, "; "); }
};

inline base::Error MakeConnectFailure(std::vector<std::string> attempts) {
  ConnectFailure failure{std::move(attempts)};
  std::string text = failure.text();
  return base::Error::WithPayload(std::move(text), std::move(failure));
}

// The transport the person chose is not offered by the allocation. `Err` is the allocation's own
// error as received (may be absent); it is also the wrapped cause, so err.As<api::Error>() still
// finds the backend's answer behind it.
struct TransportUnavailableError {
  std::string Transport;
  base::Error Err;

  std::string text() const { return "выбранный протокол недоступен: " + Transport; }
};

inline base::Error MakeTransportUnavailable(std::string transport, base::Error err = {}) {
  TransportUnavailableError payload{std::move(transport), err};
  std::string text = payload.text();
  return base::Error::WithPayload(std::move(text), std::move(payload), std::move(err));
}

// The backend allocated a session with no levels at all.
inline const base::Error kErrEmptyAllocation = base::Error::New("бэкенд вернул пустой список уровней подключения");

}  // namespace vantrel::app
