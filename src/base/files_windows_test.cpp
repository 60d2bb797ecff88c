/*
 * Tests what is particular to Windows in the file helpers: the access list for new files and
 * folders, the source of the home folder and paths with both separators. AccessOf decodes the
 * bytes from CreationDescriptor into an Access, with CurrentUser telling whether an entry is for
 * the user running the test. HomeDirTest changes a variable of the whole process, so it saves the
 * value before each test and restores it afterwards.
 */
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/files.h"
#include "base/files_test_fixture.h"
#include "base/files_windows_internal.h"
#include "base/utf16.h"

namespace vantrel::base {
namespace {

// An access list as the system reads it back.
struct Access {
  bool is_protected = false;
  struct Entry {
    bool current_user = false;
    DWORD permissions = 0;
    DWORD inheritance = 0;
  };
  std::vector<Entry> entries;
};

// Returns the raw TOKEN_USER record. Its Sid points into the same buffer, so the vector must be
// kept as long as the SID is used.
std::vector<unsigned char> CurrentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first call only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  return user;
}

Access AccessOf(std::string descriptor_bytes) {
  Access access;
  const std::vector<unsigned char> user = CurrentUser();
  const PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  // A self-relative descriptor can be read in place; `dacl` below then points into
  // `descriptor_bytes`.
  PSECURITY_DESCRIPTOR descriptor = descriptor_bytes.data();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // Without a list there are no entries, which the caller's check for exactly one entry catches.
  if (!present || dacl == nullptr) return access;
  ULONG count = 0;
  EXPLICIT_ACCESS_W* entries = nullptr;
  EXPECT_EQ(::GetExplicitEntriesFromAclW(dacl, &count, &entries), DWORD{ERROR_SUCCESS});
  for (ULONG i = 0; i < count; ++i) {
    const TRUSTEE_W& trustee = entries[i].Trustee;
    // ptstrName holds a SID only in the TRUSTEE_IS_SID form, so the form is checked before
    // EqualSid reads it.
    const bool is_user = trustee.TrusteeForm == TRUSTEE_IS_SID && ::EqualSid(trustee.ptstrName, user_sid);
    access.entries.push_back({is_user, entries[i].grfAccessPermissions, entries[i].grfInheritance});
  }
  ::LocalFree(entries);
  return access;
}

// Wine keeps no access list on files (it reports one made from the Unix mode bits), so this reads
// the list that the helpers create files and folders with; Windows applies it at creation.
TEST(CreationDescriptor, OwnerOnlyModesGiveAProtectedListWithTheUserAlone) {
  constexpr DWORD kPassedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  struct Case {
    mode_t mode;
    bool folder;
    DWORD inheritance;
  };
  // The 0400 case shows that the owner's bits do not narrow the grant: it expects full access as
  // well. Only the folder case expects inheritance flags.
  for (const Case& c : {Case{0600, false, 0}, Case{0700, true, kPassedOn}, Case{0400, false, 0}}) {
    auto descriptor = files_windows::CreationDescriptor(c.mode, c.folder);
    ASSERT_TRUE(descriptor.ok()) << descriptor.error().text();
    const Access access = AccessOf(*descriptor);
    EXPECT_TRUE(access.is_protected) << c.mode;
    ASSERT_EQ(access.entries.size(), 1u) << c.mode;
    EXPECT_TRUE(access.entries[0].current_user) << c.mode;
    EXPECT_EQ(access.entries[0].permissions, DWORD{FILE_ALL_ACCESS}) << c.mode;
    EXPECT_EQ(access.entries[0].inheritance, c.inheritance) << c.mode;
  }
  // Each of these has a group or other bit, such as 0640 & 077 = 040, so no descriptor is made.
  for (mode_t shared : {mode_t{0644}, mode_t{0755}, mode_t{0640}}) {
    EXPECT_EQ(*files_windows::CreationDescriptor(shared, false), "") << shared << ": the folder's list applies";
  }
}

class HomeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t value[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"USERPROFILE", value, MAX_PATH);
    if (length > 0 && length < MAX_PATH) saved_ = value;
  }
  // A null value deletes the variable, so one that was unset before the test is unset again.
  void TearDown() override { ::SetEnvironmentVariableW(L"USERPROFILE", saved_ ? saved_->c_str() : nullptr); }

  std::optional<std::wstring> saved_;
};

TEST_F(HomeDirTest, PrefersUserProfileThenTheProfileFolder) {
  // The escapes spell the same name as the UTF-8 text expected below, so the conversion from
  // UTF-16 is tested too.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", L"C:\\users\\\u0418\u0432\u0430\u043d"));
  EXPECT_EQ(*HomeDir(), "C:\\users\\Иван");

  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", nullptr));
  auto home = HomeDir();
  ASSERT_TRUE(home.ok()) << home.error().text();
  // Goes through UTF-16 so the check does not depend on how std::filesystem reads narrow strings.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(*ToUTF16(*home)))) << *home;
}

TEST(Paths, BothSeparatorsCount) {
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(JoinPath("C:/a/", "b"), "C:/a/b");
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  // The third case mixes separators and ends in one, which is ignored. A bare name gives ".", the
  // value at which MakeDirs stops climbing.
  for (const Case& c : {Case{"C:\\a\\state.json", "C:\\a", "state.json"}, Case{"C:/a/b", "C:/a", "b"},
                        Case{"C:\\a/b\\", "C:\\a/b", "b"}, Case{"state.json", ".", "state.json"}}) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace vantrel::base
