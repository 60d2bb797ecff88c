/*
 * Runs the install store against a test release server and a temporary folder, from publishing an
 * archive to reading the record back. Most tests install a working build first, take a snapshot of
 * the whole root as a map from path to content, provoke something, and compare snapshots, so a
 * stray file or folder shows up as well as a changed one. The swap and the address check are also
 * called directly, for cases that are hard to reach through a full install. The store's clock is
 * fixed, which makes the record's text predictable to the byte.
 */
#include "zapret/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "zapret/disk.h"
#include "zapret/errors.h"
#include "zapret/license.h"
#include "zapret/test_archives.h"
#include "zapret/test_folder.h"
#include "zapret/test_release_server.h"
#include "zapret/unpack.h"

namespace vantrel::zapret {
namespace {

using testing::ArchiveEntry;
using testing::BuildZip;
using testing::DownloadFaults;
using testing::File;
using testing::ReleaseEntries;
using testing::ReleaseLayout;
using testing::ReleaseServer;
using testing::Snapshot;
using testing::TempFolder;
using testing::WriteTestFile;
using Tree = std::map<std::string, std::string>;

// 2025-03-04T05:06:07.123456789Z, as a clock in another zone shows it.
const base::Time kNow = base::Time::FromUnix(1741064767, 123456789, 3 * 3600);

// Times are compared as text, so a difference in the zone offset or in the nanoseconds fails too,
// not just a different instant.
void ExpectInstalled(const Installed& got, const Installed& want) {
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.SHA256, want.SHA256);
  EXPECT_EQ(got.InstalledAt.FormatRFC3339Nano(), want.InstalledAt.FormatRFC3339Nano());
  EXPECT_EQ(got.Dir, want.Dir);
}

// lstat looks at the entry itself rather than at what a link points to. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// One call of the progress callback. The defaulted comparison lets whole vectors of reports be
// compared at once.
struct Progress {
  int64_t written;
  int64_t expected;
  bool operator==(const Progress&) const = default;
};

class InstallTest : public ::testing::Test {
 protected:
  // Passes no progress callback, so the tests that use this also cover an empty one.
  base::Result<Installed> Install(const Release& release) {
    return store_.Install(base::Context::Background(), nullptr, release);
  }
  // Installs `version` with the default layout and an engine that names it.
  void InstallVersion(const std::string& version) {
    base::Result<Installed> installed = Install(Publish(version, ReleaseLayout{.engine = "engine " + version}));
    // A fatal assertion inside a helper returns from the helper only; the calling test runs on and
    // has to notice through its own checks.
    ASSERT_TRUE(installed.ok()) << installed.error().text();
  }
  Release Publish(const std::string& version, const ReleaseLayout& layout) {
    return server_.Publish(version, BuildZip(ReleaseEntries(layout)));
  }

