// The real client program, started the way a person starts it, each time with a settings folder,
// a user runtime folder and a loopback backend of its own. Without a display the screen goes to
// the browser, played here by a recording opener; the window and the tray are in
// client_desktop_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_backend.h"
#include "base/files.h"
#include "client_fixture.h"
#include "store/store.h"
#include "store/vault.h"
#include "winsys/linux/test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunningClient;

class ClientTest : public testing::ClientFixture {};

TEST_F(ClientTest, ServesTheScreenHandsOverASecondStartAndQuitsFromTheScreen) {
  RunningClient& client = Start();
  EXPECT_NE(client.Log().find("Vantrel VPN: сервер управления слушает 127.0.0.1:" + std::to_string(client.Port()) + "\n"),
            std::string::npos);
  EXPECT_EQ(client.Log().find(client.Url()), std::string::npos) << "the path secret stays out of the log";
  EXPECT_EQ(client.State()["status"], "signed_out") << client.Output();

  // Without a display the browser shows the screen, led there by an owner-only page.
  ASSERT_TRUE(AwaitOpened(1));
  const fs::path page = SettingsDir() / "screen.html";
  EXPECT_EQ(Opened()[0], page.string());
  EXPECT_NE(base::ReadFile(page.string()).value().find(client.Url()), std::string::npos);

  // A second start hands over: it asks the first to show its screen and ends at once.
  auto second = RunAgain({});
  EXPECT_EQ(second.status, base::ExitStatus({base::ExitStatus::Kind::kExited, 0})) << second.output;
  EXPECT_EQ(second.output, "");
  EXPECT_TRUE(AwaitOpened(2)) << "the running client shows its screen again\n" << client.Log();

  ASSERT_EQ(client.Post("/api/quit"), 200);
  EXPECT_EQ(client.AwaitExit(), base::ExitStatus({base::ExitStatus::Kind::kExited, 0})) << client.Output();
  EXPECT_TRUE(client.LeftNothingRunning());
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(ClientTest, TerminationAndInterruptQuitWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    RunningClient& client = Start();
    client.Signal(signal);
    EXPECT_EQ(client.AwaitExit(), base::ExitStatus({base::ExitStatus::Kind::kExited, 0})) << client.Output();
    EXPECT_TRUE(client.LeftNothingRunning());
  }
}

TEST_F(ClientTest, SavedTokensStartIdleAndRefreshTheAccountOnce) {
  SaveTokens("access-1", "refresh-1");
  backend_.Reply("GET", "/v1/entitlement", 200, R"({"plan":"free","tier":"free","max_devices":1})");
  RunningClient& client = Start();
  EXPECT_EQ(client.State()["status"], "idle") << client.Output();
  ASSERT_TRUE(AwaitRequest("GET", "/v1/entitlement"));
  std::this_thread::sleep_for(300ms);  // a second refresh, were there one, would come at once
  EXPECT_EQ(backend_.Count("GET", "/v1/entitlement"), 1);
  for (const auto& seen : backend_.Requests()) {
    if (seen.target == "/v1/entitlement") {
      EXPECT_EQ(seen.authorization, "Bearer access-1");
    }
  }
}

TEST_F(ClientTest, WithoutSavedTokensNoAccountIsFetched) {
  RunningClient& client = Start();
  EXPECT_EQ(client.State()["status"], "signed_out") << client.Output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(backend_.Count("GET", "/v1/entitlement"), 0) << client.Log();
}

TEST_F(ClientTest, InfoLogLevelWarnsOnStandardErrorOnly) {
  const std::string warning = "ВНИМАНИЕ: ядро запущено с логами уровня info — в них попадут посещённые домены";
  RunningClient& client = Start({"-log-level=info"});
  client.Signal(SIGTERM);
  ASSERT_EQ(client.AwaitExit(), base::ExitStatus({base::ExitStatus::Kind::kExited, 0}));
  EXPECT_TRUE(std::regex_search(client.Output(), std::regex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                                            warning + "\n")))
      << client.Output();
  EXPECT_EQ(client.Log().find(warning), std::string::npos);

  RunningClient& plain = Start({"-log-level=warn"});
  plain.Signal(SIGTERM);
  ASSERT_EQ(plain.AwaitExit(), base::ExitStatus({base::ExitStatus::Kind::kExited, 0}));
  EXPECT_EQ(plain.Output().find(warning), std::string::npos);
}

