#include "base/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/system.h"

namespace vantrel::base::log {
namespace {

enum class Destination { kStderr, kFile, kNowhere };

// The slot: one destination and file, swapped under a lock that is never held while writing, so
// that a writer stuck on a slow destination keeps no other line waiting. A writer holds its own
// reference to the file, which therefore closes only after its last line: never under a writer.
struct Slot {
  std::mutex mu;
  Destination destination = Destination::kStderr;  // mu
  std::shared_ptr<const AppendFile> file;          // mu
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

}  // namespace

std::string Prefix(const std::tm& local) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

void Line(std::string_view message) {
  std::string line = Prefix(ToLocalTime(std::time(nullptr)).fields);
  line += message;
  if (line.back() != '\n') line += '\n';

  Slot& slot = TheSlot();
  Destination destination;
  std::shared_ptr<const AppendFile> file;
  {
    std::lock_guard lock(slot.mu);
    destination = slot.destination;
    file = slot.file;
  }
  switch (destination) {
    case Destination::kStderr: AppendFile::StandardError().Write(line); break;
    case Destination::kFile: file->Write(line); break;
    case Destination::kNowhere: break;
  }
}

void Printf(std::string_view format, std::initializer_list<FormatArg> args) { Line(Format(format, args)); }

Error InstallFile(const std::string& path, int64_t start_afresh_over) {
  if (auto size = FileSize(path); size.ok() && *size > start_afresh_over) {
    if (Error err = RemoveFile(path)) return err;
  }
  auto opened = AppendFile::Open(path, 0600);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<const AppendFile> previous = std::make_shared<const AppendFile>(std::move(*opened));
  {
    Slot& slot = TheSlot();
    std::lock_guard lock(slot.mu);
    std::swap(previous, slot.file);
    slot.destination = Destination::kFile;
  }
  return {};  // `previous` closes outside the lock, or after the last line written to it
}

bool CloseFile() {
  Slot& slot = TheSlot();
  std::shared_ptr<const AppendFile> taken;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.file) return false;
    std::swap(taken, slot.file);
    slot.destination = Destination::kNowhere;
  }
  return true;  // `taken` closes here, outside the lock, or after the line a writer is writing
}

}  // namespace vantrel::base::log
