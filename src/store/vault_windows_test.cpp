/*
 * Runs the token store against the real DPAPI of the signed-in user. The tests save and load
 * through Store, and read or overwrite the tokens file directly to see what reached the disk and
 * to plant bad content. Each test works in a temporary directory that the fixture opens before it
 * and removes after it.
 */
#include <windows.h>

#include <dpapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "store/store.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTokens = R"({"access_token":"a.b.c","refresh_token":"r-1"})";

// Binary mode keeps Windows from translating line ends or stopping at a 0x1A byte within the blob.
// A file that can't be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What another program of the same user would have protected for its own purpose.
std::string ProtectWithEntropy(std::string_view secret, std::string_view entropy) {
  DATA_BLOB input{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB output{};
  if (!::CryptProtectData(&input, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) return {};
  std::string blob(reinterpret_cast<const char*>(output.pbData), output.cbData);
  ::LocalFree(output.pbData);
  return blob;
}

// Process id and test name make the directory unique, so test processes running side by side don't
// share files.
class DpapiVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("vault_windows_test." + std::to_string(::GetCurrentProcessId()) + "." + test->name());
    auto opened = Store::OpenAt(dir_.string());
    // A fatal failure here makes the framework skip the test body, so no test runs with a null
    // store_.
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = *opened;
  }

  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing.
    fs::remove_all(dir_, ignored);
  }

  fs::path TokensFile() const { return dir_ / std::string(kTokensFile); }

  fs::path dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(DpapiVaultTest, TokensSurviveTheRoundTripAndAreNotStoredInClear) {
  ASSERT_FALSE(store_->SaveSecret(kTokens));
  const std::string blob = ReadAll(TokensFile());
  // Without this check an empty or absent file would pass the search below.
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob.find("refresh_token"), std::string::npos);

  auto loaded = store_->LoadSecret();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, kTokens);

  // Saving an empty secret removes the file, and loading then gives an empty string, not an error.
  ASSERT_FALSE(store_->SaveSecret(""));
  EXPECT_FALSE(fs::exists(TokensFile()));
  loaded = store_->LoadSecret();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, "");
}

// A damaged file, or one that is not this client's, means no saved session: the client starts
// signed out instead of failing.
TEST_F(DpapiVaultTest, ForeignOrDamagedTokensLoadAsNoSession) {
  ASSERT_FALSE(store_->SaveSecret(kTokens));
  std::string tampered = ReadAll(TokensFile());
  // XOR with a nonzero value always changes the byte, for example 0x41 to 0x1b, while the length
  // stays the same.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5a);
  const std::string otherEntropy = ProtectWithEntropy(kTokens, "another program");
  ASSERT_FALSE(otherEntropy.empty());

  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"tampered", tampered},
      {"random bytes", "\x13\x37 not a protected blob \xfe\xff"},
      {"protected with other entropy", otherEntropy},
  };
  for (const Case& c : cases) {
    WriteAll(TokensFile(), c.content);
    auto loaded = store_->LoadSecret();
    // Success with an empty string is required: an error would fail the case just as returned
    // tokens would.
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().text();
    EXPECT_EQ(*loaded, "") << c.name;
  }
}

}  // namespace
}  // namespace vantrel::store
