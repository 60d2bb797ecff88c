// The proxy rules both systems share: the system proxy setting's text forms, its bypass list, and
// the order in which the standard variables and the system setting are asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::winsys {

// The system's proxy setting as read from the system.
struct ProxySetting {
  bool usable = false;
  std::string address;              // proxyURL form
  std::vector<std::string> bypass;  // splitBypass form
};

// One address for all protocols ("host:port"), or "proto=address" pairs separated by ";" of which
// "https" wins over "http" and the rest are ignored: the proxy URL, or "" for none.
std::string parseProxyServer(std::string_view setting);
// "http://" put in front when no scheme is written; "" when blank, unparsable or without a host.
std::string proxyURL(std::string_view address);
// Lower-cased, trimmed, non-empty entries split at ";", ",", blanks and line ends.
std::vector<std::string> splitBypass(std::string_view list);
// localhost and the loopback addresses always; "<local>" for names without a dot; "*suffix" for
// names that end with the suffix; any other entry for that exact name.
bool hostBypassed(std::string_view host, const std::vector<std::string>& bypass);

// Reads one environment variable; none when it is not set.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
// The standard proxy variables' answer for `url` (HTTPS_PROXY or HTTP_PROXY by the URL's scheme,
// upper case first, then lower case, a blank one counting as unset; NO_PROXY / no_proxy excluding
// hosts): the proxy URL, or none when the variables name none for it. As with every HTTP client
// that reads them, localhost and loopback addresses never go through them. A NO_PROXY entry is
// "*", an address, a network ("10.0.0.0/8") or a name, each with an optional port; a name covers
// itself and the names under it, with a leading "." or "*." only the names under it.
std::optional<std::string> environmentProxy(const std::string& url, const Getenv& getenv);
// The decision for one request: the variables' proxy when they name one, else the system setting
// unless it is unusable or bypasses the URL's host, else "" (direct).
std::string chooseProxy(const std::string& url, const Getenv& getenv, const ProxySetting& setting);

}  // namespace vantrel::winsys
