// Release versions: ordering by their numeric parts, and the names that may serve as folder names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::zapret {

// The numbers of a version text: white space trimmed, one leading "v" dropped, then every run of
// ASCII digits read as a decimal number ("v1.9.3" gives 1, 9, 3; "1.9.0b" gives 1, 9, 0). A number
// too long for 64 bits counts as the largest one.
std::vector<int64_t> versionParts(std::string_view text);

// -1, 0 or 1 as `a` is older than, as new as, or newer than `b`; missing parts count as 0, so
// "1.9" equals "1.9.0".
int compareVersions(std::string_view a, std::string_view b);

// A single path element that names nothing else: not empty, not "." or "..", without "/", "\",
// ":" or control characters (a NUL would cut the name short in every system call).
bool isPlainName(std::string_view text);

}  // namespace vantrel::zapret
