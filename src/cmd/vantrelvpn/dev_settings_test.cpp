/*
 * Checks how the timings text is split into values and rejects, and how devSettings chooses
 * between environment and defaults. The first test calls the parser directly; the second sets real
 * environment variables and reads them in both modes.
 */
#include "cmd/vantrelvpn/dev_settings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::cmd {
namespace {

using namespace std::chrono_literals;

// The last duplicate wins, so 300 then 50 gives 50 ms. Blank entries are skipped silently, while
// zero, negative, suffixed or valueless entries are reported as written and do not stop later
// ones.
TEST(DevSettingsTest, TimingsTakeKnownNamesInMillisecondsAndReportTheRest) {
  struct Case {
    const char* text;
    base::Duration health_tick;
    base::Duration reconnect_pause;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"", 0ms, 0ms, {}},
      {"health_tick=300, reconnect_pause = 200 ,", 300ms, 200ms, {}},
      {"health_tick=300,health_tick=50", 50ms, 0ms, {}},
      {"healthtick=300", 0ms, 0ms, {"healthtick=300"}},
      {"health_tick=0,reconnect_pause=-5,health_tick", 0ms, 0ms,
       {"health_tick=0", "reconnect_pause=-5", "health_tick"}},
      {"health_tick=1.5s,reconnect_pause=20", 0ms, 20ms, {"health_tick=1.5s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DevTimings timings;
    std::vector<std::string> problems;
    parseDevTimings(c.text, timings, problems);
    EXPECT_EQ(timings.health_tick, c.health_tick);
    EXPECT_EQ(timings.reconnect_pause, c.reconnect_pause);
    // No row names this field, so a nonzero value would mean an entry landed in the wrong one.
    EXPECT_EQ(timings.report, 0ms);
    EXPECT_EQ(problems, c.problems);
  }
}

TEST(DevSettingsTest, ReleaseBuildsIgnoreTheEnvironment) {
  ::setenv("VANTRELVPN_ASSUME_ELEVATED", "1", 1);
  ::setenv("VANTRELVPN_DEV_CA_FILE", "/tmp/ca.pem", 1);
  ::setenv("VANTRELVPN_TIMINGS", "health_tick=300", 1);
  const DevSettings release = devSettings(true);
  EXPECT_FALSE(release.assume_elevated);
  EXPECT_TRUE(release.ca_file.empty());
  EXPECT_EQ(release.timings.health_tick, 0ms);

  const DevSettings development = devSettings(false);
  EXPECT_TRUE(development.assume_elevated);
  EXPECT_EQ(development.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(development.timings.health_tick, 300ms);
  // The environment belongs to the whole process, so leftovers would reach later tests.
  for (const char* name : {"VANTRELVPN_ASSUME_ELEVATED", "VANTRELVPN_DEV_CA_FILE", "VANTRELVPN_TIMINGS"}) ::unsetenv(name);
}

}  // namespace
}  // namespace vantrel::cmd
