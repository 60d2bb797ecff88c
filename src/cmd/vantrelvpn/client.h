// One run of the client once the command line is read: start-up in its fixed order, the window's
// loop on the main thread, and the teardown. The process ends inside.
#pragma once

#include "cmd/vantrelvpn/flags.h"

namespace vantrel::cmd {

[[noreturn]] void RunClient(const Flags& flags);

}  // namespace vantrel::cmd
