// Shell helpers on Windows: Explorer opens links and folders, a message box shows errors, and the
// registry tells the installed WebView2 runtime's version.
#include "winsys/windows/shell.h"

#include <shellapi.h>

#include <array>

#include "base/text.h"
#include "base/utf16.h"
#include "winsys/common/open_target.h"
#include "winsys/common/relaunch.h"
#include "winsys/windows/registry.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

// Where the runtime's installers record its version: per machine (32-bit registry view first),
// then per user.
constexpr std::string_view kMachineWow64Client =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kClient = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kVersionValue = "pv";
constexpr std::string_view kUnfinishedVersion = "0.0.0.0";

// The target passed the openable check, so it is either an https address or a path on a drive.
bool IsDrivePath(std::string_view target) { return target.size() > 2 && target[1] == ':'; }

// Explorer would run a file it is given: only folders are opened.
base::Error CheckFolder(std::string_view path, const std::wstring& widePath) {
  const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const auto code = static_cast<int>(::GetLastError());
    return base::Error::Errorf("winsys: не удалось открыть папку %q: %w",
                               {path, base::SysErrorf(code, "GetFileAttributesW " + std::string(path))});
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return base::Error::Errorf("winsys: %q не папка", {path});
  return {};
}

}  // namespace

std::string webView2Version(std::span<const RegistryPlace> places) {
  for (const RegistryPlace& place : places) {
    auto key = RegistryKey::Open(place.root, place.path, KEY_QUERY_VALUE);
    if (!key.ok()) continue;
    auto version = key->String(kVersionValue);
    if (version.ok() && !version->empty() && *version != kUnfinishedVersion) return std::move(version).value();
  }
  return {};
}

std::string WebViewVersion() {
  const std::array<RegistryPlace, 3> places{{
      {HKEY_LOCAL_MACHINE, kMachineWow64Client},
      {HKEY_LOCAL_MACHINE, kClient},
      {HKEY_CURRENT_USER, kClient},
  }};
  return webView2Version(places);
}

base::Error openExternal(std::string_view target, const std::wstring& opener) {
  if (base::Error err = checkOpenableTarget(target, PathStyle::kWindows)) return err;
  const std::string_view openable = base::TrimSpace(target);
  auto wide = base::ToUTF16(openable);
  if (!wide.ok()) return wide.error();
  if (IsDrivePath(openable)) {
    if (base::Error err = CheckFolder(openable, *wide)) return err;
  }
  // The opener's command line: the target is one argument, whatever blanks, quotes or trailing
  // backslash it holds.
  auto parameters = base::ToUTF16(quoteArgument(openable));
  if (!parameters.ok()) return parameters.error();
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", opener.c_str(), parameters->c_str(), nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) > 32) return {};
  // Values up to 32 are failures; the precise reason is the thread's last error.
  const DWORD lastError = ::GetLastError();
  const int code = lastError != 0 ? static_cast<int>(lastError) : static_cast<int>(reinterpret_cast<INT_PTR>(result));
  return base::Error::Errorf("winsys: не удалось открыть %q: %w",
                             {openable, base::SysErrorf(code, "ShellExecuteW " + base::FromUTF16(opener))});
}

// Explorer hands an address to the default browser and opens a folder itself.
base::Error OpenExternal(std::string_view target) { return openExternal(target, L"explorer.exe"); }

void ShowError(std::string_view title, std::string_view text) {
  const auto wideTitle = base::ToUTF16(title);
  const auto wideText = base::ToUTF16(text);
  if (!wideTitle.ok() || !wideText.ok()) return;
  ::MessageBoxW(nullptr, wideText->c_str(), wideTitle->c_str(), MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace vantrel::winsys
