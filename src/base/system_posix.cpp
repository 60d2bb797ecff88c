#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/system.h"

namespace vantrel::base {

Result<std::string> HostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return SysErrorf(errno, "gethostname");
  return std::string(buffer);
}

Duration SinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace vantrel::base
