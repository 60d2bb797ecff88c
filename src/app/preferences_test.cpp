// Transport, region, block-on-drop and autostart choices, and the region switch they start while a
// session is connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/connect_errors.h"
#include "app/messages.h"
#include "app/test_support.h"
#include "base/files.h"
#include "base/json.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::AllocationJSON;
using testing::Body;
using testing::CaseName;
using testing::EventsOf;
using testing::Eventually;
using testing::LevelValue;
using testing::RequestsTo;
using testing::UsageJSON;

constexpr const char* kAllocatePath = "/v1/transport/session/allocate";
constexpr const char* kUsagePath = "/v1/usage/report";

// Adds to the session fixture what these tests share: a connected app, a store that can be made to
// fail, and views of the allocation requests and of the published state.
class PreferencesTest : public testing::SessionTest {
 protected:
  // This method hides the base's one of the same name, so the call has to be qualified to reach
  // the version that takes options.
  App& Connected() { return SessionTest::Connected(Quiet()); }

  // state.json becomes a folder with something in it, so every later write of the store fails.
  void BreakStore() {
    // The file has to go first: create_directories cannot make a folder where a file of that name
    // stands.
    const std::string path = base::JoinPath(settingsDir_, "state.json");
    std::filesystem::remove(path);
    std::filesystem::create_directories(base::JoinPath(path, "keep"));
  }

  // Tests read entry 0 as the first connection and entry 1 as the one a switch made, so they check
  // the count before they index.
  std::vector<base::json::Value> Allocations() const {
    std::vector<base::json::Value> bodies;
    for (const auto& seen : RequestsTo(backend_, "POST", kAllocatePath)) bodies.push_back(Body(seen));
    return bodies;
  }

  // Waits until the published state shows `status` with `code`.
  static bool Shows(App& app, std::string_view status, std::string_view code) {
    // Each poll takes one snapshot, so the status and the code compared belong to the same moment.
    // The result is false if the pair does not turn up in time.
    return Eventually([&] {
      const State state = app.State();
      return StatusName(state.Status) == status && state.ErrorCode == code;
    });
  }
};

// The error text is compared only for a refused name. It quotes the name after trimming and
// lowering, so " WireGuard " is reported as "wireguard".
struct TransportCase {
  const char* name;
  const char* given;
  const char* stored;  // nullptr: refused
  const char* error;
};

class TransportChoiceTest : public PreferencesTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportChoiceTest, IsNormalisedOrRefusedWithNothingStored) {
  const TransportCase& c = GetParam();
  // Starting from a known transport lets a refusal show as an unchanged value rather than as an
  // empty one.
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.Transport = "hysteria2"; }));
  App& app = Build(Quiet());
  Subscription sub = app.Subscribe();

  const base::Error err = app.SetTransport(c.given);

  if (c.stored == nullptr) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(store_->State().Transport, "hysteria2");
    // SetTransport returns the refusal before it reaches the store or notify().
    EXPECT_FALSE(sub.signal->TryTake()) << "nothing is published";
  } else {
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(store_->State().Transport, c.stored);
    EXPECT_EQ(app.State().TransportChoice, c.stored);
    EXPECT_TRUE(sub.signal->TryTake());
  }
  // switchIfConnected returns at once unless the status is connected, so the choice only waits in
  // the store.
  EXPECT_EQ(engine_->Starts().size(), 0u) << "an idle client does not connect";
  sub.cancel();
}

// An empty name is a valid choice, not a refusal. The Cyrillic name checks that lowering works
// beyond ASCII, as its error text is expected in small letters.
INSTANTIATE_TEST_SUITE_P(
    Preferences, TransportChoiceTest,
    ::testing::Values(TransportCase{"CapitalsAndBlanks", "  VLESS ", "vless", ""},
                      TransportCase{"Hysteria2", "Hysteria2", "hysteria2", ""},
                      TransportCase{"Automatic", "", "", ""},
                      TransportCase{"Unknown", " WireGuard ", nullptr, "неизвестный протокол \"wireguard\""},
                      TransportCase{"UnknownUnicode", "ВЛЕСС", nullptr, "неизвестный протокол \"влесс\""}),
    CaseName());

