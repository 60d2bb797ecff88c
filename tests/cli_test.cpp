// The program's command line, run as a separate process with its own home and settings folders.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/process.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProcess;

// VANTRELVPN_PROGRAM is joined in as a string literal, so the expected head names the program by
// the same path that Run starts it with.
const std::string kUsageHead = "Usage of " VANTRELVPN_PROGRAM ":\n";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantrel-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was cut short before TearDown leaves its folder behind, and stale files in it
    // would make Untouched fail.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "appdata");
  }
  void TearDown() override { fs::remove_all(root_); }

  ProcessResult Run(const std::vector<std::string>& args) {
    // XDG_DATA_HOME lies below home, so anything written there makes home non-empty too and
    // Untouched notices it.
    return RunProcess(VANTRELVPN_PROGRAM, args,
                      {{"HOME", (root_ / "home").string()},
                       {"LOCALAPPDATA", (root_ / "appdata").string()},
                       {"XDG_DATA_HOME", (root_ / "home/.local/share").string()}});
  }
  // fs::is_empty throws on a missing path, so this relies on SetUp having created both folders.
  bool Untouched() { return fs::is_empty(root_ / "home") && fs::is_empty(root_ / "appdata"); }

  fs::path root_;
};

TEST_F(CliTest, VersionPrintsTheLineAndTouchesNothing) {
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    ProcessResult result = Run({flag});
    EXPECT_EQ(result.exit_code, 0) << flag;
    EXPECT_EQ(result.out, "Vantrel VPN для Windows 1.6.4\n");
    EXPECT_EQ(result.err, "");
  }
  // The three runs share the folders, so one check at the end covers them all.
  EXPECT_TRUE(Untouched());
}

TEST_F(CliTest, UnknownFlagPrintsTheErrorAndTheListingAndExitsWithTwo) {
  ProcessResult result = Run({"-bogus"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // With 0 as the start position, rfind matches only at the very beginning: the error line must
  // come first and the listing directly after it.
  EXPECT_EQ(result.err.rfind("flag provided but not defined: -bogus\n" + kUsageHead, 0), 0u) << result.err;
  EXPECT_NE(result.err.find("  -log-level string\n    \tуровень логов ядра: warn или info (default \"warn\")\n"),
            std::string::npos);
  EXPECT_TRUE(Untouched());
}

TEST_F(CliTest, HelpPrintsTheListingAndExitsWithZero) {
  for (const char* flag : {"-h", "--help"}) {
    ProcessResult result = Run({flag});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err.rfind(kUsageHead, 0), 0u) << result.err;
  }
  EXPECT_TRUE(Untouched());
}

TEST_F(CliTest, UnopenableSettingsFolderIsFatal) {
  // A plain file takes the settings folder's name, so no folder can be created there. The
  // temporary stream closes at the end of the statement, before the program starts.
  std::ofstream(root_ / "appdata" / "VantrelVPN") << "a file where the folder should be";
  ProcessResult result = Run({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(" Vantrel VPN: не удалось открыть каталог настроек: store: "), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vantrel
