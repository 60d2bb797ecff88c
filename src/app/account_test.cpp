#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/internal.h"
#include "app/test_support.h"
#include "app/tokens.h"
#include "base/files.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Body;
using testing::EntitlementJSON;
using testing::ErrorJSON;
using testing::FreeAccessJSON;
using testing::RequestsTo;
using testing::SeatsJSON;
using testing::TokenPairJSON;

// Spelled out here, so a change to the message the App shows makes a test fail.
constexpr const char* kSessionInvalid = "Сессия недействительна. Войдите в аккаунт заново.";

// Tests usually set up the store and the answers first and call Build afterwards. The client_ and
// store_ they inspect are the ones the App works with.
class AccountTest : public testing::AppTest {
 protected:
  // The backend rejects the session: the account figures answer 401 and so does the renewal.
  void RejectSession() {
    // Both halves are needed. A 401 with a code only makes the client try a renewal; it is the
    // refused renewal that makes it drop the session.
    backend_.Reply("GET", "/v1/free-access/state", 401, ErrorJSON("unauthorized", "session expired"));
    backend_.Reply("GET", "/v1/entitlement", 401, ErrorJSON("unauthorized", "session expired"));
    backend_.Reply("POST", "/v1/auth/refresh", 401, ErrorJSON("invalid_refresh_token", "refresh token revoked"));
  }
};

TEST_F(AccountTest, RequestCodeSendsTheAddressTrimmedAndLowerCased) {
  backend_.Reply("POST", "/v1/auth/email/request", 200,
                 R"({"request_id":"req-1","ttl_seconds":300,"delivery_hint":"p***@example.com","debug_otp":"123456"})");
  App& app = Build();
  base::Result<api::OTPRequest> answer = app.RequestCode(base::Context::Background(), "  Person@Example.COM\t");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->RequestID, "req-1");
  EXPECT_EQ(answer->TTLSeconds, 300);
  EXPECT_EQ(answer->DebugOTP, "123456");
  const auto sent = RequestsTo(backend_, "POST", "/v1/auth/email/request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Body(sent[0])["email"], "person@example.com");
  EXPECT_EQ(Body(sent[0])["device_installation_id"], store_->State().InstallationID);

  // Whitespace alone normalises to an empty address, and RequestCode returns its error before it
  // calls the client. The request count below stays at the one from the first call.
  base::Result<api::OTPRequest> blank = app.RequestCode(base::Context::Background(), "  \t ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "укажите адрес почты");
  EXPECT_EQ(backend_.Requests().size(), 1u) << "a blank address asks nothing";
}

TEST_F(AccountTest, SignInRegistersTheDeviceStoresTheIdentityAndRefreshesAfterwards) {
  // The empty second argument leaves the device identifier out of the sign-in, which forces SignIn
  // to register the device.
  backend_.Reply("POST", "/v1/auth/email/verify", 200, TokenPairJSON("access-1", ""));
  backend_.Reply("POST", "/v1/devices/register", 200, R"({"device_id":"dev-42","status":"active"})");
  AnswerAccount();
  App& app = Build();
  // Subscribed before the sign-in, so that the change of status it causes is signalled to this
  // subscription.
  Subscription sub = app.Subscribe();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cyrillic letters have to be lower-cased as well as ASCII ones, and the normalised form is what
  // is sent, stored and shown.
  base::Error err = app.SignIn(ctx, "  ИВАН@Почта.РФ ", "req-1", "123456");
  cancel();  // the sign-in request is over; its refresh must still run
  ASSERT_FALSE(err) << err.text();

  const auto verify = RequestsTo(backend_, "POST", "/v1/auth/email/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(Body(verify[0])["email"], "иван@почта.рф");
  EXPECT_EQ(Body(verify[0])["request_id"], "req-1");
  EXPECT_EQ(Body(verify[0])["device_installation_id"], store_->State().InstallationID);
  // The name depends on the machine running the test, so both forms that deviceName can return are
  // accepted.
  EXPECT_TRUE(Body(verify[0])["device_name"].get<std::string>().ends_with(" (Windows)") ||
              Body(verify[0])["device_name"] == "Windows PC");
  const auto registered = RequestsTo(backend_, "POST", "/v1/devices/register");
  ASSERT_EQ(registered.size(), 1u) << "no device identifier in the answer: the device is registered";
  // Registration needs the session that the code check has just produced, so it must come second.
  EXPECT_EQ(registered[0].authorization, "Bearer access-1");

  EXPECT_EQ(store_->State().DeviceID, "dev-42");
  EXPECT_EQ(store_->State().Email, "иван@почта.рф");
  // Returns the identifier that SignIn put into the App's memory. The registration count checked
  // next is still 1, so no new registration was needed to answer.
  base::Result<std::string> known = AppTestPeer::EnsureDevice(app, base::Context::Background());
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, "dev-42") << "the App holds the new device identifier";
  EXPECT_EQ(backend_.Count("POST", "/v1/devices/register"), 1);
  std::optional<api::Tokens> saved = LoadTokens(*store_);
  ASSERT_TRUE(saved.has_value()) << "the client's sink saved the new session";
  EXPECT_EQ(saved->Access, "access-1");

  State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Email, "иван@почта.рф");
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_TRUE(sub.signal->TryTake());

  // The refresh runs as a background task with its own context. Its requests can be counted only
  // after that task has ended.
  AppTestPeer::Settle(app);
  EXPECT_EQ(backend_.Count("GET", "/v1/free-access/state"), 1) << "the refresh outlived the request's context";
  EXPECT_EQ(backend_.Count("GET", "/v1/entitlement"), 1);
  EXPECT_EQ(app.State().QuotaTotal, 1024);
  sub.cancel();
}