  // The order of these members matters: they are built from top to bottom, `root_` needs
  // `folder_`, and `store_` needs both `root_` and the server's prefix. They are destroyed in
  // reverse, so the folder goes last.
  TempFolder folder_;
  const std::string root_ = folder_.Path("zapret");
  ReleaseServer server_;
  Store store_{root_, base::http::Client(), server_.DownloadPrefix(), [] { return kNow; }};
};

// The whole path in one go: the checker finds the release, the store installs it, and the result
// is compared with the reports, the disk and the record read back.
TEST_F(InstallTest, EndToEnd) {
  const std::string engine = base::RandomBytes(200000);  // incompressible: several chunks of download
  const std::string archive = BuildZip(ReleaseEntries({.engine = engine, .root = "zapret-winws-1.9.3"}));
  // Guards the test itself: with a smaller archive the progress list below would have too few
  // steps to prove anything.
  ASSERT_GT(archive.size(), 3 * kCopyChunkSize);
  server_.Publish("1.9.3", archive);
  base::Result<Release> release = NewChecker(base::http::Client(), server_.ApiURL(), server_.Repository())
                                      .Latest(base::Context::Background());
  ASSERT_TRUE(release.ok()) << release.error().text();

  std::vector<Progress> reports;
  base::Result<Installed> installed = store_.Install(
      base::Context::Background(), [&](int64_t written, int64_t expected) { reports.push_back({written, expected}); },
      *release);
  ASSERT_TRUE(installed.ok()) << installed.error().text();

  const auto size = static_cast<int64_t>(archive.size());
  std::vector<Progress> steps;
  // The bound is strict, so the full size is reported once even if it is a multiple of 65536. An
  // archive of 200500 bytes would give 65536, 131072, 196608 and 200500.
  for (int64_t written = 65536; written < size; written += 65536) steps.push_back({written, size});
  steps.push_back({size, size});
  EXPECT_EQ(reports, steps);

  const std::string dir = root_ + "/1.9.3";
  // The clock shows 08:06:07 at +03:00, and the store must turn it into 05:06:07 UTC.
  ExpectInstalled(*installed, {"1.9.3", base::Sha256Hex(archive), kNow.WithOffset(0), dir});
  // The maps must match exactly, so a leftover archive or staging folder would fail here. The
  // paths also show that the archive's wrapping folder "zapret-winws-1.9.3" is gone.
  EXPECT_EQ(Snapshot(root_), (Tree{
                                 {"installed.json",
                                  "{\n"
                                  "  \"version\": \"1.9.3\",\n"
                                  "  \"sha256\": \"" + base::Sha256Hex(archive) + "\",\n"
                                  "  \"installed_at\": \"2025-03-04T05:06:07.123456789Z\"\n"
                                  "}"},
                                 {"1.9.3", "<folder>"},
                                 {"1.9.3/bin", "<folder>"},
                                 {"1.9.3/bin/winws.exe", engine},
                                 {"1.9.3/lists", "<folder>"},
                                 {"1.9.3/lists/list-general.txt", "example.com\n"},
                                 {"1.9.3/general.bat", "@echo off\r\n"},
                                 {"1.9.3/LICENSE.txt", std::string(licenseText())},
                             }));
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(root_ + "/installed.json"), 0600u);
  EXPECT_EQ(modeOf(dir + "/LICENSE.txt"), 0644u);

  // Read back from disk, which proves that the record holds enough to rebuild what Install
  // returned, the folder path included.
  base::Result<Installed> current = store_.Current();
  ASSERT_TRUE(current.ok()) << current.error().text();
  ExpectInstalled(*current, *installed);
}

// The notes written beside the build claim a digest check only for releases that published a
// digest: one without is installed all the same, unchecked, and its notes say so.
TEST_F(InstallTest, TheLicenceNotesSayWhenNoDigestWasChecked) {
  Release release = Publish("1.9.3", ReleaseLayout{});
  // Cleared after publishing, so the archive is the usual one and only the digest to compare with
  // is absent.
  release.SHA256 = "";
  base::Result<Installed> installed = Install(release);
  ASSERT_TRUE(installed.ok()) << installed.error().text();

  base::Result<std::string> notes = base::ReadFile(installed->Dir + "/LICENSE.txt");
  ASSERT_TRUE(notes.ok()) << notes.error().text();
  EXPECT_NE(notes->find("When the release published a SHA-256 digest of the archive, the download was\n"
                        "checked against it before installation. A release that publishes no digest is\n"
                        "installed without that check"),
            std::string::npos)
      << *notes;
  EXPECT_EQ(notes->find("checked against the published SHA-256"), std::string::npos) << "no unconditional claim";
}

