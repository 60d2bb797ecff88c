// The ways out of a run: the process's interrupt and termination signals turned into a quit
// request, and the forced exit that ends a shutdown taking too long.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace vantrel::cmd {

inline constexpr base::Duration kExitDeadline = std::chrono::seconds(25);

// Holds the interrupt and termination signals back from every thread started after it, so that
// only WatchQuitSignals takes them. Call first thing in main, before any thread exists; a signal
// that arrives meanwhile waits for the watcher.
void HoldQuitSignals();

// Calls `quit` on a thread of its own at the first interrupt or termination signal; later signals
// are taken and ignored. The thread lives to the end of the process.
void WatchQuitSignals(std::function<void()> quit);

// A timer on a thread of its own: unless the process has ended `deadline` from now, it logs that
// the exit took too long, closes the application log and ends the process with exit code 0.
void StartForcedExit(base::Duration deadline);

}  // namespace vantrel::cmd
