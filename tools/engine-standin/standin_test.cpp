// The stand-in program itself, run as the client runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "devnet/net.h"
#include "vpn/config.h"
#include "vpn/engine.h"

namespace vantrel::standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kUUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";

// Gives each test its own directory for configs, logs and the published file. The random part of
// the name keeps parallel runs apart, and the whole directory is removed after the test.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-test-" + vpn::randomToken(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the full path, ready for the command line. The write yields an error value that is
  // false on success, hence EXPECT_FALSE.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    EXPECT_FALSE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }
  // An unreadable file gives an empty string, so a polling loop can call this before the program
  // has created its log.
  std::string Read(const std::string& name) {
    auto text = base::ReadFile((dir_ / name).string());
    return text.ok() ? *text : "";
  }

  // A complete input that tests adjust before building. The credentials are fixed so that later
  // checks can search for them in the log and in the published address.
  vpn::ConfigInput Tunnel() {
    vpn::ConfigInput in;
    in.Level.Endpoint = "127.0.0.1:9";
    in.Level.UUID = kUUID;
    // Ports chosen as the engine chooses them, so the control API and the probe never share one.
    in.Control = vpn::newControlOptions().value();
    in.Control.Secret = "control-secret-1";
    const int control_port = std::stoi(in.Control.ListenAddr.substr(in.Control.ListenAddr.rfind(':') + 1));
    in.Probe = vpn::newProbeOptions(control_port).value();
    in.Probe.Username = "probe-user";
    in.Probe.Password = "probe-pass-1";
    in.LogLevel = "info";
    in.LogPath = (dir_ / "engine.log").string();
    return in;
  }

  fs::path dir_;
};

// An empty `bearer` sends no Authorization header at all, which is how the missing-secret case is
// made.
base::Result<base::http::Response> Get(const std::string& url, const std::string& bearer = "") {
  base::http::Options options;
  options.timeout = 5s;
  options.proxy = [](const std::string&) { return std::string(); };
  base::http::Request request;
  request.url = url;
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return base::http::Client(options).Do(base::Context::Background(), request);
}

// The request sent through the probe inbound. Its target need not answer, since the test expects
// the inbound itself to reply.
base::http::Request Get127() {
  base::http::Request request;
  request.url = "http://127.0.0.1:9/";
  return request;
}

// Pins the exit codes callers can tell apart: success for a valid document, 1 for one that is
// invalid or cannot be read, 2 for a wrong command line.
TEST_F(StandinTest, CheckAcceptsAndRefuses) {
  const std::string good = Write("good.json", vpn::BuildConfig(Tunnel()).value());
  auto accepted = base::RunToEnd(ENGINE_STANDIN, {"check", "-c", good}, 10s);
  ASSERT_TRUE(accepted.ok());
  EXPECT_TRUE(accepted->status.Success()) << accepted->last_line;

  vpn::ConfigInput bad_input = Tunnel();
  bad_input.Level.UUID = "not-a-uuid";
  const std::string bad = Write("bad.json", vpn::BuildConfig(bad_input).value());
  auto refused = base::RunToEnd(ENGINE_STANDIN, {"check", "-c", bad}, 10s);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status.Text(), "код выхода 1");
  // The last output line must name both the config path and the exact field.
  EXPECT_EQ(refused->last_line, "engine-standin: config " + bad + ": outbounds[0].uuid: not a UUID");

  auto missing = base::RunToEnd(ENGINE_STANDIN, {"check", "-c", (dir_ / "none.json").string()}, 10s);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status.Text(), "код выхода 1");

  // Leaves out "-c", so the arguments are at fault though the file is valid.
  auto usage = base::RunToEnd(ENGINE_STANDIN, {"check", good}, 10s);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->status.Text(), "код выхода 2");
}

