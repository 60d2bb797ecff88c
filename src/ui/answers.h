// The answers of the control server: plain-text errors, JSON answers and error objects, all in one
// form, and the reading of request bodies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/message.h"

namespace vantrel::base::json {
class Reader;
}

namespace vantrel::ui {

class Core;

// One request as a route sees it. The body has been read already, up to the server's limit; the
// request's context ends when the window drops the connection or the server closes.
struct Exchange {
  const net::Request& req;
  net::Response& res;
  const base::Context& ctx;
};

// The platform's plain-text error answer: the text and a line feed.
void writeText(net::Response& res, int status, std::string_view text);

// A JSON answer: `json` and a line feed, never cached.
void writeJSONText(net::Response& res, int status, std::string json);
// The same for a value built from keys and values: its keys in sorted order, HTML-significant
// characters escaped.
void writeJSON(net::Response& res, int status, const nlohmann::json& value);
// {"status": word}
void writeStatus(net::Response& res, int status, std::string_view word);
// The same, then `after` once the answer has been written (or could not be).
void writeStatusThen(net::Response& res, int status, std::string_view word, std::function<void()> after);

// The status of an error answer: a backend refusal's own (400 or more), otherwise 400.
int errorStatus(const base::Error& err);
// {"code": the backend's code or "", "error": the person's words for the error}.
void writeError(net::Response& res, Core& core, const base::Error& err);

// Reads the body as one JSON value into a record through `fields` (keys not read are ignored,
// anything after the value is not looked at). On failure (a body over the limit among them)
// answers 400 with the error object and returns false.
bool decode(Exchange& ex, Core& core, const std::function<void(base::json::Reader&)>& fields);

}  // namespace vantrel::ui
