// The window program on a virtual display of the test's own (Xvfb): the test drives it through the
// web view, serves its page from a loopback server and asks the X server itself what became of the
// window (a connection of its own through Xlib). It plays the window manager where one is needed:
// the close button is the WM_DELETE_WINDOW message a window manager sends.
#include "cmd/vantrelvpn/linux/gtk_web_view.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "winsys/linux/test_support.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/vantrelvpn/linux/window_protocol.h"
#include "net/http_server.h"
#include "support/recorder.h"

// Last: Xlib's macros (Status, Bool, None, …) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vantrel::cmd {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using testing::Recorder;

// How long the display, the window and the page may take on a busy machine.
constexpr auto kPatience = 20s;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = base::JoinPath(folder, name);
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool AllDigits(const std::string& line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An X server of the test's own; it ends with its owner.
class VirtualDisplay {
 public:
  static base::Result<std::unique_ptr<VirtualDisplay>> Start(const std::string& xvfb) {
    auto server =
        base::ChildProcess::Start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    if (!server.ok()) return server.error();
    // Xvfb says nothing but its display number, once it accepts clients.
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && !(*server)->Exited()) {
      std::stringstream output((*server)->Output());
      for (std::string line; std::getline(output, line);) {
        if (AllDigits(line)) return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(*server), ":" + line));
      }
      std::this_thread::sleep_for(10ms);
    }
    return base::Error::New("test: Xvfb gave no display: " + (*server)->Output());
  }

  const std::string& name() const { return name_; }
  // Ends the server at once, as a crashed display would.
  void Kill() { server_->Terminate(0ms); }

 private:
  VirtualDisplay(std::unique_ptr<base::ChildProcess> server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}

  std::unique_ptr<base::ChildProcess> server_;
  std::string name_;
};


// The X server's view of a window, through a connection of the test's own.
class XServer {
 public:
  explicit XServer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // A window that is gone is an answer here, not a reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Waits until `holds` is true of the window, checking again after each of its changes.
  bool Await(uintptr_t window, const std::function<bool(uintptr_t)>& holds) {
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    XSync(display_, False);
    const auto deadline = Clock::now() + kPatience;
    while (!holds(window)) {
      if (!AwaitEvent(deadline)) return false;
    }
    return true;
  }

  bool Mapped(uintptr_t window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }
  bool Unmapped(uintptr_t window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsUnmapped;
  }
  std::pair<int, int> Size(uintptr_t window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return {0, 0};
    return {attributes.width, attributes.height};
  }
  std::string Title(uintptr_t window) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) == 0 || name == nullptr) return "";
    std::string title = name;
    XFree(name);
    return title;
  }
  // The size the window asks the window manager to keep: minimum and maximum the same.
  std::optional<std::pair<int, int>> FixedSize(uintptr_t window) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return std::nullopt;
    if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0 || hints.min_width != hints.max_width ||
        hints.min_height != hints.max_height) {
      return std::nullopt;
    }
    return std::pair{hints.min_width, hints.min_height};
  }
  std::string TextProperty(uintptr_t window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return "";
    }
    std::string value(reinterpret_cast<char*>(data), count);
    XFree(data);
    return value;
  }

  // What a window manager sends when the person presses the close button.
  void PressClose(uintptr_t window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  bool AwaitEvent(Clock::time_point deadline) {
    while (XPending(display_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(left));
    }
    XEvent event;
    XNextEvent(display_, &event);
    return true;
  }

  Display* const display_;
};

// The page the window shows, and what it reports back: it asks for /painted once it is on screen.
class PageServer {
 public:
  PageServer() {
    auto server = net::HttpServer::Listen([this](net::Request& req, net::Response& res) {
      if (req.path == "/secret/page") {
        res.SetBody(kPage, "text/html; charset=utf-8");
      } else if (req.path == "/painted") {
        reports_.Add(req.Query("title"));
      } else {
        res.status = 404;
      }
    });
    EXPECT_TRUE(server.ok()) << server.error().text();
    if (server.ok()) server_ = std::move(server).value();
  }

  std::string PageUrl() const { return server_ ? server_->Url("/secret/page") : ""; }
  // The page's title as it reported it once painted (for the `times`th time).
  std::optional<std::string> AwaitPainted(size_t times = 1) {
    if (!reports_.AwaitCount(times)) return std::nullopt;
    return reports_.Values()[times - 1];
  }

