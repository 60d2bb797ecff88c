#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "base/win32.h"
#include "winsys/common/relaunch.h"
#include "winsys/windows/test_helper.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

using Args = std::vector<std::string>;

// `parameters` as the started program reads them: after its own name, quoted as the shell quotes it.
Args SplitAsTheProgramWould(const std::string& parameters) {
  auto wide = base::ToUTF16(R"("C:\Program Files\Vantrel VPN\VantrelVPN.exe" )" + parameters);
  if (!wide.ok()) return {"not UTF-8"};
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(wide->c_str(), &count);
  if (split == nullptr) return {"not split"};
  Args arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(base::FromUTF16(split[i]));
  ::LocalFree(split);
  return arguments;
}

// The relaunch's parameters split back by the system give exactly the kept arguments and the marker.
TEST(RelaunchArgumentsTest, TheSystemSplitsThemBackUnchanged) {
  const Args cases[] = {
      {"-api-fallback", R"(C:\dir with space\)", "-log-level=debug"},
      {"", "plain", R"(C:\Users\a\x.exe)", R"(C:\dir\)"},
      {R"(say "hi")", R"(a\"b)", R"(\\"x y)", "\"", "\\", R"(\\)", " "},
      {R"(C:\two\\ trailing\\)", "with\ttab", "-api=https://a b/?q=\"x\"", "Папка с пробелом\\"},
  };
  for (const Args& arguments : cases) {
    Args want = arguments;
    want.insert(want.end(), {"-elevated-from", "S-1-5-21-1"});
    EXPECT_EQ(SplitAsTheProgramWould(relaunchArguments(arguments, "S-1-5-21-1")), want)
        << relaunchArguments(arguments, "S-1-5-21-1");
  }
}

TEST(ElevationTest, CurrentUserSIDIsTheTokenUsersSID) {
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid.ok()) << sid.error().text();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
}

TEST(ElevationTest, HostIsNoARM64) { EXPECT_FALSE(HostIsARM64()); }

TOKEN_ELEVATION_TYPE ElevationType(HANDLE token) {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD bytes = 0;
  ::GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &bytes);
  return type;
}

// An administrator's token comes in a pair, one elevated and one limited (Wine runs programs with
// the elevated one): the helper started with each must tell them apart as the token's own
// elevation type does.
TEST(ElevationTest, ElevatedFollowsTheProcessToken) {
  HANDLE own = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &own));
  const base::UniqueHandle ownToken(own);
  TOKEN_LINKED_TOKEN linked{};
  DWORD bytes = 0;
  ASSERT_TRUE(::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof(linked), &bytes)) << ::GetLastError();
  const base::UniqueHandle linkedToken(linked.LinkedToken);
  HANDLE primary = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                                 &primary));
  const base::UniqueHandle otherToken(primary);

  struct Case {
    const char* name;
    HANDLE token;
  };
  const Case cases[] = {{"own token", own}, {"the linked token", primary}};
  std::vector<TOKEN_ELEVATION_TYPE> types;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TOKEN_ELEVATION_TYPE type = ElevationType(c.token);
    types.push_back(type);
    const DWORD want = type == TokenElevationTypeFull ? testing::kHelperElevated : testing::kHelperNotElevated;
    EXPECT_EQ(testing::RunHelper(testing::kElevationMode, {}, c.token), static_cast<int>(want));
  }
  ASSERT_THAT(types, ::testing::UnorderedElementsAre(TokenElevationTypeFull, TokenElevationTypeLimited));
  EXPECT_EQ(Elevated(), ElevationType(own) == TokenElevationTypeFull);
}

// After the hardening a library is found in the system folder and in folders the program adds, and
// no longer in the program's own folder (nor the current one): a library planted beside the
// program is not loaded in the system's place.
TEST(ElevationTest, HardenedSearchSkipsTheProgramsFolder) {
  const std::wstring folder = testing::ProgramFolder();
  constexpr const wchar_t* kProbe = L"winsys_test_probe.dll";
  ASSERT_NE(::GetFileAttributesW((folder + kProbe).c_str()), INVALID_FILE_ATTRIBUTES) << "no probe library";
  ASSERT_EQ(::GetModuleHandleW(kProbe), nullptr);

  ASSERT_FALSE(HardenDLLSearch());
  EXPECT_EQ(::LoadLibraryW(kProbe), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  const HMODULE system = ::LoadLibraryW(L"version.dll");
  EXPECT_NE(system, nullptr);
  if (system != nullptr) ::FreeLibrary(system);

  const DLL_DIRECTORY_COOKIE added = ::AddDllDirectory(folder.c_str());
  ASSERT_NE(added, nullptr);
  const HMODULE probe = ::LoadLibraryW(kProbe);
  EXPECT_NE(probe, nullptr) << "the folders the program adds are searched";
  if (probe != nullptr) ::FreeLibrary(probe);
  ::RemoveDllDirectory(added);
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
