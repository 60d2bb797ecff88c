#include "winsys/linux/elevated_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "winsys/linux/test_support.h"

namespace vantrel::winsys {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

constexpr uid_t kNobody = 65534;  // Debian's nobody, whose group is nogroup (65534)

class PassedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    ASSERT_EQ(::mkdir(mine_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(mine_.c_str(), link_.c_str()), 0);
    ASSERT_FALSE(base::WriteFileAtomic(file_, "", 0600));
  }

  static std::string Unfit(const std::string& entry, const std::string& why) {
    return "winsys: папка сеанса \"" + entry + "\" не годится: " + why;
  }

  TempFolder temp_{"winsys-session"};
  const std::string mine_ = temp_ / "mine";
  const std::string open_ = temp_ / "open";
  const std::string link_ = temp_ / "link";
  const std::string file_ = temp_ / "file";
};

// What a root process is given on its command line: only the session's own folders of the person
// who asked, each exactly what it says it is.
TEST_F(PassedFolderTest, OnlyRealFoldersOfThePersonsSession) {
  struct Case {
    std::string entry;
    std::string why;  // "" when it checks out
  };
  const std::vector<Case> cases = {
      {"HOME=" + mine_, ""},
      {"XDG_RUNTIME_DIR=" + mine_, ""},
      {"LOCALAPPDATA=" + mine_ + "/", ""},
      {"XDG_CONFIG_HOME=" + open_, ""},  // only the instance folder must be closed to others
      {"XDG_RUNTIME_DIR=" + open_, "папка открыта другим пользователям"},
      {"LOCALAPPDATA=" + link_, "это не папка, а ссылка или файл"},
      {"LOCALAPPDATA=" + link_ + "/", "это не папка, а ссылка или файл"},  // the slash does not follow the link
      {"XDG_DATA_HOME=" + file_, "это не папка, а ссылка или файл"},
      {"XDG_CONFIG_HOME=" + mine_ + "/../mine", "путь не абсолютный или с . и .."},
      {"XDG_CONFIG_HOME=" + mine_ + "/.", "путь не абсолютный или с . и .."},
      {"HOME=relative/home", "путь не абсолютный или с . и .."},
      {"LD_PRELOAD=" + mine_, "такую папку не передают"},
      {"XDG_RUNTIME_DIR", "нет знака ="},
      {"XDG_CONFIG_HOME=" + mine_ + "/not/yet", ""},  // to be made in the person's folder
      {"XDG_CONFIG_HOME=" + file_ + "/not/yet", "это не папка, а ссылка или файл"},
      {"XDG_CONFIG_HOME=" + link_ + "/not/yet", "это не папка, а ссылка или файл"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    base::Error err = checkPassedFolder(c.entry, ::geteuid());
    EXPECT_EQ(err ? err.text() : "", c.why.empty() ? "" : Unfit(c.entry, c.why));
  }
  const std::string missing = "XDG_RUNTIME_DIR=" + (temp_ / "missing");
  EXPECT_TRUE(checkPassedFolder(missing, ::geteuid()).text().starts_with(Unfit(missing, "lstat: ")))
      << checkPassedFolder(missing, ::geteuid()).text();
}

TEST_F(PassedFolderTest, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(mine_.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(checkPassedFolder("HOME=" + mine_, kNobody));
  EXPECT_EQ(checkPassedFolder("HOME=" + mine_, 0).text(), Unfit("HOME=" + mine_, "папка чужая"));
  EXPECT_EQ(checkPassedFolder("HOME=" + open_, kNobody).text(), Unfit("HOME=" + open_, "папка чужая"));
  // A folder to be made counts by the one it would be made in.
  EXPECT_FALSE(checkPassedFolder("XDG_DATA_HOME=" + mine_ + "/share", kNobody));
  EXPECT_EQ(checkPassedFolder("XDG_DATA_HOME=/nonexistent/share", kNobody).text(),
            Unfit("XDG_DATA_HOME=/nonexistent/share", "папка чужая"));
}

// The helper started the way pkexec starts a program: a bare environment with root's home, and
// PKEXEC_UID naming the person who asked.
class TakeOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);  // the person's folders below are reachable
    ASSERT_EQ(::mkdir(root_home_.c_str(), 0700), 0);
  }

  // The person's session folders, made for `owner`.
  std::vector<std::string> SessionOf(uid_t owner) {
    std::vector<std::string> passed;
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LOCALAPPDATA"}) {
      const std::string folder = temp_ / (std::string("person-") + name);
      EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
      EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
      passed.push_back(std::string(name) + "=" + folder);
    }
    return passed;
  }

  struct Ran {
    base::ExitStatus status;
    std::string output;
  };
  Ran StartedByPkexec(std::optional<uid_t> asking, const std::vector<std::string>& passed) {
    std::vector<std::string> args = {"-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + root_home_,
                                     "USER=root", "LOGNAME=root", "SHELL=/bin/sh"};
    if (asking) args.push_back("PKEXEC_UID=" + std::to_string(*asking));
    args.insert(args.end(), {WINSYS_LINUX_HELPER, "elevated"});
    args.insert(args.end(), passed.begin(), passed.end());
    auto child = base::ChildProcess::Start("/usr/bin/env", args);
    EXPECT_TRUE(child.ok()) << child.error().text();
    if (!child.ok()) return {};
    const std::optional<base::ExitStatus> status = (*child)->Wait(20s);
    return {status.value_or(base::ExitStatus{}), (*child)->Output()};
  }

  static std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines = base::Split(output, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  TempFolder temp_{"winsys-takeover"};
  const std::string root_home_ = temp_ / "root-home";
};

