// SystemProxy on Windows: the proxy variables first, then the per-user proxy setting of the
// Internet Settings key (read on every request, so that a change applies to the next one), else
// direct. Automatic configuration scripts are not consulted.
#include "winsys/windows/proxy.h"

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "winsys/windows/registry.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

// The process environment in UTF-8; the C runtime's copy would be in the ANSI code page.
std::optional<std::string> ProcessEnvironment(const std::string& name) {
  auto wide = base::ToUTF16(name);
  if (!wide.ok()) return std::nullopt;
  std::vector<wchar_t> value(256);
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < value.size()) return base::FromUTF16(std::wstring_view(value.data(), length));
    value.resize(length);  // the size it needs, its terminator included
  }
}

}  // namespace

ProxySetting readSystemProxy(HKEY root, std::string_view keyPath) {
  auto settings = RegistryKey::Open(root, keyPath, KEY_QUERY_VALUE);
  if (!settings.ok()) return {};
  auto enabled = settings->DWord("ProxyEnable");
  if (!enabled.ok() || *enabled == 0) return {};
  auto server = settings->String("ProxyServer");
  if (!server.ok() || base::IsBlank(*server)) return {};
  auto bypass = settings->String("ProxyOverride");
  std::string address = parseProxyServer(*server);
  if (address.empty()) return {};
  return {.usable = true, .address = std::move(address), .bypass = splitBypass(bypass.ok() ? *bypass : "")};
}

base::http::ProxyFunc SystemProxy() {
  return [](const std::string& url) {
    return chooseProxy(url, ProcessEnvironment, readSystemProxy(HKEY_CURRENT_USER, kInternetSettingsKey));
  };
}

}  // namespace vantrel::winsys
