// Engine control against the real engine stand-in, with a development exit node and a loopback
// web server as the far end.
#include "vpn/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "devnet/proxy.h"
#include "net/http_server.h"
#include "vpn/engine_process.h"

namespace vantrel::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Value;

const char* const kUUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";
const char* const kHysteriaPassword = "hy-pass";
const char* const kBody = "hello through the tunnel";

// Loopback tests must not wander off through a proxy of the machine running them.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
const auto* const kNoProxyEnvironment = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// How a process is doing, from /proc: 0 when it is gone or a zombie.
std::string ReadOr(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

char ProcessState(pid_t pid) {
  const std::string text = ReadOr("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  char state = text[close + 2];
  return state == 'Z' || state == 'X' ? 0 : state;
}

// Living children of `parent` that run the stand-in.
std::vector<pid_t> StandinChildren(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = ReadOr((entry.path() / "stat").string());
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && text.substr(open + 1, close - open - 1) == "engine-standin") {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// The far end: a loopback web server.
class Target {
 public:
  Target() {
    auto server = net::HttpServer::Listen([](net::Request& req, net::Response& res) {
      if (req.path == "/hello") {
        res.SetBody(kBody, "text/plain");
      } else if (req.path == "/moved") {
        res.status = 302;
        res.Set("Location", "/hello");
      } else {
        res.status = 404;
      }
    });
    EXPECT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }
  std::string Url(const std::string& path) const { return server_->Url(path); }

 private:
  std::unique_ptr<net::HttpServer> server_;
};

bool IsLowerHex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

base::http::Request Get(const std::string& url) {
  base::http::Request request;
  request.url = url;
  return request;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("engine-test-" + randomToken(6));
    fs::create_directories(dir_);
    devnet::ProxyOptions exit_options;
    exit_options.users = {{"vless", kUUID}, {"hysteria2", kHysteriaPassword}};
    exit_node_ = std::move(devnet::Proxy::Start(exit_options).value());
  }
  void TearDown() override {
    exit_node_->Stop();
    fs::remove_all(dir_);
  }

  EngineOptions Options() const {
    EngineOptions options;
    options.executable = ENGINE_STANDIN;
    options.config_dir = dir_.string();
    options.start_timeout = 20s;
    options.quarantine_settle = 100ms;
    options.poll_interval = 10ms;
    options.echo_fd = -1;
    return options;
  }

  StartOptions Tunnel() const {
    StartOptions start;
    start.Level.Level = 1;
    start.Level.Transport = "vless";
    start.Level.Endpoint = exit_node_->address();
    start.Level.UUID = kUUID;
    start.LogLevel = "info";
    start.LogPath = (dir_ / "engine.log").string();
    return start;
  }

  // The documents in the folder (there is at most one while an engine runs).
  std::vector<fs::path> Documents() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() == ".json") found.push_back(entry.path());
    }
    return found;
  }

  Json Document() const {
    auto documents = Documents();
    EXPECT_EQ(documents.size(), 1u);
    if (documents.empty()) return Json();
    return base::json::Parse(base::ReadFile(documents[0].string()).value()).value();
  }

  fs::path dir_;
  std::unique_ptr<devnet::Proxy> exit_node_;
  Target target_;
};