TEST_F(TakeOverTest, AStartNotMadeByPkexecTakesNothingOver) {
  const Ran ran = StartedByPkexec(std::nullopt, {"LD_PRELOAD=/nonexistent"});
  const std::vector<std::string> lines = Lines(ran.output);
  ASSERT_GE(lines.size(), 4u) << ran.output;
  EXPECT_EQ(lines[0], "ordinary");
  EXPECT_EQ(lines[3], "HOME=" + root_home_);
}

// The person is nobody here: the elevated start becomes them, keeps only the network-admin
// capability (which its engines inherit and programs handed to the desktop do not), and works in
// their folders, which its files belong to.
TEST_F(TakeOverTest, UnderPkexecTheStartBecomesThePersonWithTheNetworkCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "pkexec's programs start as root";
  const std::vector<std::string> passed = SessionOf(kNobody);
  const Ran ran = StartedByPkexec(kNobody, passed);
  ASSERT_TRUE(ran.status.Success()) << ran.output;
  const std::string home = passed[0].substr(5);
  std::vector<std::string> want = {"took", "uid 65534 65534", "elevated", passed[0], "USER=nobody"};
  want.insert(want.end(), passed.begin() + 1, passed.end());
  want.insert(want.end(), {"made", "engine CapPrm:\t0000000000001000", "desktop CapPrm:\t0000000000000000"});
  EXPECT_EQ(Lines(ran.output), want);
  struct stat made {};
  ASSERT_EQ(::stat((home + "/made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, kNobody);
  EXPECT_TRUE(base::ReadFile(root_home_ + "/made").error()) << "a file landed in root's home";
}

// Nothing is touched as root with a folder that does not check out: the start ends at once.
TEST_F(TakeOverTest, AFolderThatDoesNotCheckOutEndsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "pkexec's programs start as root";
  std::vector<std::string> passed = SessionOf(kNobody);
  passed.push_back("XDG_DATA_HOME=" + root_home_);  // root's, not the person's
  const Ran ran = StartedByPkexec(kNobody, passed);
  EXPECT_EQ(ran.status, (base::ExitStatus{base::ExitStatus::Kind::kExited, 1}));
  EXPECT_EQ(ran.output, "winsys: папка сеанса \"XDG_DATA_HOME=" + root_home_ + "\" не годится: папка чужая\n");
}

}  // namespace
}  // namespace vantrel::winsys