 private:
  static constexpr char kPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Vantrel VPN</title></head>
<body style="margin:0;background:#0E1A2C;color:#EDF2F8;font:20px sans-serif">
<div style="padding:48px 32px"><h1 style="margin:0 0 16px">Vantrel VPN</h1><p>Окно на WebKitGTK</p>
<div style="margin-top:32px;height:56px;border-radius:28px;background:#3D7BFF"></div></div>
<script>
localStorage.setItem("seen", "1");
requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch("/painted?title=" + encodeURIComponent(document.title))));
</script></body></html>)html";

  Recorder<std::string> reports_{kPatience};
  std::unique_ptr<net::HttpServer> server_;
};

// A folder for the test, removed at its end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/entry-window-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

// The window program this process started (a child named vantrelvpn-window), or 0.
pid_t WindowProgram() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto stat = base::ReadFile(entry.path().string() + "/stat");
    if (!stat.ok()) continue;
    // "pid (name) state parent …"; the kernel keeps 15 bytes of the name.
    const size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos || stat->find("(vantrelvpn-wind)") == std::string::npos) continue;
    std::istringstream rest(stat->substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

// Runs the view's loop until it returns; one that still runs after the patience is ended and
// counts as not returning.
bool RunReturns(WebView& view) {
  std::mutex mu;
  std::condition_variable returned;
  bool done = false;
  bool ended_by_guard = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (returned.wait_for(lock, kPatience, [&] { return done; })) return;
    ended_by_guard = true;
    view.Dispatch([&view] { view.Terminate(); });
  });
  view.Run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  returned.notify_all();
  guard.join();
  return !ended_by_guard;
}

class GtkWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = FindProgram("Xvfb");
    if (xvfb_.empty()) GTEST_SKIP() << "the window test needs Xvfb (scripts/install-deps installs it)";
    ASSERT_TRUE(UseNewDisplay());
    // The helper reads its session from the environment it inherits: this display, no other.
    env_.Unset("WAYLAND_DISPLAY");
    env_.Unset("GDK_BACKEND");
    env_.Set("NO_AT_BRIDGE", "1");  // no accessibility bus here
    env_.Set("XDG_CACHE_HOME", temp_ / "cache");
    ASSERT_FALSE(base::log::InstallFile(temp_ / "log", 1 << 20));
  }
  void TearDown() override { base::log::CloseFile(); }

  // Starts a display of its own and makes it this process's one.
  bool UseNewDisplay() {
    auto display = VirtualDisplay::Start(xvfb_);
    EXPECT_TRUE(display.ok()) << display.error().text();
    if (!display.ok()) return false;
    display_ = std::move(*display);
    env_.Set("DISPLAY", display_->name());
    x_ = std::make_unique<XServer>(display_->name());
    EXPECT_TRUE(x_->connected());
    return x_->connected();
  }

  WebViewOptions Options() const { return {.user_data_dir = temp_ / "profile"}; }

  std::unique_ptr<WebView> Open(GtkWebViewTimings timings = {}) {
    auto view = NewGtkWebView(Options(), std::move(timings));
    EXPECT_TRUE(view.ok()) << view.error().text();
    if (!view.ok()) return nullptr;
    EXPECT_NE((*view)->Window(), 0u);
    return std::move(*view);
  }

  std::string Log() const {
    auto log = base::ReadFile(temp_ / "log");
    return log.ok() ? *log : "";
  }

  // Waits until the log holds `text` `times` times.
  bool AwaitLog(const std::string& text, size_t times = 1) const {
    for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      const std::string log = Log();
      size_t found = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      if (found >= times) return true;
    }
    return false;
  }

  TempFolder temp_;
  winsys::testing::ScopedEnvironment env_;
  std::string xvfb_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<XServer> x_;
};

TEST_F(GtkWebViewTest, OpensTheWindowBesideTheClientFittedToTheWorkArea) {
  // No program given: the one beside the running executable (this test sits beside it).
  auto view = Open();
  ASSERT_TRUE(view);
  const uintptr_t window = view->Window();
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Mapped(w); }));
  EXPECT_EQ(x_->Title(window), "Vantrel VPN");
  // 420 × 800 on a 640 × 480 screen: the height keeps 24 pixels free.
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Size(w) == std::pair{420, 456}; }))
      << x_->Size(window).first << "×" << x_->Size(window).second;
}

