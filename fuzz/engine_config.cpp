// The tunnel engine's configuration documents built from a random allocation level, routing policy
// and local settings: every transport the builder knows, values with quotes, backslashes, control
// characters, invalid UTF-8 and numbers out of range.
//
// Properties: a built document is valid JSON (UTF-8 included); its keys all come from the fixed set
// the builders write; every outside value lands as one whole string value where it belongs, never
// split into structure; Supported agrees with BuildConfig. An exception escaping a builder ends the
// run as a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "vpn/config.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::Require;
using Json = nlohmann::json;

// ---- Random input

// Values that have broken JSON writers and parsers before, and the builder's own words.
constexpr std::array<std::string_view, 14> kAwkward = {
    "", " ", "\t\n", "a\"b", "\\", "\\\"", "\x01\x1f\x7f", "\xff\xfe", "\xc3\x28", "\xe2\x80\xa8", "</script>",
    "{\"type\":\"direct\"}", "\"},{\"tag\":\"proxy", "\xed\xa0\x80",
};

// Half the draws are free bytes, at most 48 of them, and half come from kAwkward. Once the input
// is used up the provider yields its lowest values, so this returns the first entry, the empty
// string.
std::string text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(48);
  return std::string(in.PickValueInArray(kAwkward));
}

// One of the words the builder tells apart (in odd spellings too), or any text.
template <size_t N>
std::string word(FuzzedDataProvider& in, const std::array<std::string_view, N>& words) {
  // One draw in four (0 out of 0 to 3) leaves the word list for arbitrary text; the other three
  // pick a listed word.
  if (in.ConsumeIntegralInRange(0, 3) == 0) return text(in);
  return std::string(in.PickValueInArray(words));
}

constexpr std::array<std::string_view, 8> kTransports = {"", "vless", " VLESS ", "hysteria2", "Hysteria2", "xhttp", "trojan", "\xc2\xa0vless"};
constexpr std::array<std::string_view, 6> kNetworks = {"", "tcp", "ws", " WS\t", "xhttp", "grpc"};
constexpr std::array<std::string_view, 4> kSecurities = {"reality", " Reality ", "tls", ""};
// The last entry lacks its closing bracket, so joining it with a port gives an address such as
// "[::1:443".
constexpr std::array<std::string_view, 6> kHosts = {"edge.example.net", "203.0.113.7", "[2001:db8::1]", "127.0.0.1", " ", "[::1"};
// 65535 is the largest 16-bit port and 65536 the first value past it; the twenty nines do not fit
// in 64 bits either.
constexpr std::array<std::string_view, 7> kPorts = {"443", "0", "65535", "65536", "99999999999999999999", "-1", "+80"};
constexpr std::array<std::string_view, 3> kFinals = {"direct", " DIRECT ", "proxy"};

// "host:port" from parts, or any text.
std::string address(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) return text(in);
  const std::string host = word(in, kHosts);  // before the port: the input is read in order
  return host + ":" + word(in, kPorts);
}

