#include "winsys/common/relaunch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::winsys {
namespace {

using Args = std::vector<std::string>;

TEST(RelaunchTest, ArgumentListDropsBackgroundAndEarlierMarker) {
  struct Case {
    std::string name;
    Args arguments;
    std::string sid;
    Args want;
  };
  const Case cases[] = {
      {"old marker and SID replaced", {"-background", "-elevated-from", "S-1-old", "a", "b"}, "S-1-new",
       {"a", "b", "-elevated-from", "S-1-new"}},
      {"double-dash forms", {"--background", "--elevated-from", "S-1-old", "x"}, "1000",
       {"x", "-elevated-from", "1000"}},
      {"marker with equals sign", {"-elevated-from=S-1-old", "--elevated-from=1000", "x"}, "1001",
       {"x", "-elevated-from", "1001"}},
      {"background with a value is kept", {"-background=false", "--background=1"}, "",
       {"-background=false", "--background=1"}},
      {"marker without its value at the end", {"x", "-elevated-from"}, "", {"x"}},
      {"no identity, no marker", {"-log-level=info"}, "", {"-log-level=info"}},
      {"nothing given", {}, "1000", {"-elevated-from", "1000"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relaunchArgumentList(c.arguments, c.sid), c.want) << c.name;
  }
}

TEST(RelaunchTest, QuoteArgument) {
  struct Case {
    std::string argument, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Users\a\x.exe)", R"(C:\Users\a\x.exe)"},  // backslashes alone are not touched
      {"with space", R"("with space")"},
      {"with\ttab", "\"with\ttab\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // nor a trailing one where no quote follows
      {R"(C:\a b\c)", R"("C:\a b\c")"},
      // Backslashes before a quote are doubled, the closing quote included.
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\two\\ trailing\\)", R"("C:\two\\ trailing\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\"x y)", R"("\\\\\"x y")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArgument(c.argument), c.want) << c.argument;
  }
}

TEST(RelaunchTest, ArgumentsAsOneCommandLine) {
  EXPECT_EQ(relaunchArguments({"-background", "-api=https://a b", "", R"(q"q)"}, "S-1-5-21-1"),
            R"("-api=https://a b" "" "q\"q" -elevated-from S-1-5-21-1)");
  EXPECT_EQ(relaunchArguments({"-api-fallback", R"(C:\dir with space\)"}, "S-1-5-21-1"),
            R"(-api-fallback "C:\dir with space\\" -elevated-from S-1-5-21-1)");
  EXPECT_EQ(relaunchArguments({"-background"}, ""), "");
}

}  // namespace
}  // namespace vantrel::winsys
