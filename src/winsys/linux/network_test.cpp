// The network views against a real kernel: each check runs in a child process with a network
// namespace of its own, where it makes interfaces and routes with iproute2 without touching the
// machine's. A veth pair stands in for a network card (dummy interfaces are not built into every
// kernel); its ends get no IPv6 link-local address, whose late duplicate-address check would be a
// change of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWaitLimit = 10s;      // for what must come: only a failing test waits this long
constexpr base::Duration kStopLimit = 100ms;    // from the context's end to the watcher's end
constexpr base::Duration kQuietPeriod = 200ms;  // to see that no further call comes
constexpr int kNamespacesRefused = 77;          // the child's exit code when it gets no namespace
const std::string kOwnAdapter = "VantrelVPN";

double Milliseconds(base::Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// iproute2's program, or "" when it is not installed.
const std::string& IpProgram() {
  static const std::string program = [] {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = (std::filesystem::path(dir) / "ip").string();
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
  }();
  return program;
}

void Ip(const std::vector<std::string>& args) {
  std::string command = "ip";
  for (const std::string& arg : args) command += " " + arg;
  auto run = base::RunToEnd(IpProgram(), args, kWaitLimit);
  ASSERT_TRUE(run.ok()) << command << ": " << run.error().text();
  EXPECT_TRUE(run->status.Success()) << command << ": " << run->status.Text() << ": " << run->last_line;
}

// A veth pair whose end `name` is up with a carrier.
void AddLink(const std::string& name) {
  const std::string peer = name + "p";
  Ip({"link", "add", name, "type", "veth", "peer", "name", peer});
  for (const std::string& end : {name, peer}) {
    Ip({"link", "set", end, "addrgenmode", "none"});
    Ip({"link", "set", end, "up"});
  }
}

bool WriteProcFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

// As root the namespace comes directly; otherwise inside a user namespace in which this process is root.
bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
         WriteProcFile("/proc/self/uid_map", "0 " + uid + " 1") &&
         WriteProcFile("/proc/self/gid_map", "0 " + gid + " 1");
}

// Runs `checks` in a child process with a network namespace of its own in which loopback is up.
// Failures there are printed there and fail the test here.
void InOwnNetworkNamespace(const std::function<void()>& checks) {
  if (IpProgram().empty()) GTEST_SKIP() << "iproute2's ip is not installed; these checks need it";
  std::fflush(nullptr);  // or the child prints what is buffered once more
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!EnterOwnNetworkNamespace()) {
      std::fprintf(stderr, "no network namespace: %s\n", std::strerror(errno));
      std::fflush(nullptr);
      ::_exit(kNamespacesRefused);
    }
    Ip({"link", "set", "lo", "up"});
    if (!::testing::Test::HasFailure()) checks();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << "waitpid: " << std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNamespacesRefused) {
    GTEST_SKIP() << "network namespaces are not permitted here (they need root or unprivileged user namespaces)";
  }
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << "the checks in the namespace failed (see above)";
}

// Watches the watcher: counts its calls, holds a call while asked to, and notes when the watcher
// let go of its callback, which it does as its thread ends.
class Probe {
 public:
  // The callback for WatchNetworkChanges.
  static std::function<void()> Callback(const std::shared_ptr<Probe>& probe) {
    // Shared by every copy of the callback: the end comes with the last one, the watcher's.
    std::shared_ptr<EndNotice> notice(new EndNotice{probe});
    return [probe, notice] { probe->Called(); };
  }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    holding_ = on;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // False when the watcher had made no more than `calls` calls within `limit`.
  bool WaitForCallsOver(int calls, base::Duration limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_ > calls; });
  }
  // When the watcher ended; nothing when it runs on after kWaitLimit.
  std::optional<base::Clock::time_point> WaitForEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return ended_.has_value(); });
    return ended_;
  }

 private:
  struct EndNotice {
    std::shared_ptr<Probe> probe;
    ~EndNotice() { probe->Ended(); }
  };

  void Called() {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_; });
  }
  void Ended() {
    std::lock_guard lock(mu_);
    ended_ = base::Clock::now();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool holding_ = false;
  std::optional<base::Clock::time_point> ended_;
};

TEST(NetworkWatchTest, CallsBackAfterEveryKindOfChange) {
  InOwnNetworkNamespace([] {
    AddLink("d0");
    auto probe = std::make_shared<Probe>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    WatchNetworkChanges(ctx, Probe::Callback(probe));
    struct Change {
      const char* name;
      std::vector<std::string> command;
    };
    // The IPv6 address comes last: its duplicate-address check finishes later and adds a change.
    const Change changes[] = {
        {"IPv4 address added", {"addr", "add", "192.0.2.1/24", "dev", "d0"}},
        {"IPv4 route added", {"route", "add", "default", "via", "192.0.2.254", "dev", "d0"}},
        {"IPv6 route added", {"-6", "route", "add", "default", "dev", "d0"}},
        {"IPv4 address removed", {"addr", "del", "192.0.2.1/24", "dev", "d0"}},
        {"IPv6 address added", {"-6", "addr", "add", "2001:db8::1/64", "dev", "d0", "nodad"}},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      const int before = probe->Calls();
      Ip(change.command);
      EXPECT_TRUE(probe->WaitForCallsOver(before));
    }
    cancel();
  });
}