// Serves the control API with its secret and the probe inbound with its user, logs at the given
// level without secrets, and ends cleanly on SIGTERM.
TEST_F(StandinTest, RunsTheTunnelDocumentAndStopsOnSigterm) {
  const vpn::ConfigInput in = Tunnel();
  const std::string config = Write("tunnel.json", vpn::BuildConfig(in).value());
  auto child = base::ChildProcess::Start(ENGINE_STANDIN, {"run", "-c", config});
  ASSERT_TRUE(child.ok()) << child.error().text();
  // The reference points into what `child` holds, so `child` must outlive it.
  base::ChildProcess& engine = **child;

  const std::string connections = "http://" + in.Control.ListenAddr + "/connections";
  base::Result<base::http::Response> answer = base::Error::New("not tried");
  // The program needs time to start listening, so the request is repeated with 10 ms pauses, up to
  // 2000 times. Any HTTP answer ends the loop; its status is checked afterwards. If the process
  // has already exited, the test fails at once with its output instead of using up the tries.
  for (int i = 0; i < 2000 && !(answer = Get(connections, in.Control.Secret)).ok(); ++i) {
    ASSERT_FALSE(engine.Exited()) << engine.Output();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"uploadTotal\":0"), std::string::npos) << answer->body;
  // The empty string stands for no header, the other for a wrong secret; both must get 401.
  for (const std::string& wrong : {std::string(), std::string("control-secret-2")}) {
    auto refused = Get(connections, wrong);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);
  }

  // The probe inbound wants its user.
  base::http::Options through;
  through.timeout = 5s;
  through.proxy = [&](const std::string&) { return "http://probe-user:wrong@" + in.Probe.ListenAddr; };
  auto refused = base::http::Client(through).Do(base::Context::Background(), Get127());
  // A 407 is still a completed HTTP exchange, so the result is ok and the refusal shows only in
  // the status.
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->status, 407);

  // Sends the signal directly, so the test covers the program's own SIGTERM handling; the wait
  // then tells "did not end" from "ended with a failure".
  ASSERT_EQ(::kill(static_cast<pid_t>(engine.pid()), SIGTERM), 0);
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << status->Text();

  // Read only after the process has ended, so the shutdown lines are included and the search for
  // secrets covers the whole run, refused requests too.
  const std::string log = Read("engine.log");
  EXPECT_NE(log.find("WARN inbound/tun[tun-in]: the engine stand-in creates no TUN adapter"), std::string::npos) << log;
  EXPECT_NE(log.find("received SIGTERM, stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("engine-standin stopped"), std::string::npos) << log;
  for (const char* secret : {"control-secret-1", "probe-pass-1", kUUID}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// For a person trying the client: the probe inbound's address, user included, in an owner-only
// file while the stand-in runs.
TEST_F(StandinTest, KeepsItsProxyAddressInTheAskedFileWhileItRuns) {
  const vpn::ConfigInput in = Tunnel();
  const std::string config = Write("tunnel.json", vpn::BuildConfig(in).value());
  const std::string published = (dir_ / "proxy").string();
  base::ChildOptions options;
  options.environment = {"VANTREL_STANDIN_PROXY_FILE=" + published};
  auto child = base::ChildProcess::Start(ENGINE_STANDIN, {"run", "-c", config}, options);
  ASSERT_TRUE(child.ok()) << child.error().text();
  base::ChildProcess& engine = **child;

  // The content and mode are checked as soon as the name exists, so both must be in place by the
  // time the file appears.
  for (int i = 0; i < 2000 && !fs::exists(published); ++i) {
    ASSERT_FALSE(engine.Exited()) << engine.Output();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Read("proxy"), "http://probe-user:probe-pass-1@" + in.Probe.ListenAddr + "\n");
  // The mask drops bits outside the ordinary permissions; what remains must be exactly owner read
  // and write.
  EXPECT_EQ(fs::status(published).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(::kill(static_cast<pid_t>(engine.pid()), SIGTERM), 0);
  auto status = engine.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << status->Text();
  // The file must go away with the process, so a leftover address never points at a stopped proxy.
  EXPECT_FALSE(fs::exists(published));
}

TEST_F(StandinTest, QuarantineSaysItCarriesNothing) {
  vpn::ConfigInput in;
  in.DirectProcessPath = "/opt/vantrel/vantrelvpn";
  in.LogPath = (dir_ / "quarantine.log").string();  // level "warn"
  const std::string config = Write("quarantine.json", vpn::BuildBlockingConfig(in).value());
  auto child = base::ChildProcess::Start(ENGINE_STANDIN, {"run", "-c", config});
  ASSERT_TRUE(child.ok());
  // This input sets no control or probe options, so readiness is taken from the log: the loop ends
  // once the refusal message has been written.
  for (int i = 0; i < 2000 && Read("quarantine.log").find("refused") == std::string::npos; ++i) {
    ASSERT_FALSE((*child)->Exited()) << (*child)->Output();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE((*child)->Terminate(10s).Success());
  const std::string log = Read("quarantine.log");
  EXPECT_NE(log.find("creates no TUN adapter"), std::string::npos) << log;
  EXPECT_NE(log.find("every connection is refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("INFO"), std::string::npos) << "warn level writes no info lines: " << log;
}

TEST_F(StandinTest, FailsAtStartWithAClearMessage) {
  struct Case {
    const char* name;
    // Alters the input before the document is built; the descriptor lets a case keep a socket open
    // while the program runs.
    std::function<void(vpn::ConfigInput&, devnet::Fd&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"log file in a missing folder",
       [this](vpn::ConfigInput& in, devnet::Fd&) { in.LogPath = (dir_ / "missing" / "engine.log").string(); },
       "engine-standin: open log output"},
      {"probe port taken",
       [](vpn::ConfigInput& in, devnet::Fd& holder) {
         int port = 0;
         // Port 0 lets the system pick a free port, which comes back in `port`. Keeping the
         // listener in `holder` makes the program's own bind to that port fail.
         holder = std::move(devnet::Listen("127.0.0.1", 0, port).value());
         in.Probe.ListenAddr = "127.0.0.1:" + std::to_string(port);
       },
       "engine-standin: start: listen tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vpn::ConfigInput in = Tunnel();
    // Declared per case and outside `change`, so a held port stays taken until the run ends and is
    // released before the next case.
    devnet::Fd holder;
    c.change(in, holder);
    const std::string config = Write("failing.json", vpn::BuildConfig(in).value());
    auto run = base::RunToEnd(ENGINE_STANDIN, {"run", "-c", config}, 10s);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->status.Text(), "код выхода 1");
    // Searching from position 0 only makes this a prefix test; the rest of the line, such as the
    // port number, varies between runs.
    EXPECT_EQ(run->last_line.rfind(c.message, 0), 0u) << run->last_line;
  }
}

}  // namespace
}  // namespace vantrel::standin
