/*
 * Runs the listing, titling, lookup and default choice of strategies against real folders. A test
 * that needs files makes a Sandbox, fills it through WriteFiles and compares the results with
 * exact values, so both the filter and the order are pinned down. Titles touches no disk and feeds
 * IDs straight to strategyTitle.
 */
#include "zapret/strategies.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "zapret/test_engine.h"

namespace vantrel::zapret {
namespace {

using testing::Sandbox;

void WriteFiles(const Sandbox& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) testing::WriteTestFile(dir.Path(name), "exit 0\n");
}

TEST(StrategiesTest, ListedRecommendedFirstThenInByteOrder) {
  Sandbox dir;
  // service.bat, check.bat and CHECK.bat must be dropped by name in either letter case, Upper.BAT
  // by its upper-case extension, and general.bat.txt because ".bat" is not at its end.
  WriteFiles(dir, {"general.bat", "general (ALT).bat", "discord.bat", "general_alt2.bat", "Zeta.bat", "service.bat",
                   "check.bat", "CHECK.bat", "Upper.BAT", "notes.txt", "general.bat.txt"});
  // The extension alone is not enough: a folder must not be listed.
  std::filesystem::create_directory(dir.Path("folder.bat"));

  // After the recommended one comes plain byte order: "Z" (0x5A) sorts before "d" (0x64), and the
  // space in "general (ALT)" (0x20) before the "_" of "general_alt2" (0x5F).
  const std::vector<Strategy> want = {
      {"general", "Обычный (рекомендуется)", true, dir.Path("general.bat")},
      {"Zeta", "Вариант Zeta", false, dir.Path("Zeta.bat")},
      {"discord", "Вариант discord", false, dir.Path("discord.bat")},
      {"general (ALT)", "Вариант ALT", false, dir.Path("general (ALT).bat")},
      {"general_alt2", "Вариант _alt2", false, dir.Path("general_alt2.bat")},
  };
  EXPECT_EQ(Strategies(dir.path()), want);
  EXPECT_EQ(DefaultStrategy(dir.path()), "general");
}

TEST(StrategiesTest, Titles) {
  const std::pair<std::string, std::string> cases[] = {
      {"general", "Обычный (рекомендуется)"},
      {"GENERAL", "Обычный (рекомендуется)"},
      {"general (ALT)", "Вариант ALT"},
      {"general_alt2", "Вариант _alt2"},
      {"general  ( FAKE TLS )", "Вариант FAKE TLS"},
      {"discord", "Вариант discord"},
      {"General (ALT)", "Вариант General (ALT"},  // only the lower-case prefix is dropped
      {"general()", "general()"},                 // nothing left: the ID itself
      {"(  )", "(  )"},
  };
  for (const auto& [id, title] : cases) EXPECT_EQ(strategyTitle(id), title) << id;
}

TEST(StrategiesTest, FindIgnoresLetterCase) {
  Sandbox dir;
  WriteFiles(dir, {"General (ALT).bat", "discord.bat", "service.bat"});
  const auto found = FindStrategy(dir.path(), "gENERAL (alt)");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, "General (ALT)");
  EXPECT_EQ(found->path, dir.Path("General (ALT).bat"));
  EXPECT_FALSE(FindStrategy(dir.path(), "general").has_value());
  // The file exists, but lookup sees only what the listing keeps.
  EXPECT_FALSE(FindStrategy(dir.path(), "service").has_value());
  EXPECT_FALSE(FindStrategy(dir.path(), "").has_value());
}

TEST(StrategiesTest, DefaultWithoutTheRecommendedOne) {
  Sandbox dir;
  WriteFiles(dir, {"general_alt.bat", "discord.bat", "check.bat"});
  // check.bat would sort first if it counted as a strategy.
  EXPECT_EQ(DefaultStrategy(dir.path()), "discord");

  Sandbox empty;
  WriteFiles(empty, {"service.bat"});
  EXPECT_EQ(DefaultStrategy(empty.path()), "");
  EXPECT_TRUE(Strategies(empty.Path("missing")).empty());
}

}  // namespace
}  // namespace vantrel::zapret
