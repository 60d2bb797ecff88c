#include "winsys/common/proxy.h"

#include <algorithm>
#include <initializer_list>

#include <boost/asio/ip/address.hpp>

#include "base/host_port.h"
#include "base/text.h"

namespace vantrel::winsys {
namespace {

namespace ip = boost::asio::ip;

// The parts of an absolute URL "scheme://[user@]host[:port][/path...]" the proxy rules look at.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written; "" when none is
};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool HasBlankOrControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Host and port of an authority without user information: "host", "host:port", "[v6]" or
// "[v6]:port". A written port must be a valid one, and an empty one ("host:") is none, as in URLs;
// an IPv6 host must be an address.
std::optional<base::HostPort> SplitAuthority(std::string_view authority) {
  const bool bracketed = authority.starts_with('[');
  base::HostPort out;
  if (bracketed && authority.ends_with(']')) {
    out.host = std::string(authority.substr(1, authority.size() - 2));
  } else if (!bracketed && authority.find(':') == std::string_view::npos) {
    out.host = std::string(authority);
  } else {
    std::optional<base::HostPort> split = base::SplitHostPort(authority);
    if (!split || (!split->port.empty() && !base::ParsePort(split->port))) return std::nullopt;
    out = std::move(*split);
  }
  if (bracketed && (out.host.find(':') == std::string::npos || !base::IsIPAddress(out.host))) return std::nullopt;
  if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  return out;
}

std::optional<URLParts> SplitURL(std::string_view url) {
  if (HasBlankOrControl(url)) return std::nullopt;
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at its one "@": the transport reads a second one as part of the host.
  const size_t at = authority.find('@');
  if (at != authority.rfind('@')) return std::nullopt;
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::optional<base::HostPort> hostPort = SplitAuthority(authority);
  if (!hostPort || hostPort->host.empty()) return std::nullopt;
  return URLParts{base::ToLowerASCII(scheme), base::ToLowerASCII(hostPort->host), hostPort->port};
}

// The marks of DNS names and the bytes of internationalised ones.
bool IsHostNameByte(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A proxy host the transport can reach: a host name written with anything else is one it refuses,
// and a proxy named so would fail every request instead of being no proxy. A host with a colon is an
// IPv6 address SplitAuthority has checked.
bool IsProxyHost(const std::string& host) {
  return host.find(':') != std::string::npos || std::all_of(host.begin(), host.end(), IsHostNameByte);
}

std::string EffectivePort(const URLParts& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  return "";
}

std::optional<ip::address> ParseIP(std::string_view text) {
  if (!base::IsIPAddress(text)) return std::nullopt;
  boost::system::error_code failed;
  ip::address address = ip::make_address(std::string(text), failed);
  if (failed) return std::nullopt;
  return address;
}

// The first of the variables that is set and not blank.
std::optional<std::string> FirstSet(const Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = getenv(name);
    if (value && !base::IsBlank(*value)) return value;
  }
  return std::nullopt;
}

// The proxy variables never send these through a proxy, as every HTTP client that reads them does.
bool IsLocalhost(const std::string& host) {
  if (host == "localhost") return true;
  std::optional<ip::address> address = ParseIP(host);
  return address && address->is_loopback();
}

std::vector<unsigned char> AddressBytes(const ip::address& address) {
  if (address.is_v4()) {
    const ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

// "10.0.0.0/8" or "2001:db8::/32" covers `host` when the host is an address of that family whose
// first bits equal the network's.
bool InNetwork(const std::string& host, std::string_view network) {
  const size_t slash = network.find('/');
  std::optional<ip::address> prefix = ParseIP(network.substr(0, slash));
  std::optional<ip::address> address = ParseIP(host);
  if (!prefix || !address || prefix->is_v4() != address->is_v4()) return false;
  const std::vector<unsigned char> want = AddressBytes(*prefix);
  const std::vector<unsigned char> have = AddressBytes(*address);
  const std::string_view bitsText = network.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const size_t bits = std::stoul(std::string(bitsText));
  if (bits > want.size() * 8) return false;
  for (size_t bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if ((want[bit / 8] & mask) != (have[bit / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry (lower case, trimmed): an address, a network, or a domain name, each with an
// optional port. A name covers itself and the names under it; with a leading "." or "*." only the
// names under it.
bool NoProxyEntryCovers(std::string_view entry, const URLParts& url) {
  if (entry.find('/') != std::string_view::npos) return InNetwork(url.host, entry);
  std::optional<base::HostPort> pattern =
      base::IsIPAddress(entry) ? base::HostPort{std::string(entry), ""} : SplitAuthority(entry);
  if (!pattern || pattern->host.empty()) return false;
  if (!pattern->port.empty() && pattern->port != EffectivePort(url)) return false;
  std::string_view name = pattern->host;
  if (std::optional<ip::address> address = ParseIP(name)) {
    std::optional<ip::address> host = ParseIP(url.host);
    return host && *host == *address;
  }
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return url.host.ends_with(name);
  return url.host == name || (url.host.ends_with(name) && url.host[url.host.size() - name.size() - 1] == '.');
}

bool ExcludedByNoProxy(const URLParts& url, std::string_view noProxy) {
  for (const std::string& raw : base::Split(noProxy, ",")) {
    const std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry == "*") return true;
    if (!entry.empty() && NoProxyEntryCovers(entry, url)) return true;
  }
  return false;
}

}  // namespace

std::string parseProxyServer(std::string_view setting) {
  const std::string_view trimmed = base::TrimSpace(setting);
  if (trimmed.find('=') == std::string_view::npos) return proxyURL(trimmed);
  std::string http;
  for (const std::string& raw : base::Split(trimmed, ";")) {
    const std::string_view part = base::TrimSpace(raw);
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = base::ToLowerASCII(base::TrimSpace(part.substr(0, equals)));
    const std::string_view value = part.substr(equals + 1);
    if (key == "https") return proxyURL(value);
    if (key == "http") http = std::string(value);
  }
  return proxyURL(http);
}

std::string proxyURL(std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  if (trimmed.empty()) return "";
  std::string url = trimmed.find("://") == std::string_view::npos ? "http://" + std::string(trimmed) : std::string(trimmed);
  std::optional<URLParts> parts = SplitURL(url);
  return parts && IsProxyHost(parts->host) ? url : "";
}

std::vector<std::string> splitBypass(std::string_view list) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(";, \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = base::ToLower(base::TrimSpace(list.substr(start, end - start)));
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

bool hostBypassed(std::string_view host, const std::vector<std::string>& bypass) {
  const std::string name = base::ToLower(base::TrimSpace(host));
  if (name.empty()) return false;
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  for (const std::string& entry : bypass) {
    if (entry == "<local>") {
      if (name.find('.') == std::string::npos) return true;
    } else if (entry.starts_with('*')) {
      if (name.ends_with(std::string_view(entry).substr(1))) return true;
    } else if (name == entry) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> environmentProxy(const std::string& url, const Getenv& getenv) {
  std::optional<URLParts> parts = SplitURL(url);
  if (!parts) return std::nullopt;
  std::optional<std::string> variable;
  if (parts->scheme == "https") {
    variable = FirstSet(getenv, {"HTTPS_PROXY", "https_proxy"});
  } else if (parts->scheme == "http") {
    variable = FirstSet(getenv, {"HTTP_PROXY", "http_proxy"});
  }
  if (!variable || IsLocalhost(parts->host)) return std::nullopt;
  if (std::optional<std::string> noProxy = FirstSet(getenv, {"NO_PROXY", "no_proxy"})) {
    if (ExcludedByNoProxy(*parts, *noProxy)) return std::nullopt;
  }
  std::string proxy = proxyURL(*variable);
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

std::string chooseProxy(const std::string& url, const Getenv& getenv, const ProxySetting& setting) {
  if (std::optional<std::string> proxy = environmentProxy(url, getenv)) return *proxy;
  if (!setting.usable || setting.address.empty()) return "";
  std::optional<URLParts> parts = SplitURL(url);
  if (hostBypassed(parts ? parts->host : "", setting.bypass)) return "";
  return setting.address;
}

}  // namespace vantrel::winsys