// Cleaning up after an install removes folders whatever their names, but leaves plain files alone,
// even one named like a download of the store.
TEST_F(InstallTest, RemovesOtherVersions) {
  InstallVersion("1.0.0");
  // Another version, an abandoned staging folder, and a set-aside folder of the very version
  // installed next, which the swap must clear before it can use that name.
  for (const char* stray : {"0.9/bin/winws.exe", "2.0.incomplete/x", "1.9.3.previous/x"}) {
    WriteTestFile(root_ + "/" + stray, "stray");
  }
  WriteTestFile(root_ + "/download-abc123.zip", "stray archive");
  WriteTestFile(root_ + "/notes.txt", "a file of someone else");

  InstallVersion("1.9.3");
  Tree left = Snapshot(root_);
  std::vector<std::string> top;
  for (const auto& [path, content] : left) {
    // A path without a slash lies directly in the root. The map is sorted by path, so the expected
    // list has to be in the same order.
    if (path.find('/') == std::string::npos) top.push_back(path);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"1.9.3", "download-abc123.zip", "installed.json", "notes.txt"}));
  EXPECT_EQ(left["1.9.3/bin/winws.exe"], "engine 1.9.3");
  EXPECT_EQ(store_.Current()->Version, "1.9.3");
}

// Installing a version over itself replaces the folder rather than merging into it. The new
// archive has "discord.bat" instead of "general.bat", so a merge would leave both.
TEST_F(InstallTest, SameVersionAgainReplacesIt) {
  InstallVersion("1.0.0");
  const std::string archive = BuildZip(ReleaseEntries({.engine = "rebuilt", .strategies = {{"discord.bat", "d"}}}));
  base::Result<Installed> installed = Install(server_.Publish("1.0.0", archive));
  ASSERT_TRUE(installed.ok()) << installed.error().text();

  Tree tree = Snapshot(root_);
  EXPECT_EQ(tree["1.0.0/bin/winws.exe"], "rebuilt");
  EXPECT_EQ(tree.count("1.0.0/general.bat"), 0u) << "nothing of the old build stays";
  EXPECT_EQ(tree.count("1.0.0/discord.bat"), 1u);
  EXPECT_EQ(tree.count("1.0.0.previous"), 0u);
  // The version is the same as before, so the digest is what tells that the record was rewritten.
  EXPECT_EQ(store_.Current()->SHA256, base::Sha256Hex(archive));
}

// The server answers the download with a redirect, and the install has to follow it to the
// archive.
TEST_F(InstallTest, InstallsFromARedirect) {
  server_.SetDownloadFaults({.redirect = true});
  InstallVersion("1.0.0");
  EXPECT_EQ(store_.Current()->Version, "1.0.0");
}