TEST_F(PreferencesTest, RegionWhileIdleIsStoredAndUsedByTheNextConnection) {
  App& app = Build(Quiet());

  // The blanks are trimmed before the store, the published state and the next request see the
  // name.
  ASSERT_FALSE(app.SetRegion(" nl-ams "));
  EXPECT_EQ(store_->State().LastRegionID, "nl-ams");
  EXPECT_FALSE(store_->State().AutoRegion);
  EXPECT_EQ(app.State().RegionID, "nl-ams");
  EXPECT_EQ(StatusName(app.State().Status), "idle");
  EXPECT_TRUE(Allocations().empty());

  ASSERT_FALSE(app.Connect(base::Context::Background()));
  ASSERT_EQ(Allocations().size(), 1u);
  EXPECT_EQ(Allocations()[0]["region_id"], "nl-ams");
  EXPECT_EQ(Allocations()[0]["auto"], false);

  // Back to idle first: while connected, the empty region below would start a switch of its own.
  app.Disconnect(base::Context::Background(), "user");
  // An empty region means automatic choice: SetRegion derives AutoRegion from region.empty(), so
  // the two stored fields change together.
  ASSERT_FALSE(app.SetRegion(""));
  EXPECT_TRUE(store_->State().AutoRegion);
  EXPECT_EQ(app.State().RegionID, "");
}

// Each step of a switch is held at a gate, so every published state of it is seen.
TEST_F(PreferencesTest, RegionSwitchWhileConnectedShowsEachStepAndReportsTheOldSession) {
  // The second number is the downloaded count, which the disconnect event must carry as 700. The
  // teardown has usage to report because of these numbers, and that report is where the first gate
  // holds it.
  engine_->SetTraffic({300, 700});
  App& app = Connected();

  // The gates go in after the app has connected; the first connection would otherwise hang on the
  // allocation gate.
  auto flush = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", kUsagePath, [flush](const net::Request& req, net::Response& res) {
    flush->Wait(req.ctx);
    res.SetBody(UsageJSON(0, 0), "application/json");
  });
  auto quarantine = std::make_shared<api::testing::Gate>();
  engine_->OnStartBlocking([quarantine](const StartOptions&) {
    quarantine->Wait();
    return base::Error{};
  });
  auto allocation = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", kAllocatePath, [allocation](const net::Request& req, net::Response& res) {
    allocation->Wait(req.ctx);
    res.SetBody(AllocationJSON("nl-ams", {LevelValue(1, "vless", "127.0.0.1:9", "0b9a3c1e-2f4d-4e6a-8b7c-9d0e1f2a3b4c")}),
                "application/json");
  });

  // SetRegion returns while the switch runs in a spawned task, which leaves this thread free to
  // open the gates one by one.
  ASSERT_FALSE(app.SetRegion("nl-ams"));
  EXPECT_TRUE(Shows(app, "disconnecting", ""));
  // Each gate ends one step: the usage report lets the disconnect finish, the quarantine lets
  // announceSwitch publish the connecting status, and the allocation lets Connect go on. Opening
  // them in another order would let a state pass unseen.
  flush->Open();
  EXPECT_TRUE(Shows(app, "idle", "region_switch")) << "the quarantine is being held";
  quarantine->Open();
  EXPECT_TRUE(Shows(app, "connecting", "region_switch"));
  EXPECT_EQ(app.State().Message, "") << "the quarantine holds, so nothing leaks";
  allocation->Open();
  EXPECT_TRUE(Shows(app, "connected", ""));

  // The event is awaited separately from the connected status, and the ASSERT keeps the next line
  // from indexing an empty list.
  ASSERT_TRUE(Eventually([&] { return EventsOf(backend_, "disconnect").size() == 1; }));
  const base::json::Value event = EventsOf(backend_, "disconnect")[0];
  EXPECT_EQ(event["disconnect_reason"], "region_switch");
  // Passes when the field is absent as well as when it is empty: a switch the person asked for is
  // not reported as an error.
  EXPECT_FALSE(event.contains("error_message") && !event["error_message"].get<std::string>().empty());
  EXPECT_EQ(event["bytes_downloaded"], 700);
  ASSERT_EQ(Allocations().size(), 2u);
  EXPECT_EQ(Allocations()[1]["region_id"], "nl-ams");
  EXPECT_EQ(engine_->BlockingStarts(), 1);
  // If the wish outlived the switch, a failed level of a later connection would close traffic
  // again.
  EXPECT_FALSE(AppTestPeer::QuarantineFlags(app).wanted) << "the new session ends the quarantine";
  EXPECT_EQ(app.State().RegionID, "nl-ams");
}