TEST(NetworkWatchTest, ChangesQueuedDuringACallGiveOneMoreCall) {
  InOwnNetworkNamespace([] {
    AddLink("d0");
    auto probe = std::make_shared<Probe>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    probe->Hold(true);
    WatchNetworkChanges(ctx, Probe::Callback(probe));
    Ip({"addr", "add", "192.0.2.1/24", "dev", "d0"});
    ASSERT_TRUE(probe->WaitForCallsOver(0));
    for (const char* address : {"192.0.2.2/24", "192.0.2.3/24", "192.0.2.4/24"}) {
      Ip({"addr", "add", address, "dev", "d0"});
    }
    probe->Hold(false);
    ASSERT_TRUE(probe->WaitForCallsOver(1));
    EXPECT_FALSE(probe->WaitForCallsOver(2, kQuietPeriod)) << "the queued changes gave more than one call";
    cancel();
  });
}

TEST(NetworkWatchTest, NoCallAfterTheContextEnded) {
  InOwnNetworkNamespace([] {
    AddLink("d0");
    auto probe = std::make_shared<Probe>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    probe->Hold(true);
    WatchNetworkChanges(ctx, Probe::Callback(probe));
    Ip({"addr", "add", "192.0.2.1/24", "dev", "d0"});
    ASSERT_TRUE(probe->WaitForCallsOver(0));
    Ip({"addr", "add", "192.0.2.2/24", "dev", "d0"});  // waits while the first call is held
    cancel();
    probe->Hold(false);
    ASSERT_TRUE(probe->WaitForEnd().has_value()) << "the watcher still runs";
    EXPECT_EQ(probe->Calls(), 1);
  });
}

TEST(NetworkWatchTest, EndsPromptlyWhenItsContextEnds) {
  InOwnNetworkNamespace([] {
    AddLink("d0");
    auto probe = std::make_shared<Probe>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    WatchNetworkChanges(ctx, Probe::Callback(probe));
    // A first call shows that the watcher's thread has started; only the stop itself is timed.
    Ip({"addr", "add", "192.0.2.1/24", "dev", "d0"});
    ASSERT_TRUE(probe->WaitForCallsOver(0));
    const base::Clock::time_point cancelled = base::Clock::now();
    cancel();
    const auto ended = probe->WaitForEnd();
    ASSERT_TRUE(ended.has_value()) << "the watcher still runs";
    EXPECT_LE(Milliseconds(*ended - cancelled), Milliseconds(kStopLimit));
  });
}

TEST(UnderlyingNetworkTest, AnotherConnectedAdapterWithADefaultRouteCounts) {
  struct Case {
    const char* name;
    bool other_adapter;  // "d0" beside loopback and the own adapter
    std::vector<std::vector<std::string>> commands;
    bool want;
  };
  const std::vector<std::string> address = {"addr", "add", "192.0.2.1/24", "dev", "d0"};
  const std::vector<std::string> route = {"route", "add", "default", "via", "192.0.2.254", "dev", "d0", "metric", "10"};
  const Case cases[] = {
      {"only loopback and the own adapter", false, {}, false},
      {"an address but no default route", true, {address}, false},
      {"an IPv4 default route", true, {address, route}, true},
      {"an IPv6 default route",
       true,
       {{"-6", "addr", "add", "2001:db8::1/64", "dev", "d0", "nodad"},
        {"-6", "route", "add", "default", "via", "2001:db8::fe", "dev", "d0"}},
       true},
      {"a default route over two paths",
       true,
       {address,
        {"route", "add", "default", "metric", "10", "nexthop", "via", "192.0.2.254", "dev", "d0", "nexthop", "via",
         "198.51.100.1", "dev", kOwnAdapter}},
       true},
      {"a default route but no carrier", true, {address, route, {"link", "set", "d0p", "down"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InOwnNetworkNamespace([&] {
      // The own adapter looks like a working network: only its name sets it apart.
      AddLink(kOwnAdapter);
      Ip({"addr", "add", "198.51.100.2/24", "dev", kOwnAdapter});
      Ip({"route", "add", "default", "via", "198.51.100.1", "dev", kOwnAdapter});
      if (c.other_adapter) AddLink("d0");
      for (const auto& command : c.commands) Ip(command);
      EXPECT_EQ(HasUnderlyingNetwork(kOwnAdapter), c.want);
    });
  }
}

}  // namespace
}  // namespace vantrel::winsys
