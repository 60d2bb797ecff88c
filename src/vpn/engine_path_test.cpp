/*
 * Tests the choice of executable first as a table of plain inputs, then through the real
 * environment and build settings.
 */
#include "vpn/engine_path.h"

#include <gtest/gtest.h>
#include <vantrel/build_settings.h>

#include <cstdlib>

namespace vantrel::vpn {
namespace {

TEST(EnginePathTest, Choice) {
  struct Case {
    const char* name;
    const char* override_value;
    bool release;
    const char* built_in;
    EngineExecutable want;
  };
  const Case cases[] = {
      {"override outside release builds", " /opt/dev/engine ", false, "/usr/lib/engine", {"/opt/dev/engine", false}},
      {"blank override", "  ", false, "/usr/lib/engine", {"/usr/lib/engine", false}},
      {"release builds ignore the override", "/opt/dev/engine", true, "/usr/lib/engine", {"/usr/lib/engine", true}},
      {"relative built-in path lies next to the client", "", true, "vantrel-engine", {"/opt/vantrel/vantrel-engine", false}},
      {"relative built-in path with an ignored override", "/x", true, "vantrel-engine", {"/opt/vantrel/vantrel-engine", true}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the EXPECT checks carry on to the next row.
    SCOPED_TRACE(c.name);
    // The client folder is the same for each row, so the rows with an absolute built-in path also
    // show that it is not prefixed.
    EngineExecutable got = ChooseEnginePath(c.override_value, c.release, c.built_in, "/opt/vantrel");
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.override_ignored, c.want.override_ignored);
  }
}

// Development builds run the stand-in of this tree, and the environment can point elsewhere.
TEST(EnginePathTest, DevelopmentDefaultAndOverride) {
  // A release build would ignore the override set below, so the test stops here in one.
  ASSERT_TRUE(settings::kReleaseBuild.empty());
  ::unsetenv("VANTRELVPN_ENGINE");
  EXPECT_EQ(EnginePath().path, ENGINE_STANDIN);
  ::setenv("VANTRELVPN_ENGINE", "/opt/other/engine", 1);
  // EnginePath reads the variable on each call, so the new value shows at once.
  EXPECT_EQ(EnginePath().path, "/opt/other/engine");
  ::unsetenv("VANTRELVPN_ENGINE");
}

}  // namespace
}  // namespace vantrel::vpn
