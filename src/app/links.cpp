// The named links the screen can open: site pages, the support chat, the update page and the log
// folder, opened through the platform's default handler.
#include <filesystem>
#include <mutex>
#include <string>

#include <vantrel/build_settings.h>

#include "app/app.h"
#include "app/internal.h"
#include "base/text.h"

namespace vantrel::app {
namespace {

std::string cleanSiteBaseURL(std::string_view address) {
  std::string_view cleaned = base::TrimSpace(address);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.remove_suffix(1);
  return std::string(cleaned);
}

// Set once at start-up before any task reads it; the lock only keeps tests honest.
std::mutex siteMu;
std::string& siteSetting() {
  static std::string site = cleanSiteBaseURL(settings::kSiteBaseURL);
  return site;
}

// The path without "." and ".." elements, doubled separators or a trailing separator.
std::string cleanPath(const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace

void SetSiteBaseURL(std::string_view address) {
  std::string cleaned = cleanSiteBaseURL(address);
  if (cleaned.empty()) return;
  std::lock_guard lock(siteMu);
  siteSetting() = std::move(cleaned);
}

std::string siteBaseURL() {
  std::lock_guard lock(siteMu);
  return siteSetting();
}

base::Result<std::string> App::resolveLink(std::string_view name) const {
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  if (key == "logs") return cleanPath(store_->Dir());
  if (key == "site") return siteBaseURL();
  if (key == "slots") return siteBaseURL() + "/keys";
  if (key == "account") return siteBaseURL() + "/login";
  if (key == "premium") return siteBaseURL() + "/buy";
  if (key == "support") return std::string(settings::kSupportChatURL);
  if (key == "update") {
    std::string address;
    {
      std::lock_guard lock(mu_);
      address = std::string(base::TrimSpace(updateURL_));
    }
    if (!base::ToLowerASCII(address).starts_with("https://")) {
      return base::Error::New("прод не назвал адрес обновления");
    }
    return address;
  }
  return base::Error::Errorf("неизвестное назначение %q", {name});
}

base::Error App::OpenLink(std::string_view name) {
  base::Result<std::string> target = resolveLink(name);
  if (!target.ok()) return target.error();
  if (!openExternal_) return base::Error::New("открытие ссылок недоступно в этой сборке");
  return openExternal_(*target);
}

}  // namespace vantrel::app