TEST_F(EngineTest, StartCarriesProbeTrafficAndCountsIt) {
  Engine engine(Options());
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  EXPECT_TRUE(engine.Running());
  EXPECT_FALSE(engine.Blocking());
  EXPECT_GT(engine.Uptime(), base::Duration::zero());
  EXPECT_EQ(engine.ActiveLevel().Endpoint, exit_node_->address());

  // The document holds the secrets: owner-only, and only its path is on the command line.
  auto documents = Documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(fs::status(documents[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Json doc = Document();
  const std::string secret = doc["experimental"]["clash_api"]["secret"];
  const std::string password = doc["inbounds"][1]["users"][0]["password"];
  std::vector<pid_t> children = StandinChildren(::getpid());
  ASSERT_EQ(children.size(), 1u);
  std::string cmdline = base::ReadFile("/proc/" + std::to_string(children[0]) + "/cmdline").value();
  EXPECT_EQ(cmdline, std::string(ENGINE_STANDIN) + '\0' + "run" + '\0' + "-c" + '\0' + documents[0].string() + '\0');

  auto before = engine.Traffic(base::Context::Background());
  ASSERT_TRUE(before.ok()) << before.error().text();
  EXPECT_EQ(*before, (Traffic{0, 0}));

  auto client = engine.ProbeClient(5s);
  ASSERT_TRUE(client.has_value());
  auto answer = client->Do(base::Context::Background(), Get(target_.Url("/hello")));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kBody);
  EXPECT_EQ(exit_node_->carried(), 1);  // the "proxy" outbound went through the exit node

  auto after = engine.Traffic(base::Context::Background());
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_GT(after->Up, 0);
  EXPECT_GT(after->Down, static_cast<int64_t>(std::string(kBody).size()));

  // Redirects are answers, not followed.
  auto moved = client->Do(base::Context::Background(), Get(target_.Url("/moved")));
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->status, 302);

  engine.Stop();
  const std::string log = base::ReadFile((dir_ / "engine.log").string()).value();
  EXPECT_NE(log.find("creates no TUN adapter"), std::string::npos) << log;
  for (const std::string& hidden : {secret, password, std::string(kUUID)}) EXPECT_EQ(log.find(hidden), std::string::npos);
}

// Each level's outbound reaches the far end its own way.
TEST_F(EngineTest, LevelsAndRoutesReachTheTarget) {
  struct Case {
    const char* name;
    std::function<void(StartOptions&)> change;
    int64_t through_exit_node;
  };
  const Case cases[] = {
      {"VLESS through the exit node", [](StartOptions&) {}, 1},
      {"Hysteria2 through the exit node",
       [](StartOptions& s) {
         s.Level.Transport = "hysteria2";
         s.Level.UUID = "";
         s.Level.AuthPassword = kHysteriaPassword;
       },
       1},
      {"final direct goes straight", [](StartOptions& s) { s.RoutingPolicy.FinalOutbound = "direct"; }, 0},
      {"a wrong credential is refused by the exit node",
       [](StartOptions& s) { s.Level.UUID = "11111111-2222-3333-4444-555555555555"; }, -1},
  };
  Engine engine(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions start = Tunnel();
    c.change(start);
    ASSERT_FALSE(engine.Start(base::Context::Background(), start));
    const int64_t carried = exit_node_->carried();
    auto answer = engine.ProbeClient(5s)->Do(base::Context::Background(), Get(target_.Url("/hello")));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    if (c.through_exit_node < 0) {
      EXPECT_EQ(answer->status, 502);  // the engine's own answer when it cannot reach the server
      EXPECT_EQ(exit_node_->carried(), carried);
    } else {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(exit_node_->carried(), carried + c.through_exit_node);
    }
  }
}

TEST_F(EngineTest, EveryStartHasFreshSecretsCredentialsAndPorts) {
  Engine engine(Options());
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  const Json first = Document();
  auto old_client = engine.ProbeClient(5s);
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  const Json second = Document();  // the first document is gone

  for (const Json* doc : {&first, &second}) {
    EXPECT_TRUE(IsLowerHex((*doc)["experimental"]["clash_api"]["secret"].get<std::string>(), 48));
    EXPECT_TRUE(IsLowerHex((*doc)["inbounds"][1]["users"][0]["username"].get<std::string>(), 16));
    EXPECT_TRUE(IsLowerHex((*doc)["inbounds"][1]["users"][0]["password"].get<std::string>(), 48));
    EXPECT_NE((*doc)["experimental"]["clash_api"]["external_controller"].get<std::string>(),
              "127.0.0.1:" + std::to_string((*doc)["inbounds"][1]["listen_port"].get<int>()));
  }
  for (const char* pointer : {"/experimental/clash_api/secret", "/experimental/clash_api/external_controller",
                              "/inbounds/1/users/0/username", "/inbounds/1/users/0/password", "/inbounds/1/listen_port"}) {
    EXPECT_NE(first.at(Json::json_pointer(pointer)), second.at(Json::json_pointer(pointer))) << pointer;
  }

  // A client made before the new start keeps its old address and credentials: it simply fails.
  auto stale = old_client->Do(base::Context::Background(), Get(target_.Url("/hello")));
  EXPECT_FALSE(stale.ok() && stale->status == 200);
  auto fresh = engine.ProbeClient(5s)->Do(base::Context::Background(), Get(target_.Url("/hello")));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(fresh->status, 200);
}

TEST_F(EngineTest, UnsupportedLevelLeavesTheEngineStoppedEvenAfterAQuarantine) {
  Engine engine(Options());
  ASSERT_FALSE(engine.StartBlocking(Tunnel()));
  ASSERT_TRUE(engine.Blocking());

  StartOptions start = Tunnel();
  start.Level.Level = 3;
  start.Level.Transport = "vmess";
  base::Error err = engine.Start(base::Context::Background(), start);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "vpn: уровень 3 не поддерживается: транспорт vmess");
  const auto* unsupported = err.As<ErrUnsupportedLevel>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->Level, 3);
  EXPECT_FALSE(engine.Running());
  EXPECT_FALSE(engine.Blocking());
  EXPECT_TRUE(StandinChildren(::getpid()).empty());
  EXPECT_TRUE(Documents().empty());
}