// An identifier in the sign-in answer makes registration unnecessary. When a later step fails,
// SignIn returns that error as it is and leaves the status alone.
TEST_F(AccountTest, SignInKeepsAKnownDeviceAndReportsFailuresUnchanged) {
  backend_.Reply("POST", "/v1/auth/email/verify", 200, TokenPairJSON("access-1", "  dev-9  "));
  AnswerAccount();
  App& app = Build();
  ASSERT_FALSE(app.SignIn(base::Context::Background(), "a@b.c", "req", "1"));
  EXPECT_EQ(backend_.Count("POST", "/v1/devices/register"), 0);
  EXPECT_EQ(store_->State().DeviceID, "  dev-9  ") << "taken as the backend gave it";
  // Lets the first sign-in's refresh finish, so that it cannot run into the session changes and
  // answers of the next part.
  AppTestPeer::Settle(app);

  // A failed registration: the session stays, the status does not change.
  client_->ClearTokens();
  // Starts the second part from the signed-out status. If the failed sign-in wrongly reached its
  // change to idle, the check of the internal status would show it.
  AppTestPeer::SetStatusDetailed(app, Status::kSignedOut, "", "", "");
  backend_.Reply("POST", "/v1/auth/email/verify", 200, TokenPairJSON("access-2", ""));
  backend_.Reply("POST", "/v1/devices/register", 403, ErrorJSON("device_limit_exceeded", "too many devices"));
  base::Error err = app.SignIn(base::Context::Background(), "a@b.c", "req", "1");
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<api::Error>(), nullptr);
  EXPECT_EQ(err.As<api::Error>()->Code, "device_limit_exceeded");
  // The client takes the session when the code is accepted, before the device is registered, and
  // SignIn does not undo that on failure.
  EXPECT_TRUE(client_->Authenticated());
  EXPECT_EQ(AppTestPeer::InternalStatus(app), Status::kSignedOut);

  // A refused code: nothing is held.
  client_->ClearTokens();
  backend_.Reply("POST", "/v1/auth/email/verify", 400, ErrorJSON("invalid_otp_code", "wrong code"));
  err = app.SignIn(base::Context::Background(), "a@b.c", "req", "1");
  ASSERT_NE(err.As<api::Error>(), nullptr);
  EXPECT_EQ(err.As<api::Error>()->Code, "invalid_otp_code");
  // Here the code check itself fails, so no session was ever created, in contrast to the failed
  // registration above.
  EXPECT_FALSE(client_->Authenticated());
}

