#include "winsys/common/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel::winsys {
namespace {

using Env = std::map<std::string, std::string>;

Getenv GetenvOf(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ProxyRulesTest, ParseProxyServer) {
  struct Case {
    std::string setting, want;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"  proxy.corp:8080 ", "http://proxy.corp:8080"},
      {"http=a:1;https=b:2", "http://b:2"},
      {"https=b:2;http=a:1", "http://b:2"},
      {" HTTP = a:1 ; HTTPS = b:2 ", "http://b:2"},
      {"http=a:1;ftp=c:3", "http://a:1"},
      {"http=a:1;http=c:3", "http://c:3"},
      {"ftp=c:3;http=a:1;junk", "http://a:1"},
      {"socks=s:1080", ""},
      {"[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
      {"https=[2001:db8::2]:443", "http://[2001:db8::2]:443"},
      {"socks5://s:1080", "socks5://s:1080"},
      {"", ""},
      {"http=", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseProxyServer(c.setting), c.want) << c.setting;
  }
}

TEST(ProxyRulesTest, ProxyURL) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"a:1", "http://a:1"},
      {"a", "http://a"},
      {" https://a:443 ", "https://a:443"},
      {"http://user:pass@a:1", "http://user:pass@a:1"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"", ""},
      {" \t", ""},
      {"http://:8080", ""},
      {"http://user@:8080", ""},
      {"a:port", ""},
      {"a:99999", ""},
      {"a b:1", ""},
      {"!a:1", ""},  // a host name the transport refuses
      {"http://a(b):1", ""},
      {"http://user@a,b:1", ""},
      {"http://user:p@ss@a:1", ""},  // an unescaped "@" in the password
      {"[::1:8080", ""},
      {"[not-v6]:8080", ""},
      {"://a:1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyURL(c.address), c.want) << c.address;
  }
}

TEST(ProxyRulesTest, SplitBypass) {
  EXPECT_EQ(splitBypass(" <local>; *.Corp ,A.example\tb\r\nc;;, "),
            (std::vector<std::string>{"<local>", "*.corp", "a.example", "b", "c"}));
  EXPECT_EQ(splitBypass(""), std::vector<std::string>{});
}

TEST(ProxyRulesTest, HostBypassed) {
  struct Case {
    std::string bypass, host;
    bool want;
  };
  const Case cases[] = {
      {"<local>;*.corp", "intranet", true},
      {"<local>;*.corp", "a.corp", true},
      {"<local>;*.corp", " X.B.Corp ", true},
      {"<local>;*.corp", "corp.example", false},
      {"<local>;*.corp", "example.com", false},
      {"<local>;*.corp", "corp", true},  // by "<local>", not by the pattern
      {"*.corp", "corp", false},
      {"*corp", "corp", true},
      {"*", "any.example", true},
      {"a.example", "a.example", true},
      {"a.example", "b.a.example", false},
      {"a*.example", "ab.example", false},  // an asterisk inside is plain text
      {"a*.example", "a*.example", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"", "localhost", true},
      {"", "127.0.0.1", true},
      {"", "::1", true},
      {"", "api.example", false},
      {"*", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostBypassed(c.host, splitBypass(c.bypass)), c.want) << c.bypass << " / " << c.host;
  }
}

