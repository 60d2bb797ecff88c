// Autostart on Windows: a value under the current user's Run key, which the shell runs at sign-in.
#include <windows.h>

#include <string_view>

#include "base/system.h"
#include "base/text.h"
#include "winsys/common/autostart.h"
#include "winsys/windows/registry.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

base::Error EnableAutostart(const RegistryKey& run) {
  auto program = base::RunningExecutable();
  if (!program.ok()) return program.error();
  if (base::Error err = run.SetString(kAutostartName, autostartCommand(*program))) {
    return base::Error::Errorf("winsys: не удалось включить автозапуск: %w", {err});
  }
  return {};
}

base::Error DisableAutostart(const RegistryKey& run) {
  base::Error err = run.DeleteValue(kAutostartName);
  const base::SysError* system = err.As<base::SysError>();
  if (!err || (system != nullptr && system->code == ERROR_FILE_NOT_FOUND)) return {};  // already off
  return base::Error::Errorf("winsys: не удалось выключить автозапуск: %w", {err});
}

}  // namespace

bool AutostartEnabled() {
  auto run = RegistryKey::Open(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE);
  if (!run.ok()) return false;
  auto command = run->String(kAutostartName);
  return command.ok() && !base::IsBlank(*command);
}

base::Error SetAutostart(bool on) {
  auto run = RegistryKey::Create(HKEY_CURRENT_USER, kRunKey, KEY_SET_VALUE);
  if (!run.ok()) return base::Error::Errorf("winsys: не удалось открыть раздел автозапуска: %w", {run.error()});
  return on ? EnableAutostart(*run) : DisableAutostart(*run);
}

}  // namespace vantrel::winsys