std::vector<std::string> texts(FuzzedDataProvider& in) {
  std::vector<std::string> list(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (std::string& item : list) item = text(in);
  return list;
}

// Fields are drawn in statement order, so moving, adding or removing a draw changes what saved
// inputs mean from that point on.
api::Level level(FuzzedDataProvider& in) {
  api::Level level;
  level.Level = in.ConsumeIntegral<int64_t>();
  level.Transport = word(in, kTransports);
  level.Endpoint = address(in);
  level.UUID = text(in);
  level.Flow = text(in);
  level.Security = word(in, kSecurities);
  level.Network = word(in, kNetworks);
  level.SNI = text(in);
  level.PublicKey = text(in);
  level.ShortID = text(in);
  level.Fingerprint = text(in);
  level.XHTTPPath = text(in);
  level.AuthPassword = text(in);
  level.ObfsType = text(in);
  level.ObfsPassword = text(in);
  return level;
}

api::RoutingPolicy policy(FuzzedDataProvider& in) {
  api::RoutingPolicy policy;
  // The first draw decides whether the flag is present at all, the second its value, so unset,
  // false and true are all reached.
  if (in.ConsumeBool()) policy.ClientSideSupported = in.ConsumeBool();
  policy.DirectDomainSuffixes = texts(in);
  policy.DirectIPCIDRs = texts(in);
  policy.FinalOutbound = word(in, kFinals);
  return policy;
}

vpn::TunOptions tun(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return {};  // the default adapter
  // A braced list is evaluated left to right, so the draws here happen in a fixed order, which
  // function arguments would not guarantee. The MTU covers the whole int range, negative values
  // included.
  return vpn::TunOptions{
      .InterfaceName = text(in),
      .MTU = in.ConsumeIntegral<int>(),
      .Inet4Address = text(in),
      .Inet6Address = text(in),
      .StrictRoute = in.ConsumeBool(),
      .AutoRoute = in.ConsumeBool(),
      .Stack = text(in),
  };
}

vpn::ConfigInput configInput(FuzzedDataProvider& in) {
  vpn::ConfigInput config;
  config.Level = level(in);
  config.RoutingPolicy = policy(in);
  config.Tun = tun(in);
  config.Control = {address(in), text(in)};
  config.Probe = {address(in), text(in), text(in)};
  config.LogLevel = text(in);
  config.DirectProcessPath = text(in);
  config.LogPath = text(in);
  return config;
}

// ---- Checks of a built document

// Every key either builder writes.
const std::set<std::string> kKeys = {
    "Host", "action", "address", "auto_detect_interface", "auto_route", "clash_api", "detour", "disabled",
    "dns", "domain_resolver", "domain_strategy", "domain_suffix", "enabled", "experimental",
    "external_controller", "final", "fingerprint", "flow", "headers", "inbounds", "independent_cache",
    "inet4_range", "inet6_range", "insecure", "interface_name", "ip_cidr", "level", "listen", "listen_port",
    "log", "mtu", "obfs", "outbound", "outbounds", "output", "password", "path", "process_path", "protocol",
    "public_key", "query_type", "reality", "route", "rules", "secret", "server", "server_name", "server_port", "servers",
    "short_id", "stack", "strategy", "strict_route", "tag", "tls", "transport", "type", "users",
    "username", "utls", "uuid",
};

// Walks objects and arrays down to the scalars. A value that broke out of its string and added a
// member would show up here as a key outside kKeys.
void requireKnownKeys(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // Printed before the check below, whose message does not say which key was at fault.
      if (!kKeys.contains(key)) std::fprintf(stderr, "unknown key %s\n", base::Quote(key).c_str());
      Require(kKeys.contains(key), "every key is one the builder writes");
      requireKnownKeys(item);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) requireKnownKeys(item);
  }
}

// Strict parsing: invalid UTF-8 in the document fails here, as it would in the engine.
Json parseStrictly(const std::string& document) {
  // nlohmann reports bad syntax and invalid UTF-8 alike by throwing, so both end up in the one
  // failed property below.
  try {
    return Json::parse(document);
  } catch (const Json::exception&) {
    Require(false, "a built document is valid JSON");
  }
  return {};
}

// `value` as one JSON string value reads back (invalid UTF-8 replaced by the writer).
std::string written(std::string_view value) {
  // Expected values go through the writer too, so that a text with invalid bytes is compared in
  // its replaced form and not with the raw input, which the document cannot hold.
  return base::json::Parse(base::json::Marshal(base::json::Value(std::string(value))))->get<std::string>();
}

bool holds(const Json& document, const char* pointer, std::string_view value) {
  const Json::json_pointer at(pointer);
  // The contains test comes first because at() throws on a missing path; here a missing value is
  // simply false. Comparing with a string also fails when the element is an object, an array or a
  // number.
  return document.contains(at) && document.at(at) == written(value);
}

void requireWholeValue(const Json& document, const char* pointer, std::string_view value) {
  Require(holds(document, pointer, value), "an outside value is one whole string value in its place");
}

// Relies on the proxy being the first outbound. A vless outbound is identified by its uuid, while
// any other type that gets built must carry the password. Both are compared untrimmed and are
// required even when empty.
void checkOutbound(const Json& document, const api::Level& level) {
  const Json& proxy = document.at("/outbounds/0"_json_pointer);
  if (proxy.at("type") == "vless") {
    requireWholeValue(document, "/outbounds/0/uuid", level.UUID);
    // The flow is expected trimmed: " a " must appear as "a". A blank one sets no expectation.
    if (!base::IsBlank(level.Flow)) requireWholeValue(document, "/outbounds/0/flow", base::TrimSpace(level.Flow));
  } else {
    requireWholeValue(document, "/outbounds/0/password", level.AuthPassword);
  }
}

