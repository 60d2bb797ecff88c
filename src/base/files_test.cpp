/*
 * Tests the file helpers on real files in a test folder: contents after atomic writes, the kind
 * and text of errors, folder creation and appending. Expected codes come from shared constants and
 * messages from SystemMessage, so the checks carry no system wording of their own. Listing the
 * folder after a write shows whether a temporary file was left behind.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/files_test_fixture.h"
#include "base/system.h"
#include "base/test_system_codes.h"

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;

TEST_F(FilesTest, AtomicWriteCreatesReplacesAndLeavesNoTemporary) {
  std::string target = Path("state.json");
  // Longer than the new content, so a write in place without truncation would leave a tail and
  // fail the comparison.
  Put(target, "old content that is longer");

  ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
  auto content = ReadFile(target);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "new");
  EXPECT_EQ(Names(), std::set<std::string>{"state.json"});

  // The length 3 is given because a string built from the literal alone would end at the first
  // NUL; the zero bytes must come back unchanged.
  ASSERT_FALSE(WriteFileAtomic(Path("fresh.bin"), std::string("\0a\0", 3), 0644));
  EXPECT_EQ(*ReadFile(Path("fresh.bin")), std::string("\0a\0", 3));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "fresh.bin"}));
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporary) {
  // The folder is missing: nothing can be created.
  const std::string nowhere = Path("no/such/file");
  Error missing = WriteFileAtomic(nowhere, "x", 0600);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing)) << missing.text();
  EXPECT_TRUE(missing.text().starts_with("createtemp " + JoinPath(DirName(nowhere), "file.*.tmp") + ": "))
      << missing.text();

  // The target is a folder: the rename fails after the temporary was written.
  std::string folder = Path("state.json");
  ASSERT_TRUE(fs::create_directory(folder));
  Put(JoinPath(folder, "inside"), "keep");
  Error onto_folder = WriteFileAtomic(folder, "x", 0600);
  ASSERT_TRUE(onto_folder);
  EXPECT_EQ(CodeOf(onto_folder), test_codes::kFolderAsFile) << onto_folder.text();
  EXPECT_TRUE(onto_folder.text().starts_with("rename ")) << onto_folder.text();
  EXPECT_EQ(Names(), std::set<std::string>{"state.json"});
  EXPECT_EQ(Names(folder), std::set<std::string>{"inside"});
}

TEST_F(FilesTest, CreateNeverReplaces) {
  std::string target = Path("vault.key");
  ASSERT_FALSE(CreateFileAtomic(target, "first", 0600));
  Error again = CreateFileAtomic(target, "second", 0600);
  ASSERT_TRUE(again);
  EXPECT_TRUE(IsExist(again)) << again.text();
  // A missing file is a system error too, so this shows that IsExist looks at the code and not
  // just at the type.
  EXPECT_FALSE(IsExist(RemoveFile(Path("absent"))));
  EXPECT_EQ(*ReadFile(target), "first");
  EXPECT_EQ(Names(), std::set<std::string>{"vault.key"});
}

TEST_F(FilesTest, ReadFileErrors) {
  struct Case {
    Error error;
    std::string call;
  };
  for (const Case& c : {Case{ReadFile(Path("absent")).error(), "open"}, Case{FileSize(Path("absent")).error(), "stat"}}) {
    EXPECT_TRUE(IsNotExist(c.error)) << c.error.text();
    EXPECT_EQ(c.error.text(), c.call + " " + Path("absent") + ": " + SystemMessage(test_codes::kNotFound));
  }

  // On POSIX a folder opens for reading and the failure comes from read, so the code is checked
  // and not the call named in the text.
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(IsNotExist(folder.error()));
  EXPECT_EQ(CodeOf(folder.error()), test_codes::kFolderAsFile);
}

TEST_F(FilesTest, ReadFileReadsEverything) {
  std::string big;
  // 7 is odd, so the low byte of i * 7 runs through all 256 values, zero and line ends included.
  // 100000 bytes also exceed the 16384-byte buffer of the POSIX ReadFile, so the content has to be
  // put together from several reads.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>(i * 7);
  ASSERT_FALSE(WriteFileAtomic(Path("big"), big, 0600));
  EXPECT_EQ(*ReadFile(Path("big")), big);
  EXPECT_EQ(*FileSize(Path("big")), static_cast<int64_t>(big.size()));
  ASSERT_FALSE(WriteFileAtomic(Path("empty"), "", 0600));
  EXPECT_EQ(*ReadFile(Path("empty")), "");
}

TEST_F(FilesTest, RemoveFile) {
  Put(Path("a"), "x");
  EXPECT_FALSE(RemoveFile(Path("a")));
  EXPECT_FALSE(fs::exists(Path("a")));

  Error missing = RemoveFile(Path("a"));
  EXPECT_TRUE(IsNotExist(missing)) << missing.text();
  EXPECT_EQ(missing.text(), "remove " + Path("a") + ": " + SystemMessage(test_codes::kNotFound));

  ASSERT_TRUE(fs::create_directory(Path("d")));
  // Linux reports EISDIR for unlinking a folder where POSIX names EPERM, so the test asks only for
  // some error other than a missing file.
  Error folder = RemoveFile(Path("d"));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(IsNotExist(folder));
  EXPECT_TRUE(fs::exists(Path("d")));
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndKeepsWhatExists) {
  std::string deep = Path("a/b/c");
  ASSERT_FALSE(MakeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  Put(JoinPath(deep, "kept"), "x");
  EXPECT_FALSE(MakeDirs(deep, 0755)) << "an existing folder is fine";
  EXPECT_EQ(Names(deep), std::set<std::string>{"kept"}) << "and left as it is";
  EXPECT_FALSE(MakeDirs(Path("a/b/d/"), 0755));
  EXPECT_TRUE(fs::is_directory(Path("a/b/d")));

  Put(Path("file"), "x");
  // The recursion reaches "file", which exists but is no folder, and that error comes back
  // unchanged.
  Error through_file = MakeDirs(Path("file/sub"), 0700);
  ASSERT_TRUE(through_file);
  EXPECT_EQ(CodeOf(through_file), test_codes::kNotAFolder) << through_file.text();
}

// Log files and the like: every write lands at the end, after what others appended meanwhile.
TEST_F(FilesTest, AppendFileAddsAtTheEnd) {
  Put(Path("log"), "first\n");
  auto opened = AppendFile::Open(Path("log"), 0600);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  AppendFile file = std::move(*opened);
  file.Write("second\n");
  {
    // A second handle on the same file moves the end; file must then write after "third" and not
    // at its own last position.
    auto other = AppendFile::Open(Path("log"), 0600);
    ASSERT_TRUE(other.ok());
    other->Write("third\n");
  }
  file.Write("fourth\n");
  // file gives up its handle here, so only moved may write from now on.
  AppendFile moved = std::move(file);
  moved.Write("fifth\n");
  EXPECT_EQ(*ReadFile(Path("log")), "first\nsecond\nthird\nfourth\nfifth\n");

  auto missing_folder = AppendFile::Open(Path("no/log"), 0600);
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_TRUE(IsNotExist(missing_folder.error())) << missing_folder.error().text();
}

}  // namespace
}  // namespace vantrel::base
