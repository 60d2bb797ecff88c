#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace vantrel::base::log {
namespace {

TEST(LogTest, PrefixIsDateAndTimeWithoutFractions) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 3;
  local.tm_sec = 9;
  EXPECT_EQ(Prefix(local), "2026/01/05 07:03:09 ");
}

std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(LogTest, LinesGoToTheInstalledFileAndNowhereAfterItIsTaken) {
  char dir[] = "/tmp/vantrel-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/app.log";
  {
    std::ofstream old(path);
    old << "earlier line\n";
  }
  ASSERT_FALSE(InstallFile(path, 1024));  // small enough: appended to
  Printf("Vantrel VPN: %s %d", {"строка", 1});
  EXPECT_TRUE(CloseFile());
  EXPECT_FALSE(CloseFile());  // nothing held any more
  Line("после закрытия");     // goes nowhere, must not touch the closed descriptor
  EXPECT_TRUE(std::regex_match(Content(path), std::regex(R"(earlier line\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vantrel VPN: строка 1\n)")))
      << Content(path);

  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace vantrel::base::log
