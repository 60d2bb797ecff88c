// Shell helpers on Linux: the desktop's opener (xdg-open) for links and folders, error dialogs
// through zenity or kdialog, and the installed WebKitGTK's version.
#include "winsys/linux/shell.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "winsys/common/open_target.h"
#include "winsys/linux/programs.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

// The library a WebKitGTK web view (GTK 3, libsoup 3) is built on.
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

base::Error CheckFolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return base::Error::Errorf("winsys: не удалось открыть папку %q: %w", {path, base::SysErrorf(errno, "stat " + path)});
  }
  if (!S_ISDIR(info.st_mode)) return base::Error::Errorf("winsys: %q не папка", {path});
  return {};
}

struct Dialog {
  std::string program;
  std::vector<std::string> arguments;
};

// An error box of the desktop's dialog program, when there is a display and one is installed.
std::optional<Dialog> ErrorDialog(std::string_view title, std::string_view text) {
  if (!HasDisplay()) return std::nullopt;
  if (auto zenity = FindProgram("zenity")) {
    return Dialog{*zenity, {"--error", "--no-markup", "--title=" + std::string(title), "--text=" + std::string(text)}};
  }
  if (auto kdialog = FindProgram("kdialog")) {
    return Dialog{*kdialog, {"--title", std::string(title), "--error", std::string(text)}};
  }
  return std::nullopt;
}

// Shows the dialog until the person closes it; false when it could not be shown.
bool RunDialog(const Dialog& dialog) {
  auto child = base::ChildProcess::Start(dialog.program, dialog.arguments);
  if (!child.ok()) return false;
  std::optional<base::ExitStatus> ended;
  while (!(ended = (*child)->Wait(std::chrono::hours(1)))) {
  }
  // Both programs end with 0 or 1 once the box is closed, with other codes when they could not show it.
  return ended->kind == base::ExitStatus::Kind::kExited && (ended->code == 0 || ended->code == 1);
}

void WriteToStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// A WebKitGTK version function; 0 when the library has none.
unsigned VersionPart(void* library, const char* name) {
  using Part = unsigned (*)();
  void* symbol = ::dlsym(library, name);
  return symbol != nullptr ? reinterpret_cast<Part>(symbol)() : 0;
}

// Hands `target` to the desktop's opener and waits `verdict_wait` for its verdict.
base::Error RunOpener(const std::string& target, base::Duration verdict_wait) {
  const auto opener = FindProgram("xdg-open");
  if (!opener) return base::Error::New("winsys: не найдена программа xdg-open, которая открывает ссылки и папки");
  auto started = DetachedProcess::Start(*opener, {target});
  if (!started.ok()) return started.error();
  const auto ended = started->WaitFor(verdict_wait);
  if (!ended || ended->Success()) return {};
  return base::Error::Errorf("winsys: xdg-open не открыл %q: %s", {target, ended->Text()});
}

}  // namespace

base::Error openExternal(std::string_view target, base::Duration verdict_wait) {
  if (base::Error err = checkOpenableTarget(target, PathStyle::kPosix)) return err;
  const std::string openable(base::TrimSpace(target));
  if (openable.starts_with('/')) {
    if (base::Error err = CheckFolder(openable)) return err;
  }
  return RunOpener(openable, verdict_wait);
}

base::Error OpenPageInBrowser(const std::string& page_file) {
  struct stat info {};
  if (!page_file.starts_with('/') || ::stat(page_file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return base::Error::Errorf("winsys: страницы %q нет", {page_file});
  }
  return RunOpener(page_file, kOpenerVerdictWait);
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !base::IsBlank(value)) return true;
  }
  return false;
}

base::Error OpenExternal(std::string_view target) { return openExternal(target, kOpenerVerdictWait); }

void ShowError(std::string_view title, std::string_view text) {
  if (auto dialog = ErrorDialog(title, text); dialog && RunDialog(*dialog)) return;
  WriteToStandardError(std::string(title) + ": " + std::string(text) + "\n");
}

std::string WebViewVersion() {
  // GTK's libraries cannot be unloaded safely once loaded; this one stays for the web view.
  void* library = ::dlopen(kWebKitLibrary, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return {};
  const unsigned major = VersionPart(library, "webkit_get_major_version");
  const unsigned minor = VersionPart(library, "webkit_get_minor_version");
  const unsigned micro = VersionPart(library, "webkit_get_micro_version");
  ::dlclose(library);
  if (major == 0) return {};
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

}  // namespace vantrel::winsys
