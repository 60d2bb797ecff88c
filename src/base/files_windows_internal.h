// What the Windows file helpers would set, for tests: Wine keeps no access list on files, so the
// tests read the list from here instead of from the created file.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace vantrel::base::files_windows {

// The self-relative security descriptor a new file (or folder) of `mode` is created with; empty
// when the mode keeps what the parent folder passes on.
Result<std::string> CreationDescriptor(mode_t mode, bool folder);

}  // namespace vantrel::base::files_windows
