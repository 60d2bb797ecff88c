#include "winsys/linux/elevation.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "winsys/linux/test_support.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TempFolder;
using testing::WriteScript;

constexpr uid_t kNobody = 65534;

// Elevated() as a child process sees it after giving up root for the user nobody, keeping only
// the network-admin capability when asked. Between fork and _exit the child makes system calls only.
int ElevatedAsNobody(bool keep_network_admin) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 || ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    if (keep_network_admin) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
      sets[CAP_TO_INDEX(CAP_NET_ADMIN)].effective = CAP_TO_MASK(CAP_NET_ADMIN);
      sets[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted = CAP_TO_MASK(CAP_NET_ADMIN);
      if (::syscall(SYS_capset, &header, sets) != 0) ::_exit(2);
    }
    ::_exit(Elevated() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ElevatedTest, RootOrTheNetworkAdminCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  EXPECT_TRUE(Elevated());
  EXPECT_EQ(ElevatedAsNobody(false), 0);
  EXPECT_EQ(ElevatedAsNobody(true), 1);
}

TEST(CurrentUserSIDTest, TheAskingUserUnderPkexec) {
  struct Case {
    uid_t real;
    const char* pkexec_uid;
    const char* identity;
  };
  const Case cases[] = {
      {1000, nullptr, "1000"},
      {0, nullptr, "0"},
      {0, "1000", "1000"},
      {0, "0", "0"},
      {1000, "0", "1000"},  // a user's own process cannot claim to be someone else
      {0, "", "0"},
      {0, "10x", "0"},
      {0, "-1", "0"},
      {0, "01000", "0"},
      {0, "4294967296", "0"},  // beyond the user numbers
      {0, "4294967295", "0"},  // (uid_t)-1, which the system calls read as "unchanged"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.real) + " " + (c.pkexec_uid ? c.pkexec_uid : "(unset)"));
    EXPECT_EQ(personIdentity(c.real, c.pkexec_uid), c.identity);
  }
}

TEST(HostTest, NotARM64OnThisHost) {
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_FALSE(HostIsARM64());
#else
  GTEST_SKIP() << "an x86 host answers false";
#endif
}

// A stand-in pkexec first on PATH (and nothing else there): it writes its arguments to a file and
// does what the test says.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bin_.path().empty());
    env_.Set("PATH", bin_.path());
  }

  void StandIn(const std::string& then) {
    WriteScript(bin_ / "pkexec", "printf '%s\\n' \"$@\" > '" + record_ + "'\n" + then);
  }

  std::vector<std::string> Recorded() const {
    auto content = base::ReadFile(record_);
    if (!content.ok()) return {};
    std::vector<std::string> lines = base::Split(*content, "\n");
    lines.pop_back();
    return lines;
  }

  TempFolder bin_{"winsys-prompt"};
  const std::string record_ = bin_ / "arguments";
  ScopedEnvironment env_;
};

// pkexec ends with 127 when polkit refused the person, and also when it could not ask at all:
// only a refusal is a decline; a failure keeps pkexec's words.
TEST_F(PromptTest, HowThePromptEnded) {
  struct Case {
    const char* name;
    int exit_code;
    const char* said;  // on standard error
    const char* error;  // "" for none
    bool declined;
  };
  const Case cases[] = {
      {"dismissed", 126, "", "winsys: запрос прав администратора отклонён", true},
      {"not authorised", 127,
       "Error executing command as another user: Not authorized\n\nThis incident has been reported.",
       "winsys: запуск с правами администратора не разрешён", true},
      {"no way to ask", 127, "\nError executing command as another user: No authentication agent found.",
       "winsys: перезапуск с правами администратора не удался: код выхода 127: Error executing command as another "
       "user: No authentication agent found.",
       false},
      {"127 without a word", 127, "", "winsys: перезапуск с правами администратора не удался: код выхода 127", false},
      {"failed", 1, "", "winsys: перезапуск с правами администратора не удался: код выхода 1", false},
      {"the program ran and ended at once", 0, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn("printf '" + std::string(c.said) + "' >&2\nexit " + std::to_string(c.exit_code));
    base::Error err = relaunchThroughPrompt("/opt/vantrel/vantrelvpn", {"-log-level=info", "a b"});
    EXPECT_EQ(err ? err.text() : "", c.error);
    EXPECT_EQ(IsElevationDeclined(err), c.declined);
    EXPECT_EQ(IsElevationDeclined(base::Error::Errorf("start-up: %w", {err})), c.declined);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"/opt/vantrel/vantrelvpn", "-log-level=info", "a b"}));
  }
  EXPECT_FALSE(IsElevationDeclined(base::Error::New("winsys: запрос прав администратора отклонён")));
}

