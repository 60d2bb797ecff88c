/*
 * Covers the start-up helpers. Table-driven cases call the overloads that take arguments, with
 * made-up settings, addresses and identities, while the log tests write a real file in a temporary
 * directory. Environment variables and the process log outlive a single test, so the fixtures put
 * them back in order around each one. Code that ends the process, or needs a log still on standard
 * error, runs in a death-test child.
 */
#include "cmd/vantrelvpn/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vantrel::cmd {
namespace {

namespace fs = std::filesystem;

TEST(StartupTest, BuildVersionCode) {
  // Blanks around 10604 are trimmed away, while a leftover tail (1.6), a negative number and a
  // value past int64_t all come back as 0.
  struct Case {
    std::string_view setting;
    int64_t want;
  } cases[] = {{"10604", 10604}, {" 10604\n", 10604}, {"", 0}, {"-5", 0}, {"1.6", 0}, {"abc", 0},
               {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(buildVersionCode(c.setting), c.want) << c.setting;
  // Reads the real build setting, so this number has to change together with it.
  EXPECT_EQ(buildVersionCode(), 10604);
}

TEST(StartupTest, IsRelease) {
  EXPECT_TRUE(isRelease("1"));
  EXPECT_FALSE(isRelease(" \t"));
  EXPECT_FALSE(isRelease(""));
}

// Removes both overrides before and after each test, so neither the caller's environment nor an
// earlier test decides which address wins.
class BaseURLsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    unsetenv("VANTRELVPN_API_BASE_URL");
    unsetenv("VANTRELVPN_API_FALLBACK_BASE_URLS");
  }
};

TEST_F(BaseURLsTest, ChoosesOverridesOutsideReleaseBuilds) {
  // Stray blanks and an empty middle entry are deliberate: rows that fall back to this list also
  // check trimming and dropping.
  const BuiltInAddresses dev{"https://api.example", " https://f1.example , ,https://f2.example:8443", false};
  // The rows show that primary and fallbacks are chosen independently. In the second, the flag
  // beats the variable for the primary and the fallbacks stay built in; in the fourth, the
  // fallback flag beats its variable and the primary stays built in. In the last, blanks count as
  // nothing given.
  struct Case {
    std::string api_flag, fallback_flag, env_api, env_fallback;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", "", {"https://api.example", "https://f1.example", "https://f2.example:8443"}},
      {" https://flag.example ", "", "https://env.example", "",
       {"https://flag.example", "https://f1.example", "https://f2.example:8443"}},
      {"", "", " https://env.example ", "https://e1.example",
       {"https://env.example", "https://e1.example"}},
      {"", " , https://only.example ,  ", "", "https://e1.example", {"https://api.example", "https://only.example"}},
      {"", " ", "", " ", {"https://api.example", "https://f1.example", "https://f2.example:8443"}},
  };
  for (const auto& c : cases) {
    // The final 1 means overwrite, so no value of the previous row survives into this one.
    setenv("VANTRELVPN_API_BASE_URL", c.env_api.c_str(), 1);
    setenv("VANTRELVPN_API_FALLBACK_BASE_URLS", c.env_fallback.c_str(), 1);
    BaseURLs got = baseURLs(c.api_flag, c.fallback_flag, dev);
    EXPECT_EQ(got.urls, c.want) << c.api_flag << "|" << c.fallback_flag;
    EXPECT_FALSE(got.override_ignored);
  }
}

TEST_F(BaseURLsTest, ReleaseBuildsUseOnlyBuiltInAddressesAndSayWhenAnOverrideWasIgnored) {
  const BuiltInAddresses release{"https://api.example", "https://f1.example,,https://f2.example", true};
  const std::vector<std::string> built_in = {"https://api.example", "https://f1.example", "https://f2.example"};

  // A blank fallback flag is no override, so nothing may be reported as ignored.
  BaseURLs plain = baseURLs("", " ", release);
  EXPECT_EQ(plain.urls, built_in);
  EXPECT_FALSE(plain.override_ignored);

  EXPECT_TRUE(baseURLs("https://x.example", "", release).override_ignored);
  EXPECT_TRUE(baseURLs("", "https://x.example", release).override_ignored);
  // Variables are refused just as flags are: override_ignored is set and the built-in list comes
  // back unchanged.
  setenv("VANTRELVPN_API_FALLBACK_BASE_URLS", "https://x.example", 1);
  BaseURLs env = baseURLs("", "", release);
  EXPECT_TRUE(env.override_ignored);
  EXPECT_EQ(env.urls, built_in);
}

TEST(StartupTest, ForeignProfile) {
  // These replace the system's identity lookup with a known account, a failed lookup and an empty
  // answer. The last two must give false even when the flag names an account, since there is
  // nothing to compare it with.
  const auto ours = [] { return base::Result<std::string>(std::string("S-1-5-21-100-200-300-1001")); };
  const auto unknown = [] { return base::Result<std::string>(base::Error::New("winsys: нет учётной записи")); };
  const auto blank = [] { return base::Result<std::string>(std::string()); };
  struct Case {
    std::string_view flag;
    std::function<base::Result<std::string>()> current;
    bool want;
  } cases[] = {
      {"", ours, false},
      {"  ", ours, false},
      {"S-1-5-21-100-200-300-1001", ours, false},
      {" s-1-5-21-100-200-300-1001 ", ours, false},  // letter case and blanks aside
      {"S-1-5-21-100-200-300-1002", ours, true},
      {"S-1-5-21-100-200-300-1002", unknown, false},
      {"S-1-5-21-100-200-300-1002", blank, false},
  };
  for (const auto& c : cases) EXPECT_EQ(foreignProfile(c.flag, c.current), c.want) << c.flag;
}

TEST(StartupTest, TunnelUnsupportedOnlyOnARM) {
  EXPECT_EQ(tunnelUnsupportedReason(false), "");
  EXPECT_EQ(tunnelUnsupportedReason(true),
            "Windows на процессоре ARM пока не поддерживается: сетевой адаптер для туннеля собран под Intel и AMD.");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps concurrent runs, and death-test children that go through SetUp again,
    // out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vantrel-logtest-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "vantrelvpn.log";
  }
  void TearDown() override {
    // Comes before the removal, so the log no longer holds a file in that directory. Tests that
    // have already closed it lose nothing by a second call.
    closeAppLog();
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the log opens it.
  void WriteBytes(size_t count) { std::ofstream(path_, std::ios::binary) << std::string(count, 'x'); }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path dir_, path_;
};

TEST_F(LogFileTest, KeepsAFileOfExactlyFourMebibytesAndAppends) {
  // 4 * 1024 * 1024, the same as kAppLogMaxBytes: a file exactly at the limit is still kept.
  WriteBytes(4194304);
  setupLogging(dir_);
  base::log::Line("Vantrel VPN: дальше");
  closeAppLog();
  std::string content = Read();
  // Shows that the old bytes were kept, and keeps the substr below within range. What follows them
  // must be exactly one time-stamped line.
  ASSERT_GT(content.size(), 4194304u);
  EXPECT_TRUE(std::regex_match(content.substr(4194304),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vantrel VPN: дальше\n)")));
}

TEST_F(LogFileTest, StartsAfreshOneByteOverAndCreatesOwnerOnlyFiles) {
  // One byte past the limit. Fewer than 100 bytes afterwards leaves room for the single new line
  // but not for the old content.
  WriteBytes(4194305);
  setupLogging(dir_);
  base::log::Line("новый");
  closeAppLog();
  EXPECT_LT(Read().size(), 100u);

  fs::remove(path_);
  // With a mask of 0 no permission bits are stripped, so a mode of 0600 can only come from the
  // code that creates the file.
  mode_t old_mask = ::umask(0);
  setupLogging(dir_);
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The process log is process-wide: these run in a fresh child process whose log still goes to stderr.
TEST_F(LogFileTest, AnUnopenableLogLeavesTheLogOnStandardError) {
  // The directory passed below does not exist, so the file cannot be opened; the line logged after
  // that failure must still show up in the child's standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setupLogging((dir_ / "missing").string());
        base::log::Line("на stderr");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "на stderr");
}

TEST_F(LogFileTest, AnIgnoredOverrideIsLoggedOnce) {
  const std::string line =
      "Vantrel VPN: переопределение адреса бэкенда ПРОИГНОРИРОВАНО — релизная сборка ходит только на встроенный адрес\n";
  const BuiltInAddresses release{"https://api.example", "https://f1.example", true};
  setupLogging(dir_);
  // Three calls but one notice: the first gives no override, the second has its flag refused by a
  // release build, and the third is not a release build and uses the flag.
  EXPECT_EQ(backendAddresses("", "", release), (std::vector<std::string>{"https://api.example", "https://f1.example"}));
  EXPECT_EQ(backendAddresses("http://127.0.0.1:1", "", release),
            (std::vector<std::string>{"https://api.example", "https://f1.example"}));
  EXPECT_EQ(backendAddresses("http://127.0.0.1:1", "", {"https://api.example", "", false}),
            (std::vector<std::string>{"http://127.0.0.1:1"}));
  closeAppLog();
  const std::string log = Read();
  // The second search starts one byte past the first hit, so any further copy of the notice in the
  // log would be found.
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST(FatalTest, LogsTheErrorShowsItAndExitsWithOneAtOnce) {
  // Two children follow. The first pins down the order and wording of the log line and the error
  // box text; the second registers an exit handler that would turn the exit code into 3 if it ran.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a desktop the error box is a line on standard error, after the log line.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        fatal(base::Error::New("не удалось открыть каталог настроек: store: x"));
      },
      testing::ExitedWithCode(1),
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Vantrel VPN: не удалось открыть каталог настроек: store: x)" "\n"
      "Vantrel VPN: не удалось открыть каталог настроек: store: x\n");
  // Exit handlers (and with them static destructors) must not run while other threads still work.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::atexit([] { std::_Exit(3); });
        fatal(base::Error::New("x"));
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vantrel::cmd
