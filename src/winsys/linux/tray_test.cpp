// The tray in a desktop session of the test's own (test_desktop.h): the test is the panel that
// shows icons and the service that shows notices, and drives the icon the way a panel does.
//
// GLib keeps one session bus connection and GTK one display per process, so every tray of a test
// process lives in one session; the refusals need other sessions and run in processes of their own.
#include "winsys/linux/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "support/recorder.h"
#include "winsys/linux/test_desktop.h"
#include "winsys/linux/test_support.h"

namespace vantrel::winsys {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using testing::Desktop;
using testing::IconView;
using testing::Labels;
using testing::Notice;
using vantrel::testing::Recorder;

using Parts = testing::DesktopParts;

constexpr char kImage[] = "\x89PNG\r\n\x1a\n not really an image";

// The session every tray of this process lives in; made at the first use and kept to the end of
// the process (see Desktop).
base::Result<Desktop*> LiveDesktop() {
  static Desktop* desktop = nullptr;
  static base::Error failed;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* made = new Desktop;
    failed = made->Start(Parts{});
    if (failed) return;
    made->Enter();
    desktop = made;
    // A closed icon takes its image away, a killed child's stays.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(desktop->runtimeFolder(), ignored);
    });
  });
  if (failed) return failed;
  return desktop;
}

// The bus name the icons of this process have.
std::string OwnBusName() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
  if (bus != nullptr) g_object_unref(bus);
  return name;
}

// The menu the test offers: items that can change between openings; what was asked and run.
class MenuSource {
 public:
  void Set(std::vector<std::string> labels) {
    std::lock_guard lock(mu_);
    labels_ = std::move(labels);
  }

  std::function<std::vector<TrayItem>()> Items() {
    return [this] {
      asked.Add(std::this_thread::get_id());
      std::lock_guard lock(mu_);
      std::vector<TrayItem> items;
      for (const std::string& label : labels_) {
        items.push_back({label, label.empty() ? std::function<void()>{} : [this, label] { ran.Add(label); }});
      }
      return items;
    };
  }

  Recorder<std::thread::id> asked;  // the threads that asked for the items
  Recorder<std::string> ran;        // the labels of the items run

 private:
  std::mutex mu_;
  std::vector<std::string> labels_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = Desktop::Missing(Parts{}); !missing.empty()) GTEST_SKIP() << missing;
    auto desktop = LiveDesktop();
    ASSERT_TRUE(desktop.ok()) << desktop.error().text();
    desktop_ = *desktop;
    desktop_->panel().signals().Clear();
    desktop_->notices().Clear();
  }

  TrayOptions Options() {
    return {.Tooltip = "Vantrel VPN", .IconPNG = std::string(kImage, sizeof kImage - 1),
            .OnActivate = [this] { activations.Add(std::this_thread::get_id()); }, .Items = menu.Items()};
  }

  std::unique_ptr<Tray> MakeTray(TrayOptions options, const TrayTimings& timings = {}) {
    auto tray = NewTray(std::move(options), timings);
    EXPECT_TRUE(tray.ok()) << tray.error().text();
    return tray.ok() ? std::move(tray).value() : nullptr;
  }

  IconView View() { return IconView(desktop_->panel(), OwnBusName()); }

  Desktop* desktop_ = nullptr;
  MenuSource menu;
  Recorder<std::thread::id> activations;
};

TEST_F(TrayTest, ThePanelShowsTheIconWithItsImageAndTooltip) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  IconView view = View();

  const std::vector<std::string> registered = desktop_->RegisteredItems();
  EXPECT_TRUE(std::any_of(registered.begin(), registered.end(),
                          [](const std::string& item) { return item.starts_with(OwnBusName()); }))
      << ::testing::PrintToString(registered);

  EXPECT_EQ(view.Text("Status"), "Active");
  EXPECT_EQ(view.Text("Title"), "Vantrel VPN");
  auto image = base::ReadFile(base::JoinPath(view.Text("IconThemePath"), view.Text("IconName") + ".png"));
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_EQ(*image, std::string(kImage, sizeof kImage - 1));

  tray->SetTooltip("Vantrel VPN — защищено · de");
  ASSERT_TRUE(desktop_->panel().AwaitSignal("NewTitle", 1));
  EXPECT_EQ(view.Text("Title"), "Vantrel VPN — защищено · de");
}

TEST_F(TrayTest, AnIconWithoutImageShowsAStandardOne) {
  TrayOptions options = Options();
  options.IconPNG.clear();
  auto tray = MakeTray(std::move(options));
  ASSERT_NE(tray, nullptr);
  IconView view = View();
  EXPECT_EQ(view.Text("IconName"), "network-vpn");
  EXPECT_EQ(view.Text("IconThemePath"), "");
}

