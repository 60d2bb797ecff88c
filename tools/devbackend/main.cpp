// devbackend: the development stand-in for the service backend. It answers the backend contract
// from memory on N loopback API addresses (HTTPS with a throw-away certificate, or plain HTTP),
// runs the exit node for the engine stand-in and an admin server for tests; see README.md.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "devbackend/backend.h"
#include "devnet/stop_signals.h"

namespace {

using vantrel::devbackend::BackendOptions;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Passed to fprintf through data() with %s, so it must stay a string literal: that is what
// guarantees the terminating zero.
constexpr std::string_view kUsage =
    "usage: devbackend [--http] [--hosts N] [--port P] [--exit-port P] [--admin-port P]\n"
    "                  [--free-quota-bytes N] [--seat-limit N] [--token-ttl-seconds N] [--dir DIR] [--watch-stdin]\n";

struct Flags {
  BackendOptions backend;
  std::optional<std::string> dir;
  bool watch_stdin = false;
};

// Accepts only text that is a number from end to end. "12" gives 12; "12x" stops before the end,
// "" and a figure beyond int64_t set ec, and "-1" parses but is below zero, so all four give
// nullopt.
std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The options that take a number, each with where it goes.
using NumberSetter = void (*)(Flags&, int64_t);
// Built once, on the first call. The lambdas capture nothing, which lets them convert to the plain
// function pointer NumberSetter, and the keys view string literals that outlive the map.
const std::map<std::string_view, NumberSetter>& NumberFlags() {
  static const std::map<std::string_view, NumberSetter> flags = {
      {"--hosts", [](Flags& f, int64_t n) { f.backend.hosts = static_cast<int>(n); }},
      {"--port", [](Flags& f, int64_t n) { f.backend.port = static_cast<int>(n); }},
      {"--exit-port", [](Flags& f, int64_t n) { f.backend.exit_port = static_cast<int>(n); }},
      {"--admin-port", [](Flags& f, int64_t n) { f.backend.admin_port = static_cast<int>(n); }},
      {"--free-quota-bytes", [](Flags& f, int64_t n) { f.backend.limits.free_quota_bytes = n; }},
      {"--seat-limit", [](Flags& f, int64_t n) { f.backend.limits.free_seats = n; }},
      {"--token-ttl-seconds", [](Flags& f, int64_t n) { f.backend.limits.token_ttl = std::chrono::seconds(n); }},
  };
  return flags;
}

// Parses the command line; an error names the flag at fault.
std::optional<Flags> ParseFlags(int argc, char** argv, std::string& error) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--http") {
      flags.backend.https = false;
      continue;
    }
    if (flag == "--watch-stdin") {
      flags.watch_stdin = true;
      continue;
    }
    // The name is checked before a value is asked for, so an unknown flag in last place is
    // reported as unknown and not as lacking its value.
    const auto number_flag = NumberFlags().find(flag);
    if (flag != "--dir" && number_flag == NumberFlags().end()) {
      error = "неизвестный флаг " + std::string(flag);
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = "нет значения у " + std::string(flag);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (flag == "--dir") {
      flags.dir = std::string(value);
      continue;
    }
    const std::optional<int64_t> number = ParseCount(value);
    if (!number) {
      error = "не число: " + std::string(flag) + " " + std::string(value);
      return std::nullopt;
    }
    // The iterator can be used without a check: "--dir" has already continued above, and other
    // names missing from the table were refused.
    number_flag->second(flags, *number);
  }
  return flags;
}

// Handed to the backend as its log function. The static mutex lets callers on several threads take
// turns, and the explicit length is needed because a string_view need not end in a zero byte.
void LogLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// A fresh owner-only folder under $TMPDIR (mkdtemp makes it 0700).
std::optional<std::string> MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the string
  // must be writable, and after the call it holds the real folder name.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devbackend-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return pattern;
}

// Ends the wait in main when standard input reaches its end.
void WatchStdin() {
  // The input itself is thrown away; end of file (0) and a read error (-1) both end the loop. The
  // thread is detached because it may sit in read for as long as the process lives, and joining it
  // would hold up the exit.
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // The Wait further down ends on these signals. SIGTERM has to stay in the list, since WatchStdin
  // sends it to this process to start the ordinary shutdown.
  const vantrel::devnet::StopSignals stop_signals({SIGTERM, SIGINT});

  std::string error;
  std::optional<Flags> flags = ParseFlags(argc, argv, error);
  if (!flags) {
    std::fprintf(stderr, "devbackend: %s\n%s", error.c_str(), kUsage.data());
    return kExitUsage;
  }
  std::optional<std::string> temp_dir;
  // Only HTTPS needs a folder for the certificate; with --http the value of --dir is not used. A
  // folder named by the user leaves temp_dir empty and therefore survives the exit.
  if (flags->backend.https) {
    if (flags->dir) {
      if (vantrel::base::Error err = vantrel::base::MakeDirs(*flags->dir, 0700)) {
        LogLine(err.text());
        return kExitFailed;
      }
      flags->backend.cert_dir = *flags->dir;
    } else if ((temp_dir = MakeTempDir())) {
      flags->backend.cert_dir = *temp_dir;
    } else {
      std::perror("devbackend: mkdtemp");
      return kExitFailed;
    }
  }
  flags->backend.log = LogLine;

  int code = kExitOK;
  auto backend = vantrel::devbackend::Backend::Start(flags->backend);
  if (!backend.ok()) {
    LogLine(backend.error().text());
    // The code is recorded instead of returned here, so that a failed start still reaches the
    // removal of the temporary folder below.
    code = kExitFailed;
  } else {
    std::printf("%s\n", (*backend)->endpoints().ReadyLine().c_str());
    // A pipe makes stdout fully buffered, so without the flush a parent process waiting for the
    // ready line would not see it while main waits.
    std::fflush(stdout);
    if (flags->watch_stdin) WatchStdin();
    stop_signals.Wait();
    (*backend)->Stop();
  }
  if (temp_dir) {
    // The error_code overload does not throw for file system errors; a folder that cannot be
    // removed leaves the exit code as it was.
    std::error_code ignored;
    std::filesystem::remove_all(*temp_dir, ignored);
  }
  return code;
}
