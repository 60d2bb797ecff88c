/*
 * Tests the chunking copy on its own and then the whole download against a local release server
 * that can be told to misbehave. The fixture publishes content, sets the faults, downloads into a
 * temporary folder and records the progress reports. Tests that need another Size, digest, context
 * or limit call download directly. Failure cases also check that the folder is empty afterwards,
 * so a case that succeeds inside a loop deletes its file before the next one.
 */
#include "zapret/download.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "zapret/errors.h"
#include "zapret/test_folder.h"
#include "zapret/test_release_server.h"

namespace vantrel::zapret {
namespace {

using namespace std::chrono_literals;
using testing::DownloadFaults;
using testing::ReleaseServer;
using testing::Snapshot;
using testing::TempFolder;

// One call of the progress function; the defaulted comparison lets whole lists of reports be
// checked at once.
struct Progress {
  int64_t written;
  int64_t expected;
  bool operator==(const Progress&) const = default;
};

// The letters repeat only every 26 bytes (a, h, o, v, c, ...). As 65536 leaves 16 when divided by
// 26, neighbouring chunks start at different letters, and swapped or repeated chunks change the
// content.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
  return data;
}

// However the input is cut, 200000 bytes must leave as three chunks of 65536 and a last one of
// 3392, with one report after each.
TEST(CopyWithProgressTest, WholeChunksWhateverThePieces) {
  // Each row adds up to 200000. The second fills the buffer exactly (1 + 65535), passes a full
  // chunk at once, then leaves a single byte waiting before a piece larger than the buffer. In the
  // third, four pieces of 16384 make one chunk.
  const std::vector<std::vector<size_t>> piecings = {
      {200000},
      {1, 65535, 65536, 1, 68927},
      {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 3392},
  };
  for (const std::vector<size_t>& pieces : piecings) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    const std::string data = pattern(200000);
    std::vector<size_t> chunks;
    std::string copied;
    std::vector<Progress> reports;
    CopyWithProgress copy(
        [&](std::string_view chunk) {
          chunks.push_back(chunk.size());
          copied.append(chunk);
          return base::Error();
        },
        [&](int64_t written, int64_t expected) { reports.push_back({written, expected}); });
    size_t at = 0;
    for (size_t piece : pieces) {
      ASSERT_FALSE(copy.Write(std::string_view(data).substr(at, piece), 200000));
      at += piece;
    }
    ASSERT_FALSE(copy.Finish(200000));
    // Compared as a bool, so a mismatch does not print both long strings.
    EXPECT_TRUE(copied == data);
    EXPECT_EQ(chunks, (std::vector<size_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ(reports, (std::vector<Progress>{{65536, 200000}, {131072, 200000}, {196608, 200000}, {200000, 200000}}));
  }
}

// 70000 bytes fill the buffer once, so the sink is called and fails. Write must return that error
// without buffering the other 4464 bytes, and report nothing, since progress covers only chunks
// the sink took.
TEST(CopyWithProgressTest, AFailedWriteStopsTheCopy) {
  int calls = 0;
  int reports = 0;
  CopyWithProgress copy(
      [&](std::string_view) {
        ++calls;
        return base::Error::New("disk full");
      },
      [&](int64_t, int64_t) { ++reports; });
  base::Error err = copy.Write(pattern(70000), -1);
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reports, 0);
}

// Holds the server, the target folder and the reports of one test. Reports add up over several
// downloads in the same test, so a test that compares them should download once.
class DownloadTest : public ::testing::Test {
 protected:
  // Publishes `content` as the release's archive and downloads it.
  base::Result<Downloaded> Download(const std::string& content, DownloadFaults faults = {},
                                    int64_t limit = kMaxArchiveBytes, base::http::Client http = base::http::Client(),
                                    const base::Context& ctx = base::Context::Background()) {
    release_ = server_.Publish("1.0.0", content);
    server_.SetDownloadFaults(faults);
    return download(ctx, http, folder_.path(), release_, [this](int64_t written, int64_t expected) {
      std::lock_guard lock(mu_);
      reports_.push_back({written, expected});
    }, limit);
  }
  // Nothing but what the test put there is left in the folder.
  void ExpectNoFileLeft() { EXPECT_TRUE(Snapshot(folder_.path()).empty()); }

