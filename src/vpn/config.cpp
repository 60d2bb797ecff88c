#include "vpn/config.h"

#include <vantrel/build_settings.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/host_port.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::vpn {
namespace {

using base::Error;
using base::IsBlank;
using base::TrimSpace;
using Json = base::json::Value;  // keys written in ascending byte order

const std::vector<std::string> kDefaultDirectCIDRs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

std::vector<std::string> DefaultDirectDomainSuffixes() {
  return {settings::kDirectDomainSuffixes.begin(), settings::kDirectDomainSuffixes.end()};
}

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The first candidate that is not blank, as it is; "" when both are blank.
std::string firstNonEmpty(std::string_view first, std::string_view second) {
  if (!IsBlank(first)) return std::string(first);
  if (!IsBlank(second)) return std::string(second);
  return "";
}

struct Endpoint {
  std::string host;
  int port = 0;
};

base::Result<Endpoint> splitEndpoint(std::string_view text) {
  std::string endpoint = Trimmed(text);
  if (endpoint.empty()) return Error::New("vpn: пустой endpoint");
  std::optional<base::HostPort> split = base::SplitHostPort(endpoint);
  if (!split) return Error::Errorf("vpn: endpoint %q не в форме host:port", {endpoint});
  std::optional<int> port = base::ParsePort(split->port);
  if (!port) return Error::Errorf("vpn: порт %q в endpoint %q неверен", {split->port, endpoint});
  if (IsBlank(split->host)) return Error::Errorf("vpn: endpoint %q без хоста", {endpoint});
  return Endpoint{std::move(split->host), *port};
}

Error unsupportedNetworkError(int64_t level, const std::string& network) {
  if (network == "xhttp") return UnsupportedLevel(level, "транспорт xhttp есть только в Xray");
  return UnsupportedLevel(level, "неизвестная сеть " + network);
}

base::Result<Json> buildVLESSOutbound(const api::Level& level, const Endpoint& endpoint) {
  if (IsBlank(level.UUID)) return Error::Errorf("vpn: уровень %d без uuid", {level.Level});
  const std::string network = base::ToLowerASCII(TrimSpace(level.Network));
  bool websocket = false;
  if (network == "ws") {
    websocket = true;
  } else if (!network.empty() && network != "tcp") {
    return unsupportedNetworkError(level.Level, network);
  }

  const std::string sni = Trimmed(level.SNI);
  Json out = {
      {"type", "vless"}, {"tag", "proxy"}, {"server", endpoint.host}, {"server_port", endpoint.port}, {"uuid", level.UUID},
  };
  if (std::string flow = Trimmed(level.Flow); !flow.empty()) out["flow"] = flow;
  if (websocket) {
    Json transport = {{"type", "ws"}};
    if (std::string path = Trimmed(level.XHTTPPath); !path.empty()) transport["path"] = path;
    if (!sni.empty()) transport["headers"] = {{"Host", sni}};
    out["transport"] = std::move(transport);
  }

  // TLS is always on for VLESS, whatever Security says.
  Json tls = {
      {"enabled", true},
      {"server_name", firstNonEmpty(sni, endpoint.host)},
      {"insecure", false},
      {"utls", {{"enabled", true}, {"fingerprint", firstNonEmpty(Trimmed(level.Fingerprint), "firefox")}}},
  };
  if (base::EqualFoldASCII(TrimSpace(level.Security), "reality")) {
    Json reality = {{"enabled", true}};
    if (std::string key = Trimmed(level.PublicKey); !key.empty()) reality["public_key"] = key;
    if (std::string short_id = Trimmed(level.ShortID); !short_id.empty()) reality["short_id"] = short_id;
    tls["reality"] = std::move(reality);
  }
  out["tls"] = std::move(tls);
  return out;
}

base::Result<Json> buildHysteria2Outbound(const api::Level& level, const Endpoint& endpoint) {
  if (IsBlank(level.AuthPassword)) return Error::Errorf("vpn: уровень %d hysteria2 без пароля", {level.Level});
  Json out = {
      {"type", "hysteria2"},
      {"tag", "proxy"},
      {"domain_strategy", "ipv4_only"},
      {"server", endpoint.host},
      {"server_port", endpoint.port},
      {"password", level.AuthPassword},
      {"tls", {{"enabled", true}, {"server_name", firstNonEmpty(Trimmed(level.SNI), endpoint.host)}}},
  };
  if (!IsBlank(level.ObfsType)) {
    Json obfs = {{"type", Trimmed(level.ObfsType)}};
    if (std::string password = Trimmed(level.ObfsPassword); !password.empty()) obfs["password"] = password;
    out["obfs"] = std::move(obfs);
  }
  return out;
}

// The proxy outbound (tag "proxy"). Checks run endpoint first, then transport, then the
// transport's own checks.
base::Result<Json> buildOutbound(const api::Level& level) {
  auto endpoint = splitEndpoint(level.Endpoint);
  if (!endpoint.ok()) return endpoint.error();
  const std::string transport = base::ToLowerASCII(TrimSpace(level.Transport));
  if (transport.empty() || transport == "vless") return buildVLESSOutbound(level, *endpoint);
  if (transport == "hysteria2") return buildHysteria2Outbound(level, *endpoint);
  return UnsupportedLevel(level.Level, "транспорт " + level.Transport);
}

TunOptions EffectiveTun(const TunOptions& tun) { return tun.InterfaceName.empty() ? DefaultTunOptions() : tun; }

Json buildLog(const ConfigInput& in) {
  return {{"disabled", false}, {"level", firstNonEmpty(in.LogLevel, "warn")}, {"output", firstNonEmpty(in.LogPath, "stderr")}};
}

Json buildTunInbound(const TunOptions& given) {
  const TunOptions tun = EffectiveTun(given);
  return {
      {"type", "tun"},
      {"tag", "tun-in"},
      {"interface_name", tun.InterfaceName},
      {"mtu", tun.MTU},
      {"address", Json::array({tun.Inet4Address, tun.Inet6Address})},
      {"strict_route", tun.StrictRoute},
      {"auto_route", tun.AutoRoute},
      {"stack", firstNonEmpty(tun.Stack, "mixed")},
  };
}

// The TUN inbound, then the probe inbound when its address is usable (an unusable one is left
// out without an error).
Json buildInbounds(const ConfigInput& in) {
  Json inbounds = Json::array({buildTunInbound(in.Tun)});
  auto listen = splitEndpoint(in.Probe.ListenAddr);
  if (listen.ok()) {
    Json probe = {{"type", "http"}, {"tag", "probe-http"}, {"listen", listen->host}, {"listen_port", listen->port}};
    if (!in.Probe.Username.empty()) {
      probe["users"] = Json::array({{{"username", in.Probe.Username}, {"password", in.Probe.Password}}});
    }
    inbounds.push_back(std::move(probe));
  }
  return inbounds;
}

Json localResolver() { return {{"server", "local-dns"}, {"strategy", "ipv4_only"}}; }

void withLocalResolver(Json& outbound) { outbound["domain_resolver"] = localResolver(); }

Json buildRoute(const api::RoutingPolicy& policy) {
  Json rules = Json::array({
      {{"action", "sniff"}},
      {{"protocol", "dns"}, {"action", "hijack-dns"}},
      {{"protocol", Json::array({"quic"})}, {"action", "reject"}},
  });
  if (policy.ClientSideSupported.value_or(true)) {
    const auto& cidrs = policy.DirectIPCIDRs.empty() ? kDefaultDirectCIDRs : policy.DirectIPCIDRs;
    const auto suffixes = policy.DirectDomainSuffixes.empty() ? DefaultDirectDomainSuffixes() : policy.DirectDomainSuffixes;
    rules.push_back({{"ip_cidr", cidrs}, {"outbound", "direct"}});
    rules.push_back({{"domain_suffix", suffixes}, {"outbound", "direct"}});
  }
  const bool direct = base::EqualFoldASCII(TrimSpace(policy.FinalOutbound), "direct");
  return {{"auto_detect_interface", true}, {"rules", std::move(rules)}, {"final", direct ? "direct" : "proxy"}};
}

Json buildDNS() {
  return {
      {"servers", Json::array({
                      {{"type", "fakeip"}, {"tag", "fake-dns"}, {"inet4_range", "198.18.0.0/15"}, {"inet6_range", "fc00::/18"}},
                      {{"type", "https"}, {"tag", "remote-dns"}, {"server", "1.1.1.1"}, {"detour", "proxy"}},
                      {{"type", "local"}, {"tag", "local-dns"}},
                  })},
      {"rules", Json::array({{{"query_type", Json::array({"A", "AAAA"})}, {"server", "fake-dns"}}})},
      {"independent_cache", true},
      {"final", "remote-dns"},
      {"strategy", "ipv4_only"},
  };
}

}  // namespace

