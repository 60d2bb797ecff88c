// The mode switch and the bypass engine's control: start, stop, strategy, updates with their
// progress and the look for new releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/messages.h"
#include "app/test_support.h"
#include "app/zapret_bypass.h"
#include "base/files.h"
#include "zapret/controller.h"
#include "zapret/errors.h"
#include "zapret/test_archives.h"
#include "zapret/test_engine.h"
#include "zapret/test_release_server.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::CaseName;
using testing::EventsOf;
using testing::Eventually;
using testing::FakeBypass;
using Calls = std::vector<std::string>;

// Fixture for an App wired to a scripted FakeBypass. A test sets failures and hooks on zapret_,
// drives the App, then reads back the recorded calls, written as "Start alt", "Stop", "Adopt alt",
// "Refresh" or "Update".
class ModeTest : public testing::SessionTest {
 protected:
  // Copies zapret_ into the options at the time of the call, so a test that replaces the pointer
  // must do so before this runs. Elevation is on by default because StartZapret refuses without it
  // before it reaches the engine.
  Options WithBypass(bool elevated = true) {
    Options options = Quiet();
    options.elevated = elevated;
    options.zapret = zapret_;
    return options;
  }

  // Hides the base fixture's method of the same name, hence the qualified call: it adds the bypass
  // options so that a tunnel and a bypass engine exist in the same App.
  App& Connected() { return SessionTest::Connected(WithBypass()); }

  // Writes straight to the store instead of going through App::SetZapretStrategy, which would also
  // touch the engine and the shown status. ASSERT_FALSE returns from a void function, so a failed
  // write ends this helper and not the calling test.
  void StoreStrategy(const std::string& strategy) {
    ASSERT_FALSE(store_->Update([&](store::State& saved) { saved.ZapretStrategy = strategy; }));
  }

  std::shared_ptr<FakeBypass> zapret_ = std::make_shared<FakeBypass>();
};

// One input for SetMode and its outcome: either the value that ends up stored, or a refusal with
// its exact error text.
struct ModeCase {
  const char* name;
  const char* given;
  const char* stored;  // nullptr: refused
  // Compared only when stored is nullptr; accepted cases leave it empty.
  const char* error;
};

class ModeChoiceTest : public ModeTest, public ::testing::WithParamInterface<ModeCase> {};

// Bypass mode is stored beforehand, so a refusal has a non-empty value that it could damage: the
// test then finds "zapret" still there.
TEST_P(ModeChoiceTest, IsNormalisedOrRefusedWithNothingStored) {
  const ModeCase& c = GetParam();
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.Mode = "zapret"; }));
  App& app = Build(WithBypass());

  const base::Error err = app.SetMode(base::Context::Background(), c.given);

  if (c.stored == nullptr) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(store_->State().Mode, "zapret");
    // SetMode checks the name before it writes the store or stops the engine, so a refused name
    // leaves no call in the fake.
    EXPECT_TRUE(zapret_->Calls().empty());
  } else {
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(store_->State().Mode, c.stored);
    EXPECT_EQ(app.State().Mode, c.stored);
  }
}

// " ZAPRET " is trimmed and lower-cased to "zapret". " Tunnel" becomes "tunnel", which is neither
// empty nor the bypass mode, so it is refused and quoted in its normalised form: the tunnel mode
// is spelled as the empty string.
INSTANTIATE_TEST_SUITE_P(Mode, ModeChoiceTest,
                         ::testing::Values(ModeCase{"BypassInCapitals", " ZAPRET ", "zapret", ""},
                                           ModeCase{"Tunnel", "", "", ""},
                                           ModeCase{"Unknown", " Tunnel", nullptr, "неизвестный режим \"tunnel\""}),
                         CaseName());

