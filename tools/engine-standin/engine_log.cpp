/*
 * Writes timestamped lines at or above a minimum level to a file descriptor. Open turns the
 * document's log settings into the filter and the descriptor, and is meant to come before the
 * first Write; until then lines of info and above go to standard error.
 */
#include "engine-standin/engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>


namespace vantrel::standin {
namespace {

// "info" and unlisted names end at kInfo. "warning" isn't listed because the parsed document
// already holds it as "warn".
Level ParseLevel(std::string_view name) {
  if (name == "trace") return Level::kTrace;
  if (name == "debug") return Level::kDebug;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  if (name == "panic") return Level::kPanic;
  return Level::kInfo;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
    case Level::kPanic: return "PANIC";
  }
  return "INFO";
}

}  // namespace

EngineLog::~EngineLog() {
  // Descriptors 1 and 2 belong to the process, so only a file that Open opened is closed.
  if (own_fd_) ::close(fd_);
}

base::Error EngineLog::Open(const LogSettings& settings) {
  std::lock_guard lock(mu_);
  disabled_ = settings.disabled;
  min_ = ParseLevel(settings.level);
  if (disabled_ || settings.output.empty() || settings.output == "stderr") return {};
  if (settings.output == "stdout") {
    fd_ = 1;
    return {};
  }
  // Mode 0600 applies only when this call creates the file; an existing one keeps its permissions.
  int fd = ::open(settings.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysErrorf(errno, "open log output " + settings.output);
  fd_ = fd;
  own_fd_ = true;
  return {};
}

// Relies on Level being declared from least to most severe.
bool EngineLog::Enabled(Level level) const { return !disabled_ && level >= min_; }

void EngineLog::Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + LevelName(level) + " " + std::string(message) + "\n";
  // Held over the whole loop, so a line written in several pieces isn't mixed with another
  // thread's.
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(fd_, rest.data(), rest.size());
    // An interrupted call is repeated; on another failure the rest of the line is dropped.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace vantrel::standin