TEST_F(AccountTest, RefreshAsksForSeatsOnlyForPremiumAndKeepsTheLimitWithoutSeats) {
  struct Case {
    const char* name;
    std::string entitlement;
    std::string seats;
    bool premium;
    // How many seat requests this case should send; RefreshAccount asks for seats only after the
    // entitlement proved to be paid.
    int premiumAsked;
    int64_t limit;
    int64_t used;
  };
  // The entitlement sets the limit first, and a seat answer replaces it only if it has more than
  // zero seats. With limit 5 and 10 seats of which 3 are used, the result is 10 and 3. With 0
  // seats the whole answer is ignored, so the limit stays 5 and the used count stays 0 although
  // the backend said 7.
  const Case cases[] = {
      {"free account", EntitlementJSON("free", "free", 1), SeatsJSON(9, 9), false, 0, 1, 0},
      {"premium with seats", EntitlementJSON("paid_active", "", 5), SeatsJSON(10, 3), true, 1, 10, 3},
      {"premium without seats", EntitlementJSON(" PAID_ACTIVE ", "", 5), SeatsJSON(0, 7), true, 1, 5, 0},
      {"paid by policy", EntitlementJSON("trial", "Paid_Monthly", 4), SeatsJSON(0, 0), true, 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GiveSession();
    AnswerAccount(c.entitlement, c.seats);
    // The backend's count runs on through the cases, so each one compares with the count before
    // its own refresh.
    const int before = backend_.Count("GET", "/v1/account/premium");
    // A new App for each case starts without figures, so nothing from the case before can pass for
    // a result.
    App& app = Build();
    app.RefreshAccount(base::Context::Background());
    EXPECT_EQ(backend_.Count("GET", "/v1/account/premium") - before, c.premiumAsked);
    const State state = app.State();
    EXPECT_EQ(state.Premium, c.premium);
    EXPECT_EQ(state.DeviceLimit, c.limit);
    EXPECT_EQ(state.DevicesUsed, c.used);
    EXPECT_EQ(state.QuotaTotal, 1024);
    EXPECT_EQ(state.QuotaLeft, 924);
    EXPECT_EQ(state.Status, Status::kIdle);
  }
}

// The first refresh fills in everything; in the second, the quota and seat requests fail. The
// entitlement still answers and puts the limit back from 10 to its own 5, while the used count of
// 3 remains from the first round.
TEST_F(AccountTest, RefreshKeepsFiguresWhoseRequestFails) {
  GiveSession();
  AnswerAccount(EntitlementJSON("paid_active", "", 5), SeatsJSON(10, 3));
  App& app = Build();
  app.RefreshAccount(base::Context::Background());
  backend_.Reply("GET", "/v1/free-access/state", 500, ErrorJSON("", "boom"));
  backend_.Reply("GET", "/v1/account/premium", 503, "");
  app.RefreshAccount(base::Context::Background());
  const State state = app.State();
  EXPECT_EQ(state.QuotaTotal, 1024) << "the failed group keeps its figures";
  EXPECT_EQ(state.DeviceLimit, 5) << "the entitlement still answered";
  EXPECT_EQ(state.DevicesUsed, 3);
  EXPECT_EQ(state.Status, Status::kIdle);
}

// The quota request is refused, the renewal is refused too, and the client drops its session.
// RefreshAccount notices this at its end and signs the App out with a message and a code.
TEST_F(AccountTest, ARejectedSessionEndsSignedOutAndKeepsTheAddress) {
  ASSERT_FALSE(store_->Update([](store::State& saved) {
    saved.DeviceID = "dev-1";
    saved.Email = "kept@example.com";
  }));
  // Puts a token file on disk, so that its absence at the end proves it was removed.
  ASSERT_FALSE(store_->SaveSecret(api::MarshalTokens({"access-1", "refresh-1", {}})));
  GiveSession();
  RejectSession();
  App& app = Build();
  app.RefreshAccount(base::Context::Background());

  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kSignedOut);
  EXPECT_EQ(state.Message, kSessionInvalid);
  EXPECT_EQ(state.ErrorCode, "unauthorized");
  EXPECT_EQ(state.Email, "kept@example.com") << "only a sign-out forgets the address";
  // The internal status is checked besides the published one, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(AppTestPeer::InternalStatus(app), Status::kSignedOut);
  EXPECT_EQ(store_->State().DeviceID, "");
  EXPECT_EQ(store_->State().Email, "kept@example.com");
  EXPECT_FALSE(TokensFileExists());
}