TEST_F(TrayTest, TheMenuIsAskedForEachTimeItOpens) {
  menu.Set({"Показать окно", "", "Выйти из Vantrel VPN", "bad \xff label"});
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  IconView view = View();

  size_t asked = menu.asked.Count();
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  const auto first = view.Menu();
  EXPECT_EQ(Labels(first), (std::vector<std::string>{"Показать окно", "", "Выйти из Vantrel VPN"}));

  // Unchanged items keep their ids, so that a click racing the refresh still lands.
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  const auto again = view.Menu();
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].id, first[i].id) << i;

  menu.Set({"Показать окно", "Отключить", "", "Выйти из Vantrel VPN"});
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  EXPECT_EQ(Labels(view.Menu()), (std::vector<std::string>{"Показать окно", "Отключить", "", "Выйти из Vantrel VPN"}));

  menu.Set({});
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  EXPECT_EQ(Labels(view.Menu()), std::vector<std::string>{});
}

TEST_F(TrayTest, AChosenItemRunsOnAThreadOfItsOwnAndASlowOneFreezesNothing) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Recorder<std::thread::id> slowRan;
  Recorder<bool> slowDone;
  TrayOptions options = Options();
  options.Items = [&] {
    menu.asked.Add(std::this_thread::get_id());
    return std::vector<TrayItem>{{"Медленно", [&] {
                                    slowRan.Add(std::this_thread::get_id());
                                    {
                                      std::unique_lock lock(gateMu);
                                      gateCv.wait(lock, [&] { return open; });
                                    }
                                    slowDone.Add(true);
                                  }},
                                 {"Быстро", [&] { menu.ran.Add("Быстро"); }}};
  };
  auto tray = MakeTray(std::move(options));
  ASSERT_NE(tray, nullptr);
  IconView view = View();

  size_t asked = menu.asked.Count();
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  const auto entries = view.Menu();
  ASSERT_EQ(entries.size(), 2u);

  view.Click(entries[0].id);
  ASSERT_TRUE(slowRan.AwaitCount(1));
  const std::thread::id iconThread = menu.asked.Values().back();
  EXPECT_NE(slowRan.Values()[0], iconThread);
  EXPECT_NE(slowRan.Values()[0], std::this_thread::get_id());

  // The slow item still runs; the icon answers and runs the next one.
  view.AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(++asked));
  view.Click(view.Menu()[1].id);
  EXPECT_TRUE(menu.ran.AwaitCount(1));
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  EXPECT_TRUE(slowDone.AwaitCount(1));
}

TEST_F(TrayTest, ALeftOrMiddleClickActivates) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  IconView view = View();

  EXPECT_EQ(view.ClickIcon("Activate"), "");
  ASSERT_TRUE(activations.AwaitCount(1));
  EXPECT_EQ(view.ClickIcon("SecondaryActivate"), "");
  ASSERT_TRUE(activations.AwaitCount(2));
  for (std::thread::id thread : activations.Values()) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(TrayTest, WithoutAnActivationALeftClickIsLeftToThePanel) {
  TrayOptions options = Options();
  options.OnActivate = nullptr;
  auto tray = MakeTray(std::move(options));
  ASSERT_NE(tray, nullptr);
  // The panel opens the menu when the icon does not take the click.
  EXPECT_NE(View().ClickIcon("Activate"), "");
}

TEST_F(TrayTest, NoticesGoToTheNotificationServiceWithTheirIcon) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  tray->Notify("Соединение восстановлено", "Vantrel VPN снова защищает соединение", false);
  tray->Notify("Соединение потеряно", "Пробуем снова", true);
  ASSERT_TRUE(desktop_->notices().AwaitCount(2));
  EXPECT_EQ(desktop_->notices().Values(),
            (std::vector<Notice>{
                {"Vantrel VPN", "dialog-information", "Соединение восстановлено", "Vantrel VPN снова защищает соединение"},
                {"Vantrel VPN", "dialog-warning", "Соединение потеряно", "Пробуем снова"}}));
}

TEST_F(TrayTest, OneIconAtATimeAndCloseTakesItAway) {
  auto tray = MakeTray(Options());
  ASSERT_NE(tray, nullptr);
  IconView view = View();
  const std::string imageFolder = view.Text("IconThemePath");

  auto second = NewTray(Options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "winsys: значок уже создан");
  EXPECT_EQ(view.Text("Status"), "Active");  // the first one is untouched

  const auto start = Clock::now();
  tray->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  std::string failure;
  view.Text("Status", &failure);
  EXPECT_NE(failure, "") << "the icon is still on the bus";
  EXPECT_TRUE(base::IsNotExist(base::ReadFile(imageFolder).error())) << imageFolder;
  tray.reset();

  auto next = MakeTray(Options());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(View().Text("Status"), "Active");
}

