/*
 * Asks the host for its name, the running program's path, error texts, local time and time since
 * boot. The name and the path turn into an errno-based error when the call fails.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/system.h"

namespace vantrel::base {

Result<std::string> HostName() {
  // One byte is held back from gethostname and stays zero, so a name that fills the rest still
  // ends.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return SysErrorf(errno, "gethostname");
  return std::string(buffer);
}

Result<std::string> RunningExecutable() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length < 0) return SysErrorf(errno, "readlink /proc/self/exe");
  return std::string(path, static_cast<size_t>(length));
}

std::string SystemMessage(int code) { return std::strerror(code); }

bool IsNotExistCode(int code) { return code == ENOENT; }

bool IsExistCode(int code) { return code == EEXIST; }

LocalTime ToLocalTime(std::time_t moment) {
  LocalTime local;
  ::localtime_r(&moment, &local.fields);
  local.offset_seconds = static_cast<int32_t>(local.fields.tm_gmtoff);
  return local;
}

Duration SinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace vantrel::base
