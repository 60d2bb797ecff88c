#include "winsys/common/window.h"

#include <gtest/gtest.h>

namespace vantrel::winsys {
namespace {

TEST(WindowRulesTest, ScaleForDPI) {
  struct Case {
    int length;
    int dpi;
    int want;
  };
  const Case cases[] = {{420, 96, 420}, {420, 144, 630}, {420, 120, 525}, {801, 120, 1001}, {420, 0, 420}, {420, -1, 420}};
  for (const Case& c : cases) EXPECT_EQ(scaleForDPI(c.length, c.dpi), c.want) << c.length << " at " << c.dpi;
}

TEST(WindowRulesTest, FitToScreen) {
  struct Case {
    Size size;
    Size workArea;
    Size want;
  };
  const Case cases[] = {
      {{420, 800}, {1366, 728}, {420, 704}},   // a small laptop screen takes the height
      {{420, 800}, {1920, 1040}, {420, 800}},  // room enough: unchanged
      {{420, 800}, {400, 600}, {376, 576}},    // both dimensions
      {{420, 800}, {0, 728}, {420, 800}},      // unknown work area
      {{420, 800}, {1366, 0}, {420, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitToScreen(c.size, c.workArea), c.want) << c.workArea.width << "x" << c.workArea.height;
  }
}

}  // namespace
}  // namespace vantrel::winsys
