// Text helpers shared by every module. All text is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::base {

// Removes leading and trailing Unicode white space (ASCII blanks, NEL, NBSP and the Unicode space
// separators), the same set every "trimmed" value in the client is trimmed of.
std::string_view TrimSpace(std::string_view text);
bool IsBlank(std::string_view text);

// Decodes the UTF-8 sequence starting at `pos` (< text.size()): the code point and its length in
// bytes, or -1 and 1 when the byte there does not start a valid, shortest-form sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view text, size_t pos);

// Double-quoted form with backslash escapes; printable Unicode stays as it is, invalid bytes become \x..
std::string Quote(std::string_view text);

// Splits at every occurrence of `separator`; an empty text gives one empty entry.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

std::string ToLowerASCII(std::string_view text);
// Lower-cases the letters of the Latin, Greek, Cyrillic and Armenian scripts (and the full-width
// Latin ones) by their simple one-to-one mapping; other characters and invalid bytes stay as they are.
std::string ToLower(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Joins entries with `separator` between them.
std::string Join(const std::vector<std::string>& entries, std::string_view separator);

}  // namespace vantrel::base
