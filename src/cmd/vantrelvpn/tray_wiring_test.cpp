/*
 * Exercises the tray in three layers: the pure rules through tables, the watcher on its own thread
 * over a scripted feed, and setupTray over a real App with a recording icon. The threads are kept
 * in step by counting: a test waits until a recorder holds a given number of reads or calls before
 * it publishes the next state. Expected balloons and tooltips are compared as the strings that
 * RecordingTray writes, in the order the watcher made the calls.
 */
#include "cmd/vantrelvpn/tray_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/test_backend.h"
#include "app/test_support.h"
#include "support/recorder.h"

namespace vantrel::cmd {
namespace {

using namespace std::chrono_literals;
using app::State;
using app::Status;
using vantrel::testing::Recorder;

// These texts are written out again because the originals sit in an unnamed namespace; a change of
// wording has to be made in both places.
const TrayNotice kElevation{"Нужны права администратора",
                            "Откройте окно и нажмите «Перезапустить от администратора».", true};
const TrayNotice kLost{"Соединение потеряно", "Восстанавливаем защиту…", true};
const TrayNotice kQuota{"Бесплатный гигабайт закончился", "Защита выключена. Оформите Premium, чтобы продолжить.",
                        true};
const TrayNotice kSignedOut{"Вход в аккаунт нужен снова", "Защита выключена.", true};
const TrayNotice kRestored{"Соединение восстановлено", "Трафик снова идёт через защищённый канал.", false};

// The fields of a State that the tray reads; the rest stays as in a new State.
struct Look {
  // Designated initialisers must follow the order of these fields, so `.code` comes before
  // `.reconnecting` in the tables.
  Status status = Status::kIdle;
  std::string region{};
  std::string message{};
  std::string code{};
  bool reconnecting = false;
  int64_t sessionDown = 0;

