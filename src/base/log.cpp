#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace vantrel::base::log {
namespace {

enum class Destination { kStderr, kFile, kNowhere };

// The slot: one destination and descriptor, swapped and written under one lock so that a line is
// never written to a descriptor that another thread is closing.
struct Slot {
  std::mutex mu;
  Destination destination = Destination::kStderr;
  int fd = -1;
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the log has no one to report its own failure to
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

std::string Prefix(const std::tm& local) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

void Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = Prefix(local);
  line += message;
  if (line.back() != '\n') line += '\n';

  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  switch (slot.destination) {
    case Destination::kStderr: WriteAll(STDERR_FILENO, line); break;
    case Destination::kFile: WriteAll(slot.fd, line); break;
    case Destination::kNowhere: break;
  }
}

void Printf(std::string_view format, std::initializer_list<FormatArg> args) { Line(Format(format, args)); }

Error InstallFile(const std::string& path, int64_t start_afresh_over) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_size > start_afresh_over && ::unlink(path.c_str()) != 0) {
    return SysErrorf(errno, "remove " + path);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysErrorf(errno, "open " + path);
  Slot& slot = TheSlot();
  int previous = -1;
  {
    std::lock_guard lock(slot.mu);
    previous = slot.fd;
    slot.fd = fd;
    slot.destination = Destination::kFile;
  }
  if (previous >= 0) ::close(previous);
  return {};
}

bool CloseFile() {
  Slot& slot = TheSlot();
  int fd = -1;
  {
    std::lock_guard lock(slot.mu);
    if (slot.fd < 0) return false;
    fd = slot.fd;
    slot.fd = -1;
    slot.destination = Destination::kNowhere;
  }
  ::close(fd);
  return true;
}

}  // namespace vantrel::base::log
