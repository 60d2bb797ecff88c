// "host:port" addresses: the one way every module splits and joins them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::base {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; ParsePort checks it
};

// Splits "host:port" or "[v6]:port" at the last colon. Nothing when the text is not of that form:
// no colon, a colon in an unbracketed host, or brackets anywhere but around the host.
std::optional<HostPort> SplitHostPort(std::string_view text);

// Whether `host` is an IPv4 or IPv6 address (no brackets, no zone), not a name.
bool IsIPAddress(std::string_view host);

// A port number 1..65535 written in decimal digits; nothing otherwise.
std::optional<int> ParsePort(std::string_view text);

// "host:port", an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, long port);

}  // namespace vantrel::base
