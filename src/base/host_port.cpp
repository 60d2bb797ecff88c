#include "base/host_port.h"

#include <boost/asio/ip/address.hpp>

namespace vantrel::base {

std::optional<HostPort> SplitHostPort(std::string_view text) {
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  HostPort out;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
  } else {
    out.host = std::string(text.substr(0, last));
    if (out.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  out.port = std::string(text.substr(last + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return std::nullopt;
  return out;
}

bool IsIPAddress(std::string_view host) {
  // Asio's parser is the same on every system; a zone ("%eth0") names an interface, not an address.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code failed;
  boost::asio::ip::make_address(std::string(host), failed);
  return !failed;
}

std::optional<int> ParsePort(std::string_view text) {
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
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, long port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace vantrel::base
