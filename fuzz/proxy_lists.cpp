// The proxy rules of winsys/common/proxy.h over texts from the system setting and the proxy
// variables. The input becomes, in this order: the system's proxy server setting, its bypass list,
// whether the setting is in use, the request URL, and the six proxy variables, each present or not.
//
// Properties: a proxy URL the rules give is one that libcurl (the transport) reads, with a scheme and
// a host, and that reads back as itself; bypass entries are lower-case, trimmed and non-empty, and
// split again the same; a loopback URL never goes through the variables' proxy; a URL whose own host
// is listed in NO_PROXY goes direct by the variables, and one listed in the system's bypass list
// never takes the system's proxy.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_port.h"
#include "base/text.h"
#include "winsys/common/proxy.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::Require;
using Env = std::map<std::string, std::string>;

constexpr std::array<const char*, 6> kVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                   "http_proxy",  "NO_PROXY",    "no_proxy"};

winsys::Getenv GetenvOf(const Env& env) {
  return [&env](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// A URL as libcurl reads it: its scheme and host in lower case (IPv6 in brackets) and the port it dials.
struct CurlURL {
  std::string scheme;
  std::string host;
  std::optional<int> port;  // none when the scheme has no default and none is written, or it is not dialable
};

// None when libcurl refuses the URL or finds no host in it.
std::optional<CurlURL> ReadByCurl(const std::string& url, unsigned int flags) {
  CURLU* parsed = curl_url();
  Require(parsed != nullptr);
  std::optional<CurlURL> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
    out = CurlURL{base::ToLowerASCII(scheme), base::ToLowerASCII(host), std::nullopt};
    if (curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) out->port = base::ParsePort(port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

// The schemes libcurl takes a proxy in; with any other the request fails, as with every client.
bool IsProxyScheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
}

void CheckProxyURL(const std::string& proxy) {
  if (proxy.empty()) return;
  const size_t separator = proxy.find("://");
  Require(separator != std::string::npos && winsys::proxyURL(proxy) == proxy);
  if (IsProxyScheme(base::ToLowerASCII(proxy.substr(0, separator)))) {
    Require(ReadByCurl(proxy, CURLU_NON_SUPPORT_SCHEME).has_value());
  }
}

void CheckBypass(const std::vector<std::string>& bypass) {
  for (const std::string& entry : bypass) {
    Require(!entry.empty() && base::TrimSpace(entry) == entry && base::ToLower(entry) == entry);
  }
  Require(winsys::splitBypass(base::Join(bypass, ";")) == bypass);
}

// Whether the URL is written as libcurl reads it: its scheme and "://" first, then the host right
// away or after the user information's "@", then no port, an empty one or the port itself.
bool WrittenAs(std::string_view url, const CurlURL& read) {
  const std::string start = read.scheme + "://";
  if (!url.starts_with(start) || !read.port) return false;
  const std::string_view rest = url.substr(start.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.find('@');
  std::string_view hostAndPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!hostAndPort.starts_with(read.host)) return false;
  hostAndPort.remove_prefix(read.host.size());
  return hostAndPort.empty() || hostAndPort == ":" || hostAndPort == ":" + std::to_string(*read.port);
}

bool IsASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The host of a URL libcurl can request, when the URL is written as libcurl dials it: libcurl also
// reads "https:/host", shorthand IPv4 forms ("127.1") and ports with any number of leading zeros,
// which the rules do not, and converts international names before it dials them. A URL with
// a NUL byte is none: libcurl would read only the part before it.
std::optional<std::string> LiteralHost(const std::string& url) {
  if (url.find('\0') != std::string::npos) return std::nullopt;
  std::optional<CurlURL> read = ReadByCurl(url, 0);
  if (!read || !IsASCII(read->host) || !WrittenAs(base::ToLowerASCII(url), *read)) {
    return std::nullopt;
  }
  return read->host;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && base::IsIPAddress(host);
}

void CheckVariables(const std::string& url, const Env& env) {
  const std::optional<std::string> proxy = winsys::environmentProxy(url, GetenvOf(env));
  if (proxy) {
    Require(!proxy->empty());
    CheckProxyURL(*proxy);
  }
  const std::optional<std::string> host = LiteralHost(url);
  if (!host) return;
  if (IsLoopback(*host)) Require(!proxy);
  Env listed = env;
  listed["NO_PROXY"] = *host + "," + (env.contains("NO_PROXY") ? env.at("NO_PROXY") : "");
  Require(!winsys::environmentProxy(url, GetenvOf(listed)));
}

void CheckSystemSetting(const std::string& url, const Env& env, const winsys::ProxySetting& setting) {
  const std::optional<std::string> variables = winsys::environmentProxy(url, GetenvOf(env));
  const std::string chosen = winsys::chooseProxy(url, GetenvOf(env), setting);
  if (variables) Require(chosen == *variables);
  const std::optional<std::string> host = LiteralHost(url);
  if (!host) return;
  winsys::ProxySetting bypassing = setting;
  // The bypass list names IPv6 hosts without brackets; its entries are in splitBypass's form.
  for (std::string& entry : winsys::splitBypass(host->starts_with('[') ? host->substr(1, host->size() - 2) : *host)) {
    bypassing.bypass.push_back(std::move(entry));
  }
  Require(winsys::chooseProxy(url, GetenvOf(env), bypassing) == variables.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string server = input.ConsumeRandomLengthString(256);
  const std::string bypassList = input.ConsumeRandomLengthString(256);
  const bool usable = input.ConsumeBool();
  const std::string url = input.ConsumeRandomLengthString(256);
  Env env;
  for (const char* name : kVariables) {
    if (input.ConsumeBool()) env[name] = input.ConsumeRandomLengthString(128);
  }

  const winsys::ProxySetting setting{usable, winsys::parseProxyServer(server), winsys::splitBypass(bypassList)};
  CheckProxyURL(setting.address);
  CheckProxyURL(winsys::proxyURL(server));
  CheckBypass(setting.bypass);
  CheckVariables(url, env);
  CheckSystemSetting(url, env, setting);
  return 0;
}