TEST_F(ModeTest, EnteringBypassModeEndsTheTunnelWithoutStartingTheEngine) {
  engine_->SetTraffic({300, 700});
  App& app = Connected();
  // Taken before the switch, since the test can only show that disconnecting raised the counter by
  // comparing it with an earlier value.
  const int64_t generation = AppTestPeer::ConnectGeneration(app);

  ASSERT_FALSE(app.SetMode(base::Context::Background(), "zapret"));

  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(StatusName(app.State().Status), "idle");
  EXPECT_GT(AppTestPeer::ConnectGeneration(app), generation) << "pending switches give up";
  // Polled for, so the test does not depend on the event having arrived by the time SetMode
  // returns.
  ASSERT_TRUE(Eventually([&] { return EventsOf(backend_, "disconnect").size() == 1; }));
  const base::json::Value event = EventsOf(backend_, "disconnect")[0];
  EXPECT_EQ(event["disconnect_reason"], "mode_switch");
  // The switch passes empty texts to disconnectWith, as leaving the tunnel on purpose is not a
  // failure. The default lets a missing field count as empty too.
  EXPECT_EQ(event.value("error_message", ""), "");
  EXPECT_TRUE(zapret_->Calls().empty()) << "the screen starts the engine";
}

TEST_F(ModeTest, LeavingBypassModeStopsTheEngineAndConnectsNothing) {
  App& app = Build(WithBypass());
  ASSERT_FALSE(app.StartZapret(base::Context::Background()));

  ASSERT_FALSE(app.SetMode(base::Context::Background(), ""));

  // The space after "Start" is followed by the strategy name, which is empty here because none was
  // stored.
  EXPECT_EQ(zapret_->Calls(), (Calls{"Start ", "Stop"}));
  EXPECT_FALSE(app.StateWithZapret().Zapret.Running);
  EXPECT_TRUE(engine_->Starts().empty());

  // SetMode does not compare the new mode with the old one, so choosing the tunnel again calls
  // Stop a second time and meets this failure. The store is written before Stop, and the error
  // does not roll it back.
  zapret_->FailStop(base::Error::New("zapret: движок не остановился"));
  const base::Error err = app.SetMode(base::Context::Background(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "zapret: движок не остановился");
  EXPECT_EQ(store_->State().Mode, "") << "the mode stays stored";
}

// An error already on show, the mode chosen next, and whether the error must be gone afterwards.
struct StaleCase {
  const char* name;
  std::string_view code;
  const char* mode;
  bool cleared;
};

class StaleFailureTest : public ModeTest, public ::testing::WithParamInterface<StaleCase> {};

// clearZapretFailure compares the error code: on kZapretFailed it empties message, details and
// code together, and on another code it returns with all three untouched. It does not write the
// status, so "idle" holds in every case.
TEST_P(StaleFailureTest, ABypassFailureIsClearedOnAnyModeChange) {
  const StaleCase& c = GetParam();
  App& app = Build(WithBypass());
  // Puts the failure on show directly, so the codes that do not come from the bypass can be tested
  // in the same way.
  AppTestPeer::SetStatusDetailed(app, Status::kIdle, "старое", "подробности", std::string(c.code));

  ASSERT_FALSE(app.SetMode(base::Context::Background(), c.mode));

  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  EXPECT_EQ(state.ErrorCode, c.cleared ? "" : c.code);
  EXPECT_EQ(state.Message, c.cleared ? "" : "старое");
  EXPECT_EQ(state.Details, c.cleared ? "" : "подробности");
}

// The last case guards the limit of the rule: a failed store write is no bypass failure, so a mode
// change must not hide it.
INSTANTIATE_TEST_SUITE_P(Mode, StaleFailureTest,
                         ::testing::Values(StaleCase{"IntoBypass", code::kZapretFailed, "zapret", true},
                                           StaleCase{"IntoTunnel", code::kZapretFailed, "", true},
                                           StaleCase{"OtherCodeStays", code::kStoreWriteFailed, "", false}),
                         CaseName());

using BypassAction = std::function<base::Error(App&, FakeBypass&)>;

// A pair of actions run one after the other on the same App and fake. What the first one scripts
// into the fake stays there unless the second one resets it.
struct RecoveryCase {
  const char* name;
  BypassAction fail;     // leaves "zapret_failed" on show
  BypassAction succeed;  // the action after it, which works
};

class RecoveryTest : public ModeTest, public ::testing::WithParamInterface<RecoveryCase> {};

// The panel must not read "Не запустился" with an old error after a retry worked.
TEST_P(RecoveryTest, ASuccessClearsTheBypassFailureBeforeIt) {
  const RecoveryCase& c = GetParam();
  App& app = Build(WithBypass());
  // Both checks are needed before the second action: if no bypass failure were on show here, the
  // empty fields at the end would prove nothing.
  ASSERT_TRUE(c.fail(app, *zapret_));
  ASSERT_EQ(app.State().ErrorCode, code::kZapretFailed);

  ASSERT_FALSE(c.succeed(app, *zapret_));

  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.Details, "");
}

