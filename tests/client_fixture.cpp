/*
 * Starts the client as a child process inside a throwaway folder tree and watches it from outside,
 * through files, /proc and loopback HTTP. SetUp makes the folders and the backend, Start launches
 * a client and waits until its screen address appears in a file, and the address then gives the
 * port and the page that holds the token for State and Post. Waiting is mostly done by polling
 * with a deadline. Children are noted while the client still runs, because the check for leftovers
 * afterwards can look only at pids already collected.
 */
#include "client_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "store/store.h"
#include "store/vault.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that is missing or unreadable reads as empty, so pollers treat "not written yet" and
// "nothing in it" alike.
std::string readOr(const fs::path& path) {
  auto content = base::ReadFile(path.string());
  return content.ok() ? *content : std::string();
}

// Polls `ready` until it holds or the patience runs out.
template <class Ready>
bool awaitCondition(Ready ready, base::Duration patience = kClientPatience) {
  for (const auto deadline = Clock::now() + patience; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (ready()) return true;
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a patience of zero still checks once.
  return ready();
}

// The loopback servers of the test go direct, whatever proxy the machine has.
base::http::Client directClient() {
  base::http::Options options;
  options.timeout = 10s;
  options.proxy = [](const std::string&) { return std::string(); };
  return base::http::Client(options);
}

std::vector<pid_t> childrenOf(base::ProcessId parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readOr(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or ")", so the fields are
    // read from after the last one. In "42 (a) b) S 7 1" that leaves "S 7 1": state S, parent 7.
    const size_t close = stat.rfind(')');
    // The process may have ended since the folder was listed; its stat then reads as empty.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    base::ProcessId ppid = 0;
    rest >> state >> ppid;
    // A zombie has already ended and only waits to be reaped, so it is not counted as a child.
    if (ppid == parent && state != 'Z') found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A zombie counts as gone. Sending signal 0 would not tell, since that still succeeds for a
// zombie.
bool alive(pid_t pid) {
  const std::string stat = readOr("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// "NAME=value" entries where a later entry of a name replaces an earlier one.
std::vector<std::string> lastWins(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    // The "=" stays in the name, so "HOME=" does not also match "HOMEPAGE=x". Each entry must
    // contain "=": without it npos + 1 wraps to 0, and the empty name would match every earlier
    // entry.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(kept, [&](const std::string& earlier) { return earlier.starts_with(name); });
    kept.push_back(entry);
  }
  return kept;
}

}  // namespace

void KillProcessTree(pid_t root) {
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, so the loop goes by index, and descendants of any depth are
  // reached. The whole tree is gathered before the first kill, because orphans get a new parent
  // and could no longer be found from `root`.
  for (size_t next = 0; next < tree.size(); ++next) {
    for (pid_t child : childrenOf(tree[next])) tree.push_back(child);
  }
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  awaitCondition([&] { return std::none_of(tree.begin(), tree.end(), alive); });
}

RunningClient::RunningClient(std::unique_ptr<base::ChildProcess> child, fs::path url_file, fs::path log_file)
    : child_(std::move(child)), url_file_(std::move(url_file)), log_file_(std::move(log_file)) {}

base::Error RunningClient::AwaitReady() {
  const bool ready = awaitCondition([this] {
    url_ = std::string(base::TrimSpace(readOr(url_file_)));
    return !url_.empty() || child_->Exited().has_value();
  });
  // The address decides, not `ready`: a client that wrote it and then ended passes here. With no
  // address, `ready` tells an early end from a timeout.
  if (url_.empty()) {
    return base::Error::New(std::string(ready ? "the client ended" : "no screen address") + ": " + child_->Output());
  }
  return {};
}

int RunningClient::Port() const {
  std::smatch match;
  return std::regex_search(url_, match, std::regex(R"(^http://127\.0\.0\.1:(\d+)/)")) ? std::stoi(match[1]) : 0;
}

std::string RunningClient::Log() const { return readOr(log_file_); }

// Reads the token out of the served page once and keeps it. After a failure token_ stays empty, so
// the next call tries again.
std::string RunningClient::token() {
  if (!token_.empty()) return token_;
  base::http::Request request;
  request.url = url_;
  auto page = directClient().Do(base::Context::Background(), request);
  std::smatch match;
  // The backslash keeps the closing parenthesis and quote apart, which together would end the raw
  // string early; the regex still matches a plain quote.
  if (page.ok() && std::regex_search(page->body, match, std::regex(R"(__VANTREL_TOKEN__="([^"]+)\")"))) token_ = match[1];
  return token_;
}

nlohmann::json RunningClient::State() {
  base::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(Port()) + "/api/state";
  request.headers = {{"X-Vantrel-Token", token()}};
  auto answer = directClient().Do(base::Context::Background(), request);
  if (!answer.ok() || answer->status != 200) return nullptr;
  // With exceptions off, a body that is not JSON yields a discarded value instead of throwing.
  return nlohmann::json::parse(answer->body, nullptr, false);
}

// Returns 0 when no answer came at all, which no real HTTP status equals.
int RunningClient::Post(const std::string& path, const std::string& body) {
  base::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(Port()) + path;
  request.headers = {{"X-Vantrel-Token", token()}, {"Content-Type", "application/json"}};
  request.body = body;
  auto answer = directClient().Do(base::Context::Background(), request);
  return answer.ok() ? answer->status : 0;
}

void RunningClient::Signal(int signal) {
  // Noted before the signal goes out: once the client has ended, its children have another parent
  // and Children no longer finds them.
  for (pid_t child : Children()) seen_children_.push_back(child);
  ::kill(static_cast<pid_t>(child_->pid()), signal);
}

base::ExitStatus RunningClient::AwaitExit(base::Duration patience) {
  if (!child_->Exited()) {
    for (pid_t child : Children()) seen_children_.push_back(child);
  }
  return child_->Wait(patience).value_or(base::ExitStatus{});
}

// Looks once, without waiting, and only at the pids that Signal and AwaitExit noted; with none
// noted it holds trivially.
bool RunningClient::LeftNothingRunning() const {
  for (pid_t pid : seen_children_) {
    if (alive(pid)) return false;
  }
  return true;
}

std::vector<pid_t> RunningClient::Children() const { return childrenOf(child_->pid()); }

void ClientFixture::SetUp() {
  // Short: the instance's socket lives below it, and socket paths are limited to 107 bytes.
  char root[] = "/tmp/vantrel-client-XXXXXX";
  // mkdtemp writes the final name over the X's, so `root` has to be a writable array.
  ASSERT_NE(::mkdtemp(root), nullptr);
  root_ = root;
  for (const char* folder : {"home", "appdata", "data", "runtime", "bin"}) fs::create_directories(root_ / folder);
  // Sets exactly 0700, dropping whatever the umask left to group and others.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // The desktop's opener: notes each page it is given.
  ASSERT_FALSE(base::WriteFileAtomic((root_ / "bin" / "xdg-open").string(),
                                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "opened").string() + "'\n", 0755));
  backend_.Start();
}

// Clients go first, since they talk to the backend and write below root_.
void ClientFixture::TearDown() {
  clients_.clear();  // ends any client still running
  backend_.Close();
  fs::remove_all(root_);
}

std::vector<std::string> ClientFixture::Environment() const {
  const char* path = std::getenv("PATH");
  return {
      "HOME=" + (root_ / "home").string(),
      "LOCALAPPDATA=" + (root_ / "appdata").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CONFIG_HOME=" + (root_ / "home" / ".config").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "PATH=" + (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
      "DISPLAY=",
      "WAYLAND_DISPLAY=",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
      // Nothing leaves the machine: requests beyond the loopback backend fail at once.
      "HTTPS_PROXY=http://127.0.0.1:9",
      "HTTP_PROXY=http://127.0.0.1:9",
      "https_proxy=http://127.0.0.1:9",
      "http_proxy=http://127.0.0.1:9",
      "NO_PROXY=127.0.0.1,localhost",
      "no_proxy=127.0.0.1,localhost",
      "VANTRELVPN_SCREEN_URL_FILE=" + (root_ / "screen-url").string(),
  };
}

RunningClient& ClientFixture::Start(std::vector<std::string> args, std::vector<std::string> environment) {
  // An address left by an earlier start would make AwaitReady return at once with the wrong port.
  fs::remove(root_ / "screen-url");
  args.insert(args.begin(), "-api=" + backend_.Url());
  std::vector<std::string> env = Environment();
  // Appended last so that lastWins lets the caller's entries replace the fixture's.
  env.insert(env.end(), environment.begin(), environment.end());
  auto child = base::ChildProcess::Start(VANTRELVPN_PROGRAM, args, {.environment = lastWins(env)});
  EXPECT_TRUE(child.ok()) << child.error().text();
  // Held by pointer, so references returned by earlier calls stay valid when the vector grows.
  clients_.push_back(std::make_unique<RunningClient>(std::move(child).value(), root_ / "screen-url",
                                                     SettingsDir() / "vantrelvpn.log"));
  RunningClient& client = *clients_.back();
  if (base::Error err = client.AwaitReady()) ADD_FAILURE() << err.text();
  return client;
}

// Meant for a start that ends by itself: it does not wait for a screen address. If the program
// cannot be started, the status is unknown and the output holds the error.
Finished ClientFixture::RunAgain(std::vector<std::string> args) {
  args.insert(args.begin(), "-api=" + backend_.Url());
  auto child = base::ChildProcess::Start(VANTRELVPN_PROGRAM, args, {.environment = lastWins(Environment())});
  if (!child.ok()) return {base::ExitStatus{}, child.error().text()};
  base::ExitStatus status = (*child)->Wait(kClientPatience).value_or(base::ExitStatus{});
  return {status, (*child)->Output()};
}

std::string ClientFixture::Program() { return VANTRELVPN_PROGRAM; }

void ClientFixture::SaveTokens(const std::string& access, const std::string& refresh) {
  // Key file and store lie in the folders that Environment hands the client, so this must run
  // before the Start that is to find the session.
  auto vault = std::make_shared<store::KeyFileVault>((root_ / "data" / "vantrelvpn" / "vault.key").string());
  auto opened = store::Store::OpenAt(SettingsDir().string(), vault);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  nlohmann::json tokens = {{"access_token", access}, {"refresh_token", refresh}, {"expires_at", "2099-01-01T00:00:00Z"}};
  ASSERT_FALSE((*opened)->SaveSecret(tokens.dump()));
}

std::vector<std::string> ClientFixture::Opened() const {
  std::vector<std::string> pages;
  std::istringstream lines(readOr(root_ / "opened"));
  for (std::string line; std::getline(lines, line);) pages.push_back(line);
  return pages;
}

// Counts every page since SetUp, not just those opened after the call.
bool ClientFixture::AwaitOpened(size_t count) const {
  return awaitCondition([&] { return Opened().size() >= count; });
}

bool ClientFixture::AwaitRequest(const std::string& method, const std::string& path) const {
  return awaitCondition([&] { return backend_.Count(method, path) > 0; });
}

}  // namespace vantrel::testing
