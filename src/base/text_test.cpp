#include "base/text.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0\u3000x\u2003\u0085", "x"},        // no-break space, ideographic space, em space, NEL
      {"\u200bx\u200b", "\u200bx\u200b"},        // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff x \xff", "\xff x \xff"},            // invalid bytes stay
      {"Привет ", "Привет"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_TRUE(IsBlank(" \u00a0\t"));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(TextTest, QuoteEscapesLikeTheUsualQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"кириллица ok", "\"кириллица ok\""},
      {"\xff", "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextTest, SplitJoinAndCase) {
  EXPECT_EQ(Split(",a,,b,", ","), (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ToLowerASCII("S-1-5-21-ABC Ж"), "s-1-5-21-abc Ж");
  EXPECT_TRUE(EqualFoldASCII("S-1-5-21-ABC", "s-1-5-21-abc"));
  EXPECT_FALSE(EqualFoldASCII("S-1-5-21", "S-1-5-22"));
}

}  // namespace
}  // namespace vantrel::base