void checkInbounds(const Json& document, const vpn::ConfigInput& config) {
  if (!config.Tun.InterfaceName.empty()) {
    requireWholeValue(document, "/inbounds/0/interface_name", config.Tun.InterfaceName);
  }
  // The second inbound's users are optional here: a document without them passes, but when they
  // are present both credentials must match the probe's.
  if (document.contains("/inbounds/1/users"_json_pointer)) {
    requireWholeValue(document, "/inbounds/1/users/0/username", config.Probe.Username);
    requireWholeValue(document, "/inbounds/1/users/0/password", config.Probe.Password);
  }
}

void checkDirectSuffixes(const Json& document, const api::RoutingPolicy& policy) {
  // An unset flag counts as supported, so only an explicit false or an empty list skips the check.
  if (!policy.ClientSideSupported.value_or(true) || policy.DirectDomainSuffixes.empty()) return;
  Json expected = Json::array();
  for (const std::string& suffix : policy.DirectDomainSuffixes) expected.push_back(written(suffix));
  // The whole arrays are compared, so order, count and empty items matter: suffixes "" and "a"
  // must give exactly ["", "a"]. The rule is found by position, so a rule inserted before it in
  // the builder means changing index 4; a missing path throws and ends the run.
  Require(document.at("/route/rules/4/domain_suffix"_json_pointer) == expected,
          "every direct domain is one whole list item");
}

void checkControl(const Json& document, const vpn::ControlOptions& control) {
  const bool present = document.contains("experimental");
  // Checked in both directions: a blank address must leave the section out, and any other address
  // must bring it in.
  Require(present == !base::IsBlank(control.ListenAddr), "the control API is there exactly when asked for");
  if (!present) return;
  requireWholeValue(document, "/experimental/clash_api/external_controller", control.ListenAddr);
  // Required even when the secret is empty, in which case the document must hold an empty string.
  requireWholeValue(document, "/experimental/clash_api/secret", control.Secret);
}

// Level and path are compared as given, without trimming, unlike the flow and the process path.
// Both kinds of document go through this check.
void checkLog(const Json& document, const vpn::ConfigInput& config) {
  if (!base::IsBlank(config.LogLevel)) requireWholeValue(document, "/log/level", config.LogLevel);
  if (!base::IsBlank(config.LogPath)) requireWholeValue(document, "/log/output", config.LogPath);
}

void checkTunnel(const vpn::ConfigInput& config) {
  base::Result<std::string> built = vpn::BuildConfig(config);
  const base::Error supported = vpn::Supported(config.Level);
  // A base::Error is true when it holds a failure, hence the negation. Supported sees only the
  // level, so this also demands that no policy, tunnel, probe or log value makes BuildConfig fail
  // by itself.
  Require(built.ok() == !supported, "Supported agrees with BuildConfig");
  if (!built.ok()) {
    // A refusal ends the check here, as there is no document to inspect, but both functions must
    // give the same text for it.
    Require(built.error().text() == supported.text(), "Supported fails with BuildConfig's error");
    return;
  }
  const Json document = parseStrictly(*built);
  requireKnownKeys(document);
  checkOutbound(document, config.Level);
  checkInbounds(document, config);
  checkDirectSuffixes(document, config.RoutingPolicy);
  checkControl(document, config.Control);
  checkLog(document, config);
}

void checkQuarantine(const vpn::ConfigInput& config) {
  base::Result<std::string> built = vpn::BuildBlockingConfig(config);
  // No input may make this builder fail, including levels that BuildConfig refuses.
  Require(built.ok(), "the quarantine document is always built");
  const Json document = parseStrictly(*built);
  requireKnownKeys(document);
  checkLog(document, config);
  if (!config.Tun.InterfaceName.empty()) {
    requireWholeValue(document, "/inbounds/0/interface_name", config.Tun.InterfaceName);
  }
  if (!base::IsBlank(config.DirectProcessPath)) {
    // The path must be the first item of the first rule's list, trimmed at both ends; a blank path
    // sets no expectation.
    requireWholeValue(document, "/route/rules/0/process_path/0", base::TrimSpace(config.DirectProcessPath));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Both checks share this one const input, and the quarantine check runs even when the tunnel
  // check stopped early at a refused level.
  const vpn::ConfigInput config = configInput(in);
  checkTunnel(config);
  checkQuarantine(config);
  return 0;
}
