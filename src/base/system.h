// Facts about the machine the client runs on.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/context.h"

#include "base/result.h"

namespace vantrel::base {

// The computer's network name as the system reports it.
Result<std::string> HostName();

// Time since the computer started, including time it spent asleep: the difference of two readings
// shows a suspend that the monotonic clock of Context waits does not see.
Duration SinceBoot();

// The full path of the running executable.
Result<std::string> RunningExecutable();

// The system's own wording of an error number: errno here, a Win32 error code on Windows.
std::string SystemMessage(int code);
// The error number says that a file or folder does not exist.
bool IsNotExistCode(int code);
// The error number says that the name is taken already (a file or folder exists there).
bool IsExistCode(int code);

// A moment as the computer's clock shows it: the calendar fields in the local time zone and that
// zone's offset from UTC at that moment (daylight saving included).
struct LocalTime {
  std::tm fields{};
  int32_t offset_seconds = 0;  // east of UTC
};
LocalTime ToLocalTime(std::time_t moment);

}  // namespace vantrel::base
