#include "ui/guard.h"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::ui {
namespace {

TEST(ConstantTimeEqual, AcceptsOnlyTheSameBytes) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool equal;
  };
  const Case cases[] = {
      {token, true},
      {"1" + token.substr(1), false},                // first byte
      {token.substr(0, 47) + "e", false},            // last byte
      {token.substr(0, 20) + "X" + token.substr(21), false},
      {token + "0", false},                          // one longer
      {token.substr(0, 47), false},                  // one shorter
      {"", false},
      {std::string(token.size(), '\0'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(constantTimeEqual(c.given, token), c.equal) << c.given;
  EXPECT_TRUE(constantTimeEqual("", ""));
  // Bytes that differ only in their high bit still differ.
  EXPECT_FALSE(constantTimeEqual("\x80", "\x00"));
}

}  // namespace
}  // namespace vantrel::ui
