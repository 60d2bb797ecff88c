/*
 * Pins the accepted flag forms, the exact error texts and the full usage listing. The parsing
 * tests are mostly tables of argument lists run through ParseFlags, with fields compared one by
 * one so that a failure shows which differs.
 */
#include "cmd/vantrelvpn/flags.h"

#include <gtest/gtest.h>

namespace vantrel::cmd {
namespace {

using Outcome = ParsedFlags::Outcome;

// The expected Flags are filled by position, from api to rest, so reordering the struct's members
// changes what these rows mean. The elevated_env member comes last and is left out of them.
TEST(FlagsTest, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{}, Flags{}},
      {{"-api=https://a.example", "--api-fallback", " x , y ", "-log-level=info"},
       Flags{"https://a.example", " x , y ", "info", false, false, "", {}}},
      {{"--background", "-version=false", "-elevated-from", "S-1-5-21"},
       Flags{"", "", "warn", false, true, "S-1-5-21", {}}},
      {{"-version=T", "-background=0"}, Flags{"", "", "warn", true, false, "", {}}},
      {{"-api=", "-log-level", "--"}, Flags{"", "", "--", false, false, "", {}}},  // a text flag takes the next word
      {{"-background", "file.txt", "-version"}, Flags{"", "", "warn", false, true, "", {"file.txt", "-version"}}},
      {{"--", "-version"}, Flags{"", "", "warn", false, false, "", {"-version"}}},
      {{"-", "-version"}, Flags{"", "", "warn", false, false, "", {"-", "-version"}}},
  };
  for (const auto& c : cases) {
    ParsedFlags parsed = ParseFlags(c.args);
    ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.error;
    // No row passes this flag, so it is checked here instead of against the expected value.
    EXPECT_TRUE(parsed.flags.elevated_env.empty());
    const Flags& got = parsed.flags;
    EXPECT_EQ(got.api, c.want.api);
    EXPECT_EQ(got.api_fallback, c.want.api_fallback);
    EXPECT_EQ(got.log_level, c.want.log_level);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.background, c.want.background);
    EXPECT_EQ(got.elevated_from, c.want.elevated_from);
    EXPECT_EQ(got.rest, c.want.rest);
  }
}

// The second HOME is kept beside the first rather than replacing it, and a text flag in between
// does not break the list.
TEST(FlagsTest, ARepeatedListFlagCollectsItsValuesInOrder) {
  ParsedFlags parsed = ParseFlags({"-elevated-env", "HOME=/home/a", "--elevated-env=XDG_RUNTIME_DIR=/run/user/1000",
                                   "-elevated-from", "1000", "-elevated-env", "HOME=/home/b"});
  ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.error;
  EXPECT_EQ(parsed.flags.elevated_env,
            (std::vector<std::string>{"HOME=/home/a", "XDG_RUNTIME_DIR=/run/user/1000", "HOME=/home/b"}));
  EXPECT_EQ(parsed.flags.elevated_from, "1000");
  // A list flag needs a value just as a text flag does.
  EXPECT_EQ(ParseFlags({"-elevated-env"}).error, "flag needs an argument: -elevated-env");
}

// Help returns before "-nope" is examined, whereas a valid "-version" does not hide the unknown
// flag after it. Messages name the flag with one dash even when two were typed.
TEST(FlagsTest, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope"},
      {{"--api"}, Outcome::kError, "flag needs an argument: -api"},
      {{"-background=maybe"}, Outcome::kError, "invalid boolean value \"maybe\" for -background: parse error"},
      {{"---api=x"}, Outcome::kError, "bad flag syntax: ---api=x"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help", "-nope"}, Outcome::kHelp, ""},
      {{"-version", "-nope"}, Outcome::kError, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    ParsedFlags parsed = ParseFlags(c.args);
    // The first argument labels a failure, so each row needs at least one.
    EXPECT_EQ(parsed.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The listing is compared whole, so a change to a flag's help text, order or default must be
// repeated here. Only log-level shows a default because the other text flags start empty.
TEST(FlagsTest, UsageListsEveryFlagWithHelpAndDefault) {
  EXPECT_EQ(Usage("vantrelvpn"),
            "Usage of vantrelvpn:\n"
            "  -api string\n    \tадрес бэкенда (переопределяет сборочный)\n"
            "  -api-fallback string\n    \tзапасные адреса бэкенда через запятую\n"
            "  -background\n    \tзапуститься в трей, без окна\n"
            "  -elevated-env value\n    \tслужебный: папка сеанса человека, запросившего повышение (ИМЯ=путь), по "
            "одной на флаг\n"
            "  -elevated-from string\n    \tслужебный: SID учётной записи, из-под которой запросили повышение\n"
            "  -log-level string\n    \tуровень логов ядра: warn или info (default \"warn\")\n"
            "  -version\n    \tпоказать версию и выйти\n");
  // The number comes from the build settings, so a version change must be made here too.
  EXPECT_EQ(VersionLine(), "Vantrel VPN для Windows 1.6.4");
}

}  // namespace
}  // namespace vantrel::cmd
