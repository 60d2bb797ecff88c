#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "base/files_test_fixture.h"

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

class LogInstallTest : public FilesTest {};

TEST_F(LogInstallTest, LinesGoToTheInstalledFileAndNowhereAfterItIsTaken) {
  const std::string path = Path("app.log");
  Put(path, "earlier line\n");
  ASSERT_FALSE(InstallFile(path, 1024));  // small enough: appended to
  Printf("Vantrel VPN: %s %d", {"строка", 1});
  EXPECT_TRUE(CloseFile());
  EXPECT_FALSE(CloseFile());  // nothing held any more
  Line("после закрытия");     // goes nowhere, must not touch the closed file
  const std::string content = *ReadFile(path);
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(earlier line\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vantrel VPN: строка 1\n)")))
      << content;

  // Grown beyond the limit: started afresh.
  ASSERT_FALSE(InstallFile(path, 10));
  Line("заново");
  EXPECT_TRUE(CloseFile());
  EXPECT_TRUE(ReadFile(path)->ends_with(" заново\n")) << *ReadFile(path);
  EXPECT_FALSE(ReadFile(path)->starts_with("earlier")) << *ReadFile(path);
}

}  // namespace
}  // namespace vantrel::base::log