TEST_F(PromptTest, RelaunchPassesThisProgramAndThePerson) {
  StandIn("exit 126");
  base::Error err = RelaunchElevated();
  EXPECT_TRUE(IsElevationDeclined(err)) << err.text();

  const std::vector<std::string> recorded = Recorded();
  ASSERT_GE(recorded.size(), 3u);
  EXPECT_EQ(recorded.front(), fs::read_symlink("/proc/self/exe").string());
  const auto from = std::find(recorded.begin(), recorded.end(), "-elevated-from");
  ASSERT_NE(from, recorded.end());
  ASSERT_NE(from + 1, recorded.end());
  EXPECT_EQ(from[1], std::to_string(::getuid()));
}

// pkexec passes none of them on: the relaunch names the folders of the person's session on its
// command line, last (so that they count over any earlier ones).
TEST_F(PromptTest, RelaunchPassesTheFoldersOfThePersonsSession) {
  env_.Set("HOME", bin_.path());
  env_.Set("XDG_RUNTIME_DIR", bin_ / "runtime");
  env_.Set("LOCALAPPDATA", bin_ / "app data");
  env_.Set("XDG_CONFIG_HOME", "relative/config");  // the client ignores it too
  env_.Unset("XDG_DATA_HOME");
  StandIn("exit 126");
  ASSERT_TRUE(IsElevationDeclined(RelaunchElevated()));

  const std::vector<std::string> recorded = Recorded();
  ASSERT_GE(recorded.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(recorded.end() - 6, recorded.end()),
            (std::vector<std::string>{"-elevated-env", "HOME=" + bin_.path(), "-elevated-env",
                                      "XDG_RUNTIME_DIR=" + (bin_ / "runtime"), "-elevated-env",
                                      "LOCALAPPDATA=" + (bin_ / "app data")}));
}

TEST_F(PromptTest, ReturnsWhenTheProgramRunsAndLeavesItRunning) {
  const std::string pid_file = bin_ / "pid";
  // pkexec lets go of the descriptor when it becomes the program.
  StandIn("echo $$ > '" + pid_file + "'\nexec 3>&-\nexec /bin/sleep 30");
  EXPECT_FALSE(relaunchThroughPrompt("/opt/vantrel/vantrelvpn", {}, 20ms));

  // Written before the descriptor closed.
  auto pid_text = base::ReadFile(pid_file);
  ASSERT_TRUE(pid_text.ok()) << pid_text.error().text();
  const pid_t program = std::stoi(*pid_text);
  EXPECT_EQ(::kill(program, 0), 0) << "the program was ended";
  EXPECT_NE(::getsid(program), ::getsid(0)) << "the program runs in the client's session";
  ::kill(program, SIGKILL);
}

TEST_F(PromptTest, WaitsForThePersonsAnswer) {
  const std::string answer = bin_ / "answer";
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  StandIn("read reply < '" + answer + "'\nexit 126");
  auto relaunch = std::async(std::launch::async, [] { return relaunchThroughPrompt("/opt/vantrel/vantrelvpn", {}); });
  EXPECT_EQ(relaunch.wait_for(100ms), std::future_status::timeout) << "returned before the person answered";

  {
    std::ofstream reply(answer);
    reply << "no\n";
  }
  EXPECT_TRUE(IsElevationDeclined(relaunch.get()));
}

TEST_F(PromptTest, NoPromptInstalled) {
  base::Error err = relaunchThroughPrompt("/opt/vantrel/vantrelvpn", {});
  EXPECT_EQ(err.text(), "winsys: не найдена программа pkexec, которая запрашивает права администратора");
  EXPECT_FALSE(IsElevationDeclined(err));
  EXPECT_FALSE(IsElevationDeclined({}));
}

}  // namespace
}  // namespace vantrel::winsys
