/*
 * Pins down which texts count as "host:port", as an IP address and as a port, mostly through lists
 * of accepted and refused inputs. Each accepted address text is also joined again and must come
 * out unchanged.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(HostPortTest, SplitsTheUsualForms) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::string_view port;
  };
  for (const Case& c : {Case{"example.net:443", "example.net", "443"}, Case{"[::1]:8080", "::1", "8080"},
                        Case{"10.0.0.1:", "10.0.0.1", ""}, Case{":80", "", "80"}, Case{"[fe80::1%eth0]:1", "fe80::1%eth0", "1"}}) {
    std::optional<HostPort> split = SplitHostPort(c.text);
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
    EXPECT_EQ(JoinHostPort(split->host, split->port), c.text);
  }
  // Refused for a missing colon, an unbracketed IPv6 host, or brackets out of place.
  for (std::string_view bad : {"", "example.net", "::1:80", "[::1]80", "[::1:80", "a]:80", "[a[b]:80", "[a]:8]0", "[a]x:80"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

TEST(HostPortTest, TellsAddressesFromNames) {
  // "1:2:3:4:5:6:7::" is the limit: seven groups, with "::" for the eighth.
  for (std::string_view address : {"127.0.0.1", "10.0.0.5", "255.255.255.255", "::1", "::", "2001:db8::2",
                                    "::ffff:192.0.2.1", "2001:db8:0:0:0:0:0:1", "fe80::", "1:2:3:4:5:6:7::"}) {
    EXPECT_TRUE(IsIPAddress(address)) << address;
  }
  for (std::string_view name : {"", "localhost", "api.example.org", "10.0.0", "1.2.3.256", "010.0.0.1", "1.2.3.4.5",
                                 "[::1]", "fe80::1%eth0", " ::1", "1::2::3", "12345::1", "1:2:3:4:5:6:7:8:9",
                                 "1:2:3:4:5:6:7", "::1.2.3", "g::1", "1.2.3.4::"}) {
    EXPECT_FALSE(IsIPAddress(name)) << name;
  }
}

TEST(HostPortTest, PortsAreDecimalOneTo65535) {
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("0443"), 443);
  // "100000" fails by its length, "65536" by its value.
  for (std::string_view bad : {"", "0", "65536", "+80", "-1", "8o", "100000", " 80"}) EXPECT_FALSE(ParsePort(bad)) << bad;
  // The long argument picks the overload that converts the number to text.
  EXPECT_EQ(JoinHostPort("::1", 53L), "[::1]:53");
}

}  // namespace
}  // namespace vantrel::base
