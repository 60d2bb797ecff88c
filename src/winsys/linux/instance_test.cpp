#include "winsys/linux/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/process.h"
#include "support/recorder.h"
#include "winsys/linux/test_support.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::WaitForOutput;

// The show requests that reach this process.
using ShowRequests = vantrel::testing::Recorder<int>;

// Every test has a runtime folder of its own, which its child processes share.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty());
    env_.Set("XDG_RUNTIME_DIR", runtime_.path());
  }

  std::unique_ptr<base::ChildProcess> Helper(const std::string& mode) {
    auto child = base::ChildProcess::Start(WINSYS_LINUX_HELPER, {mode, kName},
                                           {.environment = {"XDG_RUNTIME_DIR=" + runtime_.path()}});
    EXPECT_TRUE(child.ok()) << child.error().text();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // A helper that asks the running instance to show its window, run to its end.
  void AskFromAnotherProcess() {
    auto asker = Helper("ask");
    ASSERT_NE(asker, nullptr);
    EXPECT_EQ(asker->Wait(10s), (base::ExitStatus{base::ExitStatus::Kind::kExited, 0})) << asker->Output();
  }

  static constexpr const char* kName = "VantrelVPN.Client";
  TempFolder runtime_{"winsys-instance"};
  ScopedEnvironment env_;
};

TEST_F(SingleInstanceTest, ASecondProcessSeesTheFirstAndItsRequestArrives) {
  ShowRequests shown;
  InstanceLock lock = SingleInstance(kName, [&shown] { shown.Add(1); });
  ASSERT_TRUE(lock.first);

  auto second = Helper("take");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Wait(10s), (base::ExitStatus{base::ExitStatus::Kind::kExited, 0}));
  EXPECT_EQ(second->LastLine(), "second");

  AskFromAnotherProcess();
  EXPECT_TRUE(shown.AwaitCount(1));
  AskFromAnotherProcess();
  EXPECT_TRUE(shown.AwaitCount(2));
  lock.release();
}

TEST_F(SingleInstanceTest, AKilledFirstProcessLeavesNothingThatBlocks) {
  auto first = Helper("take");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForOutput(*first, "first\n")) << first->Output();

  InstanceLock refused = SingleInstance(kName, [] {});
  EXPECT_FALSE(refused.first);
  refused.release();  // gives nothing up
  AskRunningInstanceToShowWindow(kName);
  EXPECT_TRUE(WaitForOutput(*first, "show\n")) << first->Output();

  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid()), SIGKILL), 0);
  ASSERT_TRUE(first->Wait(10s).has_value());
  ASSERT_TRUE(fs::exists(runtime_ / (std::string(kName) + ".sock")));  // left behind

  ShowRequests shown;
  InstanceLock lock = SingleInstance(kName, [&shown] { shown.Add(1); });
  EXPECT_TRUE(lock.first);
  AskFromAnotherProcess();
  EXPECT_TRUE(shown.AwaitCount(1));
  lock.release();
}

TEST_F(SingleInstanceTest, ReleaseGivesTheInstanceUp) {
  InstanceLock lock = SingleInstance(kName, [] {});
  ASSERT_TRUE(lock.first);
  lock.release();
  lock.release();  // a second call changes nothing
  EXPECT_FALSE(fs::exists(runtime_ / (std::string(kName) + ".sock")));

  auto next = Helper("take");
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(WaitForOutput(*next, "first\n")) << next->Output();
}

// The instance stays taken when the InstanceLock is dropped without a release, as a held handle would.
TEST_F(SingleInstanceTest, StaysTakenUntilReleased) {
  std::function<void()> release;
  {
    InstanceLock lock = SingleInstance(kName, [] {});
    ASSERT_TRUE(lock.first);
    release = lock.release;
  }
  EXPECT_FALSE(SingleInstance(kName, [] {}).first);
  release();
  InstanceLock again = SingleInstance(kName, [] {});
  EXPECT_TRUE(again.first);
  again.release();
}

TEST_F(SingleInstanceTest, NamesAreFileNames) {
  const std::string odd = "../Vantrel VPN/Client";
  InstanceLock lock = SingleInstance(odd, [] {});
  ASSERT_TRUE(lock.first);
  EXPECT_TRUE(fs::exists(runtime_ / ".._Vantrel_VPN_Client.lock"));
  EXPECT_FALSE(SingleInstance(odd, [] {}).first);
  lock.release();
}

TEST(InstanceFolderTest, RuntimeFolderOrAPrivateOneUnderTmp) {
  ScopedEnvironment env;
  env.Set("XDG_RUNTIME_DIR", "/run/user/4242");
  auto folder = instanceFolder();
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  EXPECT_EQ(*folder, "/run/user/4242");

  for (const char* unusable : {"", "relative/run"}) {
    SCOPED_TRACE(unusable);
    env.Set("XDG_RUNTIME_DIR", unusable);
    folder = instanceFolder();
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_EQ(*folder, "/tmp/vantrelvpn-" + std::to_string(::geteuid()));
    struct stat info {};
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST(InstanceFolderTest, OnlyAFolderOfThisUserThatNobodyElseMayEnter) {
  TempFolder temp("winsys-private");
  const std::string mine = temp / "mine";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  const std::string open = temp / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string link = temp / "link";
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  const std::string file = temp / "file";
  ASSERT_FALSE(base::WriteFileAtomic(file, "", 0600));

  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {temp / "missing", true},
      {mine, true},
      {open, false},
      {link, false},
      {file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Error err = ensurePrivateFolder(c.path);
    EXPECT_EQ(err ? err.text() : "",
              c.accepted ? "" : "winsys: папка \"" + c.path + "\" чужая или открыта другим пользователям");
  }
  struct stat made {};
  ASSERT_EQ(::stat((temp / "missing").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);

  if (::geteuid() == 0) {
    const std::string foreign = temp / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(ensurePrivateFolder(foreign));
  }
}

}  // namespace
}  // namespace vantrel::winsys
