#include <windows.h>

#include <gtest/gtest.h>

#include "base/system.h"
#include "winsys/common/autostart.h"
#include "winsys/windows/registry.h"
#include "winsys/windows/test_registry.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The one test of the real entry: tests of this program may run at the same time in one prefix.
TEST(AutostartTest, RoundTripInTheRunKey) {
  const testing::SavedRegistryValue saved(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                          L"VantrelVPN");
  auto program = base::RunningExecutable();
  ASSERT_TRUE(program.ok()) << program.error().text();

  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(AutostartEnabled());
  auto run = RegistryKey::Open(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  ASSERT_TRUE(run.ok()) << run.error().text();
  auto command = run->String("VantrelVPN");
  ASSERT_TRUE(command.ok()) << command.error().text();
  EXPECT_EQ(*command, "\"" + *program + "\" -background");
  EXPECT_TRUE(command->ends_with("winsys_windows_test.exe\" -background")) << *command;

  ASSERT_FALSE(SetAutostart(false));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_FALSE(SetAutostart(false)) << "removing a missing entry succeeds";

  ASSERT_FALSE(run->SetString("VantrelVPN", "  \t "));
  EXPECT_FALSE(AutostartEnabled()) << "a blank entry starts nothing";
}

}  // namespace
}  // namespace vantrel::winsys
