/*
 * Checks how App's published snapshot is put together and how it looks as JSON. The fixture tests
 * build an App over a temporary store, a fake engine and a local backend, change one of those
 * sources or set App's fields through AppTestPeer, and compare the next State(). Since a snapshot
 * is computed on request, a change shows up in the following call without any waiting. The JSON
 * tests parse the output of MarshalState again to check keys, types and order. Each Build()
 * replaces the fixture's App, so a reference from an earlier Build() must not be used after a
 * later one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/records_json.h"
#include "app/state.h"
#include "app/test_support.h"
#include "base/json.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

class StateTest : public testing::AppTest {};

TEST_F(StateTest, StartsSignedOutOrIdleWithTheStoredIdentity) {
  // Update returns an error, so false means the write succeeded. It comes before Build() because
  // State() takes the email and the region from App's own fields, not from the store.
  ASSERT_FALSE(store_->Update([](store::State& saved) {
    saved.DeviceID = "dev-7";
    saved.Email = "person@example.com";
    saved.LastRegionID = "de-fra";
  }));
  {
    // The inner scope ends the life of this reference before the second Build() replaces the App
    // behind it.
    App& app = Build();
    const State state = app.State();
    EXPECT_EQ(state.Status, Status::kSignedOut) << "no tokens";
    EXPECT_EQ(state.Email, "person@example.com");
    EXPECT_EQ(state.RegionID, "de-fra");
  }
  // The tokens must be in the client before the App is built: here it is the start-up that has to
  // arrive at kIdle.
  GiveSession();
  App& app = Build();
  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle) << "start-up handed over saved tokens";
  // Build() fills in this version when the options leave it empty.
  EXPECT_EQ(state.AppVersion, "1.6.4");
  EXPECT_EQ(state.APIHost, backend_.Url());
  EXPECT_TRUE(state.BlockOnDrop) << "never chosen means blocking";
  EXPECT_FALSE(state.Autostart) << "no autostart getter";
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
}

TEST_F(StateTest, PublishesSignedOutTheMomentTheClientLosesItsSession) {
  GiveSession();
  App& app = Build();
  for (Status internal : {Status::kIdle, Status::kConnected}) {
    // The end of the previous round cleared the tokens, so each round needs a new session before
    // its first check.
    GiveSession();
    AppTestPeer::SetStatusDetailed(app, internal, "", "", "");
    EXPECT_EQ(app.State().Status, internal);
    // The tokens are dropped in the client directly, without telling the App, to open the gap
    // between the client's view and status_.
    client_->ClearTokens();
    EXPECT_EQ(app.State().Status, Status::kSignedOut);
    EXPECT_EQ(AppTestPeer::InternalStatus(app), internal) << "the core itself has not noticed yet";
  }
}

TEST_F(StateTest, FiguresComeFromFieldsStoreAndEngine) {
  GiveSession();
  // The values differ from those of an untouched record, so a field that is not copied makes the
  // test fail.
  ASSERT_FALSE(store_->Update([](store::State& saved) {
    saved.BlockOnDrop = false;
    saved.AutoRegion = true;
    saved.Transport = "hysteria2";
    saved.Mode = "zapret";
  }));
  App& app = Build(Options{.autostartGet = [] { return true; }});
  api::FreeAccessState quota;
  quota.BaseQuotaBytes = 3;
  quota.BonusQuotaBytes = 2;
  // The figures do not add up on purpose: 3 + 2 - 4 would leave 1, so seeing 7 proves that the
  // remaining amount is passed on as received.
  quota.UsedBytes = 4;
  quota.RemainingBytes = 7;
  quota.AccessStatus = "free_active";
  AppTestPeer::SetQuota(app, quota);
  AppTestPeer::SetSession(app, 2, quota::Counters{.Up = 11, .Down = 22});
  // A count above zero is what publishes Reconnecting; the number itself does not appear in the
  // record.
  AppTestPeer::SetReconnectAttempt(app, 3);
  // 2900 ms tells cutting from rounding: cutting gives 2, rounding would give 3.
  engine_->SetRunning(true, 2900ms);

  const State state = app.State();
  EXPECT_EQ(state.QuotaTotal, 5) << "base plus bonus";
  EXPECT_EQ(state.QuotaUsed, 4);
  EXPECT_EQ(state.QuotaLeft, 7) << "as received, not recomputed";
  EXPECT_EQ(state.AccessStatus, "free_active");
  EXPECT_EQ(state.Level, 2);
  EXPECT_EQ(state.Transport, "vless");
  EXPECT_EQ(state.SessionUp, 11);
  EXPECT_EQ(state.SessionDown, 22);
  EXPECT_EQ(state.UptimeSecs, 2) << "fractions of a second are dropped";
  EXPECT_TRUE(state.Reconnecting);
  EXPECT_FALSE(state.BlockOnDrop);
  EXPECT_TRUE(state.AutoRegion);
  EXPECT_EQ(state.TransportChoice, "hysteria2");
  EXPECT_EQ(state.Mode, "zapret");
  EXPECT_TRUE(state.Autostart);

  // The 5 s are stored in the fake, but its Uptime() reports zero while it blocks.
  engine_->SetRunning(true, 5s, /*blocking=*/true);
  EXPECT_EQ(app.State().UptimeSecs, 0) << "no uptime in quarantine";
}

