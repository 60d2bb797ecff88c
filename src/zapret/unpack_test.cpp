/*
 * Runs the unpacking code on archives and folder trees built on the spot, and compares whole error
 * texts, so a reworded message fails here. The two safeJoin tests work on path text alone. The
 * UnpackTest cases use real temporary folders, and several compare a Snapshot of the outcome, a
 * map from relative path to content in which a folder reads "<folder>".
 */
#include "zapret/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "base/files.h"
#include "zapret/test_archives.h"
#include "zapret/test_folder.h"

namespace vantrel::zapret {
namespace {

using testing::BuildZip;
using testing::Directory;
using testing::Executable;
using testing::File;
using testing::Snapshot;
using testing::Symlink;
using testing::TempFolder;
using testing::WriteTestFile;
using Tree = std::map<std::string, std::string>;

constexpr const char* kFolder = "/data/zapret/1.0.incomplete";

// lstat reports on a link itself instead of its target, and the mask drops the file type bits, so
// the result compares directly with 0700 or 0600. After a failed lstat the zeroed struct makes
// this return 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(SafeJoinTest, Inside) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Names that stay inside once cleaned: "bin/../general.bat" loses "bin" again, "bin/" its final
  // slash, and the colon in "name with: colon" stands too far along to mark a drive.
  const Case cases[] = {
      {"bin/winws.exe", "/data/zapret/1.0.incomplete/bin/winws.exe"},
      {"bin\\winws.exe", "/data/zapret/1.0.incomplete/bin/winws.exe"},
      {"./lists//list.txt", "/data/zapret/1.0.incomplete/lists/list.txt"},
      {"bin/../general.bat", "/data/zapret/1.0.incomplete/general.bat"},
      {"bin/", "/data/zapret/1.0.incomplete/bin"},
      {"a/b/../../c", "/data/zapret/1.0.incomplete/c"},
      {"name with: colon", "/data/zapret/1.0.incomplete/name with: colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> joined = safeJoin(kFolder, c.name);
    // Fatal, because the next line dereferences the result; the remaining cases are then skipped.
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    EXPECT_EQ(*joined, c.want);
  }
}

TEST(SafeJoinTest, Refused) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Three outcomes: a leading slash of either kind or a drive prefix is absolute, a name that
  // cancels out to nothing is empty, and a name whose cleaned form begins with ".." escapes. In
  // "a/./b/../../../x" the first two ".." use up "b" and "a", so the third remains. "..hidden"
  // falls under the same prefix test.
  const Case cases[] = {
      {"/etc/passwd", "zapret: путь в архиве абсолютный: \"/etc/passwd\""},
      {"\\Windows\\System32\\x.dll", "zapret: путь в архиве абсолютный: \"\\\\Windows\\\\System32\\\\x.dll\""},
      {"//server/share/x", "zapret: путь в архиве абсолютный: \"//server/share/x\""},
      {"C:\\Windows\\x.dll", "zapret: путь в архиве абсолютный: \"C:\\\\Windows\\\\x.dll\""},
      {"c:x.dll", "zapret: путь в архиве абсолютный: \"c:x.dll\""},
      {"", "zapret: пустое имя в архиве"},
      {".", "zapret: пустое имя в архиве"},
      {"./", "zapret: пустое имя в архиве"},
      {"a/..", "zapret: пустое имя в архиве"},
      {"..", "zapret: путь в архиве выходит за каталог: \"..\""},
      {"../evil.bat", "zapret: путь в архиве выходит за каталог: \"../evil.bat\""},
      {"..\\evil.bat", "zapret: путь в архиве выходит за каталог: \"..\\\\evil.bat\""},
      {"bin/../../evil.bat", "zapret: путь в архиве выходит за каталог: \"bin/../../evil.bat\""},
      {"a/./b/../../../x", "zapret: путь в архиве выходит за каталог: \"a/./b/../../../x\""},
      {"..hidden", "zapret: путь в архиве выходит за каталог: \"..hidden\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> joined = safeJoin(kFolder, c.name);
    ASSERT_FALSE(joined.ok()) << *joined;
    EXPECT_EQ(joined.error().text(), c.want);
  }
}

// Each test gets its own temporary folder, with the archive beside the output folder so that a
// snapshot of the output does not include it.
class UnpackTest : public ::testing::Test {
 protected:
  std::string Archive(const std::vector<testing::ArchiveEntry>& entries) {
    const std::string path = folder_.Path("archive.zip");
    WriteTestFile(path, BuildZip(entries));
    return path;
  }
  std::string Out() const { return folder_.Path("out"); }

