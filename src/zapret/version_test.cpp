/*
 * Tables for the three version functions, mixing ordinary inputs with empty and odd ones.
 */
#include "zapret/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantrel::zapret {
namespace {

TEST(VersionTest, Parts) {
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  };
  // Anything but digits only separates, so "r67-2_beta..5" gives 67, 2 and 5. Leading zeros
  // vanish, and the overlong number is held at the 64-bit maximum without disturbing the 1 after
  // it.
  const Case cases[] = {
      {"v1.9.3", {1, 9, 3}},
      {" \tv1.9.3\n", {1, 9, 3}},
      {"1.9.0b", {1, 9, 0}},
      {"72.1", {72, 1}},
      {"vv1", {1}},  // only one "v" is dropped; the other is a separator
      {"r67-2_beta..5", {67, 2, 5}},
      {"", {}},
      {"v", {}},
      {"beta", {}},
      {"007.010", {7, 10}},
      {"99999999999999999999999.1", {std::numeric_limits<int64_t>::max(), 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(versionParts(c.text), c.want);
  }
}

TEST(VersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "1.10" beats "1.9" because 10 and 9 compare as numbers, not as text. An empty text has no
  // parts, so it counts as zeros and falls below "0.0.1".
  const Case cases[] = {
      {"1.10", "1.9", 1},     {"1.9", "1.10", -1},      {"1.9", "1.9.0", 0},     {"1.9.0", "1.9", 0},
      {"2", "1.99.99", 1},    {"v1.9.3", "1.9.3", 0},   {"1.9.3", "1.9.4", -1},  {"1.9.0b", "1.9", 0},
      {"", "", 0},            {"", "0.0.1", -1},        {"0.0.1", "", 1},        {"72.1", "72.0.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

TEST(VersionTest, PlainName) {
  struct Case {
    std::string text;
    bool want;
  };
  // The explicit length 4 keeps the NUL inside the string; built from the bare literal, the text
  // would stop there.
  const Case cases[] = {
      {"1.9.3", true},
      {"72.1-beta", true},
      {"with space", true},
      {"версия", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:", false},
      {"a:b", false},
      {"/", false},
      {std::string("..\0x", 4), false},  // a NUL would make system calls see ".."
      {std::string("1.0\0", 4), false},
      {"1.0\n", false},
      {"tab\tname", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases) {
    // Shows control characters as escapes, which would otherwise garble the trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(isPlainName(c.text), c.want);
  }
}

}  // namespace
}  // namespace vantrel::zapret