  // Returns a copy made under the lock, so the caller's list can't change while it is compared.
  std::vector<Progress> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  TempFolder folder_;
  ReleaseServer server_;
  // The release published last, kept so that a test can alter its fields and pass it to download
  // itself.
  Release release_;
  // Guards reports_, which the progress callback fills and Reports reads.
  std::mutex mu_;
  std::vector<Progress> reports_;
};

// 150000 bytes make two full chunks and a rest of 18928, hence the three reports. The snapshot
// must hold exactly one file, so a stray second one would fail the test too.
TEST_F(DownloadTest, StreamsIntoAFileAndDigestsOnTheWay) {
  const std::string content = pattern(150000);
  base::Result<Downloaded> got = Download(content);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->sha256, base::Sha256Hex(content));
  EXPECT_EQ(base::DirName(got->path), folder_.path());
  EXPECT_TRUE(base::BaseName(got->path).starts_with("download-")) << got->path;
  EXPECT_TRUE(got->path.ends_with(".zip")) << got->path;
  EXPECT_EQ(Snapshot(folder_.path()), (std::map<std::string, std::string>{{base::BaseName(got->path), content}}));
  EXPECT_EQ(Reports(), (std::vector<Progress>{{65536, 150000}, {131072, 150000}, {150000, 150000}}));
}

TEST_F(DownloadTest, FollowsARedirect) {
  base::Result<Downloaded> got = Download("redirected archive", {.redirect = true});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Snapshot(folder_.path()).begin()->second, "redirected archive");
}