  TempFolder folder_;
};

TEST_F(UnpackTest, WritesEntriesOwnerOnly) {
  // "bin" comes as an entry of its own, "lists" only through its file, and "bin\WinDivert.dll" has
  // to land in the same "bin". The empty file must appear although no byte is written to it.
  const std::string archive = Archive({Directory("bin"), Executable("bin/winws.exe", "engine"),
                                       File("lists/list.txt", "example.com\n"), File("general.bat", "@echo off"),
                                       File("bin\\WinDivert.dll", "driver"), File("empty.txt", "")});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(unpack(archive, Out()));
  EXPECT_EQ(Snapshot(Out()), (Tree{{"bin", "<folder>"},
                                   {"bin/winws.exe", "engine"},
                                   {"bin/WinDivert.dll", "driver"},
                                   {"lists", "<folder>"},
                                   {"lists/list.txt", "example.com\n"},
                                   {"general.bat", "@echo off"},
                                   {"empty.txt", ""}}));
  EXPECT_EQ(modeOf(Out()), 0700u);
  EXPECT_EQ(modeOf(Out() + "/bin"), 0700u);
  EXPECT_EQ(modeOf(Out() + "/lists"), 0700u);
  EXPECT_EQ(modeOf(Out() + "/bin/winws.exe"), 0700u) << "an executable entry stays executable, for its owner only";
  EXPECT_EQ(modeOf(Out() + "/general.bat"), 0600u);
}

TEST_F(UnpackTest, NotAZip) {
  const std::string path = folder_.Path("archive.zip");
  WriteTestFile(path, "<html>Not Found</html>");
  base::Error err = unpack(path, Out());
  EXPECT_EQ(err.text(), "zapret: архив не читается: zip: Not a zip archive");
}

// libzip finds a damaged entry only after its last byte: the extraction must still fail.
TEST_F(UnpackTest, DamageFoundAtTheEndOfAnEntryFails) {
  // At 100000 bytes the entry needs more than one 64 KiB read, so data has already been written
  // when the error appears.
  testing::ArchiveEntry damaged = File("bin/winws.exe", std::string(100000, 'x'));
  damaged.wrongCRC = true;
  base::Error err = unpack(Archive({damaged, File("general.bat", "x")}), Out());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "zapret: архив не читается: zip: read \"bin/winws.exe\": CRC error");
}

TEST_F(UnpackTest, ExtractFileStopsAtTheBudget) {
  testing::ArchiveEntry damaged = File("b", std::string(1000, 'y'));
  damaged.wrongCRC = true;
  const std::string archive = Archive({File("a", std::string(1000, 'x')), damaged});
  base::Result<ZipReader> zip = ZipReader::Open(archive);
  ASSERT_TRUE(zip.ok()) << zip.error().text();
  struct Case {
    const char* name;
    size_t index;
    int64_t budget;
    int64_t written;
    bool failed;
  };
  // Only a read past the last byte notices the damage: with a budget of 5000 all 1000 bytes are
  // written and then the error comes, while 999 ends the loop first and no error is reported.
  const Case cases[] = {
      {"within the budget", 0, 5000, 1000, false},
      {"exactly the budget", 0, 1000, 1000, false},
      {"cut at the budget", 0, 100, 100, false},
      {"damaged", 1, 5000, 1000, true},
      {"damaged, cut before its end", 1, 999, 999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the case of 100 bytes, coming after one of 1000, also shows
    // that the file is truncated.
    const std::string path = folder_.Path("extracted");
    Extraction got = extractFile(*zip, c.index, path, c.budget);
    EXPECT_EQ(got.written, c.written);
    EXPECT_EQ(static_cast<bool>(got.error), c.failed) << got.error.text();
    EXPECT_EQ(Snapshot(folder_.path())["extracted"].size(), static_cast<size_t>(c.written));
  }
}

TEST_F(UnpackTest, ContentReachingTheBudgetIsRefused) {
  const std::string archive = Archive({File("a", std::string(600, 'x')), File("b", std::string(400, 'y'))});
  struct Case {
    const char* name;
    int64_t budget;
    int64_t written;
    bool refused;
  };
  // Entry a has 600 bytes and b has 400. A limit of 1000 is refused although everything fits,
  // because a total equal to the limit looks the same as a cut one. A limit of 700 leaves 100 for
  // b, and 100 cuts a before b is started.
  const Case cases[] = {
      {"below the budget", 1001, 1000, false},
      {"reaching it", 1000, 1000, true},
      {"passing it within the second entry", 700, 700, true},
      {"passing it within the first entry", 100, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the sum below counts no files from an earlier one.
    TempFolder out;
    base::Error err = unpack(archive, out.Path("build"), c.budget);
    EXPECT_EQ(err.text(), c.refused ? "zapret: содержимое архива больше допустимого" : "");
    int64_t written = 0;
    // The archive holds no folders, so no "<folder>" marker adds to the sum.
    for (const auto& [path, content] : Snapshot(out.Path("build"))) written += static_cast<int64_t>(content.size());
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(UnpackTest, FlattenSingleRoot) {
  struct Case {
    const char* name;
    Tree before;
    Tree after;
  };
  // In the second case "build.up" is taken, so the outer "build" first moves to "build.up~"; then
  // the inner "build" can take the freed name. The last three trees must stay as they are: a lone
  // file is no folder, two entries are no single root, and an empty folder has nothing to move.
  const Case cases[] = {
      {"one folder",
       {{"zapret-1.0", "<folder>"}, {"zapret-1.0/bin", "<folder>"}, {"zapret-1.0/bin/winws.exe", "e"},
        {"zapret-1.0/general.bat", "g"}},
       {{"bin", "<folder>"}, {"bin/winws.exe", "e"}, {"general.bat", "g"}}},
      {"one folder holding an entry of its own name",
       {{"build", "<folder>"}, {"build/build", "<folder>"}, {"build/build/x", "x"}, {"build/build.up", "u"}},
       {{"build", "<folder>"}, {"build/x", "x"}, {"build.up", "u"}}},
      {"one file", {{"general.bat", "g"}}, {{"general.bat", "g"}}},
      {"two folders",
       {{"a", "<folder>"}, {"a/x", "x"}, {"b", "<folder>"}},
       {{"a", "<folder>"}, {"a/x", "x"}, {"b", "<folder>"}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // The map is sorted, so a folder comes before its content.
    for (const auto& [path, content] : c.before) {
      if (content == "<folder>") {
        ASSERT_FALSE(base::MakeDirs(folder.Path(path), 0700));
      } else {
        WriteTestFile(folder.Path(path), content);
      }
    }
    EXPECT_FALSE(flattenSingleRoot(folder.path()));
    EXPECT_EQ(Snapshot(folder.path()), c.after);
  }
}

TEST_F(UnpackTest, EnsureUsable) {
  struct Case {
    const char* name;
    Tree layout;
    std::string want;  // "" for usable
  };
  const Tree usable = {{"bin/winws.exe", "e"}, {"lists/list.txt", "l"}, {"general.bat", "g"}};
  auto without = [&](const std::string& path) {
    Tree layout = usable;
    layout.erase(path);
    return layout;
  };
  // `replaced` goes out because one name cannot be both file and folder: "lists" as a file needs
  // "lists/list.txt" gone.
  auto with = [&](const std::string& path, const std::string& content, const std::string& replaced = "") {
    Tree layout = usable;
    layout.erase(replaced);
    layout[path] = content;
    return layout;
  };
  // ensureUsable stops at the first thing missing, and each broken layout lacks just one, so the
  // message shows which check failed.
  const Case cases[] = {
      {"usable", usable, ""},
      {"lists as a file", with("lists", "l", "lists/list.txt"), ""},
      {"no engine", without("bin/winws.exe"), "zapret: в сборке нет bin/winws.exe — раскладка выпуска изменилась"},
      {"engine is a folder", with("bin/winws.exe/x", "e", "bin/winws.exe"),
       "zapret: в сборке нет bin/winws.exe — раскладка выпуска изменилась"},
      {"no lists", without("lists/list.txt"), "zapret: в сборке нет lists — раскладка выпуска изменилась"},
      {"no strategy", without("general.bat"), "zapret: в сборке нет ни одной стратегии"},
      {"strategy only in a sub-folder", with("sub/other.bat", "o"), ""},
      {"strategy only in a sub-folder and none at the top",
       [&] {
         // The suffix is right but the file lies one level down, where the listing of the top
         // folder does not reach.
         Tree layout = without("general.bat");
         layout["sub/other.bat"] = "o";
         return layout;
       }(),
       "zapret: в сборке нет ни одной стратегии"},
      {"a folder named like a strategy",
       [&] {
         // The folder's name passes the suffix test, so only the regular-file test keeps it from
         // counting.
         Tree layout = without("general.bat");
         layout["fake.bat/x"] = "o";
         return layout;
       }(),
       "zapret: в сборке нет ни одной стратегии"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    for (const auto& [path, content] : c.layout) WriteTestFile(folder.Path(path), content);
    EXPECT_EQ(ensureUsable(folder.path()).text(), c.want);
  }
}

}  // namespace
}  // namespace vantrel::zapret