TEST_F(GtkWebViewTest, NavigateShowsThePageWithItsDataInTheProfile) {
  PageServer page;
  auto view = Open();
  ASSERT_TRUE(view);
  view->Navigate(page.PageUrl());
  EXPECT_EQ(page.AwaitPainted(), "Vantrel VPN");
  EXPECT_TRUE(std::filesystem::is_directory(Options().user_data_dir + "/webview"));

  // What the person sees, kept with the build's other screenshots.
  ASSERT_FALSE(base::MakeDirs(SCREENSHOT_DIR, 0755));
  const std::string picture = base::JoinPath(SCREENSHOT_DIR, "window-host.png");
  auto shot = base::RunToEnd(WINDOW_SHOT, {std::to_string(view->Window()), picture}, kPatience);
  ASSERT_TRUE(shot.ok()) << shot.error().text();
  EXPECT_EQ(shot->status.Text(), "код выхода 0") << shot->last_line;
  auto png = base::ReadFile(picture);
  ASSERT_TRUE(png.ok()) << png.error().text();
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(GtkWebViewTest, HideUnmapsTheWindowAndShowFrontBringsItBack) {
  auto view = Open();
  ASSERT_TRUE(view);
  const uintptr_t window = view->Window();
  ASSERT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Mapped(w); }));
  view->Hide();
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Unmapped(w); }));
  view->ShowFront();
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Mapped(w); }));
}

TEST_F(GtkWebViewTest, DressingTheWindow) {
  auto view = Open();
  ASSERT_TRUE(view);
  const uintptr_t window = view->Window();
  auto icon = base::ReadFile(CLIENT_ICON_PNG);
  ASSERT_TRUE(icon.ok()) << icon.error().text();

  EXPECT_FALSE(view->SetIcon(*icon));
  for (const std::string& bad : {std::string(), std::string("\x89PNG\r\n\x1a\n not really an image")}) {
    base::Error err = view->SetIcon(bad);
    EXPECT_TRUE(err.text().starts_with("окно: значок не прочитан")) << err.text();
  }

  ASSERT_FALSE(view->MakeFixed());
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->FixedSize(w) == std::pair{420, 456}; }));

  struct SizeCase {
    int width, height;
    std::pair<int, int> shown;
  };
  for (SizeCase size : {SizeCase{300, 400, {300, 400}}, SizeCase{2000, 2000, {616, 456}}}) {
    EXPECT_FALSE(view->SetClientSize(size.width, size.height));
    EXPECT_TRUE(
        x_->Await(window, [&](uintptr_t w) { return x_->Size(w) == size.shown && x_->FixedSize(w) == size.shown; }))
        << size.width << "×" << size.height << " shows as " << x_->Size(window).first << "×" << x_->Size(window).second;
  }
  base::Error err = view->SetClientSize(0, 400);
  EXPECT_EQ(err.text(), "окно: неверный размер рабочей области");

  view->StyleFrame();
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->TextProperty(w, "_GTK_THEME_VARIANT") == "dark"; }));
}

TEST_F(GtkWebViewTest, CloseButtonHidesAKeptWindowAndRunGoesOn) {
  auto view = Open();
  ASSERT_TRUE(view);
  const uintptr_t window = view->Window();
  ASSERT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Mapped(w); }));
  int asked = 0;
  view->OnClose([&] {
    ++asked;
    return true;
  });
  bool hidden = false;
  std::thread person([&] {
    x_->PressClose(window);
    hidden = x_->Await(window, [&](uintptr_t w) { return x_->Unmapped(w); });
    view->Dispatch([&] { view->Terminate(); });  // Run still serves the queue after the close
  });
  EXPECT_TRUE(RunReturns(*view));
  person.join();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(hidden);
  view->ShowFront();  // the window is still there
  EXPECT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Mapped(w); }));
}

