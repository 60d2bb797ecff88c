#include "winsys/linux/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "winsys/linux/test_support.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::WriteScript;

// PATH holds only a folder of stand-ins, each of which writes its arguments to "<name>.args".
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bin_.path().empty());
    env_.Set("PATH", bin_.path());
  }

  void StandIn(const std::string& name, const std::string& then) {
    WriteScript(bin_ / name, "printf '%s\\n' \"$@\" > '" + Record(name) + "'\n" + then);
  }
  std::string Record(const std::string& name) const { return bin_ / (name + ".args"); }
  std::string Recorded(const std::string& name) const {
    auto content = base::ReadFile(Record(name));
    return content.ok() ? *content : "(not run)";
  }

  TempFolder bin_{"winsys-shell"};
  ScopedEnvironment env_;
};

TEST_F(ShellTest, OpenExternalRefusesWhatIsNotALinkOrAFolder) {
  StandIn("xdg-open", "exit 0");
  const std::string file = bin_ / "plain.txt";
  ASSERT_FALSE(base::WriteFileAtomic(file, "", 0600));
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"", "winsys: пустой адрес"},
      {"file:///etc/passwd", "winsys: адрес \"file:///etc/passwd\" не разрешён к открытию"},
      {"http://example.com", "winsys: адрес \"http://example.com\" не разрешён к открытию"},
      {"sh -c 'rm -rf ~'", "winsys: адрес \"sh -c 'rm -rf ~'\" не разрешён к открытию"},
      {"--help", "winsys: адрес \"--help\" не разрешён к открытию"},
      {"relative/folder", "winsys: адрес \"relative/folder\" не разрешён к открытию"},
      {"/no/such/folder", "winsys: не удалось открыть папку \"/no/such/folder\": stat /no/such/folder: No such file or directory"},
      {file, "winsys: \"" + file + "\" не папка"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(OpenExternal(c.target).text(), c.error);
  }
  EXPECT_EQ(Recorded("xdg-open"), "(not run)");
}

TEST_F(ShellTest, OpenExternalHandsLinksAndFoldersToTheOpener) {
  StandIn("xdg-open", "exit 0");
  struct Case {
    std::string target;
    std::string opened;
  };
  const Case cases[] = {
      {"https://example.com/path?q=1&r=2", "https://example.com/path?q=1&r=2"},
      {"  HTTPS://Example.com\n", "HTTPS://Example.com"},
      {bin_.path(), bin_.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_FALSE(OpenExternal(c.target));
    EXPECT_EQ(Recorded("xdg-open"), c.opened + "\n");
  }
}

TEST_F(ShellTest, OpenExternalReportsTheOpenersFailure) {
  StandIn("xdg-open", "exit 3");
  EXPECT_EQ(OpenExternal("https://example.com").text(), "winsys: xdg-open не открыл \"https://example.com\": код выхода 3");

  fs::remove(bin_ / "xdg-open");
  EXPECT_EQ(OpenExternal("https://example.com").text(),
            "winsys: не найдена программа xdg-open, которая открывает ссылки и папки");
}

// An opener that runs the browser itself ends with the browser: the client goes on, and the
// browser outlives it.
TEST_F(ShellTest, OpenExternalLeavesALongOpenerRunning) {
  const std::string pid_file = bin_ / "pid";
  StandIn("xdg-open", "echo $$ > '" + pid_file + "'\nexec /bin/sleep 30");
  EXPECT_FALSE(openExternal("https://example.com", 20ms));

  const std::string pid_text = testing::WaitForFile(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t opener = std::stoi(pid_text);
  EXPECT_EQ(::kill(opener, 0), 0) << "the opener was ended";
  EXPECT_EQ(::getsid(opener), opener) << "the opener runs in the client's session";
  ::kill(opener, SIGKILL);
}

TEST_F(ShellTest, ShowErrorUsesADialogWhenADesktopIsThere) {
  const char* kZenityArgs = "--error\n--no-markup\n--title=Vantrel VPN\n--text=<b>нет</b> сети\n";
  const char* kKdialogArgs = "--title\nVantrel VPN\n--error\n<b>нет</b> сети\n";
  struct Case {
    const char* name;
    const char* display_variable;  // nullptr: no desktop
    const char* zenity;            // what the stand-in does, nullptr: not installed
    const char* kdialog;
    const char* zenity_args;
    const char* kdialog_args;
    bool on_standard_error;
  };
  const Case cases[] = {
      {"zenity first", "DISPLAY", "exit 0", "exit 0", kZenityArgs, "(not run)", false},
      {"closed with the window button", "DISPLAY", "exit 1", nullptr, kZenityArgs, "(not run)", false},
      {"kdialog on Wayland", "WAYLAND_DISPLAY", nullptr, "exit 0", "(not run)", kKdialogArgs, false},
      {"the dialog cannot open", "DISPLAY", "exit 255", nullptr, kZenityArgs, "(not run)", true},
      {"no dialog program", "DISPLAY", nullptr, nullptr, "(not run)", "(not run)", true},
      {"no desktop", nullptr, "exit 0", "exit 0", "(not run)", "(not run)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* program : {"zenity", "kdialog"}) {
      fs::remove(bin_ / program);
      fs::remove(Record(program));
    }
    if (c.zenity) StandIn("zenity", c.zenity);
    if (c.kdialog) StandIn("kdialog", c.kdialog);
    env_.Unset("DISPLAY");
    env_.Unset("WAYLAND_DISPLAY");
    if (c.display_variable) env_.Set(c.display_variable, ":0");

    ::testing::internal::CaptureStderr();
    ShowError("Vantrel VPN", "<b>нет</b> сети");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Recorded("zenity"), c.zenity_args);
    EXPECT_EQ(Recorded("kdialog"), c.kdialog_args);
    EXPECT_EQ(printed, c.on_standard_error ? "Vantrel VPN: <b>нет</b> сети\n" : "");
  }
}

TEST(WebViewVersionTest, TheInstalledWebKitGTKsVersion) {
  // The library is found by its name, so only a new process sees one put on its search path.
  auto fake = base::RunToEnd(WINSYS_LINUX_HELPER, {"webview"}, 10s, {.environment = {"LD_LIBRARY_PATH=" FAKE_WEBKIT_DIR}});
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  EXPECT_EQ(fake->last_line, "2.44.3");

  TempFolder empty("winsys-webkit");
  auto real = base::RunToEnd(WINSYS_LINUX_HELPER, {"webview"}, 10s, {.environment = {"LD_LIBRARY_PATH=" + empty.path()}});
  ASSERT_TRUE(real.ok()) << real.error().text();
  // The system's own answer: "none" unless WebKitGTK is installed here.
  EXPECT_TRUE(std::regex_match(real->last_line, std::regex("none|[0-9]+\\.[0-9]+\\.[0-9]+"))) << real->last_line;
}

}  // namespace
}  // namespace vantrel::winsys
