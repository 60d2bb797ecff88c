// The stand-in's own log: one line per event, "2006-01-02 15:04:05 LEVEL message", written at
// the document's level and above to its output (a file, or standard error).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine-standin/document.h"

namespace vantrel::standin {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

class EngineLog {
 public:
  EngineLog() = default;
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Opens the output of `settings` (a file is appended to and created owner-only).
  base::Error Open(const LogSettings& settings);
  bool Enabled(Level level) const;
  void Write(Level level, std::string_view message);

 private:
  std::mutex mu_;
  int fd_ = 2;
  bool own_fd_ = false;
  bool disabled_ = false;
  Level min_ = Level::kInfo;
};

}  // namespace vantrel::standin
