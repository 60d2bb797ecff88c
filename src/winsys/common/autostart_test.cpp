#include "winsys/common/autostart.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::winsys {
namespace {

TEST(AutostartEntryTest, CommandQuotesTheProgram) {
  EXPECT_EQ(autostartCommand(R"(C:\Program Files\Vantrel VPN\VantrelVPN.exe)"),
            R"("C:\Program Files\Vantrel VPN\VantrelVPN.exe" -background)");
}

TEST(AutostartEntryTest, DesktopEntry) {
  EXPECT_EQ(autostartDesktopEntry("/opt/vantrelvpn/vantrelvpn"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vantrel VPN\n"
            "Exec=\"/opt/vantrelvpn/vantrelvpn\" -background\n"
            "Terminal=false\n");
}

// The Exec line holds the path as one quoted argument: the quoting escapes first, the string
// escapes over them, and a doubled percent sign so that nothing reads as a field code.
TEST(AutostartEntryTest, DesktopEntryExecLineKeepsAnyPathOneArgument) {
  struct Case {
    std::string program, wantExec;
  };
  const Case cases[] = {
      {"/home/a/Vantrel VPN/vantrelvpn", R"(Exec="/home/a/Vantrel VPN/vantrelvpn" -background)"},
      {"/home/a$b/x", R"(Exec="/home/a\\$b/x" -background)"},
      {"/home/`id`/x", R"(Exec="/home/\\`id\\`/x" -background)"},
      {R"(/home/"q"/x)", R"(Exec="/home/\\"q\\"/x" -background)"},
      {R"(/home/a\b/x)", R"(Exec="/home/a\\\\b/x" -background)"},
      {"/home/100%/x", R"(Exec="/home/100%%/x" -background)"},
      {"/home/a'b;c&d/x", R"(Exec="/home/a'b;c&d/x" -background)"},
      {"/home/new\nline/x", R"(Exec="/home/new\nline/x" -background)"},
  };
  for (const Case& c : cases) {
    const std::string entry = autostartDesktopEntry(c.program);
    EXPECT_NE(entry.find("\n" + c.wantExec + "\n"), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace vantrel::winsys
