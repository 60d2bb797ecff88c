// The tray on Wine's desktop (a virtual display in scripts/test). Every record the tray hands to
// Shell_NotifyIconW is kept and passed on to the real call, whose answer is kept too: Wine's
// explorer holds the notification area. The test plays the person by posting the icon's mouse
// events to the tray window, and the keys of its popup menu to the tray's thread.
#include "winsys/windows/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "support/recorder.h"

namespace vantrel::winsys {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;
constexpr wchar_t kWindowClass[] = L"VantrelVPNTrayWindow";
constexpr UINT kIconMessage = WM_USER + 1;
constexpr char kUnreadableImage[] = "\x89PNG\r\n\x1a\n not really an image";

struct IconCall {
  DWORD message = 0;
  NOTIFYICONDATAW data{};
  BOOL accepted = FALSE;  // the real call's answer
};

using testing::Recorder;

std::string ReadImage() {
  std::ifstream file(TRAY_TEST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TrayOptions Options(std::string tooltip, std::string image = {}) {
  TrayOptions options;
  options.Tooltip = std::move(tooltip);
  options.IconPNG = std::move(image);
  return options;
}

// This process's tray window: the other test processes of a parallel run have theirs.
HWND TrayWindow() {
  for (HWND wnd = ::FindWindowExW(nullptr, nullptr, kWindowClass, nullptr); wnd != nullptr;
       wnd = ::FindWindowExW(nullptr, wnd, kWindowClass, nullptr)) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(wnd, &process);
    if (process == ::GetCurrentProcessId()) return wnd;
  }
  return nullptr;
}

DWORD ThreadOf(HWND wnd) { return ::GetWindowThreadProcessId(wnd, nullptr); }

// Waits for the thread to end; false when it still runs after kPatience.
bool AwaitThreadEnd(DWORD threadId) {
  HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, threadId);
  if (thread == nullptr) return true;  // gone already
  const DWORD waited = ::WaitForSingleObject(thread, static_cast<DWORD>(std::chrono::milliseconds(kPatience).count()));
  ::CloseHandle(thread);
  return waited == WAIT_OBJECT_0;
}

void PostIconEvent(HWND wnd, UINT mouseMessage) {
  ASSERT_TRUE(::PostMessageW(wnd, kIconMessage, 1, static_cast<LPARAM>(mouseMessage)));
}

class TrayTest : public ::testing::Test {
 protected:
  // Wine's NIM_DELETE takes 2 s on a display without a window manager, as long as Close's default
  // wait: the tests wait longer, except the one that shows the wait giving up.
  base::Result<std::unique_ptr<Tray>> Open(TrayOptions options, TrayTimings timings = {.close_wait = kPatience}) {
    return NewTray(std::move(options), timings, [this](DWORD message, NOTIFYICONDATAW* data) {
      const BOOL accepted = ::Shell_NotifyIconW(message, data);
      calls_.Add({message, *data, accepted});
      return accepted;
    });
  }

  // The current thread's id, recorded by a callback.
  std::function<void()> RecordThreadIn(Recorder<DWORD>& threads) {
    return [&threads] { threads.Add(::GetCurrentThreadId()); };
  }

  IconCall LastCall() {
    auto calls = calls_.Values();
    return calls.empty() ? IconCall{} : calls.back();
  }