// Each hostile or broken release is refused with its own message, and the working install stays
// exactly as it was: no staging folder, no download file, nothing changed.
TEST_F(InstallTest, RefusedReleasesLeaveTheInstallUntouched) {
  InstallVersion("1.0.0");
  const Tree before = Snapshot(root_);
  // Makes sure the snapshot holds the working build; comparing two empty trees later would prove
  // nothing.
  ASSERT_EQ(before.at("1.0.0/bin/winws.exe"), "engine 1.0.0");

  const std::string usable = BuildZip(ReleaseEntries());
  // Adds the bad entries to a build that is usable otherwise, so they are the only reason for a
  // refusal.
  auto withEntries = [](std::vector<ArchiveEntry> extra) {
    std::vector<ArchiveEntry> entries = ReleaseEntries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return BuildZip(entries);
  };
  // The entry's content is 200000 bytes long and its checksum is wrong, so the fault comes to
  // light while unpacking, when a staging folder already has to be cleaned up.
  auto damaged = [] {
    std::vector<ArchiveEntry> entries = ReleaseEntries();
    entries.push_back(File("lists/big.txt", std::string(200000, 'z')));
    entries.back().wrongCRC = true;
    return BuildZip(entries);
  };
  const std::string prefix = server_.DownloadPrefix();

  struct Case {
    const char* name;
    std::string archive;
    std::function<void(Release&)> edit;  // applied to the published release
    DownloadFaults faults;
    // The exact message; when empty, only the failure itself is checked, as for the download cut
    // short.
    std::string want;
    bool downloads = true;  // false: refused before anything is fetched
  };
  // Ordered roughly by cause: entry names, sizes, digest, damaged data, transfer, layout of the
  // build, and last the release fields that are refused before a download. Each of the two large
  // files is half of kMaxContentBytes, so neither breaks the limit alone and the total over all
  // entries must be what counts.
  const Case cases[] = {
      {"absolute path", withEntries({File("/etc/evil.conf", "x")}), {}, {},
       "zapret: путь в архиве абсолютный: \"/etc/evil.conf\""},
      {"absolute path with backslashes", withEntries({File("\\Windows\\evil.dll", "x")}), {}, {},
       "zapret: путь в архиве абсолютный: \"\\\\Windows\\\\evil.dll\""},
      {"drive letter", withEntries({File("C:\\Windows\\evil.dll", "x")}), {}, {},
       "zapret: путь в архиве абсолютный: \"C:\\\\Windows\\\\evil.dll\""},
      {"drive letter with a slash", withEntries({File("c:/evil.dll", "x")}), {}, {},
       "zapret: путь в архиве абсолютный: \"c:/evil.dll\""},
      {"climbing out", withEntries({File("../evil.bat", "x")}), {}, {},
       "zapret: путь в архиве выходит за каталог: \"../evil.bat\""},
      {"climbing out after cleaning", withEntries({File("bin/./../lists/../../1.0.0/general.bat", "x")}), {}, {},
       "zapret: путь в архиве выходит за каталог: \"bin/./../lists/../../1.0.0/general.bat\""},
      {"climbing out with backslashes", withEntries({File("bin\\..\\..\\evil.bat", "x")}), {}, {},
       "zapret: путь в архиве выходит за каталог: \"bin\\\\..\\\\..\\\\evil.bat\""},
      {"symbolic link", withEntries({testing::Symlink("bin/cmd.exe", "/bin/sh")}), {}, {},
       "zapret: в архиве символическая ссылка \"bin/cmd.exe\""},
      {"empty name", withEntries({File("", "x")}), {}, {}, "zapret: пустое имя в архиве"},
      {"name that cleans to nothing", withEntries({File("bin/..", "x")}), {}, {}, "zapret: пустое имя в архиве"},
      {"512 MiB of content", withEntries({testing::ZeroFile("lists/a.txt", kMaxContentBytes / 2),
                                          testing::ZeroFile("lists/b.txt", kMaxContentBytes / 2)}),
       {}, {}, "zapret: содержимое архива больше допустимого"},
      {"download above 64 MiB", usable, {},
       {.announcedLength = kMaxArchiveBytes + 1, .extraZeros = kMaxArchiveBytes + 1},
       "zapret: архив больше допустимого (64 МБ)"},
      {"digest mismatch", usable, [](Release& r) { r.SHA256 = std::string(64, 'a'); }, {},
       "zapret: отпечаток скачанного архива не совпал: ждали " + std::string(64, 'a') + ", получили " +
           base::Sha256Hex(usable)},
      {"not a ZIP", "<html>rate limited</html>", {}, {}, "zapret: архив не читается: zip: Not a zip archive"},
      {"damaged entry", damaged(), {}, {}, "zapret: архив не читается: zip: read \"lists/big.txt\": CRC error"},
      {"download failed", usable, {}, {.status = 500}, "zapret: загрузка вернула 500"},
      {"download cut short", usable, {}, {.truncateAt = 100}, ""},
      {"no engine", BuildZip(ReleaseEntries({.withEngine = false})), {}, {},
       "zapret: в сборке нет bin/winws.exe — раскладка выпуска изменилась"},
      {"no lists", BuildZip(ReleaseEntries({.withLists = false})), {}, {},
       "zapret: в сборке нет lists — раскладка выпуска изменилась"},
      {"no strategy", BuildZip(ReleaseEntries({.strategies = {{"readme.txt", "x"}}})), {}, {},
       "zapret: в сборке нет ни одной стратегии"},
      {"address outside the prefix", usable, [](Release& r) { r.AssetURL = "https://evil.example/zapret.zip"; },
       {}, "zapret: ссылка на архив ведёт не на 127.0.0.1: https://evil.example/zapret.zip", false},
      {"address beside the prefix", usable,
       [&](Release& r) { r.AssetURL = prefix.substr(0, prefix.size() - 1) + "s/zapret.zip"; }, {},
       "zapret: ссылка на архив ведёт не на 127.0.0.1: " + prefix.substr(0, prefix.size() - 1) + "s/zapret.zip", false},
      {"asset not a ZIP", usable, [](Release& r) { r.AssetName = "zapret.7z"; }, {},
       "zapret: неожиданный формат архива: zapret.7z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit below changes only the copy handed to Install; what the server publishes stays as
    // it is.
    Release published = server_.Publish("2.0.0", c.archive);
    if (c.edit) c.edit(published);
    // Set in every round, also when the case has no faults, so that those of the previous case do
    // not carry over.
    server_.SetDownloadFaults(c.faults);
    const int downloadsBefore = server_.Downloads();

    base::Result<Installed> installed = Install(published);
    ASSERT_FALSE(installed.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(installed.error().text(), c.want);
    }
    // Compares the entire root after each case, so a trace left by one release is reported under
    // that case's name.
    EXPECT_EQ(Snapshot(root_), before);
    // The counter grows over the whole test, so only the difference tells whether this case asked
    // for the archive.
    EXPECT_EQ(server_.Downloads() > downloadsBefore, c.downloads);
  }
  EXPECT_EQ(store_.Current()->Version, "1.0.0");
}

// A version is a folder name in the store: one that leaves it, is cut short by a NUL or takes the
// name of the store's own files is refused before anything is fetched.
TEST_F(InstallTest, VersionsThatCannotNameAFolder) {
  InstallVersion("1.0.0");
  const Tree before = Snapshot(root_);
  // Covers names that are empty once trimmed, names with path parts or control characters, and
  // names the store uses itself. The explicit length 10 keeps the NUL and the four letters after
  // it; without it the string would end at "1.0.0" and be a valid version.
  const std::string names[] = {
      "",
      "  ",
      ".",
      "..",
      "../1.0.0",
      "a/b",
      "a\\b",
      "C:",
      std::string("1.0.0\0evil", 10),
      "1.0\x01",
      "2.0.incomplete",
      "1.0.0.previous",
      "installed.json",
      "installed.json.tmp",
      "download-abc123.zip",
  };
  for (const std::string& version : names) {
    // PrintToString escapes the NUL and the control character, so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(version));
    Release release = Publish("2.0.0", {});
    // Replaced after publishing: the address and the asset name remain valid, so only the version
    // can be the reason for the refusal.
    release.Version = version;
    base::Result<Installed> installed = Install(release);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text(), "zapret: у выпуска нет версии");
    EXPECT_EQ(Snapshot(root_), before);
  }
  EXPECT_EQ(server_.Downloads(), 1) << "only the first install downloaded";
}

