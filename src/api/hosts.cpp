#include "api/hosts.h"

#include <optional>

#include <vantrel/build_settings.h>

#include "base/host_port.h"
#include "base/text.h"

namespace vantrel::api {
namespace {

struct URLParts {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string host;  // lower case; IPv6 literals without brackets
  std::string port;  // a port number in decimal without leading zeros, or ""
  bool ipv6 = false;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Host names are kept to the letters, digits and marks DNS names use: anything else (escapes,
// backslashes, non-ASCII) could be read differently by the transport than by this check.
bool IsHostNameChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; }
bool IsIPv6Char(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

// Splits an absolute URL "scheme://[user@]host[:port][/path][?query][#fragment]". Fails on control
// characters or blanks anywhere, a malformed scheme, host or port.
std::optional<URLParts> SplitURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts parts;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.scheme = base::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.has_user = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsIPv6Char(c)) return std::nullopt;
    }
    parts.ipv6 = true;
  } else {
    if (size_t last = authority.rfind(':'); last != std::string_view::npos) {
      host = authority.substr(0, last);
      port = authority.substr(last + 1);
    }
    for (char c : host) {
      if (!IsHostNameChar(c)) return std::nullopt;
    }
  }
  // The port as the number the transport dials: "0443" is 443, and one it cannot dial is refused.
  if (!port.empty()) {
    std::optional<int> number = base::ParsePort(port);
    if (!number) return std::nullopt;
    parts.port = std::to_string(*number);
  }
  parts.host = base::ToLowerASCII(host);
  return parts;
}

// White space and "/" come off the end until neither is left ("https://a.example/ /" too).
std::string Clean(std::string_view entry) {
  std::string_view cleaned = base::TrimSpace(entry);
  while (cleaned.ends_with('/')) cleaned = base::TrimSpace(cleaned.substr(0, cleaned.size() - 1));
  return std::string(cleaned);
}

}  // namespace

std::vector<std::string> cleanHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const std::string& entry : hosts) {
    std::string cleaned = Clean(entry);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::vector<std::string> normalizeHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const std::string& entry : hosts) {
    std::string cleaned = Clean(entry);
    if (cleaned.empty() || !base::ToLowerASCII(cleaned).starts_with("https://") || !isOwnHost(cleaned)) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

bool isOwnHost(std::string_view address) { return isOwnHost(address, settings::kOwnHosts, settings::kOwnDomainSuffixes); }

bool isOwnHost(std::string_view address, std::span<const std::string_view> hosts,
               std::span<const std::string_view> suffixes) {
  std::optional<URLParts> parts = SplitURL(address);
  if (!parts || parts->has_user || parts->host.empty()) return false;
  const std::string& name = parts->host;
  for (std::string_view host : hosts) {
    if (name == base::ToLowerASCII(host)) return true;
  }
  for (std::string_view suffix : suffixes) {
    const std::string lower = base::ToLowerASCII(suffix);
    if (lower.size() < 2 || lower.front() != '.') continue;
    if (name.ends_with(lower) || name == std::string_view(lower).substr(1)) return true;
  }
  return false;
}

std::string dialKey(std::string_view url) {
  std::optional<URLParts> parts = SplitURL(url);
  if (!parts || parts->host.empty()) return "";
  std::string port = parts->port;
  if (port.empty()) {
    if (parts->scheme == "https") {
      port = "443";
    } else if (parts->scheme == "http") {
      port = "80";
    } else {
      return "";
    }
  }
  return (parts->ipv6 ? "[" + parts->host + "]" : parts->host) + ":" + port;
}

}  // namespace vantrel::api
