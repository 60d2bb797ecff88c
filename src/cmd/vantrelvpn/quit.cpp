#include "cmd/vantrelvpn/quit.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/log.h"
#include "cmd/vantrelvpn/startup.h"

namespace vantrel::cmd {
namespace {

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HoldQuitSignals() {
  const sigset_t set = QuitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchQuitSignals(std::function<void()> quit) {
  std::thread([quit = std::move(quit)] {
    const sigset_t set = QuitSignals();
    bool first = true;
    while (true) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (first) {
        first = false;
        quit();
      }
    }
  }).detach();
}

void StartForcedExit(base::Duration deadline) {
  std::thread([deadline] {
    std::this_thread::sleep_for(deadline);
    base::log::Line("Vantrel VPN: выход занял слишком долго — завершаемся принудительно");
    closeAppLog();
    exitNow(kExitOK);
  }).detach();
}

}  // namespace vantrel::cmd
