/*
 * Checks routing against documents made by the client's own config builder rather than written by
 * hand, so a change in either the builder's rules or the router can break these tests. Each case
 * fills a config input, builds and parses the document, then asks for a decision on a literal
 * host. The suffix matcher is also tested alone.
 */
#include "engine-standin/router.h"

#include <gtest/gtest.h>

#include <functional>

#include "vpn/config.h"

namespace vantrel::standin {
namespace {

// Runs `change` on the policy before the document is built, so the altered policy shapes the
// generated rules; without it the default policy applies.
Document Tunnel(const std::function<void(api::RoutingPolicy&)>& change = nullptr) {
  vpn::ConfigInput in;
  in.Level.Endpoint = "127.0.0.1:3128";
  in.Level.UUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";
  if (change) change(in.RoutingPolicy);
  return ParseDocument(vpn::BuildConfig(in).value()).value();
}

TEST(RouterTest, TunnelDocumentRoutes) {
  struct Case {
    const char* host;
    const char* outbound;
  };
  const Document doc = Tunnel();
  // "RU" shows that case is ignored and that the bare suffix matches itself; "notru" lacks the dot
  // boundary, so it falls through to the final outbound.
  for (const Case& c : {Case{"10.1.2.3", "direct"}, Case{"192.168.0.10", "direct"}, Case{"mail.ru", "direct"},
                        Case{"RU", "direct"}, Case{"gosuslugi.ru", "direct"}, Case{"sub.vk.com", "direct"},
                        Case{"example.com", "proxy"}, Case{"notru", "proxy"}, Case{"127.0.0.1", "proxy"},
                        Case{"8.8.8.8", "proxy"}, Case{"2001:db8::1", "proxy"}}) {
    SCOPED_TRACE(c.host);
    Decision decision = Decide(doc, c.host);
    EXPECT_FALSE(decision.reject);
    EXPECT_EQ(decision.outbound, c.outbound);
  }
}

TEST(RouterTest, PolicyChangesTheRoute) {
  const Document direct_final = Tunnel([](api::RoutingPolicy& p) { p.FinalOutbound = "direct"; });
  EXPECT_EQ(Decide(direct_final, "example.com").outbound, "direct");
  // Both hosts go direct under the default policy, so "proxy" here shows the flag removes that
  // effect.
  const Document server_side = Tunnel([](api::RoutingPolicy& p) { p.ClientSideSupported = false; });
  EXPECT_EQ(Decide(server_side, "10.1.2.3").outbound, "proxy");
  EXPECT_EQ(Decide(server_side, "mail.ru").outbound, "proxy");
  // A bare address in the policy's list stands for itself alone.
  const Document single = Tunnel([](api::RoutingPolicy& p) { p.DirectIPCIDRs = {"203.0.113.7", "2001:db8::7"}; });
  EXPECT_EQ(Decide(single, "203.0.113.7").outbound, "direct");
  EXPECT_EQ(Decide(single, "203.0.113.8").outbound, "proxy");
  EXPECT_EQ(Decide(single, "2001:db8::7").outbound, "direct");
  EXPECT_EQ(Decide(single, "2001:db8::8").outbound, "proxy");
}

TEST(RouterTest, QuarantineRefusesEverything) {
  // The refusal must hold whether or not a direct process path is set.
  for (const char* own_path : {"", "/opt/vantrel/vantrelvpn"}) {
    vpn::ConfigInput in;
    in.DirectProcessPath = own_path;
    const Document doc = ParseDocument(vpn::BuildBlockingConfig(in).value()).value();
    for (const char* host : {"8.8.8.8", "10.0.0.1", "127.0.0.1", "::1", "example.com", "mail.ru"}) {
      SCOPED_TRACE(host);
      EXPECT_TRUE(Decide(doc, host).reject);
    }
  }
}

TEST(RouterTest, MatchesSuffix) {
  EXPECT_TRUE(MatchesSuffix("a.b.ru", "ru"));
  // The trailing dot is stripped before the comparison, leaving "ru".
  EXPECT_TRUE(MatchesSuffix("ru.", "ru"));
  EXPECT_FALSE(MatchesSuffix("guru", "ru"));
  EXPECT_TRUE(MatchesSuffix("x.ru", ".ru"));
  EXPECT_FALSE(MatchesSuffix("ru", ".ru"));
}

}  // namespace
}  // namespace vantrel::standin