  Recorder<IconCall> calls_;
};

TEST_F(TrayTest, ShowsTheIconAndRemovesItOnClose) {
  const std::string image = ReadImage();
  ASSERT_FALSE(image.empty()) << TRAY_TEST_IMAGE;
  auto tray = Open(Options("Vantrel VPN — отключено", image));
  ASSERT_TRUE(tray.ok()) << tray.error().text();
  HWND wnd = TrayWindow();
  ASSERT_NE(wnd, nullptr);
  const DWORD trayThread = ThreadOf(wnd);
  EXPECT_NE(trayThread, ::GetCurrentThreadId());

  auto calls = calls_.Values();
  ASSERT_EQ(calls.size(), 1u);
  const IconCall& added = calls[0];
  EXPECT_EQ(added.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(added.data.cbSize, 976u);
  EXPECT_EQ(added.data.uID, 1u);
  EXPECT_EQ(added.data.uCallbackMessage, 0x0401u);
  EXPECT_EQ(added.data.uFlags, 7u);
  EXPECT_EQ(added.data.hWnd, wnd);
  EXPECT_NE(added.data.hIcon, nullptr);
  EXPECT_STREQ(added.data.szTip, L"Vantrel VPN — отключено");
  EXPECT_TRUE(added.accepted) << "the notification area refused the icon";

  (*tray)->Close();
  const IconCall removed = LastCall();
  EXPECT_EQ(removed.message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(removed.data.uID, 1u);
  EXPECT_EQ(removed.data.hWnd, wnd);
  EXPECT_TRUE(removed.accepted);
  EXPECT_EQ(TrayWindow(), nullptr);
  EXPECT_TRUE(AwaitThreadEnd(trayThread));

  auto again = Open(Options("снова"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(LastCall().message, static_cast<DWORD>(NIM_ADD));
}

TEST_F(TrayTest, TooltipKeepsItsFirst127Units) {
  auto tray = Open(Options("Vantrel VPN"));
  ASSERT_TRUE(tray.ok()) << tray.error().text();

  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "я";
  (*tray)->SetTooltip(longText);

  const IconCall changed = LastCall();
  EXPECT_EQ(changed.message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(changed.data.uFlags, static_cast<UINT>(NIF_TIP));
  EXPECT_EQ(changed.data.cbSize, 976u);
  EXPECT_EQ(std::wstring(changed.data.szTip), std::wstring(127, L'я'));
  EXPECT_TRUE(changed.accepted);
}

TEST_F(TrayTest, BalloonsAreCutToTheirFields) {
  auto tray = Open(Options("Vantrel VPN"));
  ASSERT_TRUE(tray.ok()) << tray.error().text();

  const std::string title(100, 'T');
  const std::string text(300, 'x');
  for (const bool warning : {false, true}) {
    SCOPED_TRACE(warning ? "warning" : "information");
    (*tray)->Notify(title, text, warning);
    const IconCall notice = LastCall();
    EXPECT_EQ(notice.message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(notice.data.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(notice.data.dwInfoFlags, static_cast<DWORD>(warning ? NIIF_WARNING : NIIF_INFO));
    EXPECT_EQ(std::wstring(notice.data.szInfoTitle), std::wstring(63, L'T'));
    EXPECT_EQ(std::wstring(notice.data.szInfo), std::wstring(255, L'x'));
    EXPECT_STREQ(notice.data.szTip, L"Vantrel VPN");
  }
}

TEST_F(TrayTest, MenuIsAskedForOnOpeningAndItsItemsRunOnTheirOwnThreads) {
  Recorder<DWORD> asked, first, second;
  TrayOptions options = Options("Vantrel VPN");
  options.Items = [&] {
    asked.Add(::GetCurrentThreadId());
    return std::vector<TrayItem>{{"Подключить", RecordThreadIn(first)}, {"", {}}, {"Выйти", RecordThreadIn(second)}};
  };
  auto tray = Open(std::move(options));
  ASSERT_TRUE(tray.ok()) << tray.error().text();
  HWND wnd = TrayWindow();
  ASSERT_NE(wnd, nullptr);
  const DWORD trayThread = ThreadOf(wnd);

  // The menu's own loop takes the keys from the thread's queue: down to the first item, past the
  // separator to the second, and choose it.
  PostIconEvent(wnd, WM_RBUTTONUP);
  ASSERT_TRUE(::PostMessageW(wnd, WM_KEYDOWN, VK_DOWN, 0));
  ASSERT_TRUE(::PostMessageW(wnd, WM_KEYDOWN, VK_DOWN, 0));
  ASSERT_TRUE(::PostMessageW(wnd, WM_CHAR, L'\r', 0));
  ASSERT_TRUE(second.AwaitCount(1)) << "the second item did not run";
  EXPECT_EQ(asked.Values(), std::vector<DWORD>{trayThread});
  EXPECT_NE(second.Values()[0], trayThread);

  // The first item under its number, as a command to the window.
  ASSERT_TRUE(::PostMessageW(wnd, WM_COMMAND, 1000, 0));
  ASSERT_TRUE(first.AwaitCount(1)) << "command 1000 did not run the first item";
  EXPECT_NE(first.Values()[0], trayThread);
  EXPECT_EQ(second.Values().size(), 1u);
}

TEST_F(TrayTest, LeftClickRunsOnActivateOnItsOwnThread) {
  Recorder<DWORD> activated;
  TrayOptions options = Options("Vantrel VPN");
  options.OnActivate = RecordThreadIn(activated);
  auto tray = Open(std::move(options));
  ASSERT_TRUE(tray.ok()) << tray.error().text();
  HWND wnd = TrayWindow();
  ASSERT_NE(wnd, nullptr);

  PostIconEvent(wnd, WM_LBUTTONUP);
  PostIconEvent(wnd, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(activated.AwaitCount(2));
  for (DWORD thread : activated.Values()) EXPECT_NE(thread, ThreadOf(wnd));
}

TEST_F(TrayTest, TaskbarCreatedAddsTheIconAgainWithTheCurrentTooltip) {
  auto tray = Open(Options("Vantrel VPN"));
  ASSERT_TRUE(tray.ok()) << tray.error().text();
  (*tray)->SetTooltip("Vantrel VPN — защищено");

  const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);
  ::SendMessageW(TrayWindow(), taskbarCreated, 0, 0);

  const IconCall added = LastCall();
  EXPECT_EQ(added.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(added.data.uFlags, 7u);
  EXPECT_STREQ(added.data.szTip, L"Vantrel VPN — защищено");
}

TEST_F(TrayTest, SecondTrayIsRefusedAndTheFirstStays) {
  auto tray = Open(Options("первый"));
  ASSERT_TRUE(tray.ok()) << tray.error().text();
  HWND wnd = TrayWindow();

  auto second = Open(Options("второй"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "winsys: значок уже создан");

  EXPECT_EQ(TrayWindow(), wnd);
  EXPECT_EQ(calls_.Values().size(), 1u);  // nothing removed, nothing added
  (*tray)->SetTooltip("первый, снова");
  EXPECT_TRUE(LastCall().accepted);
}

TEST_F(TrayTest, UnreadableImageGivesAnIconWithoutImage) {
  Recorder<DWORD> activated;
  TrayOptions options = Options("Vantrel VPN", kUnreadableImage);
  options.OnActivate = RecordThreadIn(activated);
  auto tray = Open(std::move(options));
  ASSERT_TRUE(tray.ok()) << tray.error().text();

  const IconCall added = LastCall();
  EXPECT_EQ(added.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(added.data.hIcon, nullptr);
  EXPECT_TRUE(added.accepted);
  PostIconEvent(TrayWindow(), WM_LBUTTONUP);
  EXPECT_TRUE(activated.AwaitCount(1));
}

TEST_F(TrayTest, CloseGivesUpOnAStuckThreadAndFreesTheSlot) {
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false, released = false;
  TrayOptions options = Options("Vantrel VPN");
  options.Items = [&] {
    std::unique_lock lock(mu);
    stuck = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::vector<TrayItem>{};
  };
  auto tray = Open(std::move(options), {.close_wait = 100ms});
  ASSERT_TRUE(tray.ok()) << tray.error().text();
  HWND wnd = TrayWindow();
  const DWORD trayThread = ThreadOf(wnd);
  PostIconEvent(wnd, WM_RBUTTONUP);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return stuck; }));
  }

  const auto start = std::chrono::steady_clock::now();
  (*tray)->Close();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, kPatience);
  EXPECT_EQ(TrayWindow(), wnd);  // still stuck

  // Once free, the thread still takes the close and ends; the slot is free for a new tray.
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(AwaitThreadEnd(trayThread));
  EXPECT_EQ(LastCall().message, static_cast<DWORD>(NIM_DELETE));
  auto again = Open(Options("снова"));
  EXPECT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
}  // namespace vantrel::winsys