// Blanks around a version are dropped instead of refused, and the trimmed text serves as both the
// recorded version and the folder name.
TEST_F(InstallTest, VersionIsTrimmed) {
  Release release = Publish("1.2.3", {});
  release.Version = " 1.2.3\t";
  base::Result<Installed> installed = Install(release);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(installed->Version, "1.2.3");
  EXPECT_EQ(installed->Dir, root_ + "/1.2.3");
}

// Moving the new build in place of the working one of the same version: when the move fails, the
// working build is put back instead of being lost.
TEST_F(InstallTest, FailedSwapKeepsTheWorkingBuild) {
  const std::string target = folder_.Path("1.0.0");
  WriteTestFile(target + "/bin/winws.exe", "working");
  const Tree before = Snapshot(folder_.path());

  // The staging folder does not exist, so moving the working build aside succeeds and the second
  // move fails. An equal snapshot then means that the build is back under its name and nothing is
  // left under the set-aside name.
  base::Error err = replaceFolder(folder_.Path("vanished.incomplete"), target);
  ASSERT_TRUE(err);
  EXPECT_EQ(Snapshot(folder_.path()), before);
}

// The record could not be written after the swap: the working build of the same version comes
// back, so the record and the folder still agree.
TEST_F(InstallTest, FailedRecordKeepsTheWorkingBuild) {
  InstallVersion("1.0.0");
  const Tree working = Snapshot(root_ + "/1.0.0");
  // An Error is true when something failed, hence the inverted check. The record has to go first,
  // because its name is then taken by a folder.
  ASSERT_FALSE(base::RemoveFile(root_ + "/installed.json"));
  // A folder with a file in it cannot be replaced by renaming a file over it, so writing the
  // record fails after the new build is already in place.
  WriteTestFile(root_ + "/installed.json/blocker", "a folder where the record goes");

  base::Result<Installed> installed = Install(Publish("1.0.0", {.engine = "rebuilt"}));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(Snapshot(root_ + "/1.0.0"), working);
  EXPECT_FALSE(exists(root_ + "/1.0.0.previous"));
}

