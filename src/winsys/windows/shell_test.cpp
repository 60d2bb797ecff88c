/*
 * Tests the shell helpers with real Win32 calls, in three groups. Opening is tried first with
 * targets that must be refused, then with a helper program in Explorer's place, which reports its
 * arguments through a file and an event. The error box really appears and is closed by a hook on
 * the test's own thread; hook and test share the global seenBox, which has to be reset before each
 * use. The version tests write registry values under HKEY_CURRENT_USER and look them up through
 * webView2Version or WebViewVersion.
 */
#include "winsys/windows/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/win32.h"
#include "winsys/windows/registry.h"
#include "winsys/windows/test_helper.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

namespace fs = std::filesystem;

// Gives the whole expected message, so that a refusal for some other reason fails the test.
std::string Refused(std::string_view target) {
  return "winsys: адрес " + base::Quote(target) + " не разрешён к открытию";
}

// Every target here is refused before anything starts: an accepted one would reach the host's
// browser or file manager through Wine.
TEST(OpenExternalTest, RefusesWhatIsNoHttpsAddressOrDrivePath) {
  struct Case {
    std::string target;
    std::string want;
  };
  // "  C:" is reported as "C:" because the blanks are trimmed before the check, and a target of
  // blanks alone has its own message. An https beginning is not enough when a line break follows,
  // and a network share is not a path on a drive.
  const Case cases[] = {
      {"http://vantrelvpn.com/", Refused("http://vantrelvpn.com/")},
      {"mailto:support@vantrelvpn.com", Refused("mailto:support@vantrelvpn.com")},
      {"file:///C:/Windows", Refused("file:///C:/Windows")},
      {"Users\\Public", Refused("Users\\Public")},
      {"\\\\server\\share\\folder", Refused("\\\\server\\share\\folder")},
      {"  C:", Refused("C:")},
      {"https://vantrelvpn.com/\r\nC:\\Windows", Refused("https://vantrelvpn.com/\r\nC:\\Windows")},
      {" \t ", "winsys: пустой адрес"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenExternal(c.target).text(), c.want) << c.target;
}

// Explorer would run a file it is given, so a path must name an existing folder.
TEST(OpenExternalTest, RefusesPathsThatAreNoFolder) {
  const fs::path dir = fs::temp_directory_path() / ("shell_test." + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::string file = (dir / "setup.exe").string();
  // The temporary stream is destroyed at the end of the statement, so the file is closed before it
  // is checked. Its content plays no part: CheckFolder looks at the attributes only.
  std::ofstream(file) << "MZ";
  const std::string missing = (dir / "missing").string();

  EXPECT_EQ(OpenExternal(file).text(), "winsys: " + base::Quote(file) + " не папка");
  const base::Error err = OpenExternal(missing);
  // Only the beginning is compared, as the wrapped system error follows it. The next check shows
  // that this error can still be recognised inside the message.
  EXPECT_TRUE(err.text().starts_with("winsys: не удалось открыть папку " + base::Quote(missing))) << err.text();
  EXPECT_TRUE(base::IsNotExist(err)) << err.text();

  std::error_code ignored;
  // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
  fs::remove_all(dir, ignored);
}

// What the opener is given, played by the test helper (test_helper.h), which records its arguments.
class OpenerArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id goes into both names, so that parallel runs do not share a file or an event.
    const std::wstring id = std::to_wstring(::GetCurrentProcessId());
    file_ = fs::temp_directory_path() / (L"shell_test.opened." + id);
    const std::wstring eventName = L"Local\\VantrelVPN.Test.Opened." + id;
    // Manual reset and not signalled at first: once set, it stays set until Open resets it. The
    // helper is a separate process and finds the event by the name in its environment, so both
    // variables must be set before a launch.
    recorded_ = base::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(recorded_);
    ::SetEnvironmentVariableW(testing::kRecordFileVariable, file_.c_str());
    ::SetEnvironmentVariableW(testing::kRecordedEventVariable, eventName.c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(testing::kRecordFileVariable, nullptr);
    ::SetEnvironmentVariableW(testing::kRecordedEventVariable, nullptr);
    std::error_code ignored;
    fs::remove(file_, ignored);
  }

  // Opens `target` with the helper as the opener: the arguments it received.
  std::vector<std::string> Open(std::string_view target) {
    ::ResetEvent(recorded_.get());
    // The reset above must come before the launch. Otherwise the signal of the previous target
    // would end the wait at once and the old file would be read.
    if (base::Error err = openExternal(target, testing::HelperPath())) {
      ADD_FAILURE() << err.text();
      // ADD_FAILURE does not leave the function. The empty list returned here also fails the
      // caller's comparison with one argument.
      return {};
    }
    // ShellExecuteW returns without waiting for the program to finish, so the file may be read
    // only after the event.
    if (::WaitForSingleObject(recorded_.get(), testing::kHelperTimeoutMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the opener did not start";
      return {};
    }
    std::ifstream in(file_);
    std::vector<std::string> arguments;
    // One argument per line: a target torn apart at a blank would come back as two entries.
    for (std::string line; std::getline(in, line);) arguments.push_back(line);
    return arguments;
  }

 private:
  fs::path file_;
  base::UniqueHandle recorded_;
};

// The target reaches the opener as one argument, whatever blanks, quotes or trailing backslash it holds.
TEST_F(OpenerArgumentsTest, TheTargetIsOneArgument) {
  const fs::path dir = fs::temp_directory_path() / ("shell_test.folder " + std::to_string(::GetCurrentProcessId()));
  // A target on a drive must exist as a folder, or CheckFolder refuses it before the opener
  // starts.
  fs::create_directories(dir / "with space");
  // Each target is a way to break a command line: blanks, quotes followed by what looks like a
  // further switch, backslashes before a quote, and a backslash at the end, which would escape the
  // closing quote if it were not doubled. The first one shows that the scheme may be in capitals
  // and reaches the opener unchanged.
  const std::string targets[] = {
      "HTTPS://VANTRELVPN.COM/help",
      "https://vantrelvpn.com/search?q=a b",
      R"(https://vantrelvpn.com/"quoted" -elevated-from S-1-5-18)",
      R"(https://vantrelvpn.com/a\" b\\)",
      (dir / "with space").string() + "\\",
      (dir / "with space").string(),
  };
  for (const std::string& target : targets) {
    EXPECT_THAT(Open(target), ::testing::ElementsAre(target)) << target;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// ---- Error box ----------------------------------------------------------------------------------

std::wstring WindowText(HWND window) {
  // Starts zeroed, so a window without text gives an empty string; longer text is cut to 255
  // characters.
  std::array<wchar_t, 256> text{};
  ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  return text.data();
}

struct SeenBox {
  HWND window = nullptr;
  std::wstring title;
  std::vector<std::wstring> texts;  // of the box's controls
};
// Global because a hook procedure gets no pointer of the caller's own. The hook runs on the thread
// that shows the box, so no lock is needed.
SeenBox seenBox;

// Presses the message box's button once it is active, and notes how it looked as it goes (it is
// dressed only after its activation).
LRESULT CALLBACK PressOK(int code, WPARAM wparam, LPARAM lparam) {
  // For the two hook codes handled below, wparam is the handle of the window concerned.
  const auto window = reinterpret_cast<HWND>(wparam);
  // The null check takes the first window activated and keeps a later activation from pressing the
  // button again. The press is posted, not sent, so the box handles it in its own message loop
  // after the activation is over.
  if (code == HCBT_ACTIVATE && seenBox.window == nullptr) {
    seenBox.window = window;
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  }
  // This code arrives before the window is destroyed, while its title and controls can still be
  // read.
  if (code == HCBT_DESTROYWND && window == seenBox.window) {
    seenBox.title = WindowText(window);
    ::EnumChildWindows(
        window,
        [](HWND child, LPARAM) -> BOOL {
          seenBox.texts.push_back(WindowText(child));
          // TRUE continues with the next control; FALSE would end the enumeration.
          return TRUE;
        },
        0);
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(ShowErrorTest, ShowsABoxUntilItIsClosed) {
  seenBox = {};
  // Limited to this thread, so no module handle is needed. It must be in place before ShowError,
  // which blocks until the box is closed: without the hook nobody would press the button.
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, &PressOK, nullptr, ::GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  ShowError("Vantrel VPN", "не удалось запустить клиент");
  ::UnhookWindowsHookEx(hook);
  EXPECT_EQ(seenBox.title, L"Vantrel VPN");
  // The box has other controls too, its button among them, so the text need only be one of those
  // seen.
  EXPECT_THAT(seenBox.texts, ::testing::Contains(L"не удалось запустить клиент"));
}

TEST(ShowErrorTest, ShowsNothingForTextWithANul) {
  // The test before may have left its window here, which would fail the final check although no
  // box appeared.
  seenBox = {};
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, &PressOK, nullptr, ::GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  // The lengths are explicit because a plain literal would end at the NUL: 6 + 1 + 5 = 12 here and
  // 7 + 1 + 3 = 11 below. The first call has the NUL in the text, the second in the title, and
  // either must be enough to show nothing.
  ShowError("Vantrel VPN", std::string("before\0after", 12));
  ShowError(std::string("Vantrel\0VPN", 11), "text");
  ::UnhookWindowsHookEx(hook);
  EXPECT_EQ(seenBox.window, nullptr);
}

// ---- Web view runtime ---------------------------------------------------------------------------

constexpr std::string_view kTestRoot = "Software\\VantrelVPN.Test";
constexpr std::string_view kUserEdgeUpdate = "Software\\Microsoft\\EdgeUpdate";
// Must name the same key as the per-user place in WebViewVersion. The different case of "Software"
// does not matter to the registry.
constexpr std::string_view kUserRuntimePlace =
    "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

void DeleteTree(std::string_view path) {
  const std::wstring wide(path.begin(), path.end());  // ASCII names
  ::RegDeleteTreeW(HKEY_CURRENT_USER, wide.c_str());
}

// A key that cannot be opened for some other reason also counts as absent.
bool KeyExists(std::string_view path) { return RegistryKey::Open(HKEY_CURRENT_USER, path, KEY_READ).ok(); }

void WriteVersion(std::string_view path, std::string_view version) {
  auto key = RegistryKey::Create(HKEY_CURRENT_USER, path, KEY_SET_VALUE);
  // ASSERT leaves this helper only; the calling test is marked as failed but runs on.
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_FALSE(key->SetString("pv", version));
}

class WebView2VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test writes the runtime's per-user registration itself; it must not meet a real one.
    ASSERT_FALSE(KeyExists(kUserEdgeUpdate)) << "this Wine prefix has a web view runtime registered";
    DeleteTree(kTestRoot);
  }
  void TearDown() override {
    DeleteTree(kUserEdgeUpdate);
    DeleteTree(kTestRoot);
  }
};

TEST_F(WebView2VersionTest, EmptyWithoutARuntimeThenThePerUserVersion) {
  // Also relies on the per-machine places having no version, since WebViewVersion asks them first.
  EXPECT_EQ(WebViewVersion(), "");
  WriteVersion(kUserRuntimePlace, "0.0.0.0");
  EXPECT_EQ(WebViewVersion(), "") << "an unfinished installation is no runtime";
  WriteVersion(kUserRuntimePlace, "131.0.2903.112");
  EXPECT_EQ(WebViewVersion(), "131.0.2903.112");
}

TEST_F(WebView2VersionTest, TakesTheFirstPlaceWithAVersion) {
  const std::string empty = std::string(kTestRoot) + "\\empty";
  const std::string unfinished = std::string(kTestRoot) + "\\unfinished";
  // Given no WriteVersion below, so that opening this key fails and the search has to go on.
  const std::string missing = std::string(kTestRoot) + "\\missing";
  const std::string first = std::string(kTestRoot) + "\\first";
  const std::string second = std::string(kTestRoot) + "\\second";
  WriteVersion(empty, "");
  WriteVersion(unfinished, "0.0.0.0");
  WriteVersion(first, "120.0.1");
  WriteVersion(second, "121.0.1");
  // The places hold views into the strings above, which must therefore outlive them.
  const RegistryPlace places[] = {
      {HKEY_CURRENT_USER, empty}, {HKEY_CURRENT_USER, unfinished}, {HKEY_CURRENT_USER, missing},
      {HKEY_CURRENT_USER, first}, {HKEY_CURRENT_USER, second},
  };
  // The order decides, not the number: 121.0.1 is newer but comes later.
  EXPECT_EQ(webView2Version(places), "120.0.1");
  // The first three places are the empty, the unfinished and the missing one, so nothing is left
  // to return.
  EXPECT_EQ(webView2Version(std::span(places).first(3)), "");
}

}  // namespace
}  // namespace vantrel::winsys
