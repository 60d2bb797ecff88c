// The backend host list: cleaning the configured addresses, accepting fallback addresses only for
// the service's own hosts, and the "host:port" a request to an address dials.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::api {

// The configured list as the client keeps it: each entry trimmed of white space and of all trailing
// "/", blank entries dropped, order and duplicates kept.
std::vector<std::string> cleanHosts(const std::vector<std::string>& hosts);

// Fallback addresses that may be trusted: cleaned as above and kept only when they use https and
// isOwnHost accepts them; order and duplicates kept.
std::vector<std::string> normalizeHosts(const std::vector<std::string>& hosts);

// True when the address parses as a URL without user information and its host name (lower case,
// without port) is one of the exact own host names, ends with one of the own domain suffixes
// (each written with a leading dot) or equals such a suffix without its dot. The lists are build
// settings unless given.
bool isOwnHost(std::string_view address);
bool isOwnHost(std::string_view address, std::span<const std::string_view> hosts,
               std::span<const std::string_view> suffixes);

// The "host:port" that a request to `url` dials (the scheme's port when none is written, the port
// as a plain number, host in lower case, IPv6 in brackets); "" when the URL has no usable host or port.
std::string dialKey(std::string_view url);

}  // namespace vantrel::api
