// Facts about the machine the client runs on.
#pragma once

#include <string>

#include "base/context.h"

#include "base/result.h"

namespace vantrel::base {

// The computer's network name as the system reports it.
Result<std::string> HostName();

// Time since the computer started, including time it spent asleep: the difference of two readings
// shows a suspend that the monotonic clock of Context waits does not see.
Duration SinceBoot();

}  // namespace vantrel::base