TEST_F(PreferencesTest, AutomaticTransportWhileConnectedSwitchesTheSession) {
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.Transport = "vless"; }));
  App& app = Connected();
  // A chosen transport is sent as a list of one; the automatic choice below leaves the field out
  // altogether.
  ASSERT_EQ(Allocations()[0]["requested_transports"], base::json::Value::array({"vless"}));

  ASSERT_FALSE(app.SetTransport(""));
  // Both conditions are needed: the status alone may still be that of the old session, and the
  // second allocation arrives before its tunnel is up.
  ASSERT_TRUE(Eventually([&] { return Allocations().size() == 2 && StatusName(app.State().Status) == "connected"; }));
  EXPECT_FALSE(Allocations()[1].contains("requested_transports"));
  EXPECT_EQ(engine_->Starts().size(), 2u);
}

// Both outcomes of the quarantine are tried because the wish for it is kept apart from whether it
// is held, so a failed start could leave the wish behind.
struct FailedSwitchCase {
  const char* name;
  bool quarantineStarts;
};

class FailedSwitchTest : public PreferencesTest, public ::testing::WithParamInterface<FailedSwitchCase> {};

// Whether the quarantine came up or not, a switch that cannot connect leaves traffic open and no
// wish for a quarantine that a later connection's failed level would act on.
TEST_P(FailedSwitchTest, LeavesNoQuarantineBehind) {
  App& app = Connected();
  const bool starts = GetParam().quarantineStarts;
  engine_->OnStartBlocking([starts](const StartOptions&) {
    return starts ? base::Error{} : base::Error::New("vpn: ядро не найдено");
  });
  // An allocation without levels gives Connect nothing to try, so the switch fails after the old
  // session has already been torn down.
  backend_.Reply("POST", kAllocatePath, 200, AllocationJSON("nl-ams", {}));

  ASSERT_FALSE(app.SetRegion("nl-ams"));
  // The switch runs in a spawned task; the checks below are about its end state, so they wait for
  // it.
  AppTestPeer::Settle(app);

  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  // Lifting the quarantine comes after the failed Connect and must not wipe the reason it
  // published.
  EXPECT_EQ(state.Message, humanError(kErrEmptyAllocation)) << "the failure stays published";
  // Counts attempts, so it is 1 in both cases, even when the start returned an error.
  EXPECT_EQ(engine_->BlockingStarts(), 1);
  EXPECT_FALSE(engine_->Running());
  const auto flags = AppTestPeer::QuarantineFlags(app);
  EXPECT_FALSE(flags.wanted);
  EXPECT_FALSE(flags.open);
}

INSTANTIATE_TEST_SUITE_P(Preferences, FailedSwitchTest,
                         ::testing::Values(FailedSwitchCase{"QuarantineHeld", true},
                                           FailedSwitchCase{"QuarantineFailed", false}),
                         CaseName());

// The switch is caught in its teardown, and the sign-out moves the connect generation on.
// switchRegion then finds a number other than the one it began with and returns before it holds
// traffic or connects.
TEST_F(PreferencesTest, SignOutDuringAPendingSwitchStopsIt) {
  engine_->SetTraffic({300, 700});  // so that the teardown has usage to flush
  App& app = Connected();
  auto flush = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", kUsagePath, [flush](const net::Request& req, net::Response& res) {
    flush->Wait(req.ctx);
    res.SetBody(UsageJSON(0, 0), "application/json");
  });
  backend_.Reply("POST", "/v1/auth/logout", 200, "{}");
  engine_->OnStartBlocking([](const StartOptions&) { return base::Error{}; });
  const int64_t generation = AppTestPeer::ConnectGeneration(app);

  ASSERT_FALSE(app.SetRegion("nl-ams"));
  ASSERT_TRUE(Shows(app, "disconnecting", ""));
  // Runs on its own thread because the sign-out may have to wait for the teardown, which the gate
  // holds until this thread opens it.
  std::thread signOut([&] { app.SignOut(base::Context::Background()); });
  // The gate may open only after the generation has changed. Opened earlier, the switch could pass
  // its check with the old number and go on to connect.
  ASSERT_TRUE(Eventually([&] { return AppTestPeer::ConnectGeneration(app) > generation; }));
  flush->Open();
  signOut.join();
  AppTestPeer::Settle(app);

  EXPECT_EQ(StatusName(app.State().Status), "signed_out");
  EXPECT_EQ(Allocations().size(), 1u) << "the switch gave up";
  // The generation check stands before the quarantine in switchRegion, so an outdated switch does
  // not even start one.
  EXPECT_EQ(engine_->BlockingStarts(), 0);
  EXPECT_EQ(engine_->Starts().size(), 1u);
}

