/*
 * Table-driven checks of trimming, quoting, splitting, joining and case folding, with invalid
 * bytes and non-ASCII scripts among the inputs. Failed trimming and lower-casing cases print their
 * input.
 */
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
  // Separators at both ends and side by side each yield an empty entry, so four commas make five
  // parts.
  EXPECT_EQ(Split(",a,,b,", ","), (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  // The Cyrillic capital stays, which sets this function apart from ToLower.
  EXPECT_EQ(ToLowerASCII("S-1-5-21-ABC Ж"), "s-1-5-21-abc Ж");
  EXPECT_TRUE(EqualFoldASCII("S-1-5-21-ABC", "s-1-5-21-abc"));
  struct Case {
    std::string_view text, lower;
  };
  // "\xc0" and "B" are separate literals because B is a hex digit and would otherwise become part
  // of the escape.
  for (const Case& c : {Case{"ИВАН@Почта.РФ", "иван@почта.рф"}, Case{"ЁЛКА Ђ Ѯ Ӂ Ӏ Ԯ", "ёлка ђ ѯ ӂ ӏ ԯ"},
                        Case{"ÀÉÎÕÜ×Þ ß ẞ", "àéîõü×þ ß ß"}, Case{"ĀĞİĽŁŸŽ", "āğiľłÿž"},
                        Case{"ΑΣΩ Ά Ό Ώ", "ασω ά ό ώ"}, Case{"ԱՖ", "աֆ"}, Case{"ẠỲ Ｗ", "ạỳ ｗ"},
                        Case{"a\xff\xc0" "B", "a\xff\xc0" "b"}, Case{"日本 ✓ 1-_", "日本 ✓ 1-_"}}) {
    EXPECT_EQ(ToLower(c.text), c.lower) << c.text;
  }
  EXPECT_FALSE(EqualFoldASCII("S-1-5-21", "S-1-5-22"));
}

}  // namespace
}  // namespace vantrel::base
