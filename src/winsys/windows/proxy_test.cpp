/*
 * Checks the proxy setting against a live registry under HKEY_CURRENT_USER, at two levels. The
 * fixture tests write values into a key of their own and read them back through readSystemProxy;
 * the bypass test then hands the result to chooseProxy with an empty environment. The last test
 * goes through SystemProxy, so it has to work on the user's Internet Settings key and on the
 * variables of this process. Both levels store their values with Write.
 */
#include "winsys/windows/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "winsys/windows/registry.h"
#include "winsys/windows/test_registry.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

const wchar_t* const kProxyVariables[] = {L"HTTPS_PROXY", L"https_proxy", L"HTTP_PROXY", L"http_proxy",
                                          L"NO_PROXY",    L"no_proxy"};

// The proxy variables of this process cleared (Wine passes the host's on), then put back.
class ClearedProxyVariables {
 public:
  ClearedProxyVariables() {
    for (const wchar_t* name : kProxyVariables) {
      wchar_t value[4096];
      const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
      saved_.push_back(length > 0 && length < 4096 ? std::optional<std::wstring>(value) : std::nullopt);
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }
  ~ClearedProxyVariables() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      ::SetEnvironmentVariableW(kProxyVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::optional<std::wstring>> saved_;
};

// The values of one proxy setting; an empty optional leaves the value out.
struct ProxyValues {
  // Unset and 0 are different states in the registry (no value, or a value of zero), yet both must
  // give a setting that is not usable.
  std::optional<uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> proxyOverride;
};

// Stops at the first failure, so the error returned belongs to the value that could not be
// written. An Error without a failure tests as false, which is why the callers expect false.
base::Error Write(const RegistryKey& key, const ProxyValues& values) {
  base::Error err;
  if (values.enable) err = key.SetDWord("ProxyEnable", *values.enable);
  if (!err && values.server) err = key.SetString("ProxyServer", *values.server);
  if (!err && values.proxyOverride) err = key.SetString("ProxyOverride", *values.proxyOverride);
  return err;
}

// A key of this test's own, removed afterwards.
class ProxyKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name keeps the tests of one run apart and the process id keeps parallel runs apart.
    // SetUp composes the path without creating the key.
    path_ = std::string(kTestRoot) + "\\" + test->name() + "." + std::to_string(::GetCurrentProcessId());
  }
  void TearDown() override {
    // Copying char by char into wchar_t is right for ASCII only, which the root, the test names
    // and a decimal id are.
    const std::wstring path(path_.begin(), path_.end());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VantrelVPN.Test");  // once no other test holds a key there
  }

  // The setting read after writing `values` into a fresh key.
  ProxySetting ReadAfterWriting(const ProxyValues& values) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(path_.begin(), path_.end()).c_str());
    // The old key had to go first because Write leaves unset values out: otherwise the "no server"
    // case would still find the blank server written by the case before it.
    auto key = RegistryKey::Create(HKEY_CURRENT_USER, path_, KEY_SET_VALUE);
    EXPECT_TRUE(key.ok()) << key.error().text();
    // EXPECT_TRUE records the failure but does not leave the function, and a failed result has no
    // key to dereference. ASSERT_TRUE is no option in a function that returns a value.
    if (!key.ok()) return {};
    EXPECT_FALSE(Write(*key, values));
    // Opens the key a second time by path while `key` is still open with write access only.
    return readSystemProxy(HKEY_CURRENT_USER, path_);
  }

  static constexpr const char* kTestRoot = "Software\\VantrelVPN.Test";
  std::string path_;
};

