// Facts about the machine the client runs on.
#pragma once

#include <string>

#include "base/result.h"

namespace vantrel::base {

// The computer's network name as the system reports it.
Result<std::string> HostName();

}  // namespace vantrel::base