// StartZapret shows the failure through setStatusDetailed, with the status set to idle and the
// code kZapretFailed.
const BypassAction kStartFails = [](App& app, FakeBypass& zapret) {
  zapret.FailStart(base::Error::New("zapret: движок не запустился"));
  return app.StartZapret(base::Context::Background());
};
// The engine runs on: a failed update leaves it as it was.
const BypassAction kUpdateFails = [](App& app, FakeBypass& zapret) {
  if (base::Error err = app.StartZapret(base::Context::Background())) return err;
  zapret.OnUpdate([](const base::Context&, const ProgressFunc&) {
    return base::Error::New("zapret: GitHub ответил 503");
  });
  return app.UpdateZapret(base::Context::Background());
};
// An empty error takes back the failure that kStartFails scripted; otherwise this start would fail
// with it as well.
const BypassAction kStarts = [](App& app, FakeBypass& zapret) {
  zapret.FailStart({});
  return app.StartZapret(base::Context::Background());
};
// StopZapret calls Stop without asking whether the engine runs, so this clears the failure after a
// failed start too.
const BypassAction kStops = [](App& app, FakeBypass&) { return app.StopZapret(); };
// SetZapretStrategy calls Start only if the engine is running. With or without that restart, a
// success ends in clearZapretFailure.
const BypassAction kChoosesAnotherStrategy = [](App& app, FakeBypass&) { return app.SetZapretStrategy("alt"); };
// Dropping the hook removes the scripted update error, so the fake's plain update runs and
// UpdateZapret reaches its clearing step.
const BypassAction kUpdates = [](App& app, FakeBypass& zapret) {
  zapret.OnUpdate(nullptr);
  return app.UpdateZapret(base::Context::Background());
};

// Failures from a start and from an update are covered separately because they are recorded by
// different calls: setStatusDetailed for a start, setDetails for an update.
INSTANTIATE_TEST_SUITE_P(Mode, RecoveryTest,
                         ::testing::Values(RecoveryCase{"StartThenStart", kStartFails, kStarts},
                                           RecoveryCase{"StartThenStop", kStartFails, kStops},
                                           RecoveryCase{"StartThenStrategy", kStartFails, kChoosesAnotherStrategy},
                                           RecoveryCase{"UpdateThenUpdate", kUpdateFails, kUpdates},
                                           RecoveryCase{"UpdateThenRestartOnAnotherStrategy", kUpdateFails,
                                                        kChoosesAnotherStrategy},
                                           RecoveryCase{"UpdateThenStop", kUpdateFails, kStops}),
                         CaseName());

