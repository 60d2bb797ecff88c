#include "api/hosts.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <vantrel/build_settings.h>

#include "api/test_backend.h"

namespace vantrel::api {
namespace {

using Hosts = std::vector<std::string>;

TEST(HostsTest, CleanHostsTrimsAndDropsBlankEntries) {
  EXPECT_EQ(cleanHosts({" https://api.example.org/ ", "\t", "///", "http://b.example:8080//", "http://b.example:8080",
                        "https://c.example/ / ", " / "}),
            (Hosts{"https://api.example.org", "http://b.example:8080", "http://b.example:8080", "https://c.example"}));
}

TEST(HostsTest, IsOwnHost) {
  const std::array<std::string_view, 2> hosts = {"api.own.com", "GW.other.net"};
  const std::array<std::string_view, 2> suffixes = {".own.com", ".edge.net"};
  struct Case {
    std::string address;
    bool want;
  };
  const Case cases[] = {
      {"https://api.own.com", true},
      {"https://API.Own.Com:8443/base", true},
      {"https://gw.other.net", true},  // exact names compare without case
      {"https://x.gw.other.net", false},
      {"https://own.com", true},       // the suffix without its dot
      {"https://a.b.own.com", true},
      {"https://edge.net", true},
      {"https://notown.com", false},
      {"https://own.com.evil.org", false},
      {"https://evilown.com", false},
      {"https://user@api.own.com", false},
      {"https://user:pass@api.own.com", false},
      {"https://evil.org#@api.own.com", false},
      {"https://evil.org?@api.own.com", false},
      {"https://evil.org\\.own.com", false},
      {"https://api%2eown.com", false},
      {"https://api.own.com:port", false},
      {"https://api.own.com:65536", false},
      {"https://api.own.com /x", false},
      {"api.own.com", false},           // no scheme, no host
      {"https:api.own.com", false},
      {"https://", false},
      {"https://[::1]:443", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOwnHost(c.address, hosts, suffixes), c.want) << c.address;
  }
}

TEST(HostsTest, NormalizeHostsKeepsHttpsOwnHostsOnly) {
  const std::string own = "https://" + std::string(settings::kOwnHosts[0]);
  const std::string suffix(settings::kOwnDomainSuffixes[0]);
  EXPECT_EQ(normalizeHosts({" " + own + "// ", "http://" + std::string(settings::kOwnHosts[0]),
                            "https://user@" + std::string(settings::kOwnHosts[0]), "https://foreign.example.org",
                            "HTTPS://edge7" + suffix + ":8443", "  ", own}),
            (Hosts{own, "HTTPS://edge7" + suffix + ":8443", own}));
}

TEST(HostsTest, DialKey) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://API.example.org/v1/regions", "api.example.org:443"},
      {"http://api.example.org/v1/regions", "api.example.org:80"},
      {"https://api.example.org:8443/v1/x?platform=windows", "api.example.org:8443"},
      {"https://api.example.org:0443/x", "api.example.org:443"},  // the port the transport dials
      {"https://api.example.org:65536/x", ""},
      {"http://127.0.0.1:9000/x", "127.0.0.1:9000"},
      {"https://[2001:db8::1]/x", "[2001:db8::1]:443"},
      {"ftp://api.example.org/x", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialKey(c.url), c.want) << c.url;
  }
}

TEST(HostsTest, AddFallbackHostsAppendsNewTrustedHostsOnly) {
  const std::string own = "https://" + std::string(settings::kOwnHosts[0]);
  const std::string edge = "https://edge7" + std::string(settings::kOwnDomainSuffixes[0]);
  auto client = testing::NewClient({"http://127.0.0.1:1", own});

  client->AddFallbackHosts({"http://" + std::string(settings::kOwnHosts[0]), "https://user:pw@" + std::string(settings::kOwnHosts[0]),
                            "https://foreign.example.org", own + "/"});
  EXPECT_EQ(client->hostList(), (Hosts{"http://127.0.0.1:1", own}));

  client->AddFallbackHosts({edge + "/", edge, own});
  EXPECT_EQ(client->hostList(), (Hosts{"http://127.0.0.1:1", own, edge}));
  EXPECT_EQ(client->ActiveHost(), "http://127.0.0.1:1");
}

}  // namespace
}  // namespace vantrel::api
