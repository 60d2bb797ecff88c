#include "base/log.h"

#include <fcntl.h>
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

TEST(LogTest, LinesGoToTheInstalledFileAndNowhereAfterItIsTaken) {
  char path[] = "/tmp/vantrel-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  InstallFile(fd);
  Printf("Vantrel VPN: %s %d", {"строка", 1});
  EXPECT_TRUE(CloseFile());
  EXPECT_FALSE(CloseFile());  // nothing held any more
  Line("после закрытия");     // goes nowhere, must not touch the closed descriptor

  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_TRUE(std::regex_match(content.str(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vantrel VPN: строка 1\n)")))
      << content.str();
  std::remove(path);
}

}  // namespace
}  // namespace vantrel::base::log
