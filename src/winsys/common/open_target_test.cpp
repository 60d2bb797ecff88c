#include "winsys/common/open_target.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::winsys {
namespace {

TEST(OpenTargetTest, IsOpenableTarget) {
  struct Case {
    std::string target;
    PathStyle style;
    bool want;
  };
  const Case cases[] = {
      {"https://vantrelvpn.com/account", PathStyle::kWindows, true},
      {"HTTPS://Vantrelvpn.com", PathStyle::kPosix, true},
      {"http://vantrelvpn.com", PathStyle::kWindows, false},
      {"http://vantrelvpn.com", PathStyle::kPosix, false},
      {"mailto:support@vantrelvpn.com", PathStyle::kWindows, false},
      {"file:///C:/Windows", PathStyle::kWindows, false},
      {"file:///etc", PathStyle::kPosix, false},
      {"javascript:alert(1)", PathStyle::kPosix, false},
      {"calc.exe", PathStyle::kWindows, false},
      {"xterm -e sh", PathStyle::kPosix, false},
      {R"(C:\Users\a\AppData)", PathStyle::kWindows, true},
      {"d:/logs", PathStyle::kWindows, true},
      {"C:", PathStyle::kWindows, false},
      {"C:relative", PathStyle::kWindows, false},
      {R"(relative\path)", PathStyle::kWindows, false},
      {R"(\\server\share)", PathStyle::kWindows, false},
      {"1:/x", PathStyle::kWindows, false},  // not a drive letter
      {"/home/a/.vantrelvpn", PathStyle::kWindows, false},
      {"/home/a/.vantrelvpn", PathStyle::kPosix, true},
      {"home/a", PathStyle::kPosix, false},
      {"~/x", PathStyle::kPosix, false},
      {R"(C:\Users)", PathStyle::kPosix, false},
      {"https://a.example/\n--help", PathStyle::kPosix, false},
      {"/tmp/x\r", PathStyle::kPosix, false},
      {"", PathStyle::kPosix, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOpenableTarget(c.target, c.style), c.want) << c.target;
  }
}

TEST(OpenTargetTest, CheckOpenableTargetTrimsAndNamesTheRefusedTarget) {
  struct Case {
    std::string target, wantError;
  };
  const Case cases[] = {
      {"", "winsys: пустой адрес"},
      {" \t\n", "winsys: пустой адрес"},
      {"  http://vantrelvpn.com  ", R"(winsys: адрес "http://vantrelvpn.com" не разрешён к открытию)"},
      {R"(say "x")", R"(winsys: адрес "say \"x\"" не разрешён к открытию)"},
      {" https://vantrelvpn.com\n", ""},
      {"\t/tmp ", ""},
  };
  for (const Case& c : cases) {
    base::Error err = checkOpenableTarget(c.target, PathStyle::kPosix);
    EXPECT_EQ(err ? err.text() : "", c.wantError) << c.target;
  }
}

}  // namespace
}  // namespace vantrel::winsys