// Calls validate directly, so nothing is fetched. An empty prefix must act exactly like the
// built-in one, both in refusing and in accepting, and the message names the host taken from that
// prefix.
TEST_F(InstallTest, DefaultAllowedPrefixIsTheBuiltInOne) {
  Release release;
  release.Version = "1.0.0";
  release.AssetName = "zapret.zip";
  release.AssetURL = "https://evil.example/zapret.zip";
  EXPECT_EQ(validate(release, "").text(),
            "zapret: ссылка на архив ведёт не на github.com: https://evil.example/zapret.zip");
  release.AssetURL = "https://github.com/owner/build/releases/download/v1.0.0/zapret.zip";
  EXPECT_FALSE(validate(release, ""));
  EXPECT_FALSE(validate(release, settings::kZapretDownloadPrefix));
}

// A build counts as installed only if the record can be read, names a plain folder and that folder
// exists.
TEST_F(InstallTest, Current) {
  struct Case {
    const char* name;
    std::string record;  // "" for none
    bool folder;
    bool installed;
  };
  // Has no fraction of a second, unlike the records the store writes under this test's clock, so
  // reading must accept both forms.
  const std::string record = R"({"version":"1.0.0","sha256":"abc","installed_at":"2025-03-04T05:06:07Z"})";
  const Case cases[] = {
      {"nothing", "", false, false},
      {"record and folder", record, true, true},
      {"record without folder", record, false, false},
      {"not JSON", "{", true, false},
      {"wrong type", R"({"version":1})", true, false},
      {"climbing version", R"({"version":"../1.0.0"})", true, false},
      {"empty version", R"({"version":""})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so no record or folder is inherited from the one before.
    TempFolder root;
    Store store(root.path(), base::http::Client(), "");
    if (!c.record.empty()) WriteTestFile(root.Path("installed.json"), c.record);
    // The folder exists in the cases with a bad record as well, so the record alone must cause the
    // refusal.
    if (c.folder) {
      ASSERT_FALSE(base::MakeDirs(root.Path("1.0.0"), 0700));
    }
    base::Result<Installed> current = store.Current();
    if (!c.installed) {
      ASSERT_FALSE(current.ok());
      EXPECT_TRUE(current.error().Is(kErrNotInstalled)) << current.error().text();
      continue;
    }
    ASSERT_TRUE(current.ok()) << current.error().text();
    // 1741064767 is 2025-03-04T05:06:07Z in Unix seconds. The folder path is not in the record and
    // must come from the root.
    ExpectInstalled(*current, {"1.0.0", "abc", base::Time::FromUnix(1741064767), root.Path("1.0.0")});
  }
}

// A record that is there but cannot be read is reported as a failure of its own. Treating it as
// nothing installed would hide a disk problem from the caller.
TEST_F(InstallTest, UnreadableRecordIsNotNothingInstalled) {
  WriteTestFile(root_ + "/installed.json/x", "a folder instead of the record");
  base::Result<Installed> current = store_.Current();
  ASSERT_FALSE(current.ok());
  EXPECT_FALSE(current.error().Is(kErrNotInstalled));
  // The system error must still be reachable through any wrapping, so the caller can learn the
  // cause.
  EXPECT_NE(current.error().As<base::SysError>(), nullptr) << current.error().text();
}

}  // namespace
}  // namespace vantrel::zapret
