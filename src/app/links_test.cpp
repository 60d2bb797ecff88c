#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <vantrel/build_settings.h>

#include "app/app.h"
#include "app/internal.h"
#include "app/test_support.h"
#include "base/json.h"

namespace vantrel::app {
namespace {

class LinksTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    SetSiteBaseURL("https://site.example");
  }
  void TearDown() override {
    SetSiteBaseURL(settings::kSiteBaseURL);
    AppTest::TearDown();
  }

  App& BuildWithOpener() {
    return Build(Options{.openExternal = [this](const std::string& target) {
      std::lock_guard lock(mu_);
      opened_.push_back(target);
      return base::Error{};
    }});
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void OfferUpdate(App& app, const std::string& address) {
    backend_.Reply("GET", "/v1/commerce/config", 200,
                   base::json::Marshal(base::json::Value{
                       {"commerce_config",
                        {{"app_policy", {{"latest_version_code_windows", 10700}, {"update_url", address}}}}}}));
    AppTestPeer::RefreshPolicy(app, base::Context::Background());
  }

  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(LinksTest, NamesResolveToTheirTargets) {
  App& app = BuildWithOpener();
  OfferUpdate(app, "  https://vantrelvpn.com/download  ");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"site", "https://site.example"},
      {"slots", "https://site.example/keys"},
      {"account", "https://site.example/login"},
      {"  PREMIUM ", "https://site.example/buy"},
      {"Support", std::string(settings::kSupportChatURL)},
      {"update", "https://vantrelvpn.com/download"},
      {"logs", settingsDir_},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    base::Error err = app.OpenLink(c.name);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    want.push_back(c.target);
  }
  EXPECT_EQ(Opened(), want);
}

TEST_F(LinksTest, RefusalsNameTheirReason) {
  App& app = BuildWithOpener();
  EXPECT_EQ(app.OpenLink("update").text(), "прод не назвал адрес обновления") << "no policy yet";
  OfferUpdate(app, "http://vantrelvpn.com/download");
  EXPECT_EQ(app.OpenLink("update").text(), "прод не назвал адрес обновления") << "only https";
  EXPECT_EQ(app.OpenLink("  Foo ").text(), "неизвестное назначение \"  Foo \"") << "the name as passed";
  EXPECT_TRUE(Opened().empty());

  App& without = Build();
  EXPECT_EQ(without.OpenLink("site").text(), "открытие ссылок недоступно в этой сборке");
  EXPECT_EQ(without.OpenLink("bogus").text(), "неизвестное назначение \"bogus\"") << "the name is checked first";
}

TEST_F(LinksTest, OpenerErrorsPassThrough) {
  App& app = Build(Options{.openExternal = [](const std::string&) { return base::Error::New("winsys: нет браузера"); }});
  EXPECT_EQ(app.OpenLink("site").text(), "winsys: нет браузера");
}

TEST_F(LinksTest, LogsIsTheCleanedSettingsFolder) {
  auto vault = std::make_shared<store::KeyFileVault>(dir_.path() + "/keys/vault.key");
  base::Result<std::shared_ptr<store::Store>> untidy = store::Store::OpenAt(dir_.path() + "/./settings/", vault);
  ASSERT_TRUE(untidy.ok());
  App& app = Build(Options{.store = *untidy});
  base::Result<std::string> logs = AppTestPeer::ResolveLink(app, "logs");
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(*logs, settingsDir_);
}

TEST(SiteBaseURLTest, TrailingSlashesGoAndBlankKeepsThePrevious) {
  SetSiteBaseURL("  https://a.example//  ");
  EXPECT_EQ(siteBaseURL(), "https://a.example");
  SetSiteBaseURL("   ");
  EXPECT_EQ(siteBaseURL(), "https://a.example");
  SetSiteBaseURL("/");
  EXPECT_EQ(siteBaseURL(), "https://a.example") << "nothing left after the slashes";
  SetSiteBaseURL(settings::kSiteBaseURL);
}

}  // namespace
}  // namespace vantrel::app
