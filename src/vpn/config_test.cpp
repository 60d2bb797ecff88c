/*
 * Checks what the tunnel and quarantine builders produce, as a table of cases plus two comparisons
 * of the raw text. Each case changes a fresh base input, passes it to one of the builders, and has
 * the result checked either as an error or as parsed JSON looked up by pointer. Tunnel cases also
 * compare the builder's error with the answer of Supported for the same level. The raw text tests
 * catch what parsing hides, such as key order and escaping, and the last tests pin the built-in
 * defaults. The tests share only constants, so the order of the cases does not matter.
 */
#include "vpn/config.h"

#include <gtest/gtest.h>
#include <vantrel/build_settings.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vantrel::vpn {
namespace {

using Json = base::json::Value;
using Pointer = Json::json_pointer;

const char* const kUUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";

// The smallest input that builds a tunnel document. Transport, network, security, SNI, the TUN
// settings and the log settings stay empty, so an unchanged copy exercises the fallback for each
// of them. Level 1 is the number that appears in an expected error text unless the case sets
// another one.
ConfigInput BaseInput() {
  ConfigInput in;
  in.Level.Level = 1;
  in.Level.Endpoint = "edge.example.net:443";
  in.Level.UUID = kUUID;
  in.Control = {"127.0.0.1:9090", "c0ffee"};
  in.Probe = {"127.0.0.1:8080", "probe-user", "probe-pass"};
  return in;
}

// A named adapter with no addresses and both switches off.
TunOptions NamedTun(const char* name, int mtu, const char* stack) {
  // The name must not be empty, or the builder would replace the whole struct with the defaults
  // and the MTU and stack given here would be lost.
  TunOptions tun;
  tun.InterfaceName = name;
  tun.MTU = mtu;
  tun.Stack = stack;
  return tun;
}

// One case of the builders: a change to BaseInput and what the document (or the error) must be.
struct ConfigCase {
  const char* name;
  // Runs on a fresh copy of BaseInput, so it sets only what differs and cannot affect another
  // case.
  std::function<void(ConfigInput&)> change;
  // How much a pointer covers decides how strict the check is. "/outbounds/0" compares the whole
  // object, so an extra key fails the case, while "/outbounds/0/type" says nothing about the
  // neighbouring keys.
  std::vector<std::pair<const char*, Json>> equal = {};  // JSON pointer and its exact value
  // An array index works here too and caps the length: "/inbounds/2" being absent means that there
  // are at most two inbounds.
  std::vector<const char*> absent = {};                // JSON pointers that must not exist
  // Null means the build must succeed. When it is set, equal and absent are not looked at, since
  // there is no document.
  const char* error = nullptr;                          // the whole error text when building fails
  // Left empty in a case with an error, it demands a plain error: the case fails if an
  // ErrUnsupportedLevel payload is found.
  std::optional<int64_t> unsupported = std::nullopt;    // level number of an ErrUnsupportedLevel
  bool blocking = false;                                // the quarantine builder instead
};

// Compared as a whole, so it must list every key of the inbound. The same values are repeated in
// the DefaultTunOptions test and in both exact texts, so a change of the defaults has to be made
// in all of these places.
const Json kDefaultTunInbound = {
    {"type", "tun"},          {"tag", "tun-in"},      {"interface_name", "VantrelVPN"},
    {"mtu", 1280},            {"stack", "mixed"},     {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
    {"strict_route", true},   {"auto_route", true},
};
// Expected on both the proxy and the direct outbound of a tunnel document. It names the
// "local-dns" server of the dns section; the quarantine document has no such section, and its
// direct outbound carries no resolver.
const Json kLocalResolver = {{"server", "local-dns"}, {"strategy", "ipv4_only"}};
// JSON arrays compare element by element, so this fixes the order of the rules as well as their
// content. The value's form counts too: "dns" is a plain string, while "quic" sits in a list.
const Json kFirstThreeRules = Json::array({
    {{"action", "sniff"}},
    {{"protocol", "dns"}, {"action", "hijack-dns"}},
    {{"protocol", {"quic"}}, {"action", "reject"}},
});

// Takes the expected list from the build setting, so the route case follows a change of the
// suffixes without an edit. Starting from Json::array() makes an empty setting give [] and not
// null.
Json DefaultSuffixes() {
  Json list = Json::array();
  for (std::string_view suffix : settings::kDirectDomainSuffixes) list.push_back(suffix);
  return list;
}

// Fields are filled by position and the trailing ones may be left out. That is why an error case
// writes {}, {} for equal and absent before its text, and a quarantine case writes nullptr and
// std::nullopt to reach the blocking flag.
std::vector<ConfigCase> Cases() {
  return {
      // The outbound: VLESS.
      {"empty transport and network give plain VLESS with TLS and firefox",
       [](ConfigInput&) {},
       {{"/outbounds/0/type", "vless"},
        {"/outbounds/0/tag", "proxy"},
        {"/outbounds/0/server", "edge.example.net"},
        {"/outbounds/0/server_port", 443},
        {"/outbounds/0/uuid", kUUID},
        {"/outbounds/0/tls",
         {{"enabled", true},
          {"server_name", "edge.example.net"},
          {"insecure", false},
          {"utls", {{"enabled", true}, {"fingerprint", "firefox"}}}}},
        {"/outbounds/0/domain_resolver", kLocalResolver}},
       {"/outbounds/0/transport", "/outbounds/0/flow", "/outbounds/0/tls/reality"}},
      {"transport VLESS in capitals with spaces is accepted",
       [](ConfigInput& in) { in.Level.Transport = "  VLESS "; },
       {{"/outbounds/0/type", "vless"}}},
      {"transport vmess on level 3 is unsupported",
       [](ConfigInput& in) {
         // A level other than the base one shows that the number is taken from the input: 3 must
         // appear both in the text and in the payload.
         in.Level.Level = 3;
         in.Level.Transport = "vmess";
       },
       {}, {}, "vpn: уровень 3 не поддерживается: транспорт vmess", 3},
      {"the reason carries the transport exactly as received",
       [](ConfigInput& in) { in.Level.Transport = " VMess "; },
       {}, {}, "vpn: уровень 1 не поддерживается: транспорт  VMess ", 1},
      {"network WS with blank path and SNI gives only the type",
       [](ConfigInput& in) {
         // Trimming and lower-casing turn " WS " into "ws". The blank path and the blank SNI then
         // each drop their key, path and headers, and the TLS server name falls back to the
         // endpoint's host.
         in.Level.Network = " WS ";
         in.Level.XHTTPPath = "  ";
         in.Level.SNI = " ";
       },
       {{"/outbounds/0/transport", {{"type", "ws"}}}, {"/outbounds/0/tls/server_name", "edge.example.net"}}},
      {"WebSocket path and SNI are trimmed, the SNI is also the Host header",
       [](ConfigInput& in) {
         in.Level.Network = "ws";
         in.Level.XHTTPPath = " /tunnel ";
         in.Level.SNI = " cdn.example.org ";
       },
       {{"/outbounds/0/transport", {{"type", "ws"}, {"path", "/tunnel"}, {"headers", {{"Host", "cdn.example.org"}}}}},
        {"/outbounds/0/tls/server_name", "cdn.example.org"}}},
      {"network tcp gives no transport",
       [](ConfigInput& in) { in.Level.Network = "TCP"; },
       {}, {"/outbounds/0/transport"}},
      {"Reality with blank key and short id gives only enabled",
       [](ConfigInput& in) {
         // The word is matched without regard to case or outer spaces. A blank key or short id is
         // left out of the object and does not make the build fail.
         in.Level.Security = " ReAlItY ";
         in.Level.PublicKey = " ";
         in.Level.ShortID = "";
       },
       {{"/outbounds/0/tls/reality", {{"enabled", true}}}, {"/outbounds/0/tls/enabled", true}}},
      {"Reality key and short id are trimmed",
       [](ConfigInput& in) {
         in.Level.Security = "reality";
         in.Level.PublicKey = " pk ";
         in.Level.ShortID = " ab12 ";
       },
       {{"/outbounds/0/tls/reality", {{"enabled", true}, {"public_key", "pk"}, {"short_id", "ab12"}}}}},
      {"security other than reality still has TLS on",
       [](ConfigInput& in) { in.Level.Security = "none"; },
       {{"/outbounds/0/tls/enabled", true}}, {"/outbounds/0/tls/reality"}},
      {"flow and fingerprint are trimmed, the UUID is kept as received",
       [](ConfigInput& in) {
         // Flow has no fallback and is absent when empty, as the first case shows, whereas an
         // empty fingerprint becomes "firefox"; here the given "chrome" takes its place.
         in.Level.Flow = " xtls-rprx-vision ";
         in.Level.Fingerprint = " chrome ";
         // The leading space must reach the document. Trimming serves only to decide whether the
         // UUID is blank: " \t" is refused further down, but a padded value is written untouched.
         in.Level.UUID = std::string(" ") + kUUID;
       },
       {{"/outbounds/0/flow", "xtls-rprx-vision"},
        {"/outbounds/0/tls/utls/fingerprint", "chrome"},
        {"/outbounds/0/uuid", std::string(" ") + kUUID}}},
      {"network xhttp is unsupported",
       [](ConfigInput& in) { in.Level.Network = " XHTTP"; },
       {}, {}, "vpn: уровень 1 не поддерживается: транспорт xhttp есть только в Xray", 1},
      {"an unknown network is named trimmed and lower-cased",
       [](ConfigInput& in) {
         // The network is reported after normalising, so " GRPC " becomes "grpc" in the text. An
         // unsupported transport, by contrast, is quoted with its spaces and capitals.
         in.Level.Level = 4;
         in.Level.Network = " GRPC ";
       },
       {}, {}, "vpn: уровень 4 не поддерживается: неизвестная сеть grpc", 4},
      {"VLESS without UUID is a plain error",
       [](ConfigInput& in) {
         in.Level.Level = 2;
         // Whitespace alone counts as no UUID. The error carries no ErrUnsupportedLevel, so
         // callers can tell an incomplete level from one the engine cannot run.
         in.Level.UUID = " \t";
       },
       {}, {}, "vpn: уровень 2 без uuid"},
      {"the UUID is checked before the network",
       [](ConfigInput& in) {
         // Both values are wrong on purpose, and the expected text shows which check comes first.
         // Together with the similar cases this fixes the order: endpoint, transport, UUID,
         // network.
         in.Level.UUID = "";
         in.Level.Network = "xhttp";
       },
       {}, {}, "vpn: уровень 1 без uuid"},
      {"the transport is checked before the UUID",
       [](ConfigInput& in) {
         in.Level.UUID = "";
         in.Level.Transport = "trojan";
       },
       {}, {}, "vpn: уровень 1 не поддерживается: транспорт trojan", 1},

      // The outbound: Hysteria2.
      {"Hysteria2 with obfs",
       [](ConfigInput& in) {
         in.Level.Transport = " Hysteria2 ";
         // The password keeps its spaces in the document, while the SNI, the obfs type and the
         // obfs password around it are trimmed.
         in.Level.AuthPassword = " secret ";
         in.Level.SNI = " hy.example.org ";
         in.Level.ObfsType = " salamander ";
         in.Level.ObfsPassword = " obfs-pass ";
         // An empty UUID fails only a VLESS level; Hysteria2 authenticates with the password and
         // must build without one.
         in.Level.UUID = "";
         in.Level.Network = "xhttp";  // not looked at for Hysteria2
       },
       {{"/outbounds/0",
         {{"type", "hysteria2"},
          {"tag", "proxy"},
          {"domain_strategy", "ipv4_only"},
          {"server", "edge.example.net"},
          {"server_port", 443},
          {"password", " secret "},
          {"tls", {{"enabled", true}, {"server_name", "hy.example.org"}}},
          {"obfs", {{"type", "salamander"}, {"password", "obfs-pass"}}},
          {"domain_resolver", kLocalResolver}}}}},
      {"Hysteria2 without obfs type has no obfs, a blank obfs password is left out",
       [](ConfigInput& in) {
         in.Level.Transport = "hysteria2";
         in.Level.AuthPassword = "p";
         // The obfs type alone decides whether the object exists, so a password without a type
         // leaves no trace in the document.
         in.Level.ObfsPassword = "ignored";
       },
       {{"/outbounds/0/tls/server_name", "edge.example.net"}}, {"/outbounds/0/obfs"}},
      {"Hysteria2 obfs password left out when blank",
       [](ConfigInput& in) {
         in.Level.Transport = "hysteria2";
         in.Level.AuthPassword = "p";
         in.Level.ObfsType = "salamander";
         // The reverse of the case above: with a type set, a blank password drops only its own key
         // and the object stays.
         in.Level.ObfsPassword = "  ";
       },
       {{"/outbounds/0/obfs", {{"type", "salamander"}}}}},
      {"Hysteria2 without password is a plain error",
       [](ConfigInput& in) {
         in.Level.Level = 5;
         in.Level.Transport = "hysteria2";
         // Blank is judged after trimming, although a password that is not blank is written with
         // its spaces.
         in.Level.AuthPassword = " ";
       },
       {}, {}, "vpn: уровень 5 hysteria2 без пароля"},

      // The endpoint.
      {"the endpoint is trimmed",
       [](ConfigInput& in) { in.Level.Endpoint = " \tedge.example.net:8443 "; },
       {{"/outbounds/0/server", "edge.example.net"}, {"/outbounds/0/server_port", 8443}}},
      {"a bracketed IPv6 host loses its brackets",
       [](ConfigInput& in) { in.Level.Endpoint = "[2001:db8::7]:443"; },
       {{"/outbounds/0/server", "2001:db8::7"}, {"/outbounds/0/tls/server_name", "2001:db8::7"}}},
      {"empty endpoint", [](ConfigInput& in) { in.Level.Endpoint = "  "; }, {}, {}, "vpn: пустой endpoint"},
      {"the endpoint is checked before the transport",
       [](ConfigInput& in) {
         // With two faults in the level, the endpoint's error must win, and it is a plain error
         // without the payload that "vmess" would bring.
         in.Level.Endpoint = "";
         in.Level.Transport = "vmess";
       },
       {}, {}, "vpn: пустой endpoint"},
      {"endpoint without port",
       [](ConfigInput& in) { in.Level.Endpoint = " edge.example.net "; },
       {}, {}, "vpn: endpoint \"edge.example.net\" не в форме host:port"},
      {"unbracketed IPv6 endpoint",
       [](ConfigInput& in) { in.Level.Endpoint = "2001:db8::7:443"; },
       {}, {}, "vpn: endpoint \"2001:db8::7:443\" не в форме host:port"},
      {"endpoint with a stray bracket",
       [](ConfigInput& in) { in.Level.Endpoint = "[2001:db8::7:443"; },
       {}, {}, "vpn: endpoint \"[2001:db8::7:443\" не в форме host:port"},
      {"port 0", [](ConfigInput& in) { in.Level.Endpoint = "edge.example.net:0"; },
       {}, {}, "vpn: порт \"0\" в endpoint \"edge.example.net:0\" неверен"},
      {"port 65536", [](ConfigInput& in) { in.Level.Endpoint = "edge.example.net:65536"; },
       {}, {}, "vpn: порт \"65536\" в endpoint \"edge.example.net:65536\" неверен"},
      {"port 65535 is the last good one", [](ConfigInput& in) { in.Level.Endpoint = "edge.example.net:65535"; },
       {{"/outbounds/0/server_port", 65535}}},
      {"a port name is not a number", [](ConfigInput& in) { in.Level.Endpoint = "edge.example.net:https"; },
       {}, {}, "vpn: порт \"https\" в endpoint \"edge.example.net:https\" неверен"},
      {"an empty port", [](ConfigInput& in) { in.Level.Endpoint = "edge.example.net:"; },
       {}, {}, "vpn: порт \"\" в endpoint \"edge.example.net:\" неверен"},
      {"nothing before the colon", [](ConfigInput& in) { in.Level.Endpoint = ":443"; },
       {}, {}, "vpn: endpoint \":443\" без хоста"},
      {"empty brackets", [](ConfigInput& in) { in.Level.Endpoint = "[]:443"; },
       {}, {}, "vpn: endpoint \"[]:443\" без хоста"},
      {"the port is checked before the host", [](ConfigInput& in) { in.Level.Endpoint = ":0"; },
       {}, {}, "vpn: порт \"0\" в endpoint \":0\" неверен"},

      // Log, inbounds, outbounds.
      {"blank log level and path give warn and stderr",
       [](ConfigInput& in) {
         // One value is a space and the other is empty, to show that both count as blank.
         in.LogLevel = " ";
         in.LogPath = "";
       },
       {{"/log", {{"disabled", false}, {"level", "warn"}, {"output", "stderr"}}}}},
      {"log level and path are taken as given",
       [](ConfigInput& in) {
         in.LogLevel = "info";
         in.LogPath = "/var/log/engine.log";
       },
       {{"/log", {{"disabled", false}, {"level", "info"}, {"output", "/var/log/engine.log"}}}}},
      {"an empty TUN name brings in the defaults; the probe inbound follows",
       [](ConfigInput& in) { in.Tun.MTU = 9000; },
       {{"/inbounds/0", kDefaultTunInbound},
        {"/inbounds/1",
         {{"type", "http"},
          {"tag", "probe-http"},
          {"listen", "127.0.0.1"},
          {"listen_port", 8080},
          {"users", {{{"username", "probe-user"}, {"password", "probe-pass"}}}}}}},
       {"/inbounds/2"}},
      {"a named TUN is written unchanged, empty addresses included",
       [](ConfigInput& in) { in.Tun = NamedTun("tun7", 1400, " "); },
       {{"/inbounds/0",
         {{"type", "tun"},
          {"tag", "tun-in"},
          {"interface_name", "tun7"},
          {"mtu", 1400},
          {"address", {"", ""}},
          {"strict_route", false},
          {"auto_route", false},
          {"stack", "mixed"}}}}},
      {"an unusable probe address leaves the probe inbound out",
       [](ConfigInput& in) { in.Probe.ListenAddr = "127.0.0.1"; },
       {{"/inbounds", Json::array({kDefaultTunInbound})}}},
      {"a probe without user name has no users",
       [](ConfigInput& in) { in.Probe.Username = ""; },
       {{"/inbounds/1/listen_port", 8080}}, {"/inbounds/1/users"}},
      {"the direct outbound follows the proxy",
       [](ConfigInput&) {},
       {{"/outbounds/1", {{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", kLocalResolver}}}},
       {"/outbounds/2"}},

      // Route.
      {"client-side flag false gives exactly three rules",
       [](ConfigInput& in) {
         // An explicit false removes the direct rules even though the policy brings its own CIDR
         // list. Leaving the flag unset, as BaseInput does, keeps them.
         in.RoutingPolicy.ClientSideSupported = false;
         in.RoutingPolicy.DirectIPCIDRs = {"100.64.0.0/10"};
       },
       {{"/route/rules", kFirstThreeRules}, {"/route/auto_detect_interface", true}}},
      {"flag absent and empty lists give the built-in lists",
       [](ConfigInput&) {},
       {{"/route/rules/3", {{"ip_cidr", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}}, {"outbound", "direct"}}},
        {"/route/rules/4", {{"domain_suffix", DefaultSuffixes()}, {"outbound", "direct"}}},
        {"/route/final", "proxy"}},
       {"/route/rules/5"}},
      {"the policy's own lists replace the built-in ones",
       [](ConfigInput& in) {
         in.RoutingPolicy.ClientSideSupported = true;
         in.RoutingPolicy.DirectIPCIDRs = {"100.64.0.0/10"};
         in.RoutingPolicy.DirectDomainSuffixes = {"example.ru", "local"};
       },
       {{"/route/rules/3", {{"ip_cidr", {"100.64.0.0/10"}}, {"outbound", "direct"}}},
        {"/route/rules/4", {{"domain_suffix", {"example.ru", "local"}}, {"outbound", "direct"}}}}},
      {"final Direct with spaces gives direct",
       [](ConfigInput& in) { in.RoutingPolicy.FinalOutbound = "  Direct "; },
       {{"/route/final", "direct"}}},
      {"final DIRECT gives direct", [](ConfigInput& in) { in.RoutingPolicy.FinalOutbound = "DIRECT"; },
       {{"/route/final", "direct"}}},
      {"any other final gives proxy", [](ConfigInput& in) { in.RoutingPolicy.FinalOutbound = "directly"; },
       {{"/route/final", "proxy"}}},

      // DNS and control API.
      {"the DNS section is fixed",
       [](ConfigInput&) {},
       {{"/dns",
         {{"servers",
           {{{"type", "fakeip"}, {"tag", "fake-dns"}, {"inet4_range", "198.18.0.0/15"}, {"inet6_range", "fc00::/18"}},
            {{"type", "https"}, {"tag", "remote-dns"}, {"server", "1.1.1.1"}, {"detour", "proxy"}},
            {{"type", "local"}, {"tag", "local-dns"}}}},
          {"rules", {{{"query_type", {"A", "AAAA"}}, {"server", "fake-dns"}}}},
          {"independent_cache", true},
          {"final", "remote-dns"},
          {"strategy", "ipv4_only"}}}}},
      {"the control API with its secret",
       [](ConfigInput&) {},
       {{"/experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "c0ffee"}}}}}}},
      {"a blank control address drops experimental",
       [](ConfigInput& in) { in.Control.ListenAddr = " "; },
       {}, {"/experimental"}},
      {"a control address with an empty secret writes an empty secret",
       [](ConfigInput& in) { in.Control.Secret = ""; },
       {{"/experimental/clash_api/secret", ""}}},

      // The quarantine document.
      {"quarantine without an own path has exactly two rules",
       [](ConfigInput& in) {
         in.DirectProcessPath = "  ";
         in.Level.Endpoint = "";  // the level is not looked at
       },
       {{"/log", {{"disabled", false}, {"level", "warn"}, {"output", "stderr"}}},
        {"/inbounds", Json::array({kDefaultTunInbound})},
        {"/outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"/route",
         {{"auto_detect_interface", true},
          {"final", "direct"},
          {"rules",
           {{{"ip_cidr", {"0.0.0.0/0", "::/0"}}, {"action", "reject"}}, {{"protocol", "dns"}, {"action", "reject"}}}}}}},
       {"/dns", "/experimental"},
       nullptr, std::nullopt, true},
      {"quarantine with an own path puts the process rule first",
       [](ConfigInput& in) {
         // The path is trimmed before it is written. Its rule has to stand at index 0, because the
         // reject rule after it matches every address and would otherwise take the process's own
         // traffic first.
         in.DirectProcessPath = " /opt/vantrel/vantrelvpn ";
         in.LogLevel = "debug";
         in.LogPath = "/tmp/engine.log";
       },
       {{"/route/rules/0", {{"process_path", {"/opt/vantrel/vantrelvpn"}}, {"outbound", "direct"}}},
        {"/route/rules/1/action", "reject"},
        {"/route/rules/2/protocol", "dns"},
        {"/log", {{"disabled", false}, {"level", "debug"}, {"output", "/tmp/engine.log"}}}},
       {"/route/rules/3"},
       nullptr, std::nullopt, true},
      {"quarantine keeps a named TUN as given",
       [](ConfigInput& in) { in.Tun = NamedTun("q0", 1500, "system"); },
       {{"/inbounds/0/interface_name", "q0"}, {"/inbounds/0/stack", "system"}, {"/inbounds/0/address", {"", ""}}},
       {"/inbounds/1"},
       nullptr, std::nullopt, true},
  };
}

// Runs the whole table in one test. A failed EXPECT lets the loop go on, but a failed ASSERT
// leaves the test function, so the cases after it do not run.
TEST(ConfigTest, Cases) {
  for (const ConfigCase& c : Cases()) {
    // Adds the case's name to any failure reported in this iteration; without it a failure would
    // show only the shared line of the loop.
    SCOPED_TRACE(c.name);
    ConfigInput in = BaseInput();
    c.change(in);
    base::Result<std::string> built = c.blocking ? BuildBlockingConfig(in) : BuildConfig(in);
    if (!c.blocking) {
      // Supported answers exactly what the build fails with.
      base::Error supported = Supported(in.Level);
      // Both sides become a text, with "" for no error, so success, failure and wording are
      // compared at once. Supported sees only the level, so a build failing because of any other
      // part of the input would show up here as a mismatch.
      EXPECT_EQ(supported ? supported.text() : "", built.ok() ? "" : built.error().text());
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().text(), c.error);
      const auto* unsupported = built.error().As<ErrUnsupportedLevel>();
      // Checks both directions: an expected payload must be there, and a plain error must not have
      // one.
      EXPECT_EQ(unsupported != nullptr, c.unsupported.has_value());
      // A failed EXPECT above does not stop the case, so both values need a test before they are
      // read.
      if (unsupported != nullptr && c.unsupported) {
        EXPECT_EQ(unsupported->Level, *c.unsupported);
        // The payload's own text must equal the whole error text, so nothing may be added around
        // it.
        EXPECT_EQ(unsupported->text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error().text();
    // Comparing parsed values makes the cases independent of key order and spacing; the exact text
    // tests below cover those.
    auto doc = base::json::Parse(*built);
    ASSERT_TRUE(doc.ok());
    for (const auto& [pointer, want] : c.equal) {
      // Looking up a missing key with at() throws, so presence is asserted first and the failure
      // names the pointer.
      ASSERT_TRUE(doc->contains(Pointer(pointer))) << pointer;
      EXPECT_EQ(doc->at(Pointer(pointer)), want) << pointer;
    }
    for (const char* pointer : c.absent) EXPECT_FALSE(doc->contains(Pointer(pointer))) << pointer;
  }
}

// The whole written form of one document: sorted keys, compact, HTML characters escaped.
TEST(ConfigTest, TunnelDocumentExactBytes) {
  // Fills the optional Reality and SNI fields so that their place in the sorted output is pinned
  // too.
  ConfigInput in = BaseInput();
  in.Level.Security = "reality";
  in.Level.PublicKey = "pk";
  in.Level.ShortID = "01";
  in.Level.SNI = "a&b.example";
  // Limits the route to the three fixed rules, which keeps the configurable suffix list out of the
  // expected text.
  in.RoutingPolicy.ClientSideSupported = false;
  in.LogPath = "/tmp/e.log";
  auto built = BuildConfig(in);
  ASSERT_TRUE(built.ok());
  // The adjacent raw strings join into one line, so a line break or space written by the builder
  // would fail the comparison.
  EXPECT_EQ(*built,
            R"({"dns":{"final":"remote-dns","independent_cache":true,"rules":[{"query_type":["A","AAAA"],"server":"fake-dns"}],)"
            R"("servers":[{"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18","tag":"fake-dns","type":"fakeip"},)"
            R"({"detour":"proxy","server":"1.1.1.1","tag":"remote-dns","type":"https"},{"tag":"local-dns","type":"local"}],)"
            R"("strategy":"ipv4_only"},)"
            R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"c0ffee"}},)"
            R"("inbounds":[{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"interface_name":"VantrelVPN",)"
            R"("mtu":1280,"stack":"mixed","strict_route":true,"tag":"tun-in","type":"tun"},)"
            R"({"listen":"127.0.0.1","listen_port":8080,"tag":"probe-http","type":"http",)"
            R"("users":[{"password":"probe-pass","username":"probe-user"}]}],)"
            R"("log":{"disabled":false,"level":"warn","output":"/tmp/e.log"},)"
            R"("outbounds":[{"domain_resolver":{"server":"local-dns","strategy":"ipv4_only"},"server":"edge.example.net",)"
            R"("server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":false,)"
            R"("reality":{"enabled":true,"public_key":"pk","short_id":"01"},"server_name":"a\u0026b.example",)"
            R"("utls":{"enabled":true,"fingerprint":"firefox"}},"type":"vless","uuid":"0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10"},)"
            R"({"domain_resolver":{"server":"local-dns","strategy":"ipv4_only"},"tag":"direct","type":"direct"}],)"
            R"("route":{"auto_detect_interface":true,"final":"proxy","rules":[{"action":"sniff"},)"
            R"({"action":"hijack-dns","protocol":"dns"},{"action":"reject","protocol":["quic"]}]}})");
}

TEST(ConfigTest, QuarantineDocumentExactBytes) {
  // Starts from an empty input and not from BaseInput, which shows that the quarantine needs no
  // level, control or probe settings. The adapter, log level and output in the text below all come
  // from fallbacks.
  ConfigInput in;
  in.DirectProcessPath = "/opt/vantrel/vantrelvpn";
  auto built = BuildBlockingConfig(in);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built,
            R"({"inbounds":[{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"interface_name":"VantrelVPN",)"
            R"("mtu":1280,"stack":"mixed","strict_route":true,"tag":"tun-in","type":"tun"}],)"
            R"("log":{"disabled":false,"level":"warn","output":"stderr"},)"
            R"("outbounds":[{"tag":"direct","type":"direct"}],)"
            R"("route":{"auto_detect_interface":true,"final":"direct","rules":[)"
            R"({"outbound":"direct","process_path":["/opt/vantrel/vantrelvpn"]},)"
            R"({"action":"reject","ip_cidr":["0.0.0.0/0","::/0"]},{"action":"reject","protocol":"dns"}]}})");
}

TEST(ConfigTest, DefaultTunOptions) {
  // The values are matched to the fields by position, and the defaulted operator== compares every
  // field. A field added in the middle of TunOptions would shift the values after it.
  EXPECT_EQ(DefaultTunOptions(), (TunOptions{"VantrelVPN", 1280, "172.19.0.1/30", "fdfe:dcba:9876::1/126", true, true, "mixed"}));
}

// The built-in direct suffixes: the country's two top-level domains first, eight in all.
TEST(ConfigTest, DefaultDirectDomainSuffixesSetting) {
  // Asserted, not just expected, because the lines below index the list and must not run on a
  // shorter one.
  ASSERT_EQ(settings::kDirectDomainSuffixes.size(), 8u);
  // Position matters because the list is copied into the domain_suffix rule in this order, and
  // arrays compare in order.
  EXPECT_EQ(settings::kDirectDomainSuffixes[0], "ru");
  EXPECT_EQ(settings::kDirectDomainSuffixes[1], "xn--p1ai");
}

}  // namespace
}  // namespace vantrel::vpn