// The refresh starts normally and is caught in the middle of its first request. With the flag set
// before it began, it would return at once and the check at its end would go untested.
TEST_F(AccountTest, ARejectionNoticedDuringSignOutPublishesNothing) {
  GiveSession();
  RejectSession();
  api::testing::Gate asked;
  api::testing::Gate release;
  backend_.Handle("GET", "/v1/free-access/state", [&](const net::Request& req, net::Response& res) {
    asked.Open();
    release.Wait(req.ctx);
    res.status = 401;
    res.SetBody(ErrorJSON("unauthorized", "session expired"), "application/json");
  });
  App& app = Build();
  std::thread refresh([&] { app.RefreshAccount(base::Context::Background()); });
  ASSERT_TRUE(asked.Wait());
  // Sets just the flag and leaves the sign-out count as it was, so the flag alone has to keep the
  // refresh from publishing.
  AppTestPeer::SetSigningOut(app, true);  // the sign-out publishes its own status
  release.Open();
  refresh.join();

  EXPECT_FALSE(client_->Authenticated()) << "the backend rejected the session";
  // No real sign-out runs in this test, so the status stays where it was. A change to signed out
  // could only have come from the refresh.
  EXPECT_EQ(AppTestPeer::InternalStatus(app), Status::kIdle);
  EXPECT_EQ(app.State().Message, "");
  EXPECT_EQ(app.State().ErrorCode, "");
  backend_.Close();  // the handler refers to this test's locals
}

// The record, the token file and the figures are all filled first, so each empty value afterwards
// is the work of SignOut. The region and the device limit are not tied to the sign-out and must
// survive it.
TEST_F(AccountTest, SignOutForgetsTheAccountButKeepsTheLimit) {
  ASSERT_FALSE(store_->Update([](store::State& saved) {
    saved.DeviceID = "dev-1";
    saved.Email = "person@example.com";
    saved.LastRegionID = "nl-ams";
  }));
  ASSERT_FALSE(store_->SaveSecret(api::MarshalTokens({"access-1", "refresh-1", {}})));
  GiveSession();
  AnswerAccount(EntitlementJSON("paid_active", "", 5, "2030-01-01T00:00:00Z"), SeatsJSON(10, 3));
  backend_.Reply("POST", "/v1/auth/logout", 200, "{}");
  App& app = Build();
  app.RefreshAccount(base::Context::Background());
  ASSERT_TRUE(app.State().Premium);
  // Read before the sign-out, because the check is that the number has grown, not that it has a
  // certain value.
  const int64_t generation = AppTestPeer::ConnectGeneration(app);

  app.SignOut(base::Context::Background());
  AppTestPeer::Settle(app);

  const auto logout = RequestsTo(backend_, "POST", "/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The logout carries the refresh token, so it has to be sent before the client's tokens are
  // cleared.
  EXPECT_EQ(Body(logout[0])["refresh_token"], "refresh-1");
  EXPECT_FALSE(client_->Authenticated());
  EXPECT_FALSE(TokensFileExists());
  EXPECT_EQ(store_->State().DeviceID, "");
  EXPECT_EQ(store_->State().Email, "");
  EXPECT_GT(AppTestPeer::ConnectGeneration(app), generation) << "pending background work is outdated";

  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kSignedOut);
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_EQ(state.Email, "");
  EXPECT_FALSE(state.Premium);
  EXPECT_EQ(state.PremiumUntil, "");
  EXPECT_EQ(state.QuotaTotal, 0);
  EXPECT_EQ(state.DevicesUsed, 0);
  // Ten is the seat count, which had replaced the entitlement's limit of 5 during the refresh.
  EXPECT_EQ(state.DeviceLimit, 10) << "the limit stays";
  EXPECT_EQ(state.RegionID, "nl-ams") << "the region stays";
}

