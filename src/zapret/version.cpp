/*
 * Reads version texts as lists of numbers, compares those lists part by part from the left, and
 * separately checks whether a text can serve as one folder name.
 */
#include "zapret/version.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace vantrel::zapret {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int64_t readNumber(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t number = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Testing before multiplying avoids signed overflow: at 922337203685477580 a digit 7 still
    // fits and gives exactly the maximum, while 8 would pass it and returns the maximum instead.
    if (number > (kMax - digit) / 10) return kMax;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

std::vector<int64_t> versionParts(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<int64_t> parts;
  size_t at = 0;
  while (at < text.size()) {
    if (!isDigit(text[at])) {
      ++at;
      continue;
    }
    const size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    parts.push_back(readNumber(text.substr(start, at - start)));
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<int64_t> left = versionParts(a);
  const std::vector<int64_t> right = versionParts(b);
  const size_t length = std::max(left.size(), right.size());
  for (size_t i = 0; i < length; ++i) {
    const int64_t x = i < left.size() ? left[i] : 0;
    const int64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool isPlainName(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // char may be signed, and the bytes of "версия" would then be negative and count as below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace vantrel::zapret