TEST_F(TrayTest, CloseGivesUpOnAStuckIconAfterItsWait) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  TrayOptions options = Options();
  options.Items = [&, calls = 0]() mutable {
    menu.asked.Add(std::this_thread::get_id());
    if (++calls > 1) {  // set-up asks once; the opening then hangs
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return open; });
    }
    return std::vector<TrayItem>{{"Показать окно", {}}};
  };
  auto tray = MakeTray(std::move(options), {.close_wait = 100ms});
  ASSERT_NE(tray, nullptr);
  View().AnnounceMenu();
  ASSERT_TRUE(menu.asked.AwaitCount(2));

  const auto start = Clock::now();
  tray->Close();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);

  // The slot is free, but GTK still belongs to the stuck thread.
  auto meanwhile = NewTray(Options(), {.setup_wait = 100ms});
  ASSERT_FALSE(meanwhile.ok());
  EXPECT_EQ(meanwhile.error().text(), "winsys: прежний значок ещё не закрыт");

  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  auto next = MakeTray(Options());
  EXPECT_NE(next, nullptr);
}

// ---- An icon of another process ------------------------------------------------------------------

TEST_F(TrayTest, AChildJoinsTheSessionAndThePanelDrivesItsIcon) {
  auto started = base::ChildProcess::Start(TRAY_TEST_HELPER,
                                           {TRAY_TEST_IMAGE, "Показать окно", "", "Выйти из Vantrel VPN"},
                                           {.environment = desktop_->Environment()});
  ASSERT_TRUE(started.ok()) << started.error().text();
  base::ChildProcess& child = **started;
  auto icon = desktop_->AwaitIcon(child.pid());
  ASSERT_TRUE(icon.ok()) << icon.error().text() << "\n" << child.Output();

  EXPECT_EQ(icon->Text("Title"), "Vantrel VPN");
  EXPECT_TRUE(icon->Text("IconThemePath").starts_with(desktop_->runtimeFolder() + "/"));
  EXPECT_EQ(Labels(icon->OpenMenu()), (std::vector<std::string>{"Показать окно", "", "Выйти из Vantrel VPN"}));
  EXPECT_TRUE(icon->Choose("Выйти из Vantrel VPN"));
  EXPECT_TRUE(testing::WaitForOutput(child, "chose Выйти из Vantrel VPN")) << child.Output();
  EXPECT_FALSE(icon->Choose("Подключить"));

  ASSERT_TRUE(desktop_->notices().AwaitCount(1));
  EXPECT_EQ(desktop_->notices().Values(),
            (std::vector<Notice>{{"Vantrel VPN", "dialog-warning", "Соединение потеряно", "Восстанавливаем защиту…"}}));
}

// ---- Sessions where no icon can be made ----------------------------------------------------------

struct RefusalCase {
  const char* name;
  Parts parts;
  const char* error;  // a regular expression
};

class TrayRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Runs in a process of its own: makes the session, tries a tray, reports and ends.
[[noreturn]] void TryTrayIn(Parts parts) {
  parts.runtimeFolder = false;  // no icon writes its image, and _Exit would leave the folder behind
  Desktop desktop;
  if (base::Error err = desktop.Start(parts)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::_Exit(2);
  }
  desktop.Enter();
  TrayOptions options;
  options.Tooltip = "Vantrel VPN";
  auto tray = NewTray(std::move(options), {.setup_wait = 2s});
  if (tray.ok()) {
    std::fprintf(stderr, "a tray was made\n");
    std::_Exit(1);
  }
  std::fprintf(stderr, "%s\n", tray.error().text().c_str());
  std::_Exit(0);
}

TEST_P(TrayRefusalTest, SaysWhyNoIconCanBeMade) {
  if (std::string missing = Desktop::Missing(GetParam().parts); !missing.empty()) GTEST_SKIP() << missing;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TryTrayIn(GetParam().parts), ::testing::ExitedWithCode(0), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, TrayRefusalTest,
    ::testing::Values(
        RefusalCase{"NoSessionBus", {.bus = false, .watcher = false, .panel = false, .display = false},
                    "winsys: нет сеансовой шины D-Bus: "},
        RefusalCase{"NoWatcher", {.watcher = false, .panel = false, .display = false},
                    "winsys: в сеансе нет области уведомлений: .*org.kde.StatusNotifierWatcher"},
        RefusalCase{"NoPanel", {.panel = false, .display = false},
                    "winsys: в сеансе нет области уведомлений: ни одна панель не показывает значки"},
        RefusalCase{"NoDisplay", {.display = false}, "winsys: нет дисплея для значка"}),
    [](const ::testing::TestParamInfo<RefusalCase>& refusal) { return std::string(refusal.param.name); });

}  // namespace
}  // namespace vantrel::winsys