TEST_F(AccountTest, SignOutTearsDownARunningTunnelAndIgnoresAStalledLogout) {
  GiveSession();
  AnswerAccount();
  // Shared with the handler by value, since the request may still be waiting at the gate when
  // SignOut has given up on it.
  auto logout = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", "/v1/auth/logout", [logout](const net::Request& req, net::Response& res) {
    logout->Wait(req.ctx);
    res.status = 200;
  });
  // The logout is never answered in time, so this limit of 100 ms is what ends the wait.
  App& app = Build(Options{.logoutTimeout = 100ms});
  // Gives the App a session at level 2 with 5 bytes up and 6 down; the engine below reports three
  // seconds of running time. The same numbers must appear in the disconnect event.
  AppTestPeer::SetSession(app, 2, quota::Counters{.Up = 5, .Down = 6});
  engine_->SetRunning(true, 3s);

  const auto started = std::chrono::steady_clock::now();
  app.SignOut(base::Context::Background());
  // The bound is deliberately wide: it tells a limited wait from an endless one without failing on
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the logout has its own short limit";
  // Lets the stalled handler finish before the App is settled and the requests are examined.
  logout->Open();
  AppTestPeer::Settle(app);

  EXPECT_EQ(engine_->Stops(), 1);
  // SignOut raises its flag before it tears the tunnel down, so a refresh started by the
  // disconnection returns without asking anything.
  EXPECT_EQ(backend_.Count("GET", "/v1/free-access/state"), 0) << "no refresh for an account that is leaving";
  const auto events = RequestsTo(backend_, "POST", "/api/vpn/event");
  ASSERT_EQ(events.size(), 1u);
  const base::json::Value event = Body(events[0]);
  EXPECT_EQ(event["event_type"], "disconnect");
  EXPECT_EQ(event["disconnect_reason"], "sign_out");
  EXPECT_EQ(event["level"], 2);
  EXPECT_EQ(event["session_duration_sec"], 3);
  EXPECT_EQ(event["bytes_uploaded"], 5);
  EXPECT_EQ(event["bytes_downloaded"], 6);
  // A wanted disconnection has no error, and the field is left out instead of being sent empty.
  EXPECT_FALSE(event.contains("error_message"));

  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kSignedOut);
  EXPECT_EQ(state.Level, 0);
  EXPECT_EQ(state.SessionUp, 0);
}

// A refresh that was under way when the person signed out: its answers arrive afterwards and must
// neither bring back the old figures nor announce a rejected session.
TEST_F(AccountTest, ARefreshOverlappingSignOutLeavesTheSignOutAlone) {
  GiveSession();
  AnswerAccount();
  api::testing::Gate refreshAsked;
  api::testing::Gate release;
  backend_.Handle("GET", "/v1/free-access/state", [&](const net::Request& req, net::Response& res) {
    refreshAsked.Open();
    release.Wait(req.ctx);
    res.status = 200;
    // The figures are not zero, so an answer that slipped through after the sign-out would be
    // visible in the state.
    res.SetBody(FreeAccessJSON(1000, 0, 10, 990), "application/json");
  });
  backend_.Reply("POST", "/v1/auth/logout", 200, "{}");
  App& app = Build();

  std::thread refresh([&] { app.RefreshAccount(base::Context::Background()); });
  ASSERT_TRUE(refreshAsked.Wait()) << "the refresh asked with the old session";
  // Runs from start to end while the refresh is held, so the signing-out flag is down again when
  // the answer arrives. The raised sign-out count is what tells the refresh that its figures are
  // outdated: it remembered the old number and now finds one more.
  app.SignOut(base::Context::Background());
  release.Open();
  refresh.join();
  AppTestPeer::Settle(app);

  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kSignedOut);
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_EQ(state.QuotaTotal, 0) << "figures of the account that left are dropped";
  backend_.Close();  // the handler refers to this test's locals
}

