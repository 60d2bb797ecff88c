// The real client program, started the way a person starts it, each time with a settings folder,
// a user runtime folder and a loopback backend of its own. Without a display the screen goes to
// the browser, played here by a recording opener; the window and the tray are in
// client_desktop_test.cpp.
#include <signal.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace vantrel
