/*
 * Checks the decoding and header rules on literal values, with no server or connection involved.
 */
#include "net/message.h"

#include <gtest/gtest.h>

namespace vantrel::net {
namespace {

TEST(PercentDecode, UndoesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view in;
    bool plusIsSpace;
    std::optional<std::string> want;
  };
  // The last row shows that decoding works on bytes: three escapes become the three UTF-8 bytes of
  // one character.
  const Case cases[] = {
      {"/a%20b/%2F", false, "/a b//"}, {"a+b", false, "a+b"}, {"a+b", true, "a b"},
      {"%", false, std::nullopt},      {"%4", false, std::nullopt}, {"%zz", false, std::nullopt},
      {"%e2%82%ac", false, "\u20ac"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plusIsSpace), c.want) << c.in;
}

TEST(QueryValue, TakesTheFirstDecodedValueOfAKey) {
  EXPECT_EQ(QueryValue("t=abc&t=def", "t"), "abc");
  // Each character is decoded once, so the '+' that comes from %2B is not turned into a space.
  EXPECT_EQ(QueryValue("x=1&t=a%2Bb+c", "t"), "a+b c");
  EXPECT_EQ(QueryValue("tt=1&t", "t"), "");
  EXPECT_EQ(QueryValue("", "t"), "");
  // A first value that cannot be decoded does not count as found; the search goes on to the
  // second.
  EXPECT_EQ(QueryValue("t=%zz&t=ok", "t"), "ok");
}

TEST(Request, AnEmptyHeaderIsPresentAnAbsentOneIsNot) {
  Request req;
  req.headers = {{"authorization", ""}};
  EXPECT_TRUE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_FALSE(req.HasHeader("Proxy-Authorization"));
}

TEST(Response, SetReplacesEveryValueOfTheNameWhateverItsCase) {
  Response res;
  res.headers = {{"content-type", "a"}, {"X", "1"}, {"Content-Type", "b"}};
  res.SetBody("{}", "application/json");
  EXPECT_EQ(res.Header("CONTENT-TYPE"), "application/json");
  // Three fields become two: both spellings of the name go, "X" stays and the new field is
  // appended.
  EXPECT_EQ(res.headers.size(), 2u);
}

}  // namespace
}  // namespace vantrel::net
