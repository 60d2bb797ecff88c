// What the client may hand to the system's opener: https addresses and absolute folder paths
// only, since targets come from outside.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vantrel::winsys {

enum class PathStyle { kWindows, kPosix };

// An https address in any letter case, or an absolute path: a drive letter, a colon and a slash or
// backslash on Windows; a leading "/" on POSIX systems. Nothing that holds a control character.
bool isOpenableTarget(std::string_view target, PathStyle style);
// "winsys: пустой адрес" or "winsys: адрес %q не разрешён к открытию" for a target refused as
// above (trimmed first); no error for an openable one.
base::Error checkOpenableTarget(std::string_view target, PathStyle style);

}  // namespace vantrel::winsys