// ---- The elevated relaunch, with stand-ins for pkexec and the error box ----

const base::ExitStatus kStillRunning{};

base::ExitStatus Exited(int code) { return {base::ExitStatus::Kind::kExited, code}; }

void WriteStandIn(const fs::path& path, const std::string& body) {
  ASSERT_FALSE(base::WriteFileAtomic(path.string(), "#!/bin/sh\n" + body + "\n", 0755)) << path;
}

// The person answers: a line into the FIFO that a stand-in waits on.
void Answer(const fs::path& fifo) { std::ofstream(fifo) << "\n"; }

// What pkexec makes of the environment: only its own few variables, root's home, PKEXEC_UID, and
// no display unless the program's polkit action allows one.
std::string PkexecEnvironment(const fs::path& root_home) {
  return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME='" + root_home.string() +
         "' USER=root LOGNAME=root SHELL=/bin/sh PKEXEC_UID=$(id -u)";
}

// The prompt and an error box after it are the person's to answer in their own time: the forced
// exit that ends a shutdown taking too long (200 ms here) does not cut them short. Only a refusal
// is a decline; pkexec's 127 for "could not ask" is a failure, shown with pkexec's words.
TEST_F(ClientTest, ThePersonAnswersThePromptAndReadsItsErrorInTheirOwnTime) {
  struct Case {
    std::string name;
    std::string after_answer;  // what the stand-in pkexec does then
    int exit_code;
    std::string logged;
    std::string box;  // the error box's text; "" for none
  };
  const std::string no_agent = "Error executing command as another user: No authentication agent found.";
  const std::string failure = "не удалось перезапустить с правами администратора: winsys: перезапуск с правами "
                              "администратора не удался: код выхода 127: " + no_agent;
  const Case cases[] = {
      {"declined", "exit 126", 0, "Vantrel VPN: повышение прав отклонено человеком", ""},
      {"pkexec could not ask", "echo '" + no_agent + "' >&2; exit 127", 1, "Vantrel VPN: " + failure, failure},
  };
  const fs::path asked = root_ / "asked", answer = root_ / "answer", box = root_ / "box", closed = root_ / "closed";
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(closed.c_str(), 0600), 0);
  // zenity's box, up until the person closes it; DISPLAY names a display so that the box is asked for.
  WriteStandIn(root_ / "bin" / "zenity", "printf '%s\\n' \"$@\" > '" + box.string() + "'\nread closed < '" + closed.string() + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(asked);
    fs::remove(box);
    WriteStandIn(root_ / "bin" / "pkexec",
                 "echo up > '" + asked.string() + "'\nread reply < '" + answer.string() + "'\n" + c.after_answer);
    RunningClient& client = Start({}, {"DISPLAY=:4242", "VANTRELVPN_EXIT_DEADLINE_MS=200"});
    ASSERT_EQ(client.Post("/api/elevate"), 200);
    ASSERT_FALSE(winsys::testing::WaitForFile(asked.string()).empty()) << client.Log();
    EXPECT_EQ(client.AwaitExit(2s), kStillRunning) << "ended while the prompt was up:\n" << client.Log();

    Answer(answer);
    if (!c.box.empty()) {
      ASSERT_FALSE(winsys::testing::WaitForFile(box.string()).empty()) << client.Log();
      EXPECT_EQ(client.AwaitExit(2s), kStillRunning) << "ended while the box was open:\n" << client.Log();
      EXPECT_NE(base::ReadFile(box.string()).value().find("--text=" + c.box + "\n"), std::string::npos)
          << base::ReadFile(box.string()).value();
      Answer(closed);
    }
    EXPECT_EQ(client.AwaitExit(), Exited(c.exit_code)) << client.Output();
    EXPECT_NE(client.Log().find(c.logged + "\n"), std::string::npos) << client.Log();
    EXPECT_EQ(client.Log().find("выход занял слишком долго"), std::string::npos) << client.Log();
  }
}

