// The Windows per-user proxy setting as the proxy rules read it.
#pragma once

#include <windows.h>

#include <string_view>

#include "winsys/common/proxy.h"

namespace vantrel::winsys {

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The setting under `root`\`keyPath` (ProxyEnable, ProxyServer, ProxyOverride), read afresh; not
// usable when it is off, missing or names no address.
ProxySetting readSystemProxy(HKEY root, std::string_view keyPath);

}  // namespace vantrel::winsys