TEST_F(ModeTest, StartingTheEngine) {
  StoreStrategy("alt");
  App& app = Connected();
  // Starts as true so that the later false proves two things: the start hook ran, and it found the
  // tunnel down.
  bool tunnelAtStart = true;
  // The order can only be seen from inside Start. Once StartZapret has returned, the tunnel would
  // be down whichever of the two steps came first.
  zapret_->OnStart([&] { tunnelAtStart = engine_->Running(); });

  ASSERT_FALSE(app.StartZapret(base::Context::Background()));
  EXPECT_EQ(zapret_->Calls(), Calls{"Start alt"});
  EXPECT_FALSE(tunnelAtStart) << "the tunnel went first";
  EXPECT_FALSE(engine_->Running());
  ASSERT_TRUE(Eventually([&] { return EventsOf(backend_, "disconnect").size() == 1; }));
  EXPECT_EQ(EventsOf(backend_, "disconnect")[0]["disconnect_reason"], "mode_switch");
  EXPECT_TRUE(app.StateWithZapret().Zapret.Running);

  // The %w keeps kErrStrategyNotFound inside the new error, so the App can choose its message by
  // the kind of error while the details keep the full text with the strategy name.
  zapret_->FailStart(base::Error::Errorf("%w: alt", {zapret::kErrStrategyNotFound}));
  const base::Error err = app.StartZapret(base::Context::Background());
  ASSERT_TRUE(err);
  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  EXPECT_EQ(state.Message, "Выбранный вариант обхода недоступен. Выберите другой.");
  EXPECT_EQ(state.Details, err.text());
  EXPECT_EQ(state.ErrorCode, code::kZapretFailed);
}

TEST_F(ModeTest, StartingWithoutAdministratorRightsLeavesTheTunnelAlone) {
  // Without administrator rights no tunnel can be connected; one left running stands for it.
  App& app = Build(WithBypass(false));
  engine_->SetRunning(true, 1s);

  const base::Error err = app.StartZapret(base::Context::Background());

  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "нужны права администратора");
  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  EXPECT_EQ(state.Message, msg::kRelaunchElevated);
  EXPECT_EQ(state.ErrorCode, code::kElevationRequired);
  // The elevation check comes before disconnectWith and Start, so a start that cannot work does
  // not cost the person a running tunnel.
  EXPECT_TRUE(engine_->Running());
  EXPECT_EQ(engine_->Stops(), 0);
  EXPECT_TRUE(zapret_->Calls().empty());
}

TEST_F(ModeTest, WithoutAController) {
  // Must come before WithBypass, which copies the pointer into the options.
  zapret_ = nullptr;
  App& app = Build(WithBypass());
  for (const base::Error& err : {app.StartZapret(base::Context::Background()), app.UpdateZapret(base::Context::Background())}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "обход DPI недоступен в этой сборке");
  }
  // Stopping without a controller counts as success, unlike start and update: the wanted state, no
  // engine running, already holds.
  EXPECT_FALSE(app.StopZapret());
  EXPECT_EQ(app.StateWithZapret().Zapret, ZapretState{});
  app.WatchZapretUpdates(base::Context::Background());  // returns at once
}

TEST_F(ModeTest, StrategyChoice) {
  App& app = Build(WithBypass());

  ASSERT_FALSE(app.SetZapretStrategy("fake-tls"));
  EXPECT_EQ(store_->State().ZapretStrategy, "fake-tls");
  EXPECT_TRUE(zapret_->Calls().empty()) << "a stopped engine stays stopped";

  ASSERT_FALSE(app.StartZapret(base::Context::Background()));
  ASSERT_FALSE(app.SetZapretStrategy("alt"));
  EXPECT_EQ(zapret_->Calls(), (Calls{"Start fake-tls", "Start alt"})) << "a running engine is restarted on it";

  zapret_->FailStart(base::Error::New("zapret: антивирус удалил winws.exe"));
  // The new choice is stored before the restart is tried, so the failed start leaves "general"
  // saved, and the next start will use it.
  ASSERT_TRUE(app.SetZapretStrategy("general"));
  const State state = app.State();
  EXPECT_EQ(state.ErrorCode, code::kZapretFailed);
  EXPECT_EQ(state.Message, "Движок обхода не запустился — скорее всего его удалил антивирус. Проверьте карантин.");
  EXPECT_EQ(store_->State().ZapretStrategy, "general");
}