TEST_F(EngineTest, QuarantineHasNoCountersProbeOrUptime) {
  Engine engine(Options());
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  ASSERT_FALSE(engine.StartBlocking(Tunnel()));  // replaces the tunnel
  EXPECT_TRUE(engine.Running());
  EXPECT_TRUE(engine.Blocking());
  EXPECT_EQ(engine.Uptime(), base::Duration::zero());
  EXPECT_FALSE(engine.ProbeClient(5s).has_value());
  EXPECT_EQ(engine.ActiveLevel().Level, 0);
  EXPECT_EQ(StandinChildren(::getpid()).size(), 1u);

  // No request: a context that has already ended would fail any.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto traffic = engine.Traffic(ended);
  ASSERT_TRUE(traffic.ok()) << traffic.error().text();
  EXPECT_EQ(*traffic, (Traffic{0, 0}));

  // The quarantine lets the client itself through and nothing else.
  const Json doc = Document();
  EXPECT_EQ(doc["route"]["rules"][0]["process_path"][0], fs::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(doc.contains("experimental"));
  EXPECT_EQ(doc["inbounds"].size(), 1u);
}

TEST_F(EngineTest, StopRemovesTheDocumentAndLeavesNoChild) {
  Engine engine(Options());
  engine.Stop();  // stopped: nothing happens
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  std::vector<pid_t> children = StandinChildren(::getpid());
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(Documents().size(), 1u);

  engine.Stop();
  EXPECT_FALSE(engine.Running());
  EXPECT_TRUE(Documents().empty());
  EXPECT_EQ(ProcessState(children[0]), 0);
  EXPECT_TRUE(StandinChildren(::getpid()).empty());
  EXPECT_EQ(engine.Uptime(), base::Duration::zero());
  EXPECT_FALSE(engine.ProbeClient(0s).has_value());
  EXPECT_EQ(engine.ActiveLevel().Level, 0);
  auto traffic = engine.Traffic(base::Context::Background());
  ASSERT_TRUE(traffic.ok());
  EXPECT_EQ(*traffic, (Traffic{0, 0}));
  const std::string log = base::ReadFile((dir_ / "engine.log").string()).value();
  EXPECT_NE(log.find("received SIGTERM, stopping"), std::string::npos) << log;
  engine.Stop();
}

// Without its own folder the engine makes a private one and takes it away again.
TEST_F(EngineTest, PrivateFolderByDefault) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EngineOptions options = Options();
  options.config_dir = "";
  Engine engine(options);
  base::Error err = engine.Start(base::Context::Background(), Tunnel());
  std::vector<fs::path> folders{fs::directory_iterator(tmp), fs::directory_iterator()};
  const fs::perms mode = folders.empty() ? fs::perms::none : fs::status(folders[0]).permissions() & fs::perms::all;
  engine.Stop();
  std::vector<fs::path> after{fs::directory_iterator(tmp), fs::directory_iterator()};
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().rfind("vantrel-engine-", 0), 0u) << folders[0];
  EXPECT_EQ(mode, fs::perms::owner_all);
  EXPECT_TRUE(after.empty());
}

