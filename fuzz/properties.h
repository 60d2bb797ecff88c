// What every fuzz target shares: the check of a property, and a UTF-8 test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace vantrel::fuzz {

// Ends the run when a property does not hold, naming it; libFuzzer keeps the input as a crash.
inline void Require(bool holds, const char* property = "a property of the input") {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}

inline bool IsValidUTF8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto [rune, length] = base::DecodeRune(text, at);
    if (rune < 0) return false;
    at += length;
  }
  return true;
}

}  // namespace vantrel::fuzz
