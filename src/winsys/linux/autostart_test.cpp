#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "winsys/common/autostart.h"
#include "winsys/linux/test_support.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempFolder;

// A temporary home; XDG_CONFIG_HOME is not set unless a test sets it.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    env_.Set("HOME", home_.path());
    env_.Unset("XDG_CONFIG_HOME");
  }

  TempFolder home_{"winsys-autostart"};
  ScopedEnvironment env_;
};

TEST_F(AutostartTest, RoundTrip) {
  const std::string entry = home_ / ".config/autostart/vantrelvpn.desktop";
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(SetAutostart(false));  // nothing to remove is fine

  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(AutostartEnabled());
  auto written = base::ReadFile(entry);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, autostartDesktopEntry(fs::read_symlink("/proc/self/exe").string()));

  ASSERT_FALSE(SetAutostart(true));  // again: the same entry
  EXPECT_EQ(base::ReadFile(entry).value(), *written);

  ASSERT_FALSE(SetAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(AutostartEnabled());
}

TEST_F(AutostartTest, TheConfigFolderComesFromXDGConfigHomeWhenAbsolute) {
  env_.Set("XDG_CONFIG_HOME", home_ / "elsewhere");
  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere/autostart/vantrelvpn.desktop"));
  EXPECT_TRUE(AutostartEnabled());

  env_.Set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_FALSE(AutostartEnabled());
  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(fs::exists(home_ / ".config/autostart/vantrelvpn.desktop"));
}

TEST_F(AutostartTest, WhatTheDesktopWouldStart) {
  struct Case {
    const char* name;
    const char* content;
    bool enabled;
  };
  const Case cases[] = {
      {"an entry", "[Desktop Entry]\nType=Application\nExec=/opt/v -background\n", true},
      {"blanks around the equals sign", "[Desktop Entry]\nExec = /opt/v\n", true},
      {"a blank Exec", "[Desktop Entry]\nType=Application\nExec=   \n", false},
      {"no Exec", "[Desktop Entry]\nType=Application\n", false},
      {"Exec only in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=/opt/v\n", false},
      {"hidden", "[Desktop Entry]\nExec=/opt/v\nHidden=true\n", false},
      {"switched off in GNOME", "[Desktop Entry]\nExec=/opt/v\nX-GNOME-Autostart-enabled=false\n", false},
      {"switched on in GNOME", "[Desktop Entry]\nExec=/opt/v\nX-GNOME-Autostart-enabled=true\n", true},
      {"a commented-out Exec", "[Desktop Entry]\n#Exec=/opt/v\n", false},
      {"empty file", "", false},
  };
  const std::string folder = home_ / ".config/autostart";
  ASSERT_FALSE(base::MakeDirs(folder, 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(folder + "/vantrelvpn.desktop", c.content, 0644));
    EXPECT_EQ(AutostartEnabled(), c.enabled);
  }
}

// The entry is read back at every snapshot, mostly from one look at the file: a change made right
// after a read is still seen, even one that keeps the file, its size and (within one tick of the
// file system's clock) its times.
TEST_F(AutostartTest, AChangeRightAfterAReadIsSeen) {
  const std::string entry = home_ / ".config/autostart/vantrelvpn.desktop";
  ASSERT_FALSE(base::MakeDirs(home_ / ".config/autostart", 0700));
  const auto rewriteInPlace = [&](const std::string& content) {
    std::ofstream file(entry, std::ios::binary | std::ios::trunc);
    file << content;
  };
  rewriteInPlace("[Desktop Entry]\nExec=/opt/v\nHidden=true\n");
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(AutostartEnabled());
  rewriteInPlace("[Desktop Entry]\nExec=/opt/v\nHidden=nope\n");
  EXPECT_TRUE(AutostartEnabled());
  ASSERT_FALSE(SetAutostart(false));
  EXPECT_FALSE(AutostartEnabled());
}

TEST_F(AutostartTest, AFolderThatCannotBeMade) {
  ASSERT_FALSE(base::WriteFileAtomic(home_ / "file", "", 0600));
  env_.Set("XDG_CONFIG_HOME", home_ / "file");
  base::Error err = SetAutostart(true);
  EXPECT_EQ(err.text(), "winsys: не удалось включить автозапуск: mkdir " + home_ / "file" + ": Not a directory");
  EXPECT_FALSE(AutostartEnabled());
}

}  // namespace
}  // namespace vantrel::winsys
