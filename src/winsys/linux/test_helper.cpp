// Plays another start of the client in the Linux platform tests.
//   winsys_linux_helper take NAME   takes the instance and prints "first" or "second"; a first one
//                                   then prints "show" for every request and waits to be killed
//   winsys_linux_helper ask NAME    asks the running instance to show its window
//   winsys_linux_helper webview     prints the web view runtime's version ("none" for none)
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "winsys/winsys.h"

namespace {

namespace winsys = vantrel::winsys;

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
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
  if (mode == "webview") {
    const std::string version = winsys::WebViewVersion();
    Say(version.empty() ? "none" : version.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: %s take NAME | ask NAME | webview\n", argv[0]);
  return 2;
}
