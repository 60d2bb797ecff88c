/*
 * Checks ParseDocument and InPrefix against documents that the client's own builder produces.
 * TunnelInput gives the base input, and vpn::BuildConfig turns it into text that is parsed either
 * directly or as a JSON tree from TunnelDocument. The tables hold small edits as lambdas: each
 * loop takes a fresh base, applies one edit, marshals the tree back where it edited JSON, and
 * compares the parse result. Accepted documents are checked by field, refused ones by their whole
 * error text. The edits address list entries by index, so they depend on the order in which the
 * builder writes inbounds, outbounds and rules.
 */
#include "engine-standin/document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vpn/config.h"

namespace vantrel::standin {
namespace {

using Json = base::json::Value;
using Pointer = Json::json_pointer;

// 32 bytes in unpadded base64url, as a REALITY public key is written.
const char* const kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

vpn::ConfigInput TunnelInput() {
  vpn::ConfigInput in;
  in.Level.Level = 1;
  in.Level.Endpoint = "127.0.0.1:3128";
  in.Level.UUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";
  in.Control = {"127.0.0.1:9090", "c0ffee"};
  in.Probe = {"127.0.0.1:8080", "probe-user", "probe-pass"};
  return in;
}

// Returns a new tree on each call, so one case's edit can't leak into the next. The cases count on
// its layout: inbounds[0] is the TUN and inbounds[1] the HTTP inbound, outbounds[0] is the proxy,
// and route.rules[3] has both an ip_cidr list and an outbound.
Json TunnelDocument() {
  auto built = vpn::BuildConfig(TunnelInput());
  EXPECT_TRUE(built.ok());
  return *base::json::Parse(*built);
}

// Every document the client builds is accepted and read as meant.
TEST(DocumentTest, AcceptsWhatTheClientBuilds) {
  // An edit of the builder's input, not of the finished JSON, so that what is parsed is still
  // purely the client's output. The empty lambda of the first variant keeps the base input.
  struct Variant {
    const char* name;
    std::function<void(vpn::ConfigInput&)> change;
  };
  const Variant variants[] = {
      {"VLESS over TCP", [](vpn::ConfigInput&) {}},
      {"VLESS over WebSocket with REALITY",
       [](vpn::ConfigInput& in) {
         in.Level.Network = "ws";
         in.Level.XHTTPPath = "/ws";
         in.Level.SNI = "cdn.example.org";
         in.Level.Security = "reality";
         in.Level.PublicKey = kRealityKey;
         in.Level.ShortID = "0123abcd";
         in.Level.Flow = "xtls-rprx-vision";
         in.Level.Fingerprint = "chrome";
       }},
      {"Hysteria2 with obfs",
       [](vpn::ConfigInput& in) {
         in.Level.Transport = "hysteria2";
         in.Level.AuthPassword = "hy-pass";
         in.Level.ObfsType = "salamander";
         in.Level.ObfsPassword = "o";
       }},
      {"no probe, no control API, own lists",
       [](vpn::ConfigInput& in) {
         // Clearing both leaves a document without the optional parts, which must still parse. The
         // loop below therefore checks only what the variants have in common, the TUN inbound and
         // the two outbounds.
         in.Probe = {};
         in.Control = {};
         in.RoutingPolicy.DirectIPCIDRs = {"100.64.0.0/10", "2001:db8::/32"};
         // The final outbound has to name an existing tag, so this also needs the builder to tag
         // its second outbound "direct". The proxy stays at outbounds[0] even when it isn't the
         // final one.
         in.RoutingPolicy.FinalOutbound = "direct";
       }},
  };
  for (const Variant& variant : variants) {
    // Adds the variant's name to a failure message. A failed ASSERT leaves the whole test, so the
    // variants after it don't run.
    SCOPED_TRACE(variant.name);
    vpn::ConfigInput in = TunnelInput();
    variant.change(in);
    auto built = vpn::BuildConfig(in);
    ASSERT_TRUE(built.ok());
    auto doc = ParseDocument(*built);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    ASSERT_EQ(doc->tun_inbounds.size(), 1u);
    EXPECT_EQ(doc->tun_inbounds[0].interface_name, "VantrelVPN");
    ASSERT_EQ(doc->outbounds.size(), 2u);
    EXPECT_EQ(doc->outbounds[0].tag, "proxy");
    EXPECT_EQ(doc->outbounds[0].server, "127.0.0.1");
    EXPECT_EQ(doc->outbounds[0].server_port, 3128);
  }

  // The base input is built once more because the fields checked here differ between variants or
  // are absent from the last one.
  auto doc = ParseDocument(vpn::BuildConfig(TunnelInput()).value());
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->http_inbounds.size(), 1u);
  EXPECT_EQ(doc->http_inbounds[0].listen, "127.0.0.1");
  EXPECT_EQ(doc->http_inbounds[0].listen_port, 8080);
  EXPECT_EQ(doc->http_inbounds[0].users.at("probe-user"), "probe-pass");
  EXPECT_EQ(doc->outbounds[0].secret, "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10");
  ASSERT_TRUE(doc->clash_api.has_value());
  EXPECT_EQ(doc->clash_api->port, 9090);
  EXPECT_EQ(doc->clash_api->secret, "c0ffee");
  EXPECT_EQ(doc->route.final_outbound, "proxy");

