// Request bodies and the answers of the control server: plain-text errors, JSON answers and error
// objects, all in one form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::base::json {
class Reader;
}

namespace vantrel::ui {

class Core;

// Request bodies are read up to this size; one byte more fails.
inline constexpr size_t kBodyLimit = size_t{1} << 20;

// A request body as read: its text, or why it could not be read.
struct Body {
  std::string text;
  base::Error err;
};

// Reads a body through a counter that refuses more than `limit` bytes, whatever the framing:
// a length given in advance and a chunked body alike.
Body readBody(const httplib::ContentReader& reader, size_t limit = kBodyLimit);

// One request as a route sees it: its body, already read, and its context, which ends when the
// server closes.
struct Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  const Body& body;
  const base::Context& ctx;
};

// The platform's plain-text error answer: the text and a line feed.
void writeText(httplib::Response& res, int status, std::string_view text);

// A JSON answer: `json` and a line feed, never cached.
void writeJSONText(httplib::Response& res, int status, std::string json);
// The same for a value built from keys and values: its keys in sorted order, HTML-significant
// characters escaped.
void writeJSON(httplib::Response& res, int status, const nlohmann::json& value);
// {"status": word}
void writeStatus(httplib::Response& res, int status, std::string_view word);
// The same, then `after` once the answer has been written (or could not be).
void writeStatusThen(httplib::Response& res, int status, std::string_view word, std::function<void()> after);

// The status of an error answer: a backend refusal's own (400 or more), otherwise 400.
int errorStatus(const base::Error& err);
// {"code": the backend's code or "", "error": the person's words for the error}.
void writeError(httplib::Response& res, Core& core, const base::Error& err);

// Reads the body as one JSON value into a record through `fields` (keys not read are ignored,
// anything after the value is not looked at). On failure answers 400 with the error object and
// returns false.
bool decode(Exchange& ex, Core& core, const std::function<void(base::json::Reader&)>& fields);

}  // namespace vantrel::ui
