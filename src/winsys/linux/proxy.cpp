// SystemProxy on Linux: the proxy variables first, then the desktop's own proxy setting where it is
// a plain file (KDE's kioslaverc), else direct. GNOME keeps its setting in the binary dconf
// database, which only a settings library or a child process can read; neither belongs on the path
// of every request, so under GNOME only the variables count.
#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "winsys/common/proxy.h"
#include "winsys/linux/xdg.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

constexpr std::string_view kKDEProxyGroup = "[Proxy Settings]";
constexpr std::string_view kKDEManualProxy = "1";

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool DesktopIsKDE() {
  const std::optional<std::string> desktops = ProcessEnvironment("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  for (const std::string& desktop : base::Split(*desktops, ":")) {
    if (base::EqualFoldASCII(base::TrimSpace(desktop), "KDE")) return true;
  }
  return false;
}

// The entries of one group of a KDE configuration file, keys without their "[$…]" flags.
std::map<std::string, std::string> ReadGroup(std::string_view text, std::string_view group) {
  std::map<std::string, std::string> entries;
  bool inGroup = false;
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      inGroup = line == group;
      continue;
    }
    const size_t equals = line.find('=');
    if (!inGroup || equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    entries[std::string(base::TrimSpace(key.substr(0, key.find('['))))] = base::TrimSpace(line.substr(equals + 1));
  }
  return entries;
}

// KDE writes a manual proxy as "http://host 3128"; "host:port" is read too.
std::string KDEProxyURL(std::string_view value) {
  std::string address(value);
  if (size_t space = address.rfind(' '); space != std::string::npos) {
    address = std::string(base::TrimSpace(address.substr(0, space))) + ":" + address.substr(space + 1);
  }
  return proxyURL(address);
}

// KDE's exceptions in the bypass form: ".corp" and "*.corp" for the names under corp; a plain name
// for itself and the names under it, as the proxy variables read it.
std::vector<std::string> KDEBypass(std::string_view noProxyFor) {
  std::vector<std::string> bypass;
  for (const std::string& entry : splitBypass(noProxyFor)) {
    if (entry.starts_with('*')) {
      bypass.push_back(entry);
    } else if (entry.starts_with('.')) {
      bypass.push_back("*" + entry);
    } else {
      bypass.push_back(entry);
      bypass.push_back("*." + entry);
    }
  }
  return bypass;
}

// A manual proxy only: automatic configuration is not consulted, the "use the variables" type adds
// nothing to the variables asked first, and a reversed list (a proxy only for the listed hosts)
// leaves every other host direct, the backend's among them.
ProxySetting KDEProxySetting(std::string_view kioslaverc) {
  std::map<std::string, std::string> settings = ReadGroup(kioslaverc, kKDEProxyGroup);
  if (settings["ProxyType"] != kKDEManualProxy || base::EqualFoldASCII(settings["ReversedException"], "true")) {
    return {};
  }
  std::string address = KDEProxyURL(settings["httpsProxy"]);
  if (address.empty()) address = KDEProxyURL(settings["httpProxy"]);
  if (address.empty()) return {};
  return {.usable = true, .address = std::move(address), .bypass = KDEBypass(settings["NoProxyFor"])};
}

ProxySetting DesktopProxySetting() {
  if (!DesktopIsKDE()) return {};
  const base::Result<std::string> configHome = ConfigHome();
  if (!configHome.ok()) return {};
  base::Result<std::string> kioslaverc = base::ReadFile(base::JoinPath(*configHome, "kioslaverc"));
  return kioslaverc.ok() ? KDEProxySetting(*kioslaverc) : ProxySetting{};
}

}  // namespace

base::http::ProxyFunc SystemProxy() {
  return [](const std::string& url) { return chooseProxy(url, ProcessEnvironment, DesktopProxySetting()); };
}

}  // namespace vantrel::winsys
