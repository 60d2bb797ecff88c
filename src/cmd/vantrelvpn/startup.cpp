/*
 * Settles the start-up choices from build settings, flags, the environment and the system, and
 * holds the log file's opening and closing and the immediate exit. Several decisions come in
 * pairs: one overload takes its inputs as arguments, and the other feeds it the build setting or
 * the system's answer. baseURLs only chooses addresses, while backendAddresses also logs an
 * ignored override, so that notice reaches the log file only if setupLogging ran first.
 */
#include "cmd/vantrelvpn/startup.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <vantrel/build_settings.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "store/store.h"
#include "winsys/winsys.h"

namespace vantrel::cmd {
namespace {

// An unset variable reads as empty, so callers treat unset and blank alike. The view points into
// the environment and must not outlive a change to that variable.
std::string_view Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Splits a comma-separated address list, trimming every entry and dropping the empty ones.
void AppendAddressList(std::string_view list, std::vector<std::string>& out) {
  for (const std::string& entry : base::Split(list, ",")) {
    std::string_view trimmed = base::TrimSpace(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
}

}  // namespace

int64_t buildVersionCode(std::string_view setting) {
  std::string_view text = base::TrimSpace(setting);
  int64_t code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // from_chars stops at the first character it cannot use, so the end check is what rejects 1.6,
  // read as 1 with .6 left over. A number too big for int64_t sets ec instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || code < 0) return 0;
  return code;
}

int64_t buildVersionCode() { return buildVersionCode(settings::kVersionCode); }

bool isRelease(std::string_view release_switch) { return !base::IsBlank(release_switch); }

bool isRelease() { return isRelease(settings::kReleaseBuild); }

BuiltInAddresses builtInAddresses() {
  return BuiltInAddresses{settings::kAPIBaseURL, settings::kAPIFallbackURLs, isRelease()};
}

BaseURLs baseURLs(std::string_view api_flag, std::string_view fallback_flag, const BuiltInAddresses& built_in) {
  std::string_view env_api = base::TrimSpace(Getenv("VANTRELVPN_API_BASE_URL"));
  std::string_view env_fallback = base::TrimSpace(Getenv("VANTRELVPN_API_FALLBACK_BASE_URLS"));
  api_flag = base::TrimSpace(api_flag);
  fallback_flag = base::TrimSpace(fallback_flag);

  BaseURLs result;
  if (built_in.release) {
    // All four were trimmed above, so an override of blanks alone does not count as one.
    result.override_ignored = !api_flag.empty() || !fallback_flag.empty() || !env_api.empty() || !env_fallback.empty();
    result.urls.emplace_back(built_in.api_base_url);
    AppendAddressList(built_in.api_fallback_urls, result.urls);
    return result;
  }
  // Flag, then environment, then built-in, decided separately for the primary and the fallbacks:
  // an address flag alone keeps the built-in fallbacks. A fallback flag of just a comma is not
  // blank, so it wins and leaves no fallbacks.
  std::string_view primary = !api_flag.empty() ? api_flag : !env_api.empty() ? env_api : built_in.api_base_url;
  std::string_view fallbacks =
      !fallback_flag.empty() ? fallback_flag : !env_fallback.empty() ? env_fallback : built_in.api_fallback_urls;
  result.urls.emplace_back(primary);
  AppendAddressList(fallbacks, result.urls);
  return result;
}

std::vector<std::string> backendAddresses(std::string_view api_flag, std::string_view fallback_flag,
                                          const BuiltInAddresses& built_in) {
  BaseURLs chosen = baseURLs(api_flag, fallback_flag, built_in);
  if (chosen.override_ignored) {
    base::log::Line(
        "Vantrel VPN: переопределение адреса бэкенда ПРОИГНОРИРОВАНО — релизная сборка ходит только на встроенный "
        "адрес");
  }
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(chosen.urls);
}

void setupLogging(const std::string& dir) {
  if (base::Error err = base::log::InstallFile(base::JoinPath(dir, store::kAppLogFile), kAppLogMaxBytes)) {
    base::log::Printf("Vantrel VPN: журнал остаётся на stderr: %s", {err.text()});
  }
}

void closeAppLog() { base::log::CloseFile(); }

bool foreignProfile(std::string_view elevated_from, const std::function<base::Result<std::string>()>& currentUser) {
  const std::string_view asked_by = base::TrimSpace(elevated_from);
  if (asked_by.empty()) return false;
  // Asked only after the blank check, so a start without that flag makes no identity lookup.
  base::Result<std::string> ours = currentUser();
  if (!ours.ok() || ours->empty()) return false;
  return base::ToLower(asked_by) != base::ToLower(*ours);
}

bool foreignProfile(std::string_view elevated_from) { return foreignProfile(elevated_from, winsys::CurrentUserSID); }

std::string tunnelUnsupportedReason(bool host_is_arm64) {
  if (!host_is_arm64) return {};
  return "Windows на процессоре ARM пока не поддерживается: сетевой адаптер для туннеля собран под Intel и AMD.";
}

std::string tunnelUnsupportedReason() { return tunnelUnsupportedReason(winsys::HostIsARM64()); }

void fatal(const base::Error& err) {
  base::log::Printf("Vantrel VPN: %s", {err.text()});
  winsys::ShowError("Vantrel VPN", err.text());
  exitNow(kExitFatal);
}

void exitNow(int code) {
  // _Exit need not flush stdio buffers, so output still held there could be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vantrel::cmd