TEST_F(GtkWebViewTest, CloseButtonClosesTheWindowWhenNotKeptAndRunReturns) {
  auto view = Open();
  ASSERT_TRUE(view);
  const uintptr_t window = view->Window();
  ASSERT_TRUE(x_->Await(window, [&](uintptr_t w) { return x_->Mapped(w); }));
  view->OnClose([] { return false; });
  x_->PressClose(window);
  EXPECT_TRUE(RunReturns(*view));
  view.reset();
  EXPECT_NE(Log().find("окно: программа окна завершилась: код выхода 0"), std::string::npos) << Log();
}

TEST_F(GtkWebViewTest, DispatchRunsOnTheRunThreadInOrderAndTerminateEndsRun) {
  auto view = Open();
  ASSERT_TRUE(view);
  std::vector<std::pair<int, std::thread::id>> ran;
  std::thread other([&] {
    view->Dispatch([&] { ran.emplace_back(1, std::this_thread::get_id()); });
    view->Dispatch([&] {
      ran.emplace_back(2, std::this_thread::get_id());
      view->Terminate();
    });
  });
  EXPECT_TRUE(RunReturns(*view));
  other.join();
  const auto self = std::this_thread::get_id();
  EXPECT_EQ(ran, (std::vector<std::pair<int, std::thread::id>>{{1, self}, {2, self}}));
}

TEST_F(GtkWebViewTest, WhenTheWindowProgramDiesRunReturnsAndRequestsFail) {
  // The display dies under the program, which then ends (GTK cannot live without it).
  auto view = Open();
  ASSERT_TRUE(view);
  x_.reset();  // Xlib ends a program whose display is gone
  display_->Kill();
  EXPECT_TRUE(RunReturns(*view));
  base::Error err = view->SetClientSize(420, 800);
  EXPECT_TRUE(err.text().starts_with("окно: ")) << err.text();
  view.reset();
  EXPECT_NE(Log().find("окно: программа окна завершилась: код выхода 1"), std::string::npos) << Log();
}

// With a tray the client must outlive its window program (a crash of the web engine would
// otherwise drop the tunnel): the next request to show the window starts the program again, and
// the new window is dressed as the old one was and shows the same page.
TEST_F(GtkWebViewTest, AKeptWindowWhoseProgramDiesComesBackWhenItIsNextShown) {
  PageServer page;
  auto view = Open();
  ASSERT_TRUE(view);
  view->OnClose([] { return true; });  // a tray can bring it back
  ASSERT_FALSE(view->MakeFixed());
  view->StyleFrame();
  view->Navigate(page.PageUrl());
  ASSERT_EQ(page.AwaitPainted(), "Vantrel VPN");
  const pid_t program = WindowProgram();
  ASSERT_NE(program, 0);

  uintptr_t second = 0;
  std::thread person([&] {
    ::kill(program, SIGKILL);
    // The loop has taken the end (and logged it) before it takes the request to show the window.
    EXPECT_TRUE(AwaitLog("окно: программа окна завершилась: сигнал SIGKILL")) << Log();
    view->Dispatch([&] {
      view->ShowFront();
      second = view->Window();
      view->Terminate();
    });
  });
  EXPECT_TRUE(RunReturns(*view));
  person.join();
  ASSERT_NE(second, 0u) << "the window did not come back:\n" << Log();
  EXPECT_NE(WindowProgram(), program);
  EXPECT_NE(Log().find("окно: программа окна запущена снова, X11 " + std::to_string(second)), std::string::npos) << Log();
  EXPECT_EQ(page.AwaitPainted(2), "Vantrel VPN");
  EXPECT_TRUE(x_->Await(second, [&](uintptr_t w) {
    return x_->Mapped(w) && x_->FixedSize(w) == std::pair{420, 456} && x_->TextProperty(w, "_GTK_THEME_VARIANT") == "dark";
  }));
}

