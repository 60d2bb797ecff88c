// Plays another start of the client in the Linux platform tests.
//   winsys_linux_helper take NAME   takes the instance and prints "first" or "second"; a first one
//                                   then prints "show" for every request and waits to be killed
//   winsys_linux_helper ask NAME    asks the running instance to show its window
//   winsys_linux_helper webview     prints the web view runtime's version ("none" for none)
//   winsys_linux_helper elevated NAME=folder…
//                                   takes over the session of the person who asked for elevation
//                                   and prints what it became (see ElevatedStart below)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "winsys/linux/elevated_session.h"
#include "winsys/linux/programs.h"
#include "winsys/winsys.h"

namespace {

namespace winsys = vantrel::winsys;

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The capabilities a program started now holds, as the kernel shows them ("CapPrm:\t…").
std::string PermittedOfChild(bool detached, const std::string& note) {
  const std::string script = "grep '^CapPrm:' /proc/self/status > '" + note + ".part' && mv '" + note + ".part' '" +
                             note + "'";
  if (detached) {
    if (!winsys::DetachedProcess::Start("/bin/sh", {"-c", script}).ok()) return "not started\n";
  } else if (!vantrel::base::RunToEnd("/bin/sh", {"-c", script}, std::chrono::seconds(10)).ok()) {
    return "not started\n";
  }
  for (int attempt = 0; attempt < 1000; ++attempt, ::usleep(10000)) {
    if (auto noted = vantrel::base::ReadFile(note); noted.ok()) return *noted;
  }
  return "nothing noted\n";
}

// After the take-over: "took" or "ordinary", the user numbers, the rights, the session's
// variables, a file made in the home, and what an engine (every child of the client) and a
// program handed to the desktop (the browser) hold.
int ElevatedStart(const std::vector<std::string>& passed) {
  auto took = winsys::takeOverAskingPersonSession(passed);
  if (!took.ok()) {
    Say(took.error().text().c_str());
    return 1;
  }
  Say(*took ? "took" : "ordinary");
  std::printf("uid %u %u\n", ::getuid(), ::geteuid());
  Say(winsys::Elevated() ? "elevated" : "not elevated");
  for (const char* name : {"HOME", "USER", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LOCALAPPDATA"}) {
    const char* value = std::getenv(name);
    std::printf("%s=%s\n", name, value != nullptr ? value : "(unset)");
  }
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/nonexistent";
  Say(vantrel::base::WriteFileAtomic(home + "/made", "", 0600) ? "not made" : "made");
  std::printf("engine %s", PermittedOfChild(false, home + "/engine").c_str());
  std::printf("desktop %s", PermittedOfChild(true, home + "/desktop").c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "take" && argc == 3) {
    const winsys::InstanceLock lock = winsys::SingleInstance(argv[2], [] { Say("show"); });
    Say(lock.first ? "first" : "second");
    if (!lock.first) return 0;
    while (true) ::pause();
  }
  if (mode == "ask" && argc == 3) {
    winsys::AskRunningInstanceToShowWindow(argv[2]);
    return 0;
  }
  if (mode == "elevated") return ElevatedStart(std::vector<std::string>(argv + 2, argv + argc));
  if (mode == "webview") {
    const std::string version = winsys::WebViewVersion();
    Say(version.empty() ? "none" : version.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: %s take NAME | ask NAME | webview | elevated NAME=folder…\n", argv[0]);
  return 2;
}
