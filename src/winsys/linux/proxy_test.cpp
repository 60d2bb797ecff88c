#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "winsys/linux/test_support.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(configHome_.path().empty());
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Unset(name);
    }
    env_.Set("XDG_CONFIG_HOME", configHome_.path());
    env_.Set("XDG_CURRENT_DESKTOP", "KDE");
  }

  void WriteKioslaverc(const std::string& text) { std::ofstream(configHome_ / "kioslaverc") << text; }

  testing::ScopedEnvironment env_;
  testing::TempFolder configHome_{"winsys-proxy"};
};

constexpr const char* kManualProxy =
    "[Proxy Settings]\n"
    "NoProxyFor=.corp,intranet.example\n"
    "ProxyType=1\n"
    "httpProxy=http://proxy.example 3128\n";

TEST_F(SystemProxyTest, VariablesFirstThenTheDesktopSettingElseDirect) {
  const base::http::ProxyFunc proxy = SystemProxy();
  EXPECT_EQ(proxy("https://api.example/v1"), "") << "no variables, no setting file";

  WriteKioslaverc(kManualProxy);
  EXPECT_EQ(proxy("https://api.example/v1"), "http://proxy.example:3128") << "the file is read for every request";

  env_.Set("HTTPS_PROXY", "env.example:8080");
  EXPECT_EQ(proxy("https://api.example/v1"), "http://env.example:8080");
  EXPECT_EQ(proxy("http://api.example/v1"), "http://proxy.example:3128") << "no variable for plain http";

  env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
  EXPECT_EQ(proxy("http://api.example/v1"), "") << "another desktop's file is not its setting";
}

TEST_F(SystemProxyTest, KDESetting) {
  struct Case {
    std::string name, kioslaverc, url, want;
  };
  const Case cases[] = {
      {"manual", kManualProxy, "https://api.example/", "http://proxy.example:3128"},
      {"bypassed below a dotted name", kManualProxy, "https://git.corp/", ""},
      {"plain name: itself", kManualProxy, "https://intranet.example/", ""},
      {"plain name: names under it", kManualProxy, "https://a.intranet.example/", ""},
      {"https proxy first",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://h.example 1\nhttpsProxy[$e]=s.example:2\n",
       "http://api.example/", "http://s.example:2"},
      {"no proxy", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://h.example 1\n", "https://api.example/", ""},
      {"automatic configuration",
       "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/wpad.dat\nhttpProxy=http://h.example 1\n",
       "https://api.example/", ""},
      {"reversed exceptions", std::string(kManualProxy) + "ReversedException=true\n", "https://api.example/", ""},
      {"another group", "[Cache Settings]\nProxyType=1\nhttpProxy=http://h.example 1\n", "https://api.example/", ""},
      {"unparsable address", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://h.example port\n",
       "https://api.example/", ""},
  };
  const base::http::ProxyFunc proxy = SystemProxy();
  for (const Case& c : cases) {
    WriteKioslaverc(c.kioslaverc);
    EXPECT_EQ(proxy(c.url), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::winsys