// The update's rule sees the published progress after every report of the controller.
TEST_F(ModeTest, UpdateProgressAndItsEnd) {
  App& app = Build(WithBypass());
  std::vector<double> seen;
  zapret_->OnUpdate([&](const base::Context&, const ProgressFunc& progress) {
    // Read before the first report: it is 0 because UpdateZapret resets the progress before it
    // calls the controller.
    seen.push_back(app.StateWithZapret().Zapret.UpdateProgress);
    for (int64_t done : {0, 64, 128}) {
      progress(done, 128);
      seen.push_back(app.StateWithZapret().Zapret.UpdateProgress);
    }
    EXPECT_TRUE(app.StateWithZapret().Zapret.Updating);
    return base::Error{};
  });

  ASSERT_FALSE(app.UpdateZapret(base::Context::Background()));
  // The first 0 is the reset value; the rest are 0/128, 64/128 and 128/128. All of them are exact
  // in binary, so comparing doubles for equality works here.
  EXPECT_EQ(seen, (std::vector<double>{0, 0, 0.5, 1}));
  EXPECT_FALSE(app.StateWithZapret().Zapret.Updating);
  EXPECT_EQ(app.State().ErrorCode, "");

  // An unknown size shows -1 until the end, which keeps the last value; a failure leaves the status.
  AppTestPeer::SetStatusDetailed(app, Status::kConnected, "", "", "");
  // A total of 0 or less cannot give a fraction, so both reports are published as -1 and nothing
  // is divided by zero.
  zapret_->OnUpdate([&](const base::Context&, const ProgressFunc& progress) {
    progress(4096, 0);
    progress(8192, -1);
    return base::Error::Errorf("%w: download.zip", {zapret::kErrChecksumMismatch});
  });
  const base::Error err = app.UpdateZapret(base::Context::Background());
  ASSERT_TRUE(err);
  const State state = app.StateWithZapret();
  EXPECT_FALSE(state.Zapret.Updating);
  // The end of an update resets only the updating flag, so the progress must be read together with
  // Updating. The next update sets it back to 0.
  EXPECT_EQ(state.Zapret.UpdateProgress, -1);
  // An update failure goes through setDetails, which leaves the status alone; a failed start, by
  // contrast, sets it to idle.
  EXPECT_EQ(StatusName(state.Status), "connected");
  EXPECT_EQ(state.Message, "Скачанное обновление не прошло проверку подлинности. Обновление отменено.");
  EXPECT_EQ(state.Details, err.text());
  EXPECT_EQ(state.ErrorCode, code::kZapretFailed);
}

TEST_F(ModeTest, OverlappingUpdatesAreRefused) {
  App& app = Build(WithBypass());
  // Shared with the hook by value, so the gate lives as long as the fake keeps the hook.
  auto gate = std::make_shared<api::testing::Gate>();
  zapret_->OnUpdate([gate](const base::Context&, const ProgressFunc& progress) {
    progress(10, 100);
    gate->Wait();
    return base::Error{};
  });
  std::thread first([&] { EXPECT_FALSE(app.UpdateZapret(base::Context::Background())); });
  // A progress above zero shows that the first update has set its flag and is now inside the
  // controller, so the second call is certain to overlap it.
  ASSERT_TRUE(Eventually([&] { return app.StateWithZapret().Zapret.UpdateProgress > 0; }));

  const base::Error second = app.UpdateZapret(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.text(), "обновление уже идёт");
  EXPECT_TRUE(app.StateWithZapret().Zapret.Updating) << "the running update goes on";
  // 10 of 100 is still on show: the refusal returns before the line that resets the progress to 0.
  EXPECT_EQ(app.StateWithZapret().Zapret.UpdateProgress, 0.1);

  // The first update waits on the gate, so it has to open before the join.
  gate->Open();
  first.join();
  EXPECT_FALSE(app.StateWithZapret().Zapret.Updating);
  EXPECT_EQ(zapret_->Calls(), Calls{"Update"});
}