// The three setters differ on a failed write: transport and block on drop just return the error,
// while the region also publishes a message, because the choice still holds in memory.
TEST_F(PreferencesTest, StoreWriteFailures) {
  App& app = Connected();
  // Broken only after the connection is up, so that the failures met are those of the setters.
  BreakStore();

  EXPECT_TRUE(app.SetTransport("vless"));
  EXPECT_TRUE(app.SetBlockOnDrop(false));
  ASSERT_TRUE(app.SetRegion("nl-ams"));
  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "connected") << "the status stays";
  EXPECT_EQ(state.Message, msg::kRegionNotSaved);
  EXPECT_EQ(state.ErrorCode, code::kStoreWriteFailed);
  EXPECT_EQ(store_->State().LastRegionID, "nl-ams") << "kept in memory for this run";
  // Read before the disconnect below, which stops the engine itself. A failed write returns ahead
  // of switchIfConnected.
  EXPECT_EQ(engine_->Stops(), 0) << "no switch";

  app.Disconnect(base::Context::Background(), "user");
  AppTestPeer::Settle(app);
  // Still the first connection's request: no switch was left pending that could connect after the
  // disconnect.
  EXPECT_EQ(Allocations().size(), 1u);
  const auto events = EventsOf(backend_, "disconnect");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["disconnect_reason"], "user");

  // Idle, nothing else publishes: a failed choice must not either.
  Subscription sub = app.Subscribe();
  // The region is left out here, as its failure does publish a message.
  EXPECT_TRUE(app.SetTransport("hysteria2"));
  EXPECT_TRUE(app.SetBlockOnDrop(true));
  EXPECT_FALSE(sub.signal->TryTake()) << "a failed transport or block-on-drop choice publishes nothing";
  sub.cancel();
}

TEST_F(PreferencesTest, BlockOnDropOffOpensAHeldQuarantineAtOnce) {
  engine_->OnStartBlocking([](const StartOptions&) { return base::Error{}; });
  App& app = Connected();
  // Losing the tunnel starts a reconnection and holds the quarantine in the background, hence the
  // wait for Blocking().
  AppTestPeer::TunnelLost(app);
  ASSERT_TRUE(Eventually([&] { return engine_->Blocking(); }));

  // SetBlockOnDrop stops the engine only when it is blocking; turning the option off must not cut
  // a working tunnel.
  ASSERT_FALSE(app.SetBlockOnDrop(false));

  EXPECT_FALSE(engine_->Running()) << "traffic flows again";
  // An optional holding false differs from an empty one, so the choice itself has to be stored and
  // not just left unset.
  EXPECT_EQ(store_->State().BlockOnDrop, std::optional<bool>(false));
  EXPECT_FALSE(app.State().BlockOnDrop);
  // Stopping the engine leaves this flag alone, so the attempt can close traffic again if its next
  // level fails.
  EXPECT_TRUE(AppTestPeer::QuarantineFlags(app).wanted) << "the running attempt keeps what it began with";
  EXPECT_TRUE(AppTestPeer::Reconnecting(app));
}

TEST_F(PreferencesTest, Autostart) {
  // Without a setter in the options the call is refused before anything is published.
  App& without = Build(Quiet());
  const base::Error missing = without.SetAutostart(true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "автозапуск недоступен в этой сборке");

  bool enabled = true;
  base::Error setterErr;
  Options options = Quiet();
  // The lambdas refer to the locals, so changing them later changes what the app reads and what
  // its setter returns.
  options.autostartGet = [&] { return enabled; };
  options.autostartSet = [&](bool on) {
    // A setter that fails leaves the value as it was, like a system that refused the change.
    if (!setterErr) enabled = on;
    return setterErr;
  };
  App& app = Build(std::move(options));
  EXPECT_TRUE(app.State().Autostart) << "as the system had it";
  ASSERT_FALSE(app.SetAutostart(false));
  EXPECT_FALSE(app.State().Autostart);
  ASSERT_FALSE(app.SetAutostart(true));
  EXPECT_TRUE(app.State().Autostart);
  enabled = false;  // the entry was removed outside the client
  EXPECT_FALSE(app.State().Autostart) << "read back at every snapshot";
  // Set back to true so that the refused attempt to turn autostart off shows as a value that did
  // not change.
  enabled = true;

  setterErr = base::Error::New("реестр недоступен");
  Subscription sub = app.Subscribe();
  const base::Error err = app.SetAutostart(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "реестр недоступен");
  // SetAutostart returns the setter's error before notify(), so subscribers are not woken for a
  // change that did not happen.
  EXPECT_FALSE(sub.signal->TryTake());
  EXPECT_TRUE(app.State().Autostart);
  sub.cancel();
}

}  // namespace
}  // namespace vantrel::app