// A window program that dies again and again is not started again and again: within the restart
// period only so many times, and the refusal is logged.
TEST_F(GtkWebViewTest, AWindowProgramThatKeepsDyingIsStartedAgainOnlySoOften) {
  auto view = Open({.restart_limit = 1, .restart_period = 1h});
  ASSERT_TRUE(view);
  view->OnClose([] { return true; });
  std::vector<uintptr_t> shown;
  std::thread person([&] {
    for (int death = 1; death <= 2; ++death) {
      const pid_t program = WindowProgram();
      ASSERT_NE(program, 0);
      ::kill(program, SIGKILL);
      EXPECT_TRUE(AwaitLog("окно: программа окна завершилась: сигнал SIGKILL", death)) << Log();
      std::promise<void> asked;
      std::future<void> answered = asked.get_future();
      view->Dispatch([&] {
        view->ShowFront();
        shown.push_back(view->Window());
        asked.set_value();
      });
      if (answered.wait_for(kPatience) != std::future_status::ready) return;  // Run ended with the program
    }
    view->Dispatch([&] { view->Terminate(); });
  });
  EXPECT_TRUE(RunReturns(*view));
  person.join();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0], 0u) << Log();
  EXPECT_EQ(shown[1], 0u) << "started a second time within the hour";
  EXPECT_NE(Log().find("окно: программа окна падает раз за разом (запусков снова за 1h0m0s: 1)"), std::string::npos)
      << Log();
}

TEST_F(GtkWebViewTest, ARequestWaitsForAStuckWindowProgramNoLongerThanTheAnswerTime) {
  auto view = Open({.answer = 200ms});
  ASSERT_TRUE(view);
  const pid_t program = WindowProgram();
  ASSERT_NE(program, 0);
  ASSERT_EQ(::kill(program, SIGSTOP), 0);
  const auto asked = Clock::now();
  EXPECT_EQ(view->MakeFixed().text(), "окно: программа окна не ответила за 200ms");
  EXPECT_LT(Clock::now() - asked, 5s);
  ASSERT_EQ(::kill(program, SIGCONT), 0);
  // The late answer to the request that gave up is not taken for the next request's.
  EXPECT_EQ(view->SetClientSize(0, 1).text(), "окно: неверный размер рабочей области");
}

TEST_F(GtkWebViewTest, AWindowThatCannotOpenIsAnError) {
  struct Case {
    std::string name;
    std::function<GtkWebViewTimings()> setup;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"program missing", [&] { return GtkWebViewTimings{.program = temp_ / "absent"}; },
       "окно: программа окна не запущена: process: не удалось запустить программу"},
      {"no display",
       [&] {
         env_.Unset("DISPLAY");
         return GtkWebViewTimings{};
       },
       "окно: нет дисплея (код выхода 1)"},
      {"program ends at once",
       [&] {
         EXPECT_FALSE(base::WriteFileAtomic(temp_ / "ends", "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n", 0755));
         return GtkWebViewTimings{.program = temp_ / "ends"};
       },
       "окно: cannot start (код выхода 3)"},
      {"program never connects",
       [&] {
         EXPECT_FALSE(base::WriteFileAtomic(temp_ / "silent", "#!/bin/sh\nexec sleep 30\n", 0755));
         return GtkWebViewTimings{.ready = 300ms, .program = temp_ / "silent"};
       },
       "окно: программа окна не ответила за 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    auto view = NewGtkWebView(Options(), c.setup());
    ASSERT_FALSE(view.ok());
    EXPECT_TRUE(view.error().text().starts_with(c.error_start)) << view.error().text();
    EXPECT_LT(Clock::now() - started, 10s);
  }
}

TEST(WindowProtocolTest, OptionsWithSpacesAndLineEndsTravelWhole) {
  const WebViewOptions sent{.title = "Vantrel VPN — окно\nвторая строка",
                            .width = 630,
                            .height = 1200,
                            .user_data_dir = "/home/a b/.vantrelvpn",
                            .dev_tools = true,
                            .focus_on_show = false,
                            .center = false};
  const std::string line = window_protocol::OpenLine(sent);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  auto got = window_protocol::ParseOpen(window_protocol::Parse(line.substr(0, line.size() - 1)));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->title, sent.title);
  EXPECT_EQ(std::pair(got->width, got->height), std::pair(630, 1200));
  EXPECT_EQ(got->user_data_dir, sent.user_data_dir);
  EXPECT_EQ(std::tuple(got->dev_tools, got->focus_on_show, got->center), std::tuple(true, false, false));

  for (const char* broken : {"open", "open 41 420 800 2f 0 1", "open 4 420 800 2f 0 1 1", "open 41 0 800 2f 0 1 1",
                             "open 41 420 800 2f 2 1 1", "navigate 41 420 800 2f 0 1 1"}) {
    EXPECT_FALSE(window_protocol::ParseOpen(window_protocol::Parse(broken)).ok()) << broken;
  }
}

}  // namespace
}  // namespace vantrel::cmd
