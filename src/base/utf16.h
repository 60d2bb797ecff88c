// Text for the Windows system calls, which speak UTF-16; the program's own text is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::base {

// Fails on a NUL inside the text (a system call would see a shorter text) and on bytes that are
// not UTF-8.
Result<std::wstring> ToUTF16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string FromUTF16(std::wstring_view text);

}  // namespace vantrel::base