TEST(ProxyRulesTest, EnvironmentProxy) {
  struct Case {
    std::string name;
    Env env;
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https by HTTPS_PROXY", {{"HTTPS_PROXY", "s:1"}}, "https://api.example/v1", "http://s:1"},
      {"http by HTTP_PROXY", {{"HTTP_PROXY", "h:2"}, {"HTTPS_PROXY", "s:1"}}, "http://api.example/", "http://h:2"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "h:2"}}, "https://api.example/", std::nullopt},
      {"upper case first", {{"HTTPS_PROXY", "up:1"}, {"https_proxy", "low:1"}}, "https://a.example/", "http://up:1"},
      {"lower case", {{"https_proxy", "low:1"}}, "https://a.example/", "http://low:1"},
      {"empty port", {{"HTTPS_PROXY", "s:1"}}, "https://a.example:/", "http://s:1"},
      {"blank counts as unset", {{"HTTPS_PROXY", " "}, {"https_proxy", "low:1"}}, "https://a.example/",
       "http://low:1"},
      {"scheme kept", {{"HTTPS_PROXY", "socks5h://s:1080"}}, "https://a.example/", "socks5h://s:1080"},
      {"unparsable proxy", {{"HTTPS_PROXY", "a b"}}, "https://a.example/", std::nullopt},
      {"other schemes", {{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "h:1"}}, "ftp://a.example/", std::nullopt},
      {"localhost", {{"HTTPS_PROXY", "s:1"}}, "https://localhost:8443/", std::nullopt},
      {"loopback", {{"HTTP_PROXY", "h:1"}}, "http://127.0.0.2:9000/", std::nullopt},
      {"IPv6 loopback", {{"HTTP_PROXY", "h:1"}}, "http://[::1]:9000/", std::nullopt},
      {"NO_PROXY *", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "*"}}, "https://a.example/", std::nullopt},
      {"no_proxy", {{"HTTPS_PROXY", "s:1"}, {"no_proxy", "a.example"}}, "https://a.example/", std::nullopt},
      {"name covers itself", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "x.org, Example.com"}}, "https://example.com/",
       std::nullopt},
      {"name covers names under it", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "example.com"}}, "https://API.example.com/",
       std::nullopt},
      {"name is no mere suffix", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "example.com"}}, "https://notexample.com/",
       "http://s:1"},
      {"leading dot: not the name itself", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/", "http://s:1"},
      {"leading dot: names under it", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", ".example.com"}},
       "https://a.example.com/", std::nullopt},
      {"leading *.", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "*.example.com"}}, "https://a.example.com/", std::nullopt},
      {"port matches", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "a.example:8443"}}, "https://a.example:8443/",
       std::nullopt},
      {"default port matches", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "a.example:443"}}, "https://a.example/",
       std::nullopt},
      {"other port", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "a.example:8443"}}, "https://a.example/", "http://s:1"},
      {"address", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "192.0.2.7"}}, "https://192.0.2.7/", std::nullopt},
      {"IPv6 address", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "2001:db8::1"}}, "https://[2001:db8:0::1]:8443/",
       std::nullopt},
      {"IPv6 address with port", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "[2001:db8::1]:8443"}},
       "https://[2001:db8::1]:8443/", std::nullopt},
      {"network", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.20.30.40/", std::nullopt},
      {"outside the network", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/",
       "http://s:1"},
      {"IPv6 network", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "2001:db8::/32"}}, "https://[2001:db8:5::1]/",
       std::nullopt},
      {"network is not a name", {{"HTTPS_PROXY", "s:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://a.example/",
       "http://s:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(environmentProxy(c.url, GetenvOf(c.env)), c.want) << c.name;
  }
}

TEST(ProxyRulesTest, ChooseProxy) {
  const ProxySetting system{.usable = true, .address = "http://sys:3128", .bypass = splitBypass("<local>;*.corp")};
  const ProxySetting v6{.usable = true, .address = "http://[2001:db8::53]:3128", .bypass = splitBypass("2001:db8::1")};
  ProxySetting off = system;
  off.usable = false;

  struct Case {
    std::string name;
    Env env;
    ProxySetting setting;
    std::string url, want;
  };
  const Case cases[] = {
      {"variables first", {{"HTTPS_PROXY", "env:1"}}, system, "https://api.example/", "http://env:1"},
      {"system setting", {}, system, "https://api.example/v1/x", "http://sys:3128"},
      {"system setting for plain http", {}, system, "http://api.example/", "http://sys:3128"},
      {"bypassed: local name", {}, system, "https://intranet:8443/", ""},
      {"bypassed: pattern", {}, system, "https://a.corp/", ""},
      {"bypassed: empty port", {}, system, "https://a.corp:/", ""},
      {"bypassed: IPv6 without brackets and port", {}, v6, "https://[2001:db8::1]:8443/", ""},
      {"IPv6 not bypassed", {}, v6, "https://[2001:db8::2]:8443/", "http://[2001:db8::53]:3128"},
      {"bypassed: loopback", {}, system, "http://127.0.0.1:9000/", ""},
      {"system setting off", {}, off, "https://api.example/", ""},
      {"no proxy at all", {}, ProxySetting{}, "https://api.example/", ""},
      // NO_PROXY only says the variables name no proxy for the host; the system setting still applies.
      {"excluded by NO_PROXY", {{"HTTPS_PROXY", "env:1"}, {"NO_PROXY", "api.example"}}, system,
       "https://api.example/", "http://sys:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseProxy(c.url, GetenvOf(c.env), c.setting), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::winsys