TEST_F(ModeTest, WatchAdoptsALeftEngineAndLooksForReleasesOnSchedule) {
  StoreStrategy("alt");
  zapret_->SetAdoptable(true);
  zapret_->FailRefresh(base::Error::New("zapret: timeout"));
  Options options = WithBypass();
  options.zapretCheckInterval = 20ms;
  App& app = Build(std::move(options));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The structured binding is copied into a capture of its own, giving the thread its own context
  // value; cancel still reaches it.
  std::thread watch([&, ctx = ctx] { app.WatchZapretUpdates(ctx); });
  // Three calls are the adoption, the look made at once and one look from the ticker. As every
  // look fails here, the third call shows that a failure does not end the loop.
  ASSERT_TRUE(Eventually([&] { return zapret_->Calls().size() >= 3; })) << "a failed look is tried again";
  // Ends the wait for the next tick with something other than kTick, which is how the loop in
  // WatchZapretUpdates finishes. Without it the join would not return.
  cancel();
  watch.join();

  const Calls calls = zapret_->Calls();
  EXPECT_EQ(calls[0], "Adopt alt");
  EXPECT_EQ(calls[1], "Refresh");
  EXPECT_EQ(calls[2], "Refresh");
  const ZapretState state = app.StateWithZapret().Zapret;
  EXPECT_TRUE(state.Running);
  EXPECT_EQ(state.Strategy, "alt");
}

// The real bypass controller, with a hold on its updates: the download stops at its first progress
// report until `release` opens (`reached` opens when it got there), and `afterCheck` runs right
// after the App's restart check has answered.
class HeldUpdate final : public bypass {
 public:
  explicit HeldUpdate(std::shared_ptr<bypass> real) : real_(std::move(real)) {}

  bool Adopt(const std::string& strategy) override { return real_->Adopt(strategy); }
  base::Error Refresh(const base::Context& ctx) override { return real_->Refresh(ctx); }
  bool Running() override { return real_->Running(); }
  base::Error Start(const std::string& strategy) override { return real_->Start(strategy); }
  BypassStatus Status(const std::string& chosen) override { return real_->Status(chosen); }
  base::Error Stop() override { return real_->Stop(); }

  // Wraps both callbacks and hands them to the real controller, so the test can act at two exact
  // points of an update: during the download, and between the restart check and the restart.
  base::Error Update(const base::Context& ctx, ProgressFunc progress, RestartCheck mayRestart) override {
    bool held = false;
    const auto holdFirst = [&](int64_t done, int64_t total) {
      // std::exchange returns the old value and sets the flag, so the first report of an update
      // waits and later ones pass straight through. The flag is local, so each update holds anew.
      if (!std::exchange(held, true)) {
        reached.Open();
        release.Wait();
      }
      progress(done, total);
    };
    const auto check = [&] {
      // The answer is fixed before afterCheck runs. Whatever afterCheck changes therefore comes
      // too late for the controller, which is the gap that the App's second look after the update
      // has to cover.
      const bool may = mayRestart();
      if (afterCheck) afterCheck();
      return may;
    };
    return real_->Update(ctx, holdFirst, check);
  }

  api::testing::Gate reached;
  api::testing::Gate release;
  // Runs on the thread of the update. It must be set before the update starts; left empty, it is
  // skipped.
  std::function<void()> afterCheck;

 private:
  const std::shared_ptr<bypass> real_;
};

// Every start here is meant to succeed: the wait for the engine ends as soon as it shows, and a busy
// machine may take longer than the usual 200 ms to get it there.
zapret::RunnerOptions PatientRunnerOptions() {
  zapret::RunnerOptions options = zapret::testing::FastRunnerOptions();
  options.engine_wait = 5s;
  return options;
}