// pkexec gives the elevated start a bare environment: root's home, none of the person's folders and,
// without the program's polkit action, no display. The elevated start still works in the person's
// folders (its own start passed them on), and without a display it says so and ends instead of
// running unseen. This pkexec waits for the program, which so ends within the relaunch's grace:
// the person's own start then shows why.
TEST_F(ClientTest, AnElevatedStartWithoutADisplaySaysSoInThePersonsLogAndEnds) {
  const fs::path root_home = root_ / "root-home", pid_file = root_ / "elevated.pid";
  fs::create_directories(root_home);
  WriteStandIn(root_ / "bin" / "pkexec", PkexecEnvironment(root_home) + " \"$@\" 3>&- &\necho $! > '" +
                                             pid_file.string() + "'\nwait $!");
  RunningClient& client = Start();
  ASSERT_EQ(client.Post("/api/elevate"), 200);

  const std::string reason = "Vantrel VPN: копии с правами администратора негде показать окно: ей не передан дисплей";
  EXPECT_EQ(client.AwaitExit(), Exited(1)) << client.Output();
  EXPECT_NE(client.Output().find("Vantrel VPN: не удалось перезапустить с правами администратора: winsys: перезапуск "
                                 "с правами администратора не удался: код выхода 1: " + reason + "\n"),
            std::string::npos)
      << client.Output();
  EXPECT_NE(client.Log().find(reason + "\n"), std::string::npos) << "not in the person's log:\n" << client.Log();
  EXPECT_TRUE(fs::is_empty(root_home)) << "the elevated start worked in root's home";
  if (auto pid = base::ReadFile(pid_file.string()); pid.ok() && !pid->empty()) testing::KillProcessTree(std::stoi(*pid));
}

// Started as pkexec starts it for the person nobody, the elevated start becomes that person
// (keeping only the network-admin capability) before it does anything: the files it makes in the
// person's folders are the person's, and its instance is the person's.
TEST_F(ClientTest, AnElevatedStartMakesThePersonsFilesAsThePerson) {
  if (::geteuid() != 0) GTEST_SKIP() << "pkexec's programs start as root";
  constexpr uid_t kNobody = 65534;
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::replace);
  const fs::path person = root_ / "nobody", root_home = root_ / "root-home";
  fs::create_directories(root_home);
  std::vector<std::string> args = {"-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + root_home.string(),
                                   "USER=root", "LOGNAME=root", "SHELL=/bin/sh", "PKEXEC_UID=65534",
                                   Program(), "-api=" + backend_.Url(), "-elevated-from", "65534"};
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "LOCALAPPDATA"}) {
    const fs::path folder = person / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    args.insert(args.end(), {"-elevated-env", std::string(name) + "=" + folder.string()});
  }
  auto started = base::ChildProcess::Start("/usr/bin/env", args);
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ((*started)->Wait(testing::kClientPatience), Exited(1)) << (*started)->Output();

  const fs::path settings = person / "LOCALAPPDATA" / "VantrelVPN";
  auto read = base::ReadFile((settings / "vantrelvpn.log").string());
  const std::string log = read.ok() ? *read : "";
  EXPECT_NE(log.find("Vantrel VPN: копии с правами администратора негде показать окно: ей не передан дисплей\n"),
            std::string::npos)
      << log << (*started)->Output();
  for (const fs::path& made : {settings / "vantrelvpn.log", settings / "state.json",
                               person / "XDG_RUNTIME_DIR" / "VantrelVPN.Client.lock"}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_uid, kNobody) << made;
  }
  EXPECT_TRUE(fs::is_empty(root_home));
}

}  // namespace
}  // namespace vantrel
