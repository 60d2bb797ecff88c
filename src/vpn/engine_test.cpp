// Engine control against the real engine stand-in, with a development exit node and a loopback
// web server as the far end.
#include "vpn/engine.h"
#include "vpn/engine_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "devnet/proxy.h"
#include "net/http_server.h"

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

// A quarantine counts as up once it has lived through the settle time, which says nothing about
// whether the recording script has reached its exec yet on a busy machine: wait for the stand-in.
std::vector<pid_t> AwaitStandin() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<pid_t> children = StandinChildren(::getpid());
  while (children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    children = StandinChildren(::getpid());
  }
  return children;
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

// Where a start's document was and the modes it and its folder had, as the engine saw them.
struct SeenDocument {
  fs::path path;
  std::string folder_mode;
  std::string document_mode;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("engine-test-" + randomToken(6));
    documents_ = dir_ / "documents";
    seen_ = dir_ / "seen";
    fs::create_directories(documents_);
    fs::create_directories(seen_);
    const std::string seen = "'" + seen_.string() + "'/\"$1\"";
    recorder_ = Script("recording-engine", "cp \"$3\" " + seen + ".json\n" +
                                               "stat -c '%a %n' \"${3%/*}\" \"$3\" > " + seen + ".stat\n" +
                                               "exec '" + ENGINE_STANDIN + "' \"$@\"\n");
    devnet::ProxyOptions exit_options;
    exit_options.users = {{"vless", kUUID}, {"hysteria2", kHysteriaPassword}};
    exit_node_ = std::move(devnet::Proxy::Start(exit_options).value());
  }
  void TearDown() override {
    exit_node_->Stop();
    fs::remove_all(dir_);
  }

  std::string Script(const std::string& name, const std::string& body) const {
    std::string path = (dir_ / name).string();
    EXPECT_FALSE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0700));
    return path;
  }

  // The stand-in behind a script that keeps a copy of every document it is given: the client
  // removes the document once the engine is up.
  EngineOptions Options() const {
    EngineOptions options;
    options.executable = recorder_;
    options.documents_dir = documents_.string();
    options.start_timeout = 20s;
    options.quarantine_settle = 400ms;  // long enough for the recording script to copy the document
    options.poll_interval = 10ms;
    options.echo_output = false;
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

  // What is left in the documents folder.
  std::vector<fs::path> Leftovers() const { return {fs::directory_iterator(documents_), fs::directory_iterator()}; }

  // The document of the last run.
  Json Document() const { return base::json::Parse(ReadOr((seen_ / "run.json").string())).value(); }

  SeenDocument Seen(const std::string& step) const {
    std::istringstream lines(ReadOr((seen_ / (step + ".stat")).string()));
    SeenDocument seen;
    std::string folder;
    std::string document;
    lines >> seen.folder_mode >> folder >> seen.document_mode >> document;
    seen.path = document;
    return seen;
  }

  fs::path dir_;
  fs::path documents_;
  fs::path seen_;
  std::string recorder_;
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

  // The document holds the secrets: only its path is on the command line.
  const Json doc = Document();
  const std::string secret = doc["experimental"]["clash_api"]["secret"];
  const std::string password = doc["inbounds"][1]["users"][0]["password"];
  std::vector<pid_t> children = StandinChildren(::getpid());
  ASSERT_EQ(children.size(), 1u);
  std::string cmdline = base::ReadFile("/proc/" + std::to_string(children[0]) + "/cmdline").value();
  EXPECT_EQ(cmdline, std::string(ENGINE_STANDIN) + '\0' + "run" + '\0' + "-c" + '\0' + Seen("run").path.string() + '\0');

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
  const Json second = Document();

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
  EXPECT_TRUE(Leftovers().empty());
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
  EXPECT_EQ(AwaitStandin().size(), 1u);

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

// The document holds the level's secret, the control secret and the probe credentials: it lives
// in an owner-only folder named after the client, and only until the engine is up, so that a
// crash of the client leaves no secrets behind.
TEST_F(EngineTest, DocumentIsGoneOnceTheEngineIsUp) {
  const std::string owner = std::to_string(::getpid());
  for (bool quarantine : {false, true}) {
    SCOPED_TRACE(quarantine ? "quarantine" : "tunnel");
    Engine engine(Options());
    ASSERT_FALSE(quarantine ? engine.StartBlocking(Tunnel()) : engine.Start(base::Context::Background(), Tunnel()));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(AwaitStandin().size(), 1u);
    for (const char* step : {"check", "run"}) {
      const SeenDocument seen = Seen(step);
      EXPECT_EQ(seen.path.parent_path().parent_path(), documents_) << seen.path;
      EXPECT_EQ(seen.path.parent_path().filename().string().rfind("vantrel-engine-" + owner + "-", 0), 0u) << seen.path;
      EXPECT_EQ(seen.folder_mode, "700");
      EXPECT_EQ(seen.document_mode, "600");
    }
    EXPECT_EQ(Seen("check").path, Seen("run").path);
    if (!quarantine) {
      EXPECT_TRUE(engine.Traffic(base::Context::Background()).ok());  // still answering
    }
  }
}

TEST_F(EngineTest, StopLeavesNoChild) {
  Engine engine(Options());
  engine.Stop();  // stopped: nothing happens
  ASSERT_FALSE(engine.Start(base::Context::Background(), Tunnel()));
  std::vector<pid_t> children = StandinChildren(::getpid());
  ASSERT_EQ(children.size(), 1u);

  engine.Stop();
  EXPECT_FALSE(engine.Running());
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

// Without a folder of its own the engine's documents go to the system's temporary folder.
TEST_F(EngineTest, TemporaryFolderByDefault) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EngineOptions options = Options();
  options.documents_dir = "";
  Engine engine(options);
  base::Error err = engine.Start(base::Context::Background(), Tunnel());
  std::vector<fs::path> left{fs::directory_iterator(tmp), fs::directory_iterator()};
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(Seen("run").path.parent_path().parent_path(), tmp);
  EXPECT_TRUE(left.empty());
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
// A loopback port taken by someone else between its choice and the engine's bind: the start is
// made again with fresh ports, a bounded number of times.
TEST_F(EngineTest, APortTakenMeanwhileIsChosenAgain) {
  struct Case {
    const char* name;
    int refusals;  // runs that find a port taken
    bool starts;
  };
  const Case cases[] = {{"taken once", 1, true}, {"taken every time", 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string counter = (dir_ / (std::string("refusals-") + std::to_string(c.refusals))).string();
    const std::string engine = Script(
        std::string("busy-engine-") + std::to_string(c.refusals),
        "if [ \"$1\" = run ]; then\n"
        "  n=$(cat '" + counter + "' 2>/dev/null || echo 0)\n"
        "  if [ \"$n\" -lt " + std::to_string(c.refusals) + " ]; then\n"
        "    echo $((n + 1)) > '" + counter + "'\n"
        "    echo 'start: listen tcp 127.0.0.1:1: bind: Address already in use' >&2; exit 1\n"
        "  fi\n"
        "fi\n"
        "exec '" ENGINE_STANDIN "' \"$@\"\n");
    EngineOptions options = Options();
    options.executable = engine;
    Engine subject(options);
    base::Error err = subject.Start(base::Context::Background(), Tunnel());
    EXPECT_EQ(!err, c.starts) << err.text();
    EXPECT_EQ(subject.Running(), c.starts);
    const std::string runs = ReadOr(counter);
    EXPECT_EQ(runs, c.starts ? "1\n" : "3\n") << "runs refused";
  }
}

TEST_F(EngineTest, FailedStartsLeaveTheEngineStopped) {
  // Passes the check, then makes itself unrunnable: the run cannot be started.
  const std::string vanishing = Script("vanishing-engine", "[ \"$1\" = check ] && chmod -x \"$0\" && exit 0\nexit 3\n");
  // Passes the check, then never answers.
  const std::string silent = Script("silent-engine", "[ \"$1\" = check ] && exit 0\nexec sleep 30\n");
  // Never finishes the check.
  const std::string stuck = Script("stuck-engine", "exec sleep 30\n");
  const std::string not_a_folder = Script("not-a-folder", "");

  struct Case {
    const char* name;
    std::function<void(EngineOptions&, StartOptions&)> change;
    const char* tunnel_error;      // prefix
    const char* quarantine_error;  // prefix; nullptr: not tried
  };
  const Case cases[] = {
      {"the engine refuses the document",
       [](EngineOptions&, StartOptions& s) { s.Level.UUID = "not-a-uuid"; },
       "vpn: конфигурация не принята ядром: код выхода 1: engine-standin: config ", nullptr},
      {"no engine executable",
       [this](EngineOptions& o, StartOptions&) { o.executable = (dir_ / "missing-engine").string(); },
       "vpn: ядро не найдено: process: не удалось запустить программу: fork/exec ",
       "vpn: ядро не найдено: process: не удалось запустить программу: fork/exec "},
      {"the document folder cannot be written",
       [&](EngineOptions& o, StartOptions&) { o.documents_dir = not_a_folder; },
       "vpn: не удалось записать конфигурацию ядра: mkdir ", "vpn: не удалось записать конфигурацию ядра: mkdir "},
      {"the check never finishes",
       [&](EngineOptions& o, StartOptions&) {
         o.executable = stuck;
         o.check_timeout = 200ms;
       },
       "vpn: ядро не проверило конфигурацию: process: программа ", nullptr},
      {"the run cannot be started",
       [&](EngineOptions& o, StartOptions&) { o.executable = vanishing; },
       "vpn: не удалось собрать туннель: process: не удалось запустить программу: fork/exec ", nullptr},
      {"the engine exits at start",
       [this](EngineOptions&, StartOptions& s) { s.LogPath = (dir_ / "missing" / "engine.log").string(); },
       "vpn: не удалось поднять туннель: ядро завершилось при запуске: код выхода 1: engine-standin: open log output ",
       "vpn: не удалось поднять блокировку: ядро завершилось при запуске: код выхода 1: engine-standin: open log output "},
      {"the control API never answers",
       [&](EngineOptions& o, StartOptions&) {
         o.executable = silent;
         o.start_timeout = 300ms;
       },
       "vpn: не удалось поднять туннель: API управления ядра не ответил за 300ms", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions options = Options();
    StartOptions start = Tunnel();
    c.change(options, start);
    Engine engine(options);
    if (options.executable == recorder_ && options.documents_dir == documents_.string()) {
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
    EXPECT_TRUE(Leftovers().empty());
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

// A starting engine is looked at again after a short pause, and then less and less often: one that
// is up within milliseconds is not kept waiting for a whole poll_interval.
TEST(EngineInstanceTest, WaitReadyPausesGrowFromTheFirstToThePollInterval) {
  const fs::path dir = fs::temp_directory_path() / ("instance-test-" + randomToken(6));
  fs::create_directories(dir);
  const std::string engine = (dir / "engine").string();
  ASSERT_FALSE(base::WriteFileAtomic(engine, "#!/bin/sh\nexec sleep 60\n", 0700));
  struct Case {
    const char* name;
    base::Duration pollInterval;
    size_t upAtLook;
  };
  // Without the short start the first case waits an hour; without the ceiling the second takes 10 s.
  const Case cases[] = {{"pauses double", 1h, 4}, {"up to the poll interval", 20ms, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceOptions options{.executable = engine,
                                  .documents_dir = dir.string(),
                                  .first_poll_interval = 5ms,
                                  .poll_interval = c.pollInterval,
                                  .echo_output = false};
    auto instance = EngineInstance::Write(options, "{}");
    ASSERT_TRUE(instance.ok()) << instance.error().text();
    ASSERT_FALSE((*instance)->Create());
    std::vector<base::Clock::time_point> looks;
    const auto ready = [&](const base::Context&) -> base::Result<bool> {
      looks.push_back(base::Clock::now());
      return looks.size() == c.upAtLook;
    };
    const base::Error err = (*instance)->WaitReady(ready, 20s);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(looks.size(), c.upAtLook);
    base::Duration least = 5ms;
    for (size_t i = 1; i < looks.size(); ++i) {
      EXPECT_GE(looks[i] - looks[i - 1], least) << "pause " << i;
      least = std::min(2 * least, c.pollInterval);
    }
    EXPECT_LT(looks.back() - looks.front(), 5s);
  }
  fs::remove_all(dir);
}

// Start-up clears away what clients that died before their engine was up left behind, and
// nothing else.
TEST(SweepStaleDocumentsTest, RemovesOnlyFoldersOfClientsThatAreGone) {
  const fs::path root = fs::temp_directory_path() / ("sweep-test-" + randomToken(6));
  const fs::path outside = root.string() + "-outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  auto ended = base::ChildProcess::Start("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  ASSERT_TRUE((*ended)->Wait(10s).has_value());
  const std::string gone = std::to_string((*ended)->pid());
  const std::string alive = std::to_string(::getpid());

  enum class Kind { kFolder, kFile, kLinkToFolder };
  struct Entry {
    std::string name;
    Kind kind;
    bool stays;
  };
  const Entry entries[] = {
      {"vantrel-engine-" + gone + "-0123456789ab", Kind::kFolder, false},
      {"vantrel-engine-" + alive + "-0123456789ab", Kind::kFolder, true},
      {"vantrel-engine-" + gone + "-ba9876543210", Kind::kFile, true},
      {"vantrel-engine-" + gone + "-aaaaaaaaaaaa", Kind::kLinkToFolder, true},
      {"vantrel-engine-" + gone + "-short", Kind::kFolder, true},
      {"vantrel-engine-" + gone + "-0123456789AB", Kind::kFolder, true},
      {"vantrel-engine-0123456789ab", Kind::kFolder, true},
      {"vantrel-engine-0-0123456789ab", Kind::kFolder, true},
      {"other-app-" + gone + "-0123456789ab", Kind::kFolder, true},
  };
  for (const Entry& entry : entries) {
    const fs::path path = root / entry.name;
    switch (entry.kind) {
      case Kind::kFolder:
        fs::create_directory(path);
        ASSERT_FALSE(base::WriteFileAtomic((path / "engine.json").string(), "{}", 0600));
        break;
      case Kind::kFile:
        ASSERT_FALSE(base::WriteFileAtomic(path.string(), "{}", 0600));
        break;
      case Kind::kLinkToFolder:
        fs::create_directory_symlink(outside, path);
        break;
    }
  }
  ASSERT_FALSE(base::WriteFileAtomic((outside / "keep.txt").string(), "kept", 0600));

  SweepStaleDocuments(root.string());
  for (const Entry& entry : entries) {
    EXPECT_EQ(fs::symlink_status(root / entry.name).type() != fs::file_type::not_found, entry.stays) << entry.name;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  SweepStaleDocuments((root / "missing").string());  // nothing to sweep: nothing happens
  fs::remove_all(root);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace vantrel::vpn
