// The licence notice written into every installed bypass engine build.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::zapret {

inline constexpr std::string_view kLicenseFile = "LICENSE.txt";

// The licence of the bypass engine build the client installs.
std::string_view licenseText();

// Writes kLicenseFile (mode 0644) into `folder`, replacing one the archive brought.
base::Error writeLicense(const std::string& folder);

}  // namespace vantrel::zapret
