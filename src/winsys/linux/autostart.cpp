// Autostart on Linux: a desktop entry in the user's XDG autostart folder, which desktops run at
// sign-in.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "winsys/common/autostart.h"
#include "winsys/linux/programs.h"
#include "winsys/linux/xdg.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

constexpr std::string_view kEntryFileName = "vantrelvpn.desktop";
constexpr std::string_view kEntryGroup = "[Desktop Entry]";

base::Result<std::string> EntryPath() {
  base::Result<std::string> config = ConfigHome();
  if (!config.ok()) return config.error();
  return base::JoinPath(base::JoinPath(*config, "autostart"), kEntryFileName);
}

// Whether a desktop starts the entry: its Exec line is not blank, and it is not switched off
// (Hidden=true by the XDG autostart rules, X-GNOME-Autostart-enabled=false in GNOME's settings).
bool EntryStarts(std::string_view content) {
  bool in_entry_group = false;
  bool runs_something = false;
  bool switched_off = false;
  for (const std::string& raw : base::Split(content, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.starts_with('[')) {
      in_entry_group = line == kEntryGroup;
      continue;
    }
    const size_t equals = line.find('=');
    if (!in_entry_group || line.starts_with('#') || equals == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, equals));
    const std::string_view value = base::TrimSpace(line.substr(equals + 1));
    if (key == "Exec") runs_something = !value.empty();
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      switched_off = true;
    }
  }
  return runs_something && !switched_off;
}

// A change made less than this before a read may be followed by another within the same tick of
// the file system's clock (a whole second on some), which leaves the stamp as it was.
constexpr std::chrono::seconds kSettled{1};

// The entry's file as one look (stat) sees it. Any write changes its change time, and a
// replacement its inode: an equal stamp means the same content once the change has settled.
struct FileStamp {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanos = 0;
  int64_t changedSeconds = 0;
  int64_t changedNanos = 0;

  bool operator==(const FileStamp&) const = default;

  bool SettledAt(std::chrono::system_clock::time_point now) const {
    using std::chrono::system_clock;
    const auto sinceEpoch = std::chrono::seconds(changedSeconds) + std::chrono::nanoseconds(changedNanos);
    const system_clock::time_point changed(std::chrono::duration_cast<system_clock::duration>(sinceEpoch));
    return now - changed >= kSettled;
  }
};

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{path,
                   static_cast<uint64_t>(info.st_dev),
                   static_cast<uint64_t>(info.st_ino),
                   static_cast<int64_t>(info.st_size),
                   static_cast<int64_t>(info.st_mtim.tv_sec),
                   static_cast<int64_t>(info.st_mtim.tv_nsec),
                   static_cast<int64_t>(info.st_ctim.tv_sec),
                   static_cast<int64_t>(info.st_ctim.tv_nsec)};
}

// The App reads the setting back at every snapshot of its state: the entry is read and parsed again
// only when its stamp changed, otherwise one stat answers.
class LastRead {
 public:
  std::optional<bool> Find(const FileStamp& stamp) {
    std::lock_guard lock(mu_);
    if (stamp_ != stamp) return std::nullopt;
    return starts_;
  }
  void Remember(FileStamp stamp, bool starts) {
    std::lock_guard lock(mu_);
    stamp_ = std::move(stamp);
    starts_ = starts;
  }

 private:
  std::mutex mu_;
  std::optional<FileStamp> stamp_;  // guarded by mu_
  bool starts_ = false;             // guarded by mu_
};

LastRead& LastEntryRead() {
  static LastRead last;
  return last;
}

}  // namespace

bool AutostartEnabled() {
  auto path = EntryPath();
  if (!path.ok()) return false;
  const auto now = std::chrono::system_clock::now();
  std::optional<FileStamp> stamp = StampOf(*path);
  if (!stamp) return false;
  if (std::optional<bool> known = LastEntryRead().Find(*stamp)) return *known;
  // Read after the look: a change in between gives a newer stamp at the next look.
  auto content = base::ReadFile(*path);
  const bool starts = content.ok() && EntryStarts(*content);
  if (stamp->SettledAt(now)) LastEntryRead().Remember(std::move(*stamp), starts);
  return starts;
}

base::Error SetAutostart(bool on) {
  auto path = EntryPath();
  if (!path.ok()) return path.error();
  if (!on) {
    base::Error err = base::RemoveFile(*path);
    if (err && !base::IsNotExist(err)) return base::Error::Errorf("winsys: не удалось выключить автозапуск: %w", {err});
    return {};
  }
  auto program = RunningProgram();
  if (!program.ok()) return program.error();
  base::Error err = base::MakeDirs(base::DirName(*path), 0700);
  if (!err) err = base::WriteFileAtomic(*path, autostartDesktopEntry(*program), 0644);
  if (err) return base::Error::Errorf("winsys: не удалось включить автозапуск: %w", {err});
  return {};
}

}  // namespace vantrel::winsys