TEST_F(ProxyKeyTest, ReadsTheSettingAsTheSystemKeepsIt) {
  struct Case {
    const char* name;
    ProxyValues values;
    bool usable;
    std::string address;
  };
  const Case cases[] = {
      {"bare host and port", {1, "proxy.corp:3128", {}}, true, "http://proxy.corp:3128"},
      {"https over http", {1, "http=h1:80;https=h2:8443", {}}, true, "http://h2:8443"},
      {"https before http", {1, "https=h2:8443;http=h1:80", {}}, true, "http://h2:8443"},
      {"http and ftp", {1, "ftp=f:21;http=h1:80", {}}, true, "http://h1:80"},
      {"a written scheme stays", {1, "socks5://s:1080", {}}, true, "socks5://s:1080"},
      {"only socks", {1, "socks=s:1080", {}}, false, ""},
      {"switched off", {0, "proxy.corp:3128", {}}, false, ""},
      {"no switch", {{}, "proxy.corp:3128", {}}, false, ""},
      {"blank server", {1, "  ", {}}, false, ""},
      {"no server", {1, {}, {}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySetting setting = ReadAfterWriting(c.values);
    EXPECT_EQ(setting.usable, c.usable);
    // Compared for the unusable cases too: a setting that is switched off must not carry the
    // address it found.
    EXPECT_EQ(setting.address, c.address);
  }
  // Without ProxyOverride the read of that value fails, but readSystemProxy goes on with an empty
  // list and does not reject the setting.
  EXPECT_TRUE(ReadAfterWriting({1, "p:1", {}}).bypass.empty()) << "a missing bypass list is empty";
}

TEST_F(ProxyKeyTest, AMissingKeyIsNotUsable) { EXPECT_FALSE(readSystemProxy(HKEY_CURRENT_USER, path_).usable); }

TEST_F(ProxyKeyTest, LocalNamesAndADomainBypassTheProxy) {
  const ProxySetting setting = ReadAfterWriting({1, "proxy.corp:3128", "<local>; *.Corp.Example"});
  // The list is split at the semicolon, the blank after it is dropped and the domain is put in
  // lower case; the order stays.
  EXPECT_EQ(setting.bypass, (std::vector<std::string>{"<local>", "*.corp.example"}));
  // Reports each variable as unset, so the answers below rest on the registry setting and not on
  // the host's environment.
  const Getenv none = [](const std::string&) { return std::nullopt; };
  struct Case {
    const char* url;
    std::string proxy;
  };
  // "<local>" matches a name without dots, such as intranet. "*.corp.example" matches
  // api.corp.example but not corp.example itself. An empty proxy means a direct connection.
  const Case cases[] = {
      {"https://intranet/", ""},
      {"https://api.corp.example/v1", ""},
      {"https://corp.example/", "http://proxy.corp:3128"},
      {"https://api.example.com/", "http://proxy.corp:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(chooseProxy(c.url, none, setting), c.proxy);
  }
}

// The one test of the real setting: tests of this program may run at the same time in one prefix.
TEST(SystemProxyTest, VariablesFirstThenTheCurrentSettingOnEveryRequest) {
  const std::wstring key(kInternetSettingsKey.begin(), kInternetSettingsKey.end());
  // These three must come before the first Write below; created later, they would meet the test's
  // values in place of the user's.
  const testing::SavedRegistryValue enable(HKEY_CURRENT_USER, key, L"ProxyEnable");
  const testing::SavedRegistryValue server(HKEY_CURRENT_USER, key, L"ProxyServer");
  const testing::SavedRegistryValue bypass(HKEY_CURRENT_USER, key, L"ProxyOverride");
  const ClearedProxyVariables cleared;
  auto settings = RegistryKey::Create(HKEY_CURRENT_USER, kInternetSettingsKey, KEY_SET_VALUE);
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  ASSERT_FALSE(Write(*settings, {1, "proxy.test:3128", "<local>"}));
  // One function object serves the four requests below. It captures nothing, so a change between
  // two calls can reach it only through the environment or the registry.
  const base::http::ProxyFunc proxy = SystemProxy();

  EXPECT_EQ(proxy("https://api.example/"), "http://proxy.test:3128");
  EXPECT_EQ(proxy("https://intranet/"), "");

  // The registry setting is still switched on here, so the next answer shows that the variable
  // wins over it.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"HTTPS_PROXY", L"http://env.proxy:8080"));
  EXPECT_EQ(proxy("https://api.example/"), "http://env.proxy:8080");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr));

  // ProxyServer stays in place; the switch alone must be enough to go direct.
  ASSERT_FALSE(settings->SetDWord("ProxyEnable", 0));
  EXPECT_EQ(proxy("https://api.example/"), "") << "the setting is read afresh for each request";
}

}  // namespace
}  // namespace vantrel::winsys
