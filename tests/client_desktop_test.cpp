// The real client on a desktop of the test's own (a virtual display, a session bus, a panel for
// the tray): its window shows the screen, its tray icon mirrors the state and quits it, -background
// starts it in the tray, and a window that hangs at the end cannot keep it from exiting.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "client_fixture.h"
#include "winsys/linux/test_desktop.h"
#include "winsys/linux/test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunningClient;
using winsys::testing::Desktop;
using winsys::testing::DesktopParts;
using winsys::testing::Labels;

const base::ExitStatus kExitedWithZero{base::ExitStatus::Kind::kExited, 0};

class ClientDesktopTest : public testing::ClientFixture {
 protected:
  // A screen of `height` pixels: the window's page is 800 pixels high when the work area allows it.
  void StartDesktop(int height = 900) {
    if (std::string missing = Desktop::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    DesktopParts parts;
    parts.screen = "1366x" + std::to_string(height) + "x24";
    ASSERT_FALSE(desktop_.Start(parts));
  }
  std::vector<std::string> Environment() const override {
    std::vector<std::string> env = ClientFixture::Environment();
    for (std::string& entry : desktop_.Environment()) env.push_back(std::move(entry));
    return env;
  }

  // The window the client logged when it opened it.
  static std::string WindowID(const RunningClient& client) {
    std::string id;
    for (const auto deadline = std::chrono::steady_clock::now() + testing::kClientPatience;
         id.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      std::smatch match;
      const std::string log = client.Log();
      if (std::regex_search(log, match, std::regex("окно открыто, X11 ([0-9]+)"))) id = match[1];
    }
    return id;
  }

  // A picture of the window as it is now, or an error when it is not on the screen.
  base::Result<std::string> Shoot(const std::string& window, const fs::path& file) const {
    auto shot = base::RunToEnd(WINDOW_SHOT, {window, file.string()}, 20s, {.environment = desktop_.Environment()});
    if (!shot.ok()) return shot.error();
    if (!shot->status.Success()) return base::Error::New("window_shot: " + shot->last_line);
    return base::ReadFile(file.string());
  }

  // Waits for the screen to be drawn: a page with text compresses far worse than an empty window.
  // The window shows the page only once start-up is through.
  bool AwaitDrawn(const std::string& window, const fs::path& file) const {
    for (const auto deadline = std::chrono::steady_clock::now() + testing::kClientPatience;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      auto picture = Shoot(window, file);
      if (picture.ok() && picture->size() > 20000) return true;
    }
    return false;
  }

  // Keeps a picture of the screen as `name` once the page's entrance has settled.
  void SaveScreen(const std::string& window, const std::string& name) const {
    const fs::path file = fs::path(VANTREL_SCREENSHOT_DIR) / name;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(AwaitDrawn(window, file)) << "the screen was not drawn in time";
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(Shoot(window, file).ok());
  }

  static pid_t WindowProgram(const RunningClient& client) {
    for (pid_t child : client.Children()) {
      auto exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe");
      if (exe.filename() == "vantrelvpn-window") return child;
    }
    return 0;
  }

  Desktop desktop_;
};

TEST_F(ClientDesktopTest, TheWindowShowsTheScreenAndTheTrayMirrorsTheStateAndQuits) {
  StartDesktop();
  RunningClient& client = Start();
  const std::string window = WindowID(client);
  ASSERT_FALSE(window.empty()) << client.Log();
  SaveScreen(window, "window-signed-out.png");

  auto icon = desktop_.AwaitIcon(client.Pid());
  ASSERT_TRUE(icon.ok()) << icon.error().text() << "\n" << client.Log();
  EXPECT_EQ(icon->Text("Title"), "Vantrel VPN — вход не выполнен");
  EXPECT_EQ(Labels(icon->OpenMenu()), (std::vector<std::string>{"Показать окно", "", "Выйти из Vantrel VPN"}));
  EXPECT_TRUE(Opened().empty()) << "no browser when there is a window";

  ASSERT_TRUE(icon->Choose("Выйти из Vantrel VPN"));
  EXPECT_EQ(client.AwaitExit(), kExitedWithZero) << client.Output();
  EXPECT_TRUE(client.LeftNothingRunning());
}

TEST_F(ClientDesktopTest, OnAShortScreenTheWindowFitsTheWorkArea) {
  StartDesktop(714);
  RunningClient& client = Start();
  const std::string window = WindowID(client);
  ASSERT_FALSE(window.empty()) << client.Log();
  SaveScreen(window, "window-signed-out-690.png");
  client.Signal(SIGTERM);
  EXPECT_EQ(client.AwaitExit(), kExitedWithZero) << client.Output();
}

TEST_F(ClientDesktopTest, BackgroundStartsInTheTrayAndTheTrayShowsTheWindow) {
  StartDesktop();
  RunningClient& client = Start({"-background"});
  const std::string window = WindowID(client);
  ASSERT_FALSE(window.empty()) << client.Log();
  auto icon = desktop_.AwaitIcon(client.Pid());
  ASSERT_TRUE(icon.ok()) << icon.error().text();
  const fs::path file = root_ / "shot.png";
  // Hidden windows are not on the screen to be pictured.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Shoot(window, file).ok()) << client.Log();

  ASSERT_TRUE(icon->Choose("Показать окно"));
  bool shown = false;
  for (int attempt = 0; attempt < 100 && !shown; ++attempt, std::this_thread::sleep_for(100ms)) {
    shown = Shoot(window, file).ok();
  }
  EXPECT_TRUE(shown);
  client.Signal(SIGTERM);
  EXPECT_EQ(client.AwaitExit(), kExitedWithZero) << client.Output();
}

TEST_F(ClientDesktopTest, AHangingWindowIsCutShortByTheForcedExit) {
  StartDesktop();
  RunningClient& client = Start({}, {"VANTRELVPN_EXIT_DEADLINE_MS=300"});
  const std::string window = WindowID(client);
  ASSERT_FALSE(window.empty()) << client.Log();
  ASSERT_TRUE(AwaitDrawn(window, root_ / "shot.png"));
  const pid_t window_program = WindowProgram(client);
  ASSERT_NE(window_program, 0);
  ::kill(window_program, SIGSTOP);  // it will answer nothing

  const auto asked = std::chrono::steady_clock::now();
  client.Signal(SIGTERM);
  EXPECT_EQ(client.AwaitExit(), kExitedWithZero) << client.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the window program's own time limit decided:\n" << client.Log();
  EXPECT_NE(client.Log().find("Vantrel VPN: выход занял слишком долго — завершаемся принудительно"), std::string::npos)
      << client.Log();
  // The stopped window program and its web helpers outlive the client; they must be gone before
  // the test's folders are removed.
  testing::KillProcessTree(window_program);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Waits until the client's log holds `text` `times` times.
bool AwaitLogged(const RunningClient& client, const std::string& text, size_t times = 1) {
  for (const auto deadline = std::chrono::steady_clock::now() + testing::kClientPatience;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (Occurrences(client.Log(), text) >= times) return true;
  }
  return false;
}

// A crash of the window program (its web engine) must not take the client, and the tunnel, with
// it: the client runs on in the tray, whose "Показать окно" starts the window again, fitted to the
// screen as the first one was.
class WindowCrashTest : public ClientDesktopTest, public ::testing::WithParamInterface<std::pair<int, const char*>> {};

TEST_P(WindowCrashTest, AWindowProgramThatDiesComesBackFromTheTray) {
  const auto [screen_height, picture] = GetParam();
  StartDesktop(screen_height);
  RunningClient& client = Start();
  ASSERT_FALSE(WindowID(client).empty()) << client.Log();
  auto icon = desktop_.AwaitIcon(client.Pid());
  ASSERT_TRUE(icon.ok()) << icon.error().text();
  const pid_t window_program = WindowProgram(client);
  ASSERT_NE(window_program, 0);

  ::kill(window_program, SIGKILL);
  ASSERT_TRUE(AwaitLogged(client, "окно: программа окна завершилась: сигнал SIGKILL")) << client.Log();
  ASSERT_EQ(client.AwaitExit(1s), base::ExitStatus{}) << "the client quit with its window:\n" << client.Log();
  EXPECT_EQ(client.State()["status"], "signed_out");

  ASSERT_TRUE(icon->Choose("Показать окно"));
  ASSERT_TRUE(AwaitLogged(client, "окно: программа окна запущена снова, X11 ")) << client.Log();
  std::smatch match;
  const std::string log = client.Log();
  ASSERT_TRUE(std::regex_search(log, match, std::regex("запущена снова, X11 ([0-9]+)")));
  SaveScreen(match[1], picture);
  client.Signal(SIGTERM);
  EXPECT_EQ(client.AwaitExit(), kExitedWithZero) << client.Output();
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowCrashTest,
                         ::testing::Values(std::pair{900, "window-after-crash.png"},
                                           std::pair{714, "window-after-crash-690.png"}));

// pkexec starts the elevated client as root with a bare environment; our polkit action lets it
// keep the display (DISPLAY, XAUTHORITY). The elevated start takes over the person's settings
// folder and instance, so that a later ordinary start hands over to it instead of running a
// second client beside it.
TEST_F(ClientDesktopTest, AnElevatedStartHoldsThePersonsInstanceAndALaterStartHandsOverToIt) {
  StartDesktop();
  const fs::path root_home = root_ / "root-home", pid_file = root_ / "elevated.pid";
  fs::create_directories(root_home);
  ASSERT_FALSE(base::WriteFileAtomic(
      (root_ / "bin" / "pkexec").string(),
      "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME='" +
          root_home.string() + "' USER=root LOGNAME=root SHELL=/bin/sh PKEXEC_UID=$(id -u) DISPLAY=\"$DISPLAY\" "
          "${XAUTHORITY:+XAUTHORITY=\"$XAUTHORITY\"} \"$@\" 3>&-\n",
      0755));
  RunningClient& client = Start();
  ASSERT_FALSE(WindowID(client).empty()) << client.Log();
  ASSERT_EQ(client.Post("/api/elevate"), 200);
  EXPECT_EQ(client.AwaitExit(), kExitedWithZero) << client.Output();
  const std::string pid = winsys::testing::WaitForFile(pid_file.string());
  ASSERT_FALSE(pid.empty());
  const pid_t elevated = std::stoi(pid);

  // In the person's log: the elevated start's control server and window.
  EXPECT_TRUE(AwaitLogged(client, "окно открыто, X11 ", 2)) << client.Log();
  auto again = RunAgain({});
  EXPECT_EQ(again.status, kExitedWithZero) << again.output;
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(Occurrences(client.Log(), "сервер управления слушает"), 2u) << client.Log();
  EXPECT_TRUE(fs::is_empty(root_home)) << "the elevated start worked in root's home";
  testing::KillProcessTree(elevated);
}

}  // namespace
}  // namespace vantrel