TEST_F(StateTest, PremiumUntilKeepsTheReceivedOffsetToTheWholeSecond) {
  struct Case {
    const char* name;
    std::string entitlement;
    std::string want;
  };
  // The first case loses .678 but keeps +03:00, so the time is not converted to UTC. The third
  // shows that a date alone is not enough, and the last leaves valid_until out of the answer
  // altogether.
  const Case cases[] = {
      {"premium with a date", testing::EntitlementJSON("paid_active", "", 5, "2030-01-02T03:04:05.678+03:00"),
       "2030-01-02T03:04:05+03:00"},
      {"premium in UTC", testing::EntitlementJSON("grace_period", "", 5, "2030-01-02T03:04:05Z"),
       "2030-01-02T03:04:05Z"},
      {"not premium, date received", testing::EntitlementJSON("expired", "free", 1, "2030-01-02T03:04:05+03:00"),
       ""},
      {"premium without a date", testing::EntitlementJSON("paid_active", "", 5), ""},
  };
  GiveSession();
  App& app = Build();
  // One App goes through the cases in turn, so the third one also shows that the date published
  // for the second does not linger.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers must be in place before the refresh, which asks the backend.
    AnswerAccount(c.entitlement, testing::SeatsJSON(0, 0));
    app.RefreshAccount(base::Context::Background());
    EXPECT_EQ(app.State().PremiumUntil, c.want);
  }
}

TEST_F(StateTest, JSONCarriesEveryKeyWithItsType) {
  App& app = Build();
  const Value doc = *base::json::Parse(MarshalState(app.State()));
  const std::vector<std::string> keys = {
      "status",         "email",           "premium",        "region_id",     "level",        "transport",
      "uptime_secs",    "session_up",      "session_down",   "quota_total",   "quota_used",   "quota_left",
      "message",        "details",         "error_code",     "auto_region",   "api_host",     "elevated",
      "foreign_profile", "app_version",    "device_limit",   "devices_used",  "access_status", "transport_choice",
      "reconnecting",   "block_on_drop",   "notice",         "notice_level",  "update_required",
      "update_available", "update_url",    "autostart",      "speed_up",      "speed_down",   "mode",
      "zapret",         "premium_until"};
  // The size check catches a key that is missing from this list, the loop below a key that is
  // missing from the document. A new field of State has to be added here at its position in the
  // record.
  ASSERT_EQ(doc.size(), keys.size());
  for (const std::string& key : keys) {
    ASSERT_TRUE(doc.contains(key)) << key;
    const Value& value = doc[key];
    // The expected type is chosen by name. "premium" is compared whole, so "premium_until" falls
    // through to the strings, while the prefix "device" covers both device counts.
    if (key == "zapret") {
      EXPECT_TRUE(value.is_object());
    } else if (key == "premium" || key == "auto_region" || key == "elevated" || key == "foreign_profile" ||
               key == "reconnecting" || key == "block_on_drop" || key == "update_required" ||
               key == "update_available" || key == "autostart") {
      EXPECT_TRUE(value.is_boolean()) << key;
    } else if (key == "level" || key.ends_with("_secs") || key.starts_with("session_") || key.starts_with("quota_") ||
               key.starts_with("device") || key.starts_with("speed_")) {
      EXPECT_TRUE(value.is_number_integer()) << key;
    } else {
      EXPECT_TRUE(value.is_string()) << key;
    }
  }
  EXPECT_EQ(doc["status"], "signed_out");
  EXPECT_EQ(doc["block_on_drop"], true);

  // Key order follows the record.
  const std::string text = MarshalState(app.State());
  size_t last = 0;
  for (const std::string& key : keys) {
    // The quotes and the colon keep "premium" from matching inside "premium_until".
    // "update_available" also occurs within the bypass object, but the record's own key comes
    // first and find() stops there.
    const size_t at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    // "status" is found at 1, right behind the opening brace, so the comparison with 0 holds for
    // the first key too.
    EXPECT_GT(at, last == 0 ? 0 : last) << key << " out of order";
    last = at;
  }
}

