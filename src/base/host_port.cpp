/*
 * Splits and joins "host:port" texts and checks addresses and ports by plain text parsing, with no
 * system calls. SplitHostPort judges only the form, so its host may be any name and its port any
 * text; IsIPAddress and ParsePort check the parts afterwards. JoinHostPort puts back the brackets
 * that splitting took off.
 */
#include "base/host_port.h"

#include <cctype>

namespace vantrel::base {

std::optional<HostPort> SplitHostPort(std::string_view text) {
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  HostPort out;
  // front() is allowed here: a colon was found, so the text is not empty.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // The bracket must close right before the last colon: in "[::1]:80" they are at 4 and 5. In
    // "[::1]80" the last colon is inside the brackets, so it fails.
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
  } else {
    out.host = std::string(text.substr(0, last));
    if (out.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // Catches stray brackets, as in "a]:80" or "[a[b]:80".
  if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  out.port = std::string(text.substr(last + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return std::nullopt;
  return out;
}

namespace {

// Four decimal parts of 0 to 255, without leading zeros (an old convention read them as octal).
bool IsIPv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The limit of three characters also keeps `value` at 999 or less.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Groups of one to four hex digits; one "::" stands for one or more zero groups; the last 32 bits may
// be written as an IPv4 address.
bool IsIPv6(std::string_view text) {
  const size_t gap = text.find("::");
  // Searching from gap + 1 also finds the overlapping pair in ":::".
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  auto count_groups = [](std::string_view side, bool ipv4_allowed) -> int {
    if (side.empty()) return 0;
    int groups = 0;
    while (true) {
      const size_t colon = side.find(':');
      const std::string_view group = side.substr(0, colon);
      if (colon == std::string_view::npos && ipv4_allowed && group.find('.') != std::string_view::npos) {
        return IsIPv4(group) ? groups + 2 : -1;
      }
      if (group.empty() || group.size() > 4) return -1;
      for (char c : group) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
      }
      ++groups;
      if (colon == std::string_view::npos) return groups;
      side.remove_prefix(colon + 1);
    }
  };
  if (gap == std::string_view::npos) return count_groups(text, true) == 8;
  const int before = count_groups(text.substr(0, gap), false);
  const int after = count_groups(text.substr(gap + 2), true);
  // At most 7, because "::" stands for at least one group. Each side is checked by itself, since a
  // -1 would otherwise just lower the sum.
  return before >= 0 && after >= 0 && before + after <= 7;
}

}  // namespace

bool IsIPAddress(std::string_view host) {
  // Our own parser: the systems' own ones differ (Windows takes "10.0.0"); a zone ("%eth0") names an
  // interface, not an address.
  return IsIPv4(host) || IsIPv6(host);
}

std::optional<int> ParsePort(std::string_view text) {
  // Five digits give at most 99999, so `value` cannot overflow. Leading zeros pass: "0443" is 443.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 host. It must come without brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, long port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace vantrel::base
