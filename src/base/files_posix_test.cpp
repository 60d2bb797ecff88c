/*
 * Covers permission bits under different umasks, the choice between HOME and the user database,
 * and the splitting of paths. The umask and HOME belong to the whole process, so tests that change
 * them put the old value back through a scoped object or the fixture. A call that returns an Error
 * has succeeded when the result is false.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/files_test_fixture.h"

namespace vantrel::base {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  return info.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, AtomicWritesSetTheModeWhateverTheUmask) {
  std::string replaced = Path("state.json");
  Put(replaced, "old");
  ASSERT_EQ(::chmod(replaced.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(replaced, "new", 0600));
  EXPECT_EQ(ModeOf(replaced), 0600u);

  // With 0777 a mode given at creation would lose all its bits, so only setting it afterwards can
  // pass. The file names use the decimal value: 022 gives "m18".
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ScopedUmask scoped(mask);
    std::string target = Path("m" + std::to_string(mask));
    ASSERT_FALSE(WriteFileAtomic(target, "x", 0600));
    EXPECT_EQ(ModeOf(target), 0600u) << "umask " << mask;
    ASSERT_FALSE(WriteFileAtomic(target, "y", 0640));
    EXPECT_EQ(ModeOf(target), 0640u) << "umask " << mask;
    ASSERT_FALSE(CreateFileAtomic(target + ".new", "z", 0600));
    EXPECT_EQ(ModeOf(target + ".new"), 0600u) << "umask " << mask;
  }
}

TEST_F(FilesTest, MakeDirsGivesEachNewFolderTheModeExactly) {
  ScopedUmask scoped(027);
  std::string deep = Path("a/b/c");
  ASSERT_FALSE(MakeDirs(deep, 0700));
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_FALSE(MakeDirs(deep, 0755));
  EXPECT_EQ(ModeOf(deep), 0700u) << "an existing folder is left as it is";
  // With the trailing slash the folder is made by the recursive call, and the outer call then
  // finds it there.
  EXPECT_FALSE(MakeDirs(Path("a/b/d/"), 0755));
  EXPECT_EQ(ModeOf(Path("a/b/d")), 0755u);
}

TEST_F(FilesTest, AppendFileCreatesWithTheModeAndKeepsAnExistingOne) {
  ScopedUmask scoped(0);
  ASSERT_TRUE(AppendFile::Open(Path("new.log"), 0600).ok());
  EXPECT_EQ(ModeOf(Path("new.log")), 0600u);
  Put(Path("old.log"), "x");
  ASSERT_EQ(::chmod(Path("old.log").c_str(), 0640), 0);
  ASSERT_TRUE(AppendFile::Open(Path("old.log"), 0600).ok());
  EXPECT_EQ(ModeOf(Path("old.log")), 0640u);
}

class HomeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Stays without a value when HOME was not set at all, which TearDown must tell apart from a HOME
  // set to empty text.
  std::optional<std::string> saved_;
};

TEST_F(HomeDirTest, PrefersHomeThenTheUserDatabase) {
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(*HomeDir(), "/some/where");

  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An empty HOME has to count as unset, so both rounds lead to the database entry.
  for (bool empty : {true, false}) {
    if (empty) {
      ::setenv("HOME", "", 1);
    } else {
      ::unsetenv("HOME");
    }
    auto home = HomeDir();
    ASSERT_TRUE(home.ok()) << home.error().text();
    EXPECT_EQ(*home, entry->pw_dir);
  }
}

TEST(Paths, JoinDirAndBase) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");

  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  // For "a/b/" DirName gives "a/b" whereas BaseName drops the trailing slash and gives "b", so
  // joining the two does not give the path back.
  for (const Case& c : {Case{"/a/b/state.json", "/a/b", "state.json"}, Case{"state.json", ".", "state.json"},
                        Case{"/state.json", "/", "state.json"}, Case{"a//b", "a", "b"}, Case{"a/b/", "a/b", "b"},
                        Case{"/", "/", "/"}, Case{"", ".", "."}}) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace vantrel::base