// The App over the real controller, its install folder in a sandbox, releases from a loopback
// release server and the bypass engine stand-in; version 1.0.0 is installed and the mode is bypass.
class ModeOverControllerTest : public ModeTest {
 protected:
  void SetUp() override {
    ModeTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    Publish("1.0.0");
    ASSERT_TRUE(controller_->Refresh(base::Context::Background()).ok());
    // Goes to the controller directly and not through held_, so this first install does not wait
    // on the release gate.
    ASSERT_EQ(controller_->Update(base::Context::Background(), nullptr).error.text(), "");
    // With another mode stored, bypassMayRun would be false and UpdateZapret would stop the engine
    // at the end of every update.
    ASSERT_FALSE(store_->Update([](store::State& saved) { saved.Mode = "zapret"; }));
  }

  // Its strategy files note every run in the sandbox's starts.log (Starts).
  void Publish(const std::string& version) {
    // Puts a line before the engine start that appends "run" to starts.log two folders above the
    // script. That is outside the install folder, so the count goes on across versions.
    const auto noted = [](const std::string& args) {
      return "echo run >> \"$(dirname \"$0\")/../../starts.log\"\n" + zapret::testing::StartsEngine(args);
    };
    const std::vector<std::pair<std::string, std::string>> strategies = {{"general.bat", noted("")},
                                                                          {"discord.bat", noted("--discord")}};
    server_.Publish(version, zapret::testing::BuildZip(zapret::testing::ReleaseEntries(
                                 {.engine = zapret::testing::StandinBytes(), .strategies = strategies})));
  }

  App& BuildOverController() {
    Options options = WithBypass();
    // Replaces the fake set by WithBypass; zapret_ stays unused by an App built here.
    options.zapret = held_;
    return Build(std::move(options));
  }

  // Bypass engines running from the install folder, whatever their version.
  size_t Engines() const { return zapret::testing::EnginesIn(sandbox_.Path("zapret")).size(); }
  // Engine starts so far.
  size_t Starts() const {
    // The log appears with the first engine start, so a file that cannot be read counts as zero
    // starts.
    const base::Result<std::string> log = base::ReadFile(sandbox_.Path("starts.log"));
    return log.ok() ? static_cast<size_t>(std::count(log->begin(), log->end(), '\n')) : 0;
  }

  zapret::testing::Sandbox sandbox_;
  zapret::testing::ReleaseServer server_;
  // Declared after the sandbox and the server because its initialiser uses both, and members are
  // initialised in the order of declaration. held_ below wraps this controller in turn.
  std::shared_ptr<zapret::Controller> controller_ = std::make_shared<zapret::Controller>(
      zapret::Store(sandbox_.Path("zapret"), base::http::Client(), server_.DownloadPrefix()),
      zapret::NewChecker(base::http::Client(), server_.ApiURL(), server_.Repository()),
      PatientRunnerOptions());
  std::shared_ptr<HeldUpdate> held_ = std::make_shared<HeldUpdate>(NewZapretBypass(controller_));
};

struct MidUpdateCase {
  const char* name;
  // Runs on the test's thread while the download is held or, with afterTheCheck, on the thread of
  // the update.
  std::function<void(App&, testing::FakeTunnel&)> meanwhile;
  bool afterTheCheck;  // the step comes between the App's restart check and the restart
  size_t starts;       // engine starts in all, the first one's included
  bool runsAfter;
};

class MidUpdateTest : public ModeOverControllerTest, public ::testing::WithParamInterface<MidUpdateCase> {};

