#include <windows.h>

#include <gtest/gtest.h>

#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

TEST(ElevationTest, CurrentUserSIDIsTheTokenUsersSID) {
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid.ok()) << sid.error().text();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
}

TEST(ElevationTest, HostFactsAnswerOnAnX64Host) {
  EXPECT_FALSE(HostIsARM64());
  (void)Elevated();  // either answer; the token is read and closed
}

TEST(ElevationTest, HardenedSearchStillLoadsSystemLibraries) {
  EXPECT_FALSE(HardenDLLSearch());
  const HMODULE library = ::LoadLibraryW(L"version.dll");
  EXPECT_NE(library, nullptr);
  if (library != nullptr) ::FreeLibrary(library);
}

TEST(ElevationTest, DeclinedIsAccessDeniedOrCancelledFirstInTheChain) {
  struct Case {
    const char* name;
    base::Error err;
    bool declined;
  };
  const Case cases[] = {
      {"no error", {}, false},
      {"access denied", base::SysErrorf(ERROR_ACCESS_DENIED, "ShellExecuteW runas"), true},
      {"cancelled", base::SysErrorf(ERROR_CANCELLED, "ShellExecuteW runas"), true},
      {"wrapped", base::Error::Errorf("winsys: перезапуск: %w", {base::SysErrorf(ERROR_CANCELLED, "ShellExecuteW")}),
       true},
      {"file not found", base::SysErrorf(ERROR_FILE_NOT_FOUND, "ShellExecuteW runas"), false},
      {"no system error", base::Error::New("winsys: что-то другое"), false},
      {"another system error first",
       base::Error::Errorf("%w", {base::Error::WithPayload("outer", base::SysError{ERROR_FILE_NOT_FOUND},
                                                           base::SysErrorf(ERROR_CANCELLED, "inner"))}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsElevationDeclined(c.err), c.declined);
  }
}

}  // namespace
}  // namespace vantrel::winsys
