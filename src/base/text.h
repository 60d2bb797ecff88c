// Text helpers shared by every module. All text is UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {

// Removes leading and trailing Unicode white space (ASCII blanks, NEL, NBSP and the Unicode space
// separators), the same set every "trimmed" value in the client is trimmed of.
std::string_view TrimSpace(std::string_view text);
bool IsBlank(std::string_view text);

// Double-quoted form with backslash escapes; printable Unicode stays as it is, invalid bytes become \x..
std::string Quote(std::string_view text);

// Splits at every occurrence of `separator`; an empty text gives one empty entry.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

std::string ToLowerASCII(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Joins entries with `separator` between them.
std::string Join(const std::vector<std::string>& entries, std::string_view separator);

}  // namespace vantrel::base