// An update stops the engine for the install; it comes back only while bypass mode is chosen and
// no tunnel runs.
TEST_P(MidUpdateTest, TheEngineComesBackOnlyInBypassModeWithoutATunnel) {
  const MidUpdateCase& c = GetParam();
  App& app = BuildOverController();
  ASSERT_FALSE(app.StartZapret(base::Context::Background()));
  ASSERT_EQ(Engines(), 1u);
  Publish("1.1.0");
  ASSERT_TRUE(controller_->Refresh(base::Context::Background()).ok());
  // Set before the update thread exists. The references it captures stay valid because the thread
  // is joined within this test.
  if (c.afterTheCheck) held_->afterCheck = [&] { c.meanwhile(app, *engine_); };

  base::Error updated;
  // Needs a thread of its own, as UpdateZapret does not return until the test opens the release
  // gate.
  std::thread update([&] { updated = app.UpdateZapret(base::Context::Background()); });
  ASSERT_TRUE(held_->reached.Wait());
  EXPECT_EQ(Engines(), 0u) << "stopped for the install";
  if (!c.afterTheCheck) c.meanwhile(app, *engine_);
  held_->release.Open();
  // Joined before the result is read, since the other thread writes updated.
  update.join();

  EXPECT_EQ(updated.text(), "");
  const ZapretState state = app.StateWithZapret().Zapret;
  EXPECT_EQ(state.Version, "1.1.0");
  EXPECT_EQ(state.Running, c.runsAfter);
  EXPECT_EQ(Engines(), c.runsAfter ? 1u : 0u);
  // The engine count alone cannot tell an engine that was not restarted from one that was started
  // and stopped again: both leave 0 running. The log tells them apart, with 1 start against 2.
  EXPECT_EQ(Starts(), c.starts) << "an engine no longer wanted is not started at all";
}

const auto kNothing = [](App&, testing::FakeTunnel&) {};
// SetMode takes mu_ on its way, in the late case on the very thread that runs the update. This
// works because UpdateZapret does not hold mu_ while the controller works.
const auto kLeaveBypassMode = [](App& app, testing::FakeTunnel&) {
  ASSERT_FALSE(app.SetMode(base::Context::Background(), ""));
};
// Without administrator rights no tunnel can be connected here; one left running stands for it.
const auto kTunnelComesUp = [](App&, testing::FakeTunnel& tunnel) { tunnel.SetRunning(true, 1s); };

// In the last case the check answers yes, and SetMode then finds the engine already stopped. The
// controller makes start number 2, and the App's look after the update sees the changed mode and
// stops it, so no engine is left. The two middle cases fail the check itself and stay at 1 start.
INSTANTIATE_TEST_SUITE_P(
    Mode, MidUpdateTest,
    ::testing::Values(MidUpdateCase{"StillInBypassMode", kNothing, false, 2, true},
                      MidUpdateCase{"LeftBypassModeDuringTheDownload", kLeaveBypassMode, false, 1, false},
                      MidUpdateCase{"TunnelCameUpDuringTheDownload", kTunnelComesUp, false, 1, false},
                      // Too late not to start it: it is stopped again at once.
                      MidUpdateCase{"LeftBypassModeRightAfterTheRestartCheck", kLeaveBypassMode, true, 2, false}),
    CaseName());

// The strategy row shows what the orb will start, also when it was chosen while the engine was
// stopped.
TEST_F(ModeOverControllerTest, TheStrategyShownIsTheOneTheNextStartRuns) {
  App& app = BuildOverController();
  ASSERT_FALSE(app.StartZapret(base::Context::Background()));
  EXPECT_EQ(app.StateWithZapret().Zapret.Strategy, "general") << "nothing chosen: the recommended one";
  ASSERT_FALSE(app.StopZapret());

  // The App stores the name as given, so the lower-case "discord" shown below comes from the
  // controller matching it to its own strategy, discord.bat.
  ASSERT_FALSE(app.SetZapretStrategy("DISCORD"));
  EXPECT_FALSE(app.StateWithZapret().Zapret.Running);
  EXPECT_EQ(app.StateWithZapret().Zapret.Strategy, "discord");

  // Takes the strategy from the store, so this start runs the choice made while the engine was
  // stopped.
  ASSERT_FALSE(app.StartZapret(base::Context::Background()));
  const ZapretState running = app.StateWithZapret().Zapret;
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(running.Strategy, "discord");
}

}  // namespace
}  // namespace vantrel::app