// WipeData signs out first, then calls the hook, then wipes the store. What remains is a new
// record with a new installation identifier and no trace of the account.
TEST_F(AccountTest, WipeDataSignsOutAndLeavesAFreshRecord) {
  ASSERT_FALSE(store_->Update([](store::State& saved) {
    saved.DeviceID = "dev-1";
    saved.Email = "person@example.com";
  }));
  ASSERT_FALSE(store_->SaveSecret(api::MarshalTokens({"access-1", "refresh-1", {}})));
  ASSERT_TRUE(TokensFileExists());
  // Kept for comparison, because the wipe must replace the identifier and not merely leave one in
  // place.
  const std::string installation = store_->State().InstallationID;
  GiveSession();
  backend_.Reply("POST", "/v1/auth/logout", 200, "{}");
  std::atomic<int> wipes{0};
  // The hook checks the order from the inside: when it runs, the session must already be gone. The
  // counter shows that it ran exactly once.
  App& app = Build(Options{.beforeWipe = [&] {
    EXPECT_FALSE(client_->Authenticated()) << "signed out before the wipe";
    ++wipes;
  }});

  base::Error err = app.WipeData(base::Context::Background());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(wipes.load(), 1);
  EXPECT_FALSE(TokensFileExists());
  const std::string stateFile = base::JoinPath(settingsDir_, store::kStateFile);
  ASSERT_TRUE(std::filesystem::exists(stateFile));
  // Opened a second time from the same directory, so the checks read what is on disk and not what
  // the App's store holds in memory.
  base::Result<std::shared_ptr<store::Store>> reopened =
      store::Store::OpenAt(settingsDir_, std::make_shared<store::KeyFileVault>(dir_.path() + "/keys/vault.key"));
  ASSERT_TRUE(reopened.ok());
  const store::State fresh = (*reopened)->State();
  EXPECT_FALSE(fresh.InstallationID.empty());
  EXPECT_NE(fresh.InstallationID, installation);
  EXPECT_EQ(fresh.Email, "");
  EXPECT_EQ(fresh.DeviceID, "");
  EXPECT_EQ(app.State().Status, Status::kSignedOut);
}

// The wipe returns the mode to the tunnel: a running bypass engine is stopped first, and one that
// will not stop keeps the sign-in and every file as they were.
TEST_F(AccountTest, WipeDataStopsTheBypassEngineFirst) {
  ASSERT_FALSE(store_->Update([](store::State& saved) {
    saved.Email = "person@example.com";
    saved.Mode = "zapret";
  }));
  GiveSession();
  backend_.Reply("POST", "/v1/auth/logout", 200, "{}");
  auto zapret = std::make_shared<testing::FakeBypass>();
  // Starts as true, so the final check passes only if the hook ran and found the engine stopped.
  bool runningAtWipe = true;
  App& app = Build(Options{.beforeWipe = [&] { runningAtWipe = zapret->Running(); }, .zapret = zapret});
  ASSERT_FALSE(zapret->Start("general"));

  // The engine refuses to stop, and WipeData returns that error before it signs out. Session, mode
  // and address are therefore untouched, and the caller can try again.
  zapret->FailStop(base::Error::New("zapret: движок не остановился"));
  const base::Error refused = app.WipeData(base::Context::Background());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "zapret: движок не остановился");
  EXPECT_TRUE(client_->Authenticated());
  EXPECT_EQ(store_->State().Mode, "zapret");
  EXPECT_EQ(store_->State().Email, "person@example.com");

  // An empty error lets the engine stop, and the second attempt on the same App goes through.
  zapret->FailStop({});
  ASSERT_FALSE(app.WipeData(base::Context::Background()));
  EXPECT_FALSE(runningAtWipe);
  EXPECT_FALSE(zapret->Running());
  EXPECT_EQ(store_->State().Mode, "");
}