TEST_F(StateTest, ZapretPartIsNullInStateAndAListWithAController) {
  const std::vector<std::string> zapretKeys = {"available",        "running",   "version",         "latest",
                                               "update_available", "install_available", "updating",
                                               "update_progress",  "strategy",  "strategies",      "notes"};
  {
    App& app = Build();
    // Without a controller both calls must give the same empty bypass part.
    for (const State& state : {app.State(), app.StateWithZapret()}) {
      const Value zapret = (*base::json::Parse(MarshalState(state)))["zapret"];
      ASSERT_EQ(zapret.size(), zapretKeys.size());
      for (const std::string& key : zapretKeys) EXPECT_TRUE(zapret.contains(key)) << key;
      EXPECT_TRUE(zapret["strategies"].is_null()) << "no controller: all zero";
      EXPECT_EQ(zapret["available"], false);
      EXPECT_EQ(zapret["version"], "");
      EXPECT_EQ(zapret["update_progress"], 0);
    }
  }
  {
    // An all-empty status still counts as a controller being there, and that alone decides between
    // null and a list.
    App& app = Build(Options{.zapret = std::make_shared<testing::FakeBypass>(BypassStatus{})});
    EXPECT_TRUE((*base::json::Parse(MarshalState(app.State())))["zapret"]["strategies"].is_null())
        << "State never fills the bypass part";
    const Value zapret = (*base::json::Parse(MarshalState(app.StateWithZapret())))["zapret"];
    EXPECT_TRUE(zapret["strategies"].is_array());
    EXPECT_TRUE(zapret["strategies"].empty()) << "a controller without strategies gives an empty list";
  }
  // InstallAvailable is left out and stays false, to show that it is copied on its own and not
  // derived from UpdateAvailable.
  BypassStatus status{.Installed = "70.5",
                      .Latest = "71.0",
                      .UpdateAvailable = true,
                      .Running = true,
                      .Strategy = "general",
                      .Strategies = {{"general", "Общая", true}, {"alt", "Запасная", false}},
                      .Notes = "исправления"};
  App& app = Build(Options{.zapret = std::make_shared<testing::FakeBypass>(status)});
  // The value -1 stands for an unknown download size and has to reach the JSON as it is, not
  // raised to 0.
  AppTestPeer::SetZapretUpdate(app, true, -1);
  const ZapretState zapret = app.StateWithZapret().Zapret;
  // Available has no counterpart in the controller's status; it follows from the installed version
  // not being empty.
  EXPECT_TRUE(zapret.Available);
  EXPECT_TRUE(zapret.Running);
  EXPECT_EQ(zapret.Version, "70.5");
  EXPECT_EQ(zapret.Latest, "71.0");
  EXPECT_TRUE(zapret.UpdateAvailable);
  EXPECT_FALSE(zapret.InstallAvailable);
  EXPECT_TRUE(zapret.Updating);
  EXPECT_EQ(zapret.Strategy, "general");
  EXPECT_EQ(zapret.Notes, "исправления");
  const Value doc = (*base::json::Parse(MarshalState(app.StateWithZapret())))["zapret"];
  EXPECT_EQ(doc["update_progress"], -1);
  // Comparing parsed values leaves whitespace out of the check, but the order of the strategies
  // counts.
  EXPECT_EQ(doc["strategies"], Value::parse(R"([{"id":"general","title":"Общая","recommended":true},
                                                {"id":"alt","title":"Запасная","recommended":false}])"));
}

TEST(StatusTest, NamesRoundTrip) {
  // The enumerators are listed by hand, so a new status must be added here as well to be covered.
  for (Status status :
       {Status::kSignedOut, Status::kIdle, Status::kConnecting, Status::kConnected, Status::kDisconnecting}) {
    EXPECT_EQ(ParseStatus(StatusName(status)), status);
  }
  EXPECT_EQ(StatusName(Status::kSignedOut), "signed_out");
  // The published names are lower case, and no other spelling is accepted.
  EXPECT_EQ(ParseStatus("Idle"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::app
