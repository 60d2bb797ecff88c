// The command line and the backend address list it leads to. The input is split at NUL bytes into
// arguments for cmd::ParseFlags. When they parse, the first two arguments after the flags stand for
// VANTRELVPN_API_BASE_URL and VANTRELVPN_API_FALLBACK_BASE_URLS, and start-up's address list is made
// from the flags and those variables. Every argument and every address then goes through the host
// rules of api/hosts.h, and libcurl (the transport) reads the addresses that pass them.
//
// Properties: parsed flags written back as "-name=value" parse to the same flags; a release build
// uses the built-in addresses whatever it is given; the address list holds trimmed, non-empty
// entries; cleanHosts and normalizeHosts are idempotent; every trusted fallback is an https URL of
// one of our own hosts, and libcurl dials the same host and port as dialKey says.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/hosts.h"
#include "base/text.h"
#include "cmd/vantrelvpn/flags.h"
#include "cmd/vantrelvpn/startup.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::Require;

std::vector<std::string> SplitAtNUL(std::string_view input) {
  std::vector<std::string> pieces;
  for (const std::string& piece : base::Split(input, std::string_view("\0", 1))) pieces.push_back(piece);
  return pieces;
}

bool SameFlags(const cmd::Flags& a, const cmd::Flags& b) {
  return a.api == b.api && a.api_fallback == b.api_fallback && a.log_level == b.log_level && a.version == b.version &&
         a.background == b.background && a.elevated_from == b.elevated_from && a.rest == b.rest;
}

// The flags in the one form that takes every value as it is.
std::vector<std::string> Written(const cmd::Flags& flags) {
  auto toggle = [](bool on) { return std::string(on ? "true" : "false"); };
  std::vector<std::string> args = {"-api=" + flags.api,
                                   "-api-fallback=" + flags.api_fallback,
                                   "-background=" + toggle(flags.background),
                                   "-elevated-from=" + flags.elevated_from,
                                   "-log-level=" + flags.log_level,
                                   "-version=" + toggle(flags.version),
                                   "--"};
  args.insert(args.end(), flags.rest.begin(), flags.rest.end());
  return args;
}

void CheckFlagsWriteBack(const std::vector<std::string>& args, const cmd::Flags& flags) {
  // What follows the flags is the arguments' own tail.
  Require(flags.rest.size() <= args.size() && std::equal(flags.rest.rbegin(), flags.rest.rend(), args.rbegin()));
  const cmd::ParsedFlags again = cmd::ParseFlags(Written(flags));
  Require(again.outcome == cmd::ParsedFlags::Outcome::kRun && SameFlags(again.flags, flags));
}

void SetOrUnset(const char* name, const std::vector<std::string>& rest, size_t index) {
  if (index < rest.size()) {
    ::setenv(name, rest[index].c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

bool IsTrimmedEntry(std::string_view entry) { return !entry.empty() && base::TrimSpace(entry) == entry; }

// The addresses start-up gives the backend client.
std::vector<std::string> StartupAddresses(const cmd::Flags& flags) {
  SetOrUnset("VANTRELVPN_API_BASE_URL", flags.rest, 0);
  SetOrUnset("VANTRELVPN_API_FALLBACK_BASE_URLS", flags.rest, 1);
  const cmd::BuiltInAddresses development{"https://api.vantrelvpn.com", "https://b.example, ,https://c.example/",
                                          false};
  const std::vector<std::string> urls = cmd::backendAddresses(flags.api, flags.api_fallback, development);
  Require(!urls.empty());
  for (size_t i = 0; i < urls.size(); ++i) {
    Require(IsTrimmedEntry(urls[i]));
    if (i > 0) Require(urls[i].find(',') == std::string::npos);
  }

  cmd::BuiltInAddresses release = development;
  release.release = true;
  const cmd::BaseURLs kept = cmd::baseURLs(flags.api, flags.api_fallback, release);
  const std::vector<std::string> builtIn = {"https://api.vantrelvpn.com", "https://b.example", "https://c.example/"};
  Require(kept.urls == builtIn);
  const bool overridden = !base::IsBlank(flags.api) || !base::IsBlank(flags.api_fallback) ||
                          (!flags.rest.empty() && !base::IsBlank(flags.rest[0])) ||
                          (flags.rest.size() > 1 && !base::IsBlank(flags.rest[1]));
  Require(kept.override_ignored == overridden);
  return urls;
}

// "host:port" of the URL as libcurl reads it (host in lower case); none when libcurl refuses it.
std::optional<std::string> CurlHostPort(const std::string& url) {
  CURLU* parsed = curl_url();
  Require(parsed != nullptr);
  std::optional<std::string> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = base::ToLowerASCII(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

// A fallback the client trusts: requests to it go to one of our own hosts over https.
void CheckTrusted(const std::string& host) {
  Require(base::ToLowerASCII(host).starts_with("https://") && api::isOwnHost(host));
  const std::string request = host + "/v1/regions";  // as the client forms its requests
  const std::string key = api::dialKey(request);
  Require(!key.empty() && key == api::dialKey(host));
  const std::optional<std::string> dialled = CurlHostPort(request);
  Require(dialled.has_value() && *dialled == key);
}

void CheckHostLists(const std::vector<std::string>& entries) {
  const std::vector<std::string> cleaned = api::cleanHosts(entries);
  for (const std::string& entry : cleaned) Require(IsTrimmedEntry(entry) && !entry.ends_with('/'));
  Require(api::cleanHosts(cleaned) == cleaned);

  const std::vector<std::string> trusted = api::normalizeHosts(entries);
  Require(api::normalizeHosts(trusted) == trusted);
  for (const std::string& host : trusted) CheckTrusted(host);
  for (const std::string& entry : entries) {
    if (!api::isOwnHost(entry)) continue;
    // An own host as this check reads it is the one libcurl would dial.
    if (const std::optional<std::string> dialled = CurlHostPort(entry); dialled && !api::dialKey(entry).empty()) {
      Require(*dialled == api::dialKey(entry));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = SplitAtNUL(std::string_view(reinterpret_cast<const char*>(data), size));
  const cmd::ParsedFlags parsed = cmd::ParseFlags(args);
  std::vector<std::string> entries = args;
  if (parsed.outcome == cmd::ParsedFlags::Outcome::kRun) {
    CheckFlagsWriteBack(args, parsed.flags);
    const std::vector<std::string> urls = StartupAddresses(parsed.flags);
    entries.insert(entries.end(), urls.begin(), urls.end());
  } else {
    Require(parsed.outcome == cmd::ParsedFlags::Outcome::kHelp || !parsed.error.empty());
  }
  CheckHostLists(entries);
  return 0;
}
