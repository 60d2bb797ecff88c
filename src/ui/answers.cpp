#include "ui/answers.h"

#include <utility>

#include "api/error.h"
#include "base/json.h"
#include "ui/core.h"

namespace vantrel::ui {
namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

}  // namespace

Body readBody(const httplib::ContentReader& reader, size_t limit) {
  Body body;
  bool tooLarge = false;
  bool complete = reader([&](const char* data, size_t length) {
    if (length > limit - body.text.size()) {
      tooLarge = true;
      return false;
    }
    body.text.append(data, length);
    return true;
  });
  if (tooLarge) {
    body.err = base::Error::New("http: request body too large");
  } else if (!complete) {
    body.err = base::Error::New("unexpected EOF");
  }
  if (body.err) body.text.clear();
  return body;
}

void writeText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void writeJSONText(httplib::Response& res, int status, std::string json) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  json += '\n';
  res.set_content(std::move(json), kJSONType);
}

void writeJSON(httplib::Response& res, int status, const nlohmann::json& value) {
  writeJSONText(res, status, base::json::Marshal(value));
}

void writeStatus(httplib::Response& res, int status, std::string_view word) {
  writeJSON(res, status, base::json::Value{{"status", word}});
}

void writeStatusThen(httplib::Response& res, int status, std::string_view word, std::function<void()> after) {
  // The releaser of a content provider runs when the answer is done with, after it was written.
  std::string body = base::json::Marshal(base::json::Value{{"status", word}}) + "\n";
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  size_t length = body.size();
  res.set_content_provider(
      length, kJSONType,
      [body = std::move(body)](size_t offset, size_t count, httplib::DataSink& sink) {
        return sink.write(body.data() + offset, count);
      },
      [after = std::move(after)](bool) { after(); });
}

int errorStatus(const base::Error& err) {
  if (const auto* backend = err.As<api::Error>(); backend != nullptr && backend->Status >= 400) {
    return backend->Status;
  }
  return 400;
}

void writeError(httplib::Response& res, Core& core, const base::Error& err) {
  const auto* backend = err.As<api::Error>();
  base::json::Value body = {
      {"code", backend != nullptr ? backend->Code : std::string()},
      {"error", core.HumanError(err)},
  };
  writeJSON(res, errorStatus(err), body);
}

bool decode(Exchange& ex, Core& core, const std::function<void(base::json::Reader&)>& fields) {
  base::Error err = ex.body.err;
  if (!err) {
    base::Result<base::json::Value> value = base::json::ParseFirst(ex.body.text);
    if (value.ok()) {
      base::json::Reader reader(*value);
      fields(reader);
      err = reader.error();
    } else {
      err = value.error();
    }
  }
  if (!err) return true;
  writeError(ex.res, core, err);
  return false;
}

}  // namespace vantrel::ui