TunOptions DefaultTunOptions() {
  return TunOptions{
      .InterfaceName = "VantrelVPN",
      .MTU = 1280,
      .Inet4Address = "172.19.0.1/30",
      .Inet6Address = "fdfe:dcba:9876::1/126",
      .StrictRoute = true,
      .AutoRoute = true,
      .Stack = "mixed",
  };
}

std::string ErrUnsupportedLevel::text() const {
  return base::Format("vpn: уровень %d не поддерживается: %s", {Level, Reason});
}

Error UnsupportedLevel(int64_t level, std::string reason) {
  ErrUnsupportedLevel payload{level, std::move(reason)};
  std::string text = payload.text();
  return Error::WithPayload(std::move(text), std::move(payload));
}

base::Result<std::string> BuildConfig(const ConfigInput& in) {
  auto proxy = buildOutbound(in.Level);
  if (!proxy.ok()) return proxy.error();
  withLocalResolver(*proxy);
  Json direct = {{"type", "direct"}, {"tag", "direct"}};
  withLocalResolver(direct);

  Json doc = {
      {"log", buildLog(in)},
      {"inbounds", buildInbounds(in)},
      {"outbounds", Json::array({std::move(*proxy), std::move(direct)})},
      {"route", buildRoute(in.RoutingPolicy)},
      {"dns", buildDNS()},
  };
  if (!IsBlank(in.Control.ListenAddr)) {
    doc["experimental"] = {{"clash_api", {{"external_controller", in.Control.ListenAddr}, {"secret", in.Control.Secret}}}};
  }
  return base::json::Marshal(doc);
}

base::Result<std::string> BuildBlockingConfig(const ConfigInput& in) {
  Json rules = Json::array();
  if (!IsBlank(in.DirectProcessPath)) {
    rules.push_back({{"process_path", Json::array({Trimmed(in.DirectProcessPath)})}, {"outbound", "direct"}});
  }
  rules.push_back({{"ip_cidr", Json::array({"0.0.0.0/0", "::/0"})}, {"action", "reject"}});
  rules.push_back({{"protocol", "dns"}, {"action", "reject"}});

  Json doc = {
      {"log", buildLog(in)},
      {"inbounds", Json::array({buildTunInbound(in.Tun)})},
      {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"auto_detect_interface", true}, {"rules", std::move(rules)}, {"final", "direct"}}},
  };
  return base::json::Marshal(doc);
}

Error Supported(const api::Level& level) {
  auto outbound = buildOutbound(level);
  return outbound.ok() ? Error() : outbound.error();
}

}  // namespace vantrel::vpn
