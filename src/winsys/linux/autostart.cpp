// Autostart on Linux: a desktop entry in the user's XDG autostart folder, which desktops run at
// sign-in.
#include <string>
#include <string_view>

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

}  // namespace

bool AutostartEnabled() {
  auto path = EntryPath();
  if (!path.ok()) return false;
  auto content = base::ReadFile(*path);
  return content.ok() && EntryStarts(*content);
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
