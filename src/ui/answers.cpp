/*
 * Fills in the control server's responses and reads its JSON request bodies. The JSON writers
 * build on one another down to writeJSONText, which sets the status, headers and body, and decode
 * reports its failures through writeError.
 */
#include "ui/answers.h"

#include <utility>

#include "api/error.h"
#include "base/json.h"
#include "ui/core.h"

namespace vantrel::ui {
namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

}  // namespace

void writeText(net::Response& res, int status, std::string_view text) {
  res.status = status;
  // Keeps a browser from guessing a type other than plain text.
  res.Set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  res.SetBody(std::move(body), "text/plain; charset=utf-8");
}

void writeJSONText(net::Response& res, int status, std::string json) {
  res.status = status;
  res.Set("Cache-Control", "no-store");
  json += '\n';
  res.SetBody(std::move(json), kJSONType);
}

void writeJSON(net::Response& res, int status, const nlohmann::json& value) {
  writeJSONText(res, status, base::json::Marshal(value));
}

void writeStatus(net::Response& res, int status, std::string_view word) {
  writeJSON(res, status, base::json::Value{{"status", word}});
}

void writeStatusThen(net::Response& res, int status, std::string_view word, std::function<void()> after) {
  writeStatus(res, status, word);
  res.after = std::move(after);
}

// A backend status of 403 stays 403; one below 400, such as 0, becomes 400, so an error never goes
// out as a success.
int errorStatus(const base::Error& err) {
  if (const auto* backend = err.As<api::Error>(); backend != nullptr && backend->Status >= 400) {
    return backend->Status;
  }
  return 400;
}

void writeError(net::Response& res, Core& core, const base::Error& err) {
  const auto* backend = err.As<api::Error>();
  base::json::Value body = {
      {"code", backend != nullptr ? backend->Code : std::string()},
      {"error", core.HumanError(err)},
  };
  writeJSON(res, errorStatus(err), body);
}

// Failures from receiving, parsing and reading fields meet in one err. After false the response is
// already filled in, so the caller should just return; its record may be partly filled.
bool decode(Exchange& ex, Core& core, const std::function<void(base::json::Reader&)>& fields) {
  base::Error err = ex.req.bodyErr;
  if (!err) {
    base::Result<base::json::Value> value = base::json::ParseFirst(ex.req.body);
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