  for (const char* own_path : {"", "/opt/vantrel/vantrelvpn"}) {
    vpn::ConfigInput in;
    in.DirectProcessPath = own_path;
    auto quarantine = ParseDocument(vpn::BuildBlockingConfig(in).value());
    ASSERT_TRUE(quarantine.ok()) << quarantine.error().text();
    EXPECT_TRUE(quarantine->http_inbounds.empty());
    EXPECT_FALSE(quarantine->clash_api.has_value());
  }
}

// A Hysteria2 proxy outbound with obfs, as the client builds it.
Json Hysteria2Outbound() {
  // Takes the outbound out of a complete built document, so its keys are spelled as the builder
  // spells them. The Hysteria2 cases put it in place of the VLESS outbound and then break one
  // thing in it.
  vpn::ConfigInput in = TunnelInput();
  in.Level.Transport = "hysteria2";
  in.Level.AuthPassword = "hy-pass";
  in.Level.ObfsType = "salamander";
  in.Level.ObfsPassword = "obfs-pass";
  return (*base::json::Parse(vpn::BuildConfig(in).value()))["outbounds"][0];
}

// What a real engine of this configuration generation takes, though the client does not write it.
TEST(DocumentTest, AcceptsWhatTheEngineAccepts) {
  // Unlike Variant, change edits the JSON after building, since the client writes none of these
  // forms; check then looks at the parsed Document.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::function<void(const Document&)> check;
  };
  const Case cases[] = {
      {"bare addresses in ip_cidr stand for themselves",
       [](Json& d) { d["route"]["rules"][3]["ip_cidr"] = {"203.0.113.7", "2001:db8::1", "10.0.0.0/8"}; },
       [](const Document& doc) {
         EXPECT_EQ(doc.route.rules[3].ip_cidr, (std::vector<std::string>{"203.0.113.7/32", "2001:db8::1/128", "10.0.0.0/8"}));
       }},
      {"log level warning is warn", [](Json& d) { d["log"]["level"] = "warning"; },
       [](const Document& doc) { EXPECT_EQ(doc.log.level, "warn"); }},
      {"MTU 0 is the default", [](Json& d) { d["inbounds"][0]["mtu"] = 0; },
       [](const Document& doc) { EXPECT_EQ(doc.tun_inbounds[0].mtu, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = TunnelDocument();
    c.change(doc);
    // Goes back to text so that the edited tree takes the same way in as a configuration file.
    auto parsed = ParseDocument(base::json::Marshal(doc));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    c.check(*parsed);
  }
}

// error is the full expected text, not a fragment. It is a std::string because some cases join
// kRealityKey into it.
struct Refused {
  const char* name;
  std::function<void(Json&)> change;
  std::string error;
};

TEST(DocumentTest, RefusesUnknownMissingAndBadValues) {
  // The base document is accepted, so the refusal comes from the edit alone. The path shows where:
  // a missing or bad value is named itself, as in "outbounds[0].uuid", while for an unknown key
  // the path is the object that holds it, with "document" for the top level. A duplicate tag is
  // reported at the later outbound, index 1, not at the first.
  const Refused cases[] = {
      {"unknown outbound type", [](Json& d) { d["outbounds"][0]["type"] = "vmess"; },
       "outbounds[0].type: unknown outbound type \"vmess\""},
      {"unknown inbound type", [](Json& d) { d["inbounds"][1]["type"] = "socks"; },
       "inbounds[1].type: unknown inbound type \"socks\""},
      {"missing UUID", [](Json& d) { d["outbounds"][0].erase("uuid"); }, "outbounds[0].uuid: missing"},
      {"not a UUID", [](Json& d) { d["outbounds"][0]["uuid"] = "not-a-uuid"; }, "outbounds[0].uuid: not a UUID"},
      {"unknown key", [](Json& d) { d["outbounds"][0]["tls"]["utls"]["fingerprnt"] = "x"; },
       "outbounds[0].tls.utls: unknown key \"fingerprnt\""},
      {"unknown top-level key", [](Json& d) { d["ntp"] = Json::object(); }, "document: unknown key \"ntp\""},
      {"port 0", [](Json& d) { d["inbounds"][1]["listen_port"] = 0; },
       "inbounds[1].listen_port: want an integer from 1 to 65535, got 0"},
      {"port as text", [](Json& d) { d["outbounds"][0]["server_port"] = "443"; },
       "outbounds[0].server_port: want an integer, got string"},
      {"listen on a name", [](Json& d) { d["inbounds"][1]["listen"] = "localhost"; },
       "inbounds[1].listen: not an IP address: \"localhost\""},
      {"empty TUN address", [](Json& d) { d["inbounds"][0]["address"][1] = ""; },
       "inbounds[0].address[1]: not an IP prefix: \"\""},
      {"bad stack", [](Json& d) { d["inbounds"][0]["stack"] = "lwip"; }, "inbounds[0].stack: unknown stack \"lwip\""},
      {"unknown fingerprint", [](Json& d) { d["outbounds"][0]["tls"]["utls"]["fingerprint"] = "netscape"; },
       "outbounds[0].tls.utls.fingerprint: unknown fingerprint \"netscape\""},
      {"REALITY without public key", [](Json& d) { d["outbounds"][0]["tls"]["reality"] = {{"enabled", true}}; },
       "outbounds[0].tls.reality.public_key: missing"},
      {"REALITY public key not base64url",
       [](Json& d) { d["outbounds"][0]["tls"]["reality"] = {{"enabled", true}, {"public_key", "pk"}}; },
       "outbounds[0].tls.reality.public_key: want 32 bytes in unpadded base64url, got \"pk\""},
      {"REALITY public key padded",
       [](Json& d) {
         // 32 bytes take 43 base64 characters without padding. The added "=" makes 44, which is
         // the usual padded form of the same key, and it is still refused.
         d["outbounds"][0]["tls"]["reality"] = {{"enabled", true}, {"public_key", std::string(kRealityKey) + "="}};
       },
       "outbounds[0].tls.reality.public_key: want 32 bytes in unpadded base64url, got \"" + std::string(kRealityKey) + "=\""},
      {"REALITY public key in standard base64",
       [](Json& d) {
         // Equal to kRealityKey except that its one "-" is written "+", so the length is right and
         // the alphabet alone causes the refusal.
         d["outbounds"][0]["tls"]["reality"] = {{"enabled", true},
                                                {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0"}};
       },
       "outbounds[0].tls.reality.public_key: want 32 bytes in unpadded base64url, got "
       "\"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0\""},
      {"REALITY without uTLS",
       [](Json& d) {
         // The key is a valid one, so the missing utls object is the only fault left. The error
         // points at tls.utls, where the remedy belongs, and not at the reality object just added.
         d["outbounds"][0]["tls"].erase("utls");
         d["outbounds"][0]["tls"]["reality"] = {{"enabled", true}, {"public_key", kRealityKey}};
       },
       "outbounds[0].tls.utls: REALITY needs uTLS enabled"},
      {"REALITY with uTLS off",
       [](Json& d) {
         // Present but switched off counts the same as absent: the expected text matches the
         // previous case.
         d["outbounds"][0]["tls"]["utls"]["enabled"] = false;
         d["outbounds"][0]["tls"]["reality"] = {{"enabled", true}, {"public_key", kRealityKey}};
       },
       "outbounds[0].tls.utls: REALITY needs uTLS enabled"},
      {"Hysteria2 without TLS",
       [](Json& d) {
         // The swap has to come first; done after the erase, it would bring tls back.
         d["outbounds"][0] = Hysteria2Outbound();
         d["outbounds"][0].erase("tls");
       },
       "outbounds[0].tls: missing"},
      {"Hysteria2 with TLS off",
       [](Json& d) {
         d["outbounds"][0] = Hysteria2Outbound();
         d["outbounds"][0]["tls"]["enabled"] = false;
       },
       "outbounds[0].tls.enabled: Hysteria2 needs TLS enabled"},
      {"obfs without password",
       [](Json& d) {
         d["outbounds"][0] = Hysteria2Outbound();
         d["outbounds"][0]["obfs"].erase("password");
       },
       "outbounds[0].obfs.password: missing"},
      {"obfs with an empty password",
       [](Json& d) {
         d["outbounds"][0] = Hysteria2Outbound();
         // An empty password gets its own message, apart from the "missing" of the case before.
         d["outbounds"][0]["obfs"]["password"] = "";
       },
       "outbounds[0].obfs.password: must not be empty"},
      {"MTU below the minimum", [](Json& d) { d["inbounds"][0]["mtu"] = 100; },
       "inbounds[0].mtu: want 0 (the default) or an integer from 576 to 65535, got 100"},
      {"unknown transport", [](Json& d) { d["outbounds"][0]["transport"] = {{"type", "grpc"}}; },
       "outbounds[0].transport.type: unknown transport type \"grpc\""},
      {"unknown log level", [](Json& d) { d["log"]["level"] = "verbose"; }, "log.level: unknown level \"verbose\""},
      {"final names no outbound", [](Json& d) { d["route"]["final"] = "nowhere"; },
       "route.final: no outbound tagged \"nowhere\""},
      {"rule without outbound", [](Json& d) { d["route"]["rules"][3].erase("outbound"); }, "route.rules[3].outbound: missing"},
      {"bad rule prefix", [](Json& d) { d["route"]["rules"][3]["ip_cidr"][0] = "10.0.0.0/33"; },
       "route.rules[3].ip_cidr[0]: not an IP prefix: \"10.0.0.0/33\""},
      {"resolver names no DNS server", [](Json& d) { d["outbounds"][1]["domain_resolver"]["server"] = "nope"; },
       "outbounds[1].domain_resolver.server: no DNS server tagged \"nope\""},
      {"detour names no outbound", [](Json& d) { d["dns"]["servers"][1]["detour"] = "tunnel"; },
       "dns.servers[1].detour: no outbound tagged \"tunnel\""},
      {"duplicate outbound tag", [](Json& d) { d["outbounds"][1]["tag"] = "proxy"; },
       "outbounds[1].tag: duplicate tag \"proxy\""},
      {"no outbounds", [](Json& d) { d["outbounds"] = Json::array(); }, "outbounds: at least one outbound is needed"},
      {"controller without port", [](Json& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1"; },
       "experimental.clash_api.external_controller: want an IP address and port, got \"127.0.0.1\""},
      {"inbound list is an object", [](Json& d) { d["inbounds"] = Json::object(); }, "inbounds: want a list, got object"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = TunnelDocument();
    c.change(doc);
    auto parsed = ParseDocument(base::json::Marshal(doc));
    ASSERT_FALSE(parsed.ok());
    // Compares the whole text, so rewording a message or changing a path in the parser means
    // changing the table too.
    EXPECT_EQ(parsed.error().text(), c.error);
  }
  auto garbage = ParseDocument("{\"log\":");
  ASSERT_FALSE(garbage.ok());
  // rfind from position 0 can match only at the start, so this is a "begins with" test. The rest
  // of the message is left open, and is printed if the check fails.
  EXPECT_EQ(garbage.error().text().rfind("decode config: ", 0), 0u) << garbage.error().text();
}

TEST(DocumentTest, InPrefix) {
  EXPECT_TRUE(InPrefix("10.1.2.3", "10.0.0.0/8"));
  EXPECT_TRUE(InPrefix("172.31.255.255", "172.16.0.0/12"));
  EXPECT_FALSE(InPrefix("172.32.0.1", "172.16.0.0/12"));
  EXPECT_TRUE(InPrefix("2001:db8::1", "::/0"));
  EXPECT_FALSE(InPrefix("2001:db8::1", "0.0.0.0/0"));
  EXPECT_TRUE(InPrefix("8.8.8.8", "0.0.0.0/0"));
  EXPECT_FALSE(InPrefix("example.com", "0.0.0.0/0"));
}

}  // namespace
}  // namespace vantrel::standin
