#include "api/error.h"

#include <array>

#include "base/text.h"

namespace vantrel::api {

std::string Error::text() const {
  if (!Code.empty()) return base::Format("%s (HTTP %d): %s", {Code, Status, Message});
  return base::Format("HTTP %d: %s", {Status, Message});
}

base::Error Error::err() const { return base::Error::WithPayload(text(), *this); }

std::string normalizeCode(std::string_view code, std::string_view text) {
  static constexpr std::array<std::string_view, 4> kGeneric = {"", "entitlement_blocked", "entitlement_unavailable",
                                                               "forbidden"};
  static constexpr std::array<std::string_view, 5> kSpecific = {
      "device_revoked", "region_not_allowed", "capability_disabled", "free_quota_exhausted", "device_limit_exceeded"};
  auto contains = [](const auto& list, std::string_view value) {
    for (std::string_view entry : list) {
      if (entry == value) return true;
    }
    return false;
  };
  const std::string_view reason = base::TrimSpace(text);
  if (contains(kGeneric, code) && contains(kSpecific, reason)) return std::string(reason);
  return std::string(code);
}

std::string summarizeForeignBody(std::string_view body) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return "пустой ответ";
  const std::string lower = base::ToLowerASCII(trimmed.substr(0, 16));
  std::string_view kind = "текст";
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
    kind = "HTML-страница";
  } else if (trimmed.front() == '{' || trimmed.front() == '[') {
    kind = "чужой JSON";
  }
  return base::Format("ответ не от бэкенда (%s, %d Б)", {kind, body.size()});
}

}  // namespace vantrel::api
