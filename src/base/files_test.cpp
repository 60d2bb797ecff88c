#include "base/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return JoinPath(dir_, name); }

  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
  std::set<std::string> Names() const { return Names(dir_); }

  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  static void Put(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  std::string dir_;
};

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

int CodeOf(const Error& err) {
  const auto* sys = err.As<SysError>();
  return sys == nullptr ? 0 : sys->code;
}

TEST_F(FilesTest, AtomicWriteCreatesReplacesAndLeavesNoTemporary) {
  std::string target = Path("state.json");
  Put(target, "old content that is longer");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
  auto content = ReadFile(target);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(), std::set<std::string>{"state.json"});

  ASSERT_FALSE(WriteFileAtomic(Path("fresh.bin"), std::string("\0a\0", 3), 0600));
  EXPECT_EQ(*ReadFile(Path("fresh.bin")), std::string("\0a\0", 3));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "fresh.bin"}));
}

TEST_F(FilesTest, AtomicWriteSetsTheModeWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ScopedUmask scoped(mask);
    std::string target = Path("m" + std::to_string(mask));
    ASSERT_FALSE(WriteFileAtomic(target, "x", 0600));
    EXPECT_EQ(ModeOf(target), 0600u) << "umask " << mask;
    ASSERT_FALSE(WriteFileAtomic(target, "y", 0640));
    EXPECT_EQ(ModeOf(target), 0640u) << "umask " << mask;
  }
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporary) {
  // The folder is missing: nothing can be created.
  Error missing = WriteFileAtomic(Path("no/such/file"), "x", 0600);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing)) << missing.text();
  EXPECT_TRUE(missing.text().starts_with("createtemp " + Path("no/such/file.*.tmp") + ": ")) << missing.text();

  // The target is a folder: the rename fails after the temporary was written.
  std::string folder = Path("state.json");
  ASSERT_TRUE(fs::create_directory(folder));
  Put(JoinPath(folder, "inside"), "keep");
  Error onto_folder = WriteFileAtomic(folder, "x", 0600);
  ASSERT_TRUE(onto_folder);
  EXPECT_EQ(CodeOf(onto_folder), EISDIR) << onto_folder.text();
  EXPECT_TRUE(onto_folder.text().starts_with("rename ")) << onto_folder.text();
  EXPECT_EQ(Names(), std::set<std::string>{"state.json"});
  EXPECT_EQ(Names(folder), std::set<std::string>{"inside"});
}

TEST_F(FilesTest, CreateNeverReplaces) {
  std::string target = Path("vault.key");
  ASSERT_FALSE(CreateFileAtomic(target, "first", 0600));
  EXPECT_EQ(ModeOf(target), 0600u);
  Error again = CreateFileAtomic(target, "second", 0600);
  ASSERT_TRUE(again);
  EXPECT_EQ(CodeOf(again), EEXIST) << again.text();
  EXPECT_EQ(*ReadFile(target), "first");
  EXPECT_EQ(Names(), std::set<std::string>{"vault.key"});
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(Path("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(), "open " + Path("absent") + ": No such file or directory");

  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(IsNotExist(folder.error()));
  EXPECT_EQ(CodeOf(folder.error()), EISDIR);
}

TEST_F(FilesTest, ReadFileReadsEverything) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>(i * 7);
  ASSERT_FALSE(WriteFileAtomic(Path("big"), big, 0600));
  EXPECT_EQ(*ReadFile(Path("big")), big);
  ASSERT_FALSE(WriteFileAtomic(Path("empty"), "", 0600));
  EXPECT_EQ(*ReadFile(Path("empty")), "");
}

TEST_F(FilesTest, RemoveFile) {
  Put(Path("a"), "x");
  EXPECT_FALSE(RemoveFile(Path("a")));
  EXPECT_FALSE(fs::exists(Path("a")));

  Error missing = RemoveFile(Path("a"));
  EXPECT_TRUE(IsNotExist(missing)) << missing.text();
  EXPECT_EQ(missing.text(), "remove " + Path("a") + ": No such file or directory");

  ASSERT_TRUE(fs::create_directory(Path("d")));
  Error folder = RemoveFile(Path("d"));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(IsNotExist(folder));
  EXPECT_TRUE(fs::exists(Path("d")));
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithTheModeExactly) {
  ScopedUmask scoped(027);
  std::string deep = Path("a/b/c");
  ASSERT_FALSE(MakeDirs(deep, 0700));
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_FALSE(MakeDirs(deep, 0755)) << "an existing folder is fine";
  EXPECT_EQ(ModeOf(deep), 0700u) << "and left as it is";
  EXPECT_FALSE(MakeDirs(Path("a/b/d/"), 0755));
  EXPECT_EQ(ModeOf(Path("a/b/d")), 0755u);

  Put(Path("file"), "x");
  Error through_file = MakeDirs(Path("file/sub"), 0700);
  ASSERT_TRUE(through_file);
  EXPECT_EQ(CodeOf(through_file), ENOTDIR) << through_file.text();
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
  std::optional<std::string> saved_;
};

TEST_F(HomeDirTest, PrefersHomeThenTheUserDatabase) {
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(*HomeDir(), "/some/where");

  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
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
  for (const Case& c : {Case{"/a/b/state.json", "/a/b", "state.json"}, Case{"state.json", ".", "state.json"},
                        Case{"/state.json", "/", "state.json"}, Case{"a//b", "a", "b"}, Case{"a/b/", "a/b", "b"},
                        Case{"/", "/", "/"}, Case{"", ".", "."}}) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace vantrel::base