TEST_F(EngineTest, ControlAPIAnswering401) {
  Engine engine(Options());
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  const Json doc = Document();
  const std::string address = doc["experimental"]["clash_api"]["external_controller"];
  auto refused = ClashCounters({address, randomToken(24)}).read(base::Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "vpn: clash-api ответил 401");
  auto accepted = ClashCounters({address, doc["experimental"]["clash_api"]["secret"]}).read(base::Context::Background());
  EXPECT_TRUE(accepted.ok());
}

// Failures of every step: the texts say which step failed and the engine is left stopped.
TEST_F(EngineTest, FailedStartsLeaveTheEngineStopped) {
  auto script = [this](const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    EXPECT_FALSE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0700));
    return path;
  };
  // Passes the check, then makes itself unrunnable: the run cannot be started.
  const std::string vanishing = script("vanishing-engine", "[ \"$1\" = check ] && chmod -x \"$0\" && exit 0\nexit 3\n");
  // Passes the check, then never answers.
  const std::string silent = script("silent-engine", "[ \"$1\" = check ] && exit 0\nexec sleep 30\n");

  struct Case {
    const char* name;
    std::function<void(EngineOptions&, StartOptions&)> change;
    const char* tunnel_error;      // prefix
    const char* quarantine_error;  // prefix; nullptr: not tried
  };
  const Case cases[] = {
      {"the engine refuses the document",
       [](EngineOptions&, StartOptions& s) { s.Level.UUID = "not-a-uuid"; },
       "vpn: конфигурация не принята ядром: exit status 1: engine-standin: config ", nullptr},
      {"no engine executable",
       [this](EngineOptions& o, StartOptions&) { o.executable = (dir_ / "missing-engine").string(); },
       "vpn: конфигурация не принята ядром: fork/exec ", "vpn: ядро не приняло конфигурацию блокировки: fork/exec "},
      {"the run cannot be started",
       [&](EngineOptions& o, StartOptions&) { o.executable = vanishing; },
       "vpn: не удалось собрать туннель: fork/exec ", nullptr},
      {"the engine exits at start",
       [this](EngineOptions&, StartOptions& s) { s.LogPath = (dir_ / "missing" / "engine.log").string(); },
       "vpn: не удалось поднять туннель: the engine exited at start: exit status 1: engine-standin: open log output ",
       "vpn: не удалось поднять блокировку: the engine exited at start: exit status 1: engine-standin: open log output "},
      {"the control API never answers",
       [&](EngineOptions& o, StartOptions&) {
         o.executable = silent;
         o.start_timeout = 300ms;
       },
       "vpn: не удалось поднять туннель: the engine's control API did not answer within 300ms", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions options = Options();
    StartOptions start = Tunnel();
    c.change(options, start);
    Engine engine(options);
    if (options.executable == ENGINE_STANDIN) {
      ASSERT_FALSE(engine.StartBlocking(Tunnel()));  // a quarantine that the failed start replaces
    }
    base::Error err = engine.Start(base::Context::Background(), start);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.tunnel_error, 0), 0u) << err.text();
    EXPECT_FALSE(engine.Running());
    if (c.quarantine_error != nullptr) {
      // The quarantine is up once it stayed up for the settle time; a slow machine must not let a
      // failing engine pass for settled.
      options.quarantine_settle = 30s;
      Engine quarantine(options);
      base::Error blocked = quarantine.StartBlocking(start);
      ASSERT_TRUE(blocked);
      EXPECT_EQ(blocked.text().rfind(c.quarantine_error, 0), 0u) << blocked.text();
      EXPECT_FALSE(quarantine.Running());
    }
    EXPECT_TRUE(Documents().empty());
    EXPECT_TRUE(StandinChildren(::getpid()).empty());
    ::chmod(vanishing.c_str(), 0700);
  }
}