  operator State() const {  // implicit: the tables read better
    State state;
    state.Status = status;
    state.RegionID = region;
    state.Message = message;
    state.ErrorCode = code;
    state.Reconnecting = reconnecting;
    state.SessionDown = sessionDown;
    return state;
  }
};

// A few States that the tables and sequences share.
const State kIdle = Look{.status = Status::kIdle};
const State kConnecting = Look{.status = Status::kConnecting};
const State kConnectedDe = Look{.status = Status::kConnected, .region = "de"};
const State kReconnecting = Look{.status = Status::kConnecting, .reconnecting = true};
// Carries both the code and the flag: as the next state it raises the loss balloon, as the
// previous one it makes a connection count as restored.
const State kLostReconnecting = Look{.status = Status::kConnecting, .code = "tunnel_lost", .reconnecting = true};
const State kSignedOutState = Look{.status = Status::kSignedOut};

TEST(TrayTooltipTest, SaysTheStatus) {
  // The last row keeps a region, a code and the reconnecting flag on an idle state, to show that
  // none of them leaks into the idle text.
  struct Case {
    State state;
    const char* want;
  } cases[] = {
      {Look{.status = Status::kConnected}, "Vantrel VPN — защищено"},
      {kConnectedDe, "Vantrel VPN — защищено · de"},
      {kReconnecting, "Vantrel VPN — восстанавливаем соединение"},
      {kConnecting, "Vantrel VPN — подключение"},
      {kSignedOutState, "Vantrel VPN — вход не выполнен"},
      {Look{.status = Status::kDisconnecting, .region = "de"}, "Vantrel VPN — отключение"},
      {kIdle, "Vantrel VPN — отключено"},
      {Look{.status = Status::kIdle, .region = "de", .code = "tunnel_lost", .reconnecting = true},
       "Vantrel VPN — отключено"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trayTooltip(c.state), c.want) << app::StatusName(c.state.Status) << " " << c.state.Reconnecting;
  }
}

TEST(TrayMenuTest, OffersWhatTheStatusAllows) {
  // Functions cannot be compared with each other, so each action leaves its name here and the test
  // runs the items to learn which action they hold.
  std::vector<std::string> ran;
  const TrayActions actions{.show_window = [&] { ran.push_back("show"); },
                            .connect = [&] { ran.push_back("connect"); },
                            .disconnect = [&] { ran.push_back("disconnect"); },
                            .quit = [&] { ran.push_back("quit"); }};
  using Row = std::pair<std::string, std::string>;  // the label, and what choosing it runs
  struct Case {
    Status status;
    std::vector<Row> want;
  } cases[] = {
      {Status::kSignedOut, {{"Показать окно", "show"}, {"", ""}, {"Выйти из Vantrel VPN", "quit"}}},
      {Status::kConnected,
       {{"Показать окно", "show"}, {"Отключить", "disconnect"}, {"", ""}, {"Выйти из Vantrel VPN", "quit"}}},
      {Status::kConnecting,
       {{"Показать окно", "show"}, {"Отменить", "disconnect"}, {"", ""}, {"Выйти из Vantrel VPN", "quit"}}},
      {Status::kDisconnecting,
       {{"Показать окно", "show"}, {"Отменить", "disconnect"}, {"", ""}, {"Выйти из Vantrel VPN", "quit"}}},
      {Status::kIdle,
       {{"Показать окно", "show"}, {"Подключить", "connect"}, {"", ""}, {"Выйти из Vantrel VPN", "quit"}}},
  };
  for (const Case& c : cases) {
    std::vector<Row> got;
    for (const winsys::TrayItem& item : trayMenu(Look{.status = c.status}, actions)) {
      // Cleared for each item, so that the first entry afterwards belongs to this item; a
      // separator leaves it empty and yields a pair of empty strings.
      ran.clear();
      if (item.OnRun) item.OnRun();
      got.emplace_back(item.Label, ran.empty() ? std::string() : ran.front());
      EXPECT_LE(ran.size(), 1u);
      EXPECT_EQ(item.Label.empty(), !item.OnRun) << "a separator, and only a separator, has no action";
    }
    // Whole lists are compared, which fixes the order and the number of the rows as well as their
    // actions.
    EXPECT_EQ(got, c.want) << app::StatusName(c.status);
  }
}

TEST(TrayNoticeTest, ABalloonForTheChangesThatMatter) {
  // Each row is one step from `previous` to `next`. The rows with "unauthorized" use a code that
  // has no balloon of its own, so only the status decides: coming from idle gives the sign-out
  // balloon, staying signed out gives none. In "elevation still required" the status changes but
  // the code does not, so the code's balloon is not repeated.
  struct Case {
    const char* name;
    State previous, next;
    std::optional<TrayNotice> want;
  } cases[] = {
      {"elevation required", kIdle, Look{.status = Status::kIdle, .code = "elevation_required"}, kElevation},
      {"elevation still required", Look{.status = Status::kIdle, .code = "elevation_required"},
       Look{.status = Status::kConnecting, .code = "elevation_required"}, std::nullopt},
      {"tunnel lost", kConnectedDe, kLostReconnecting, kLost},
      {"quota exhausted", kConnectedDe, Look{.status = Status::kIdle, .code = "free_quota_exhausted"}, kQuota},
      {"signed out", kConnectedDe, kSignedOutState, kSignedOut},
      {"signed out with a code", kIdle, Look{.status = Status::kSignedOut, .code = "unauthorized"}, kSignedOut},
      {"still signed out, another code", kSignedOutState,
       Look{.status = Status::kSignedOut, .code = "unauthorized"}, std::nullopt},
      {"still signed out, another message", kSignedOutState,
       Look{.status = Status::kSignedOut, .message = "Сессия истекла"}, std::nullopt},
      {"an error code row wins over signing out", kConnectedDe,
       Look{.status = Status::kSignedOut, .code = "free_quota_exhausted"}, kQuota},
      {"reconnected", kReconnecting, kConnectedDe, kRestored},
      {"reconnected after a loss", Look{.status = Status::kConnecting, .code = "tunnel_lost"}, kConnectedDe,
       kRestored},
      {"reconnected from a waiting pass", Look{.status = Status::kIdle, .code = "reconnecting"}, kConnectedDe,
       kRestored},
      {"a first connection", kConnecting, kConnectedDe, std::nullopt},
      {"a region switch", Look{.status = Status::kConnecting, .code = "region_switch"}, kConnectedDe, std::nullopt},
      {"nothing but the figures changed", kReconnecting,
       Look{.status = Status::kConnecting, .reconnecting = true, .sessionDown = 10}, std::nullopt},
      {"disconnected", kConnectedDe, kIdle, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(trayNotice(c.previous, c.next), c.want) << c.name;
}

// ---- The watcher -------------------------------------------------------------------------------

// An icon that records what it is asked to show; `before` sees each call first.
class RecordingTray final : public winsys::Tray {
 public:
  // Only a reference to the recorder is kept, so the recorder must outlive the icon; the tests
  // declare it first.
  explicit RecordingTray(Recorder<std::string>& calls, std::function<void(const std::string&)> before = {})
      : calls_(calls), before_(std::move(before)) {}

  void SetTooltip(std::string text) override { Record("tooltip: " + text); }
  void Notify(std::string title, std::string text, bool warning) override {
    Record((warning ? "warning: " : "information: ") + title + " / " + text);
  }
  void Close() override { Record("close"); }

 private:
  void Record(const std::string& call) {
    // Runs on the calling thread before the call is recorded. A hook that blocks therefore holds
    // up the watcher and keeps the call out of the recorder until it returns.
    if (before_) before_(call);
    calls_.Add(call);
  }

  Recorder<std::string>& calls_;
  const std::function<void(const std::string&)> before_;
};

// Must build the same string as RecordingTray::Notify, since the tests compare the two for
// equality.
std::string Shown(const TrayNotice& notice) {
  return (notice.warning ? "warning: " : "information: ") + notice.title + " / " + notice.text;
}

// Whether the icon got `call` `times` times (waiting for it).
bool Got(Recorder<std::string>& calls, const std::string& call, size_t times = 1) {
  // Counts the matches in a snapshot and, if there are too few, waits for one value more than the
  // snapshot had. With three values and one match out of two wanted, it waits for a fourth value
  // and counts again. A value added in between is not missed, because the awaited total is then
  // already reached.
  for (;;) {
    const std::vector<std::string> values = calls.Values();
    if (static_cast<size_t>(std::count(values.begin(), values.end(), call)) >= times) return true;
    if (!calls.AwaitCount(values.size() + 1)) return false;
  }
}

// States published one at a time; `reads` has a value for every State the watcher read.
class ScriptedFeed {
 public:
  explicit ScriptedFeed(State first) : state_(std::move(first)) {}

  StateFeed Feed() {
    return {[this] {
              std::lock_guard lock(mu_);
              // Recorded under the lock that also covers the copy of the state. Once a test sees
              // the read counted, a following Publish has to wait for that copy, so it cannot
              // change what this read returns.
              reads.Add(true);
              return state_;
            },
            [this] { return listeners_.Subscribe(); }};
  }
  void Publish(State state) {
    {
      std::lock_guard lock(mu_);
      state_ = std::move(state);
    }
    // Notified only after the new state is stored, so a woken watcher cannot read the old one; the
    // lock is already released, so it need not wait for this call either.
    listeners_.NotifyAll();
  }
  void Close() { listeners_.CloseAll(); }
  size_t Subscribers() { return listeners_.Count(); }

  Recorder<bool> reads;

 private:
  // Guards `state_`, which the test thread writes and the watcher reads.
  std::mutex mu_;
  State state_;
  app::Listeners listeners_;
};

// Runs the watcher over `states`, each read before the next is published, until the feed closes;
// gives the icon's calls.
std::vector<std::string> Watch(const std::vector<State>& states) {
  // The first element is what the watcher finds when it starts, so `states` must not be empty.
  ScriptedFeed feed(states.front());
  Recorder<std::string> calls;
  RecordingTray tray(calls);
  const StateFeed funcs = feed.Feed();
  std::thread watcher([&] { watchStateForTray(base::Context::Background(), funcs, tray); });
  EXPECT_TRUE(feed.reads.AwaitCount(1));
  for (size_t i = 1; i < states.size(); ++i) {
    feed.Publish(states[i]);
    // State `i` is read number `i + 1`, as the first read took the initial state. Without this
    // wait two publications could fold into one read and the expected calls would vary from run to
    // run.
    EXPECT_TRUE(feed.reads.AwaitCount(i + 1)) << i;
  }
  // The last state has been read by now, but its calls may still be under way. Joining the watcher
  // lets them finish before the recorder is read.
  feed.Close();
  watcher.join();
  EXPECT_EQ(feed.Subscribers(), 0u);
  return calls.Values();
}

TEST(WatchStateForTrayTest, TheTooltipComesFirstAndThenOnlyWhenItChanges) {
  // Six states give four tooltips: the new message and the new traffic figure leave the text as it
  // was.
  EXPECT_EQ(Watch({kSignedOutState, kIdle, Look{.status = Status::kIdle, .message = "Готово"}, kConnecting,
                   kConnectedDe, Look{.status = Status::kConnected, .region = "de", .sessionDown = 100}}),
            (std::vector<std::string>{"tooltip: Vantrel VPN — вход не выполнен", "tooltip: Vantrel VPN — отключено",
                                      "tooltip: Vantrel VPN — подключение", "tooltip: Vantrel VPN — защищено · de"}));
}

TEST(WatchStateForTrayTest, ARecoveryIsAnnouncedAtItsEndAndALossWhenItsCodeSaysSo) {
  // The drop carries no error code here, so only the return is announced, after the tooltip of the
  // same change.
  EXPECT_EQ(Watch({kConnectedDe, kReconnecting, kConnectedDe}),
            (std::vector<std::string>{"tooltip: Vantrel VPN — защищено · de",
                                      "tooltip: Vantrel VPN — восстанавливаем соединение",
                                      "tooltip: Vantrel VPN — защищено · de", Shown(kRestored)}));
  // With the loss code set, the same path gives two balloons, one at each end.
  EXPECT_EQ(Watch({kConnectedDe, kLostReconnecting, kConnectedDe}),
            (std::vector<std::string>{"tooltip: Vantrel VPN — защищено · de",
                                      "tooltip: Vantrel VPN — восстанавливаем соединение", Shown(kLost),
                                      "tooltip: Vantrel VPN — защищено · de", Shown(kRestored)}));
}

TEST(WatchStateForTrayTest, SigningOutIsSaidOnce) {
  // The code changes twice after the sign-out, to "unauthorized" and back to empty. Neither value
  // has a balloon and the status stays the same, so the first balloon remains the only one.
  EXPECT_EQ(Watch({kConnectedDe, kSignedOutState, Look{.status = Status::kSignedOut, .code = "unauthorized"},
                   Look{.status = Status::kSignedOut, .message = "Войдите снова"}}),
            (std::vector<std::string>{"tooltip: Vantrel VPN — защищено · de", "tooltip: Vantrel VPN — вход не выполнен",
                                      Shown(kSignedOut)}));
}

TEST(WatchStateForTrayTest, AChangeFoldedIntoALaterOneGetsNoBalloon) {
  ScriptedFeed feed(kConnectedDe);
  Recorder<std::string> calls;
  Recorder<bool> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The watcher is held in its call for the reconnection while the loss and the recovery come.
  RecordingTray tray(calls, [&](const std::string& call) {
    // Calls other than this tooltip pass straight through, so the watcher stops exactly once,
    // after reading the reconnecting state and before waiting for the next change.
    if (call != "tooltip: Vantrel VPN — восстанавливаем соединение") return;
    held.Add(true);
    released.wait();
  });
  const StateFeed funcs = feed.Feed();
  std::thread watcher([&] { watchStateForTray(base::Context::Background(), funcs, tray); });
  // Expectations rather than assertions while the thread runs: an early return would destroy a
  // joinable std::thread, which terminates the process.
  EXPECT_TRUE(feed.reads.AwaitCount(1));
  feed.Publish(kReconnecting);
  // Makes sure that the watcher is inside the held call; publishing sooner could let it read the
  // loss by itself.
  EXPECT_TRUE(held.AwaitCount(1));
  feed.Publish(kLostReconnecting);
  feed.Publish(kConnectedDe);
  // Both states were published while the watcher was held, so its next read, the third, finds the
  // connected state and the loss is never read.
  release.set_value();
  EXPECT_TRUE(feed.reads.AwaitCount(3));
  feed.Close();
  watcher.join();

  // The watcher compares the reconnecting state with the connected one, hence the restored balloon
  // without a loss balloon before it.
  EXPECT_EQ(calls.Values(), (std::vector<std::string>{"tooltip: Vantrel VPN — защищено · de",
                                                      "tooltip: Vantrel VPN — восстанавливаем соединение",
                                                      "tooltip: Vantrel VPN — защищено · de", Shown(kRestored)}));
  // Four states existed but only three were read; a fourth read would mean that the two changes
  // were not folded.
  EXPECT_EQ(feed.reads.Count(), 3u);
}

TEST(WatchStateForTrayTest, EndsWithItsContextAndUnsubscribes) {
  ScriptedFeed feed(kIdle);
  Recorder<std::string> calls;
  RecordingTray tray(calls);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const StateFeed funcs = feed.Feed();
  // The thread holds its own copy of the context under another name; cancelling below reaches that
  // copy too.
  std::thread watcher([&, watchCtx = ctx] { watchStateForTray(watchCtx, funcs, tray); });
  EXPECT_TRUE(feed.reads.AwaitCount(1));
  // The watcher subscribes before it reads, so one counted read proves that the subscription is
  // already in place.
  EXPECT_EQ(feed.Subscribers(), 1u);
  // The feed stays open here, so the context alone has to end the wait.
  cancel();
  watcher.join();
  EXPECT_EQ(feed.Subscribers(), 0u);
}

// ---- The icon over the real App ----------------------------------------------------------------

class SetupTrayTest : public app::testing::SessionTest {
 protected:
  void TearDown() override {
    // The watcher and the menu's operations use the App and the icon.
    tasks_.Cancel();
    tasks_.Join();
    SessionTest::TearDown();
  }

  // What start-up gives, with an icon that records what it is given and asked.
  TrayWiring Wiring() {
    return {.icon_png = "\x89PNG icon",
            .show_window = [this] { shown_.Add(true); },
            .quit = [this] { quits_.Add(true); },
            .new_tray = [this](winsys::TrayOptions options) -> base::Result<std::unique_ptr<winsys::Tray>> {
              // Keeps the options, so that the tests can play the icon's part and call its
              // activation and menu callbacks themselves.
              given_ = std::move(options);
              return std::unique_ptr<winsys::Tray>(std::make_unique<RecordingTray>(calls_));
            }};
  }

  // The icon, once the watcher has read the first State: later changes are its to show.
  std::unique_ptr<winsys::Tray> Make(app::App& app, TrayWiring wiring) {
    auto tray = setupTray(app, tasks_, std::move(wiring));
    EXPECT_NE(tray, nullptr);
    // The first recorded call is the initial tooltip, which the watcher sets after subscribing and
    // reading.
    EXPECT_TRUE(calls_.AwaitCount(1));
    return tray;
  }

  std::vector<std::string> MenuLabels() {
    std::vector<std::string> labels;
    // Asks for the items afresh, so the labels follow the App's state at this moment.
    for (const winsys::TrayItem& item : given_.Items()) labels.push_back(item.Label);
    return labels;
  }

  // Runs the first item with this label on the test's thread. A label that is not in the current
  // menu fails the test, so the menu must already have reached the expected state.
  void Choose(const std::string& label) {
    for (const winsys::TrayItem& item : given_.Items()) {
      if (item.Label == label && item.OnRun) return item.OnRun();
    }
    ADD_FAILURE() << "no item " << label;
  }

  Recorder<std::string> calls_;
  Recorder<bool> shown_, quits_;
  winsys::TrayOptions given_;
  std::unique_ptr<winsys::Tray> tray_;
  // Declared last, so it is destroyed before the icon and the recorders that its tasks use.
  base::TaskGroup tasks_;
};

TEST_F(SetupTrayTest, TheIconShowsTheStateAndItsMenuRunsTheApp) {
  app::App& app = Build(Quiet());
  tray_ = Make(app, Wiring());
  ASSERT_NE(tray_, nullptr);
  EXPECT_EQ(given_.Tooltip, "Vantrel VPN");
  EXPECT_EQ(given_.IconPNG, "\x89PNG icon");
  EXPECT_EQ(calls_.Values(), std::vector<std::string>{"tooltip: Vantrel VPN — отключено"});
  given_.OnActivate();
  EXPECT_EQ(shown_.Count(), 1u);

  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Показать окно", "Подключить", "", "Выйти из Vantrel VPN"}));
  Choose("Подключить");
  // The tooltip is the sign that the connection started in the task group is up; choosing the item
  // returns without waiting for it.
  ASSERT_TRUE(Got(calls_, "tooltip: Vantrel VPN — защищено · de-fra"));

  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Показать окно", "Отключить", "", "Выйти из Vantrel VPN"}));
  Choose("Отключить");
  // Two occurrences are needed: the first was recorded when the icon was made, so a single one
  // would say nothing about the disconnect.
  ASSERT_TRUE(Got(calls_, "tooltip: Vantrel VPN — отключено", 2));
  // The backend's record of the event is polled separately, because the tooltip does not prove
  // that it has arrived.
  ASSERT_TRUE(app::testing::Eventually([&] { return app::testing::EventsOf(backend_, "disconnect").size() == 1; }));
  EXPECT_EQ(app::testing::EventsOf(backend_, "disconnect")[0]["disconnect_reason"], "tray");

  Choose("Показать окно");
  // One came from the icon's activation above, the second from the menu item.
  EXPECT_EQ(shown_.Count(), 2u);
  Choose("Выйти из Vantrel VPN");
  EXPECT_EQ(quits_.Count(), 1u);
  // A first connection and a deliberate disconnect are not announced, so the whole run must
  // consist of tooltips.
  EXPECT_THAT(calls_.Values(), ::testing::Each(::testing::StartsWith("tooltip: "))) << "no balloons";
}

TEST_F(SetupTrayTest, AConnectionFromTheTrayHasItsTimeLimit) {
  // Shared with the handler, so the gate lives as long as either of them needs it.
  auto registration = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", "/v1/devices/register", [registration](const net::Request& req, net::Response& res) {
    // Holds the request until the gate opens or the request's own context ends, which leaves the
    // attempt no answer within its limit.
    registration->Wait(req.ctx);
    res.status = 503;
  });
  app::App& app = Build(Quiet());
  TrayWiring wiring = Wiring();
  // Long enough for the registration to reach the backend on a busy machine, so that the limit
  // is what ends the attempt.
  wiring.connect_timeout = 500ms;
  tray_ = Make(app, std::move(wiring));
  ASSERT_NE(tray_, nullptr);

  Choose("Подключить");
  ASSERT_TRUE(Got(calls_, "tooltip: Vantrel VPN — подключение"));
  // Back to idle while the backend still holds the registration.
  EXPECT_TRUE(Got(calls_, "tooltip: Vantrel VPN — отключено", 2));
  // Shows that the attempt did reach the backend, and only once, so the return to idle was not a
  // failure before the request.
  EXPECT_EQ(backend_.Count("POST", "/v1/devices/register"), 1);
  // Lets a handler that is still waiting finish before the teardown.
  registration->Open();
}

TEST_F(SetupTrayTest, ARefusedConnectionIsAnnounced) {
  app::Options options = Quiet();
  // Without elevation the connection is refused with a code that has its own balloon, which takes
  // the path from the menu through the App to the watcher.
  options.elevated = false;
  app::App& app = Build(std::move(options));
  tray_ = Make(app, Wiring());
  ASSERT_NE(tray_, nullptr);

  Choose("Подключить");
  EXPECT_TRUE(Got(calls_, Shown(kElevation)));
}

TEST_F(SetupTrayTest, WithoutAPlaceForTheIconItLogsAndGivesNone) {
  app::App& app = Build(Quiet());
  TrayWiring wiring = Wiring();
  // Replaces the recording icon with a factory that fails, so setupTray has to return before it
  // starts a watcher.
  wiring.new_tray = [](winsys::TrayOptions) -> base::Result<std::unique_ptr<winsys::Tray>> {
    return base::Error::New("winsys: нет дисплея для значка");
  };
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, so the text below comes from it.
  std::unique_ptr<winsys::Tray> tray = setupTray(app, tasks_, std::move(wiring));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tray, nullptr);
  EXPECT_THAT(printed, ::testing::HasSubstr(
                           "Vantrel VPN: значок в области уведомлений не создан: winsys: нет дисплея для значка\n"));
}

}  // namespace
}  // namespace vantrel::cmd