// The release's Size comes first; without one the answer's length; without that -1.
TEST_F(DownloadTest, ExpectedBytes) {
  // Just above one chunk, so each case gives two reports: one from Write at 65536 and one from
  // Finish at 70000.
  const std::string content = pattern(70000);
  release_ = server_.Publish("1.0.0", content);
  struct Case {
    const char* name;
    int64_t size;
    DownloadFaults faults;
    int64_t want;
  };
  // The first case announces 123456 for a body of 70000 and still succeeds: Size only feeds the
  // progress reports and is not checked against the bytes received.
  const Case cases[] = {
      {"announced size", 123456, {}, 123456},
      {"answer's length", 0, {}, 70000},
      {"answer's length for a negative size", -5, {}, 70000},
      {"unknown", 0, {.pause = 1ms, .pieceSize = 40000}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetDownloadFaults(c.faults);
    // Changed on a copy, so release_ keeps the Size the server published.
    Release release = release_;
    release.Size = c.size;
    std::vector<Progress> reports;
    base::Result<Downloaded> got = download(base::Context::Background(), base::http::Client(), folder_.path(), release,
                                            [&](int64_t written, int64_t expected) { reports.push_back({written, expected}); });
    // A successful download leaves its file to the caller, so the case removes it here.
    ASSERT_TRUE(got.ok()) << got.error().text();
    ::unlink(got->path.c_str());
    EXPECT_EQ(reports, (std::vector<Progress>{{65536, c.want}, {70000, c.want}}));
  }
}

// Covers a bad status, a broken transfer and content that does not match its digest; each has its
// own error text.
TEST_F(DownloadTest, Failures) {
  const std::string content = pattern(100000);
  struct Case {
    const char* name;
    DownloadFaults faults;
    std::string want;  // the error text, or its beginning when it ends with ": "
  };
  // A body shorter than its announced length fails in the HTTP client, so the error starts with
  // "Get ". With 99999 announced for 100000 bytes the transfer itself ends well one byte early,
  // and only the digest shows the loss.
  const Case cases[] = {
      {"not found", {.status = 404}, "zapret: загрузка вернула 404"},
      {"server error after a redirect", {.redirect = true, .status = 503}, "zapret: загрузка вернула 503"},
      {"cut short", {.truncateAt = 50000}, "Get "},
      {"announced longer than sent", {.announcedLength = 100001}, "Get "},
      {"announced shorter than sent", {.announcedLength = 99999}, "zapret: отпечаток скачанного архива не совпал: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Downloaded> got = Download(content, c.faults);
    ASSERT_FALSE(got.ok());
    // Only the beginning is compared for client errors and for the digest mismatch, which goes on
    // with both digests.
    if (c.want.ends_with(": ") || c.want == "Get ") {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    // Checked within the loop, so a leftover is blamed on the case that made it.
    ExpectNoFileLeft();
  }
}

TEST_F(DownloadTest, Digest) {
  const std::string content = "archive";
  const std::string actual = base::Sha256Hex(content);
  std::string upper = actual;
  // toupper is undefined for negative values other than EOF, hence the cast. Digits stay as they
  // are, so only a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string published;
    bool accepted;
  };
  // The published value is trimmed and lower-cased, nothing more: a "SHA256:" prefix becomes
  // "sha256:" and stays part of the text, so the comparison fails although the digest after it is
  // right.
  const Case cases[] = {
      {"the same", actual, true},
      {"in capitals with blanks", "  " + upper + "\n", true},
      {"none: accepted on its origin", "", true},
      {"another", std::string(64, '0'), false},
      {"with its prefix in capitals", "SHA256:" + actual, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release_ = server_.Publish("1.0.0", content);
    // Replaces only the value download compares with; the server still sends the same content.
    release_.SHA256 = c.published;
    base::Result<Downloaded> got =
        download(base::Context::Background(), base::http::Client(), folder_.path(), release_, nullptr);
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->sha256, actual);
      ::unlink(got->path.c_str());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(kErrChecksumMismatch));
    // The message shows the published digest after trimming and lower-casing, not as it was given.
    EXPECT_EQ(got.error().text(), "zapret: отпечаток скачанного архива не совпал: ждали " +
                                      base::ToLowerASCII(base::TrimSpace(c.published)) + ", получили " + actual);
    ExpectNoFileLeft();
  }
}

// The limit is inclusive, whether the answer announces its length or not.
TEST_F(DownloadTest, SizeLimit) {
  struct Case {
    const char* name;
    std::string content;
    DownloadFaults faults;
    bool accepted;
  };
  // The limit passed below is 100000, and a piece is refused once the total would exceed it, so
  // 100000 bytes pass and 100001 do not. The last case sends only 100 bytes and is refused for its
  // announced length alone.
  const Case cases[] = {
      {"exactly the limit", pattern(100000), {}, true},
      {"one byte more", pattern(100001), {}, false},
      {"exactly the limit, length unknown", "", {.extraZeros = 100000}, true},
      {"one byte more, length unknown", "", {.extraZeros = 100001}, false},
      {"more announced than the limit", "", {.announcedLength = 100001, .extraZeros = 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = server_.Publish("1.0.0", c.content);
    release.SHA256.clear();  // the zeros are not part of the published content
    server_.SetDownloadFaults(c.faults);
    base::Result<Downloaded> got =
        download(base::Context::Background(), base::http::Client(), folder_.path(), release, nullptr, 100000);
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      ::unlink(got->path.c_str());
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The message counts whole MiB, and 100000 >> 20 is 0.
    EXPECT_EQ(got.error().text(), "zapret: архив больше допустимого (0 МБ)");
    ExpectNoFileLeft();
  }
}

// Runs with the default limit of 67108864 bytes and one byte more. The announced case can be
// refused by its length, while the other is found out only by counting what arrives.
TEST_F(DownloadTest, ArchiveAbove64MiB) {
  struct Case {
    const char* name;
    DownloadFaults faults;
  };
  const Case cases[] = {
      {"announced", {.announcedLength = kMaxArchiveBytes + 1, .extraZeros = kMaxArchiveBytes + 1}},
      {"streamed without a length", {.extraZeros = kMaxArchiveBytes + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Downloaded> got = Download("", c.faults);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "zapret: архив больше допустимого (64 МБ)");
    ExpectNoFileLeft();
  }
}

// Ten pieces of 10000 bytes with short pauses must still arrive whole and in order, which the
// digest proves.
TEST_F(DownloadTest, SlowBodyWithinTheTimeLimit) {
  const std::string content = pattern(100000);
  base::Result<Downloaded> got = Download(content, {.pause = 5ms, .pieceSize = 10000});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->sha256, base::Sha256Hex(content));
}

// A body that stalls ends at the client's time limit, and nothing is left behind.
TEST_F(DownloadTest, StalledBodyEndsAtTheTimeLimit) {
  base::http::Options options;
  // Far shorter than the one-hour pause set below, so the client's limit has to end the request.
  options.timeout = 300ms;
  base::http::Client http(options);
  const auto started = std::chrono::steady_clock::now();
  base::Result<Downloaded> got = Download(pattern(100000), {.pause = 1h, .pieceSize = 1000}, kMaxArchiveBytes, http);
  ASSERT_FALSE(got.ok());
  // As gives null for another kind of error, so this tells a time-out from a bad status or digest.
  EXPECT_NE(got.error().As<base::http::NetworkError>(), nullptr) << got.error().text();
  // A wide margin over 300 ms for slow machines, yet far below the pause, so waiting for the next
  // piece would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ExpectNoFileLeft();
}

// Cancelled in the middle of the body (at the first chunk written), the download stops at once.
TEST_F(DownloadTest, CancelledMidway) {
  release_ = server_.Publish("1.0.0", pattern(100000));
  // The first piece must be larger than 65536 bytes: it fills a chunk, which triggers the progress
  // call that cancels. A smaller one would sit in the buffer through the pause, and cancel would
  // not be called.
  server_.SetDownloadFaults({.pause = 1h, .pieceSize = 70000});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the lambda its own copy of the structured binding `cancel`.
  base::Result<Downloaded> got = download(ctx, base::http::Client(), folder_.path(), release_,
                                          [cancel = cancel](int64_t, int64_t) { cancel(); });
  ASSERT_FALSE(got.ok());
  // download passes the request's error through its clean-up unchanged, so the caller can still
  // recognise a cancellation.
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().text();
  ExpectNoFileLeft();
}

}  // namespace
}  // namespace vantrel::zapret