TEST_F(EngineTest, ProbeClientWithoutTimeoutUsesTheDefault) {
  // A server that takes connections and never answers.
  int port = 0;
  auto stall = devnet::Listen("127.0.0.1", 0, port);
  ASSERT_TRUE(stall.ok());
  EngineOptions options = Options();
  options.probe_timeout = 300ms;
  Engine engine(options);
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  for (base::Duration given : {base::Duration::zero(), base::Duration(-1s)}) {
    const auto started = base::Clock::now();
    auto answer = engine.ProbeClient(given)->Do(base::Context::Background(), Get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(answer.ok());
    const auto* network = answer.error().As<base::http::NetworkError>();
    ASSERT_NE(network, nullptr) << answer.error().text();
    EXPECT_EQ(network->kind, base::http::NetworkError::Kind::kTimeout) << answer.error().text();
    EXPECT_LT(base::Clock::now() - started, 5s);
  }
}

// The kernel ends a child when the thread that forked it ends; a start from a short-lived task
// must not take the engine with it.
TEST_F(EngineTest, EngineOutlivesTheThreadThatStartedIt) {
  Engine engine(Options());
  base::Error err;
  std::thread task([&] { err = engine.Start(base::Context::Background(), Tunnel()); });
  task.join();
  ASSERT_FALSE(err) << err.text();
  std::this_thread::sleep_for(200ms);
  auto traffic = engine.Traffic(base::Context::Background());
  EXPECT_TRUE(traffic.ok()) << traffic.error().text();
  EXPECT_EQ(StandinChildren(::getpid()).size(), 1u);
}

// For the thread sanitizer: every operation from several threads while starts and stops go on.
TEST_F(EngineTest, ConcurrentCallsAreSafe) {
  Engine engine(Options());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)engine.Running();
        (void)engine.Blocking();
        (void)engine.Uptime();
        (void)engine.ActiveLevel();
        auto traffic = engine.Traffic(base::Context::Background());
        (void)traffic;
        if (auto client = engine.ProbeClient(1s)) (void)client->Do(base::Context::Background(), Get(target_.Url("/hello")));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
    EXPECT_FALSE(engine.StartBlocking(Tunnel()));
    engine.Stop();
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(engine.Running());
  EXPECT_TRUE(StandinChildren(::getpid()).empty());
}

// A client killed outright (SIGKILL, no teardown) still takes its engine down: the engine gets
// SIGTERM from the kernel and stops on its own.
TEST_F(EngineTest, EngineEndsWhenTheClientDies) {
  // Orphans come to this process instead of the system's first one, so the engine's end can be
  // waited for here (and no zombie is left where nobody reaps).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto helper = ChildProcess::Start(ENGINE_DEATH_HELPER, {ENGINE_STANDIN, dir_.string(), exit_node_->address()});
  ASSERT_TRUE(helper.ok()) << helper.error().text();
  for (int i = 0; i < 2000 && (*helper)->Output().find("ready") == std::string::npos; ++i) {
    ASSERT_FALSE((*helper)->Exited()) << (*helper)->Output();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE((*helper)->Output().find("ready"), std::string::npos) << (*helper)->Output();
  std::vector<pid_t> engines = StandinChildren((*helper)->pid());
  ASSERT_EQ(engines.size(), 1u);

  ASSERT_EQ(::kill((*helper)->pid(), SIGKILL), 0);
  EXPECT_EQ((*helper)->Wait(10s).value_or("still running"), "signal: killed");
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    ended = ::waitpid(engines[0], &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  if (ended != engines[0]) {
    ::kill(engines[0], SIGKILL);  // leave no orphan behind
    ::waitpid(engines[0], &status, 0);
    FAIL() << "the engine outlived its client";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const std::string log = base::ReadFile((dir_ / "engine.log").string()).value();
  EXPECT_NE(log.find("received SIGTERM, stopping"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel::vpn