// The watcher runs in its own thread at a 10 ms interval. It is observed first without a session,
// then with one, and finally its context is cancelled.
TEST_F(AccountTest, WatchAccountRefreshesOnlyWhileSignedInAndStopsWithItsContext) {
  AnswerAccount();
  App& app = Build(Options{.accountWatchInterval = 10ms});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watcher([&, ctx = ctx] { app.WatchAccount(ctx); });

  // Long enough for about ten ticks, so the count of zero comes from the missing session and not
  // from a lack of time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backend_.Count("GET", "/v1/free-access/state"), 0) << "signed out: nothing is asked";
  GiveSession();
  // Waits for two refreshes, as one alone would not show that they repeat. The loop gives up after
  // 2000 rounds of 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && backend_.Count("GET", "/v1/free-access/state") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(backend_.Count("GET", "/v1/free-access/state"), 2);
  cancel();
  watcher.join();  // returns once its context ended
}

// Surrounding spaces are trimmed, and fractions and offsets are kept. Absent, blank and malformed
// text all give the zero time, so callers see "no time" and never an error; a date without a time
// of day counts as malformed.
TEST(AccountHelpersTest, ParseTime) {
  struct Case {
    std::optional<std::string> text;
    std::string want;  // FormatRFC3339Nano, or "" for the zero time
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"   ", ""},
      {"not a time", ""},
      {"2030-01-02", ""},
      {" 2030-01-02T03:04:05.5+03:00 ", "2030-01-02T03:04:05.5+03:00"},
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z"},
  };
  for (const Case& c : cases) {
    const base::Time got = parseTime(c.text);
    SCOPED_TRACE(c.text.value_or("<absent>"));
    if (c.want.empty()) {
      EXPECT_TRUE(got.IsZero());
    } else {
      EXPECT_EQ(got.FormatRFC3339Nano(), c.want);
    }
  }
}

// Case and outer spaces are ignored in both fields. The status has to match as a whole, so
// "paid_activex" is not paid, while the policy needs only to begin with "paid", which "unpaid"
// does not. Either field is enough: an expired status with a paid policy still counts.
TEST(AccountHelpersTest, IsPaidAccess) {
  struct Case {
    const char* status;
    const char* policy;
    bool paid;
  };
  const Case cases[] = {
      {"paid_active", "", true},     {"  PAID_ACTIVE  ", "", true}, {"grace_period", "free", true},
      {"expired", "paid", true},     {"expired", " PAID_yearly", true}, {"expired", "free", false},
      {"paid_activex", "", false},   {"", "", false},               {"active", "unpaid", false},
  };
  for (const Case& c : cases) {
    api::Entitlement entitlement;
    entitlement.Status = c.status;
    entitlement.AccessPolicy = c.policy;
    EXPECT_EQ(isPaidAccess(entitlement), c.paid) << c.status << " / " << c.policy;
  }
}

// The host's part of the name is limited to 60 bytes, not characters, and the suffix is added
// after the cut. A name of exactly 60 bytes stays whole, and one of 80 letters loses the last 20.
TEST(AccountHelpersTest, DeviceName) {
  const std::string letters80(80, 'h');
  // The last letter takes two bytes, so including it would end at byte 61, past the limit. The cut
  // falls back to 59 bytes and drops the letter whole.
  const std::string cut = std::string(59, 'a') + "é";  // 61 bytes: the cut may not split "é"
  struct Case {
    base::Result<std::string> host;
    std::string want;
  };
  const Case cases[] = {
      {std::string("office-pc"), "office-pc (Windows)"},
      {letters80, std::string(60, 'h') + " (Windows)"},
      {std::string(60, 'x'), std::string(60, 'x') + " (Windows)"},
      {cut, std::string(59, 'a') + " (Windows)"},
      {std::string("   "), "Windows PC"},
      {std::string(""), "Windows PC"},
      {base::Error::New("gethostname: failed"), "Windows PC"},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceNameFrom(c.host), c.want);
  // The name of the machine running the test is not known, but the fallback guarantees that some
  // name comes back.
  EXPECT_FALSE(deviceName().empty());
}

}  // namespace
}  // namespace vantrel::app
