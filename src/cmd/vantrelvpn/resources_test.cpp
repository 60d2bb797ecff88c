// This program carries the executable's resources; it reads them back as Windows would.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The product's version, written out here rather than taken from the build settings that made the
// resources: a version block built from wrong settings must not agree with itself.
constexpr std::wstring_view kVersionText = L"1.6.4";
// The same version as four 16-bit parts, the form the fixed block stores; the text has no fourth
// part, so it is 0 here.
constexpr WORD kVersionNumbers[] = {1, 6, 4, 0};

// Path of the running executable. GetModuleFileNameW returns the length without the terminator on
// success and the whole buffer size when it truncates, so only a result below the size is a
// complete path; otherwise the buffer doubles, from 260 characters to 520, then 1040. A failed
// call returns 0 and so gives an empty path.
std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Loads the executable's own version block before each test. The pointers Query hands out point
// into block_, so they hold only while that buffer is neither resized nor destroyed.
class VersionBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring path = OwnPath();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // A fatal failure in SetUp keeps the test body from running, so Query is not reached with an
    // empty block.
    ASSERT_NE(size, 0u) << "no version block, error " << ::GetLastError();
    block_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block_.data()));
  }

  // The value at `subBlock`, or nullptr.
  void* Query(const std::wstring& subBlock, UINT* length) {
    void* value = nullptr;
    if (!::VerQueryValueW(block_.data(), subBlock.c_str(), &value, length)) return nullptr;
    return value;
  }

  std::vector<char> block_;
};

TEST_F(VersionBlockTest, FixedVersionIsTheProductVersion) {
  UINT length = 0;
  // The root sub-block is the fixed, language-neutral part, and its length comes back in bytes;
  // for string values the same parameter counts characters.
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\", &length));
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const WORD file[] = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                       LOWORD(fixed->dwFileVersionLS)};
  const WORD product[] = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                          HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  for (int part = 0; part < 4; ++part) {
    EXPECT_EQ(file[part], kVersionNumbers[part]) << "file version, part " << part;
    EXPECT_EQ(product[part], kVersionNumbers[part]) << "product version, part " << part;
  }
}

TEST_F(VersionBlockTest, EveryStringReadsBackInItsLanguage) {
  UINT length = 0;
  const auto* translation = static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation", &length));
  ASSERT_NE(translation, nullptr);
  // The value is an array of language and code page pairs; one pair is enough, and only the first
  // is used.
  ASSERT_GE(length, 2 * sizeof(WORD));
  // Eight hex digits and the terminator. A pair of 0x0409 and 0x04b0, for example, would give
  // 040904b0, the name of the string table to look in.
  wchar_t language[9];
  ::swprintf(language, 9, L"%04x%04x", translation[0], translation[1]);

  struct Case {
    const wchar_t* name;
    std::wstring_view want;
  };
  const Case cases[] = {
      {L"ProductName", L"Vantrel VPN"},
      {L"CompanyName", L"Vantrel VPN"},
      {L"FileDescription", L"Vantrel VPN — клиент для Windows"},
      {L"FileVersion", kVersionText},
      {L"ProductVersion", kVersionText},
      {L"OriginalFilename", L"VantrelVPN.exe"},
  };
  for (const Case& c : cases) {
    const auto* value = static_cast<const wchar_t*>(
        Query(std::wstring(L"\\StringFileInfo\\") + language + L"\\" + c.name, &length));
    // Narrows the wide name through PrintToString, as the failure message is a narrow stream.
    ASSERT_NE(value, nullptr) << "no " << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(std::wstring_view(value), c.want) << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(ManifestTest, AsksForTheInvokersRightsAndDeclaresTheSystemSettings) {
  // A null module means the executable that started this process, and the ID is the one Windows
  // reads when it creates a process from it.
  HRSRC found = ::FindResourceW(nullptr, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  // The view takes its length from SizeofResource, because resource data need not end in a zero
  // byte. The memory belongs to the loaded module and is not freed here.
  const std::string_view manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found));

  const std::string_view wanted[] = {
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
      R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",  // Windows 7
      R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",  // Windows 8
      R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",  // Windows 8.1
      R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // Windows 10 and 11
      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)",
      R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
      R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
      R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
  };
  // A plain substring search, so attribute order, quotes and spacing in the embedded manifest must
  // match these texts exactly.
  for (std::string_view element : wanted) EXPECT_NE(manifest.find(element), std::string_view::npos) << element;
}

TEST(IconTest, TheApplicationIconLoads) {
  // Icon resource 1 at 32 by 32 pixels. Loaded without LR_SHARED, the handle belongs to the test,
  // which must destroy it.
  HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  ASSERT_NE(icon, nullptr);
  ::DestroyIcon(icon);
}

}  // namespace
