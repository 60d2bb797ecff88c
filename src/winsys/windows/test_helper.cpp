// Plays another start of the client in the Windows platform tests; the answer is the exit code.
//   winsys_windows_helper take NAME   takes the instance and gives it up again: 10 first, 11 second
//   winsys_windows_helper ask NAME    asks the running instance to show its window: 0
#include <cstdio>
#include <string_view>

#include "winsys/winsys.h"

namespace {

constexpr int kFirst = 10;
constexpr int kSecond = 11;
constexpr int kUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  namespace winsys = vantrel::winsys;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "take" && argc == 3) {
    const winsys::InstanceLock lock = winsys::SingleInstance(argv[2], [] {});
    lock.release();
    return lock.first ? kFirst : kSecond;
  }
  if (mode == "ask" && argc == 3) {
    winsys::AskRunningInstanceToShowWindow(argv[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: %s take NAME | ask NAME\n", argv[0]);
  return kUsage;
}
