/*
 * Drives the release lookup against a local server that plays back published releases or raw
 * answers and records the requests it got. A case in the fixture publishes something, calls
 * Latest() and compares either the parsed release or the error. Errors fall into three groups that
 * callers can tell apart: no usable release, an answer that failed or could not be read, and a
 * transport failure. The last part checks shorten(), which cuts release notes, directly and
 * without a server.
 */
#include "zapret/release.h"

#include <gtest/gtest.h>
#include <vantrel/build_settings.h>

#include <string>
#include <vector>

#include "base/http.h"
#include "support/raw_server.h"
#include "zapret/errors.h"
#include "zapret/test_release_server.h"

namespace vantrel::zapret {
namespace {

using testing::AssetSpec;
using testing::ReleaseServer;
using testing::ReleaseSpec;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

AssetSpec asset(std::string name, std::optional<std::string> digest = std::nullopt) {
  return {std::move(name), "archive bytes", std::move(digest), std::nullopt, std::nullopt};
}

// The server must be declared before the checker, because members are built in declaration order
// and the checker takes its address and repository name from the running server. GoogleTest builds
// a new fixture for each test, so published releases and recorded requests do not leak between
// tests.
class LatestTest : public ::testing::Test {
 protected:
  base::Result<Release> Latest() { return checker_.Latest(base::Context::Background()); }

  ReleaseServer server_;
  Checker checker_ = NewChecker(base::http::Client(), server_.ApiURL(), server_.Repository());
};

TEST_F(LatestTest, ReadsTheRelease) {
  ReleaseSpec spec;
  // The surrounding white space goes first and then the leading "v", which leaves "1.9.3". In the
  // other order the "v" would not be at the front and would stay in the version.
  spec.tag = " \tv1.9.3 \n";
  spec.publishedAt = "2025-02-03T04:05:06.5+03:00";
  spec.body = "  Исправления.\r\n";
  // Asset choice in one list: "notes.txt" is passed over, "Build.ZIP" matches although its
  // extension is in capitals, and "other.zip" loses because it comes later.
  spec.assets = {asset("notes.txt"), asset("Build.ZIP", "sha256:" + kDigest), asset("other.zip")};
  // Differs on purpose from the 13 bytes of "archive bytes", so the expected size can come only
  // from the release description and not from the asset's content.
  spec.assets[1].size = 123456;
  server_.Publish(spec);

  base::Result<Release> release = Latest();
  ASSERT_TRUE(release.ok()) << release.error().text();
  EXPECT_EQ(release->Version, "1.9.3");
  // The half second and the +03:00 offset must both survive; converting to UTC or to whole seconds
  // would change this text.
  EXPECT_EQ(release->PublishedAt.FormatRFC3339Nano(), "2025-02-03T04:05:06.5+03:00");
  EXPECT_EQ(release->Notes, "Исправления.");
  EXPECT_EQ(release->AssetName, "Build.ZIP");
  EXPECT_EQ(release->AssetURL, server_.FileURL("Build.ZIP"));
  EXPECT_EQ(release->SHA256, kDigest);
  EXPECT_EQ(release->Size, 123456);
}

TEST_F(LatestTest, AsksForTheLatestReleaseOfTheRepository) {
  server_.Publish("1.0.0", "zip");
  ASSERT_TRUE(Latest().ok());

  std::vector<testing::SeenRequest> seen = server_.Requests();
  // One lookup costs exactly one request, with no preliminary or repeated call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/repos/vantrel-test/zapret-build/releases/latest");
  EXPECT_EQ(seen[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(seen[0].Header("User-Agent"), "VantrelVPN/" + std::string(settings::kVersion));
  // The lookup carries no credentials.
  EXPECT_EQ(seen[0].Header("Authorization"), "");
}

TEST_F(LatestTest, Digests) {
  struct Case {
    const char* name;
    std::optional<std::string> digest;  // as published; "" is null
    std::string want;
  };
  // Only the exact lower-case prefix "sha256:" is removed. Whatever else was published is kept
  // whole, so a digest of an unknown kind stays non-empty and is not mistaken for the empty string
  // that stands for no digest.
  const Case cases[] = {
      {"sha256 prefix", "sha256:" + kDigest, kDigest},
      {"bare digest", kDigest, kDigest},
      {"prefix in capitals stays whole", "SHA256:" + kDigest, "SHA256:" + kDigest},
      {"another algorithm stays whole", "sha512:abc", "sha512:abc"},
      {"prefix alone", std::string("sha256:"), ""},
      {"no digest", std::string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields not named here keep the defaults of ReleaseSpec, which describe a usable release;
    // publishing again replaces the answer of the previous case.
    server_.Publish(ReleaseSpec{.assets = {asset("build.zip", c.digest)}});
    base::Result<Release> release = Latest();
    ASSERT_TRUE(release.ok()) << release.error().text();
    EXPECT_EQ(release->SHA256, c.want);
  }
}

TEST_F(LatestTest, NoUsableRelease) {
  struct Case {
    const char* name;
    ReleaseSpec spec;
  };
  // Every case spoils one property of an otherwise usable release. The tags " \t " and "v" count
  // as empty because the check applies to what is left after trimming and dropping the "v". The
  // names "zip" and "build.zip.sig" show that ".zip" has to be the ending, dot included.
  const Case cases[] = {
      {"draft", {.draft = true, .assets = {asset("build.zip")}}},
      {"pre-release", {.prerelease = true, .assets = {asset("build.zip")}}},
      {"empty tag", {.tag = "", .assets = {asset("build.zip")}}},
      {"blank tag", {.tag = " \t ", .assets = {asset("build.zip")}}},
      {"tag of a lone v", {.tag = "v", .assets = {asset("build.zip")}}},
      {"no assets", {.assets = {}}},
      {"no ZIP asset", {.assets = {asset("build.7z"), asset("zip"), asset("build.zip.sig")}}},
      {"ZIP asset without address", {.assets = {{"build.zip", "x", std::nullopt, std::nullopt, std::string()}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Publish(c.spec);
    base::Result<Release> release = Latest();
    ASSERT_FALSE(release.ok());
    // Callers recognise this outcome by the error's identity, while the text is what the user
    // reads; both are held fixed.
    EXPECT_TRUE(release.error().Is(kErrNoRelease)) << release.error().text();
    EXPECT_EQ(release.error().text(), "zapret: выпуск не найден");
  }
}

TEST_F(LatestTest, FailedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the error text, or its beginning when it ends with ": "
  };
  // With a status other than 200 the message is built from the status alone, whatever the body
  // says. With 200 the body has to be an object whose fields have the right types: one wrong
  // field, such as a size of 1.5, fails the whole answer instead of being skipped.
  const Case cases[] = {
      {"not found", 404, R"({"message":"Not Found"})", "zapret: GitHub ответил 404"},
      {"rate limited", 403, R"({"message":"API rate limit exceeded"})", "zapret: GitHub ответил 403"},
      {"server error", 500, "", "zapret: GitHub ответил 500"},
      {"not JSON", 200, "<html>", "zapret: не разобрать ответ GitHub: "},
      {"cut short", 200, R"({"tag_name":"v1)", "zapret: не разобрать ответ GitHub: "},
      {"a list", 200, "[]", "zapret: не разобрать ответ GitHub: "},
      {"draft of the wrong type", 200, R"({"tag_name":"v1","draft":"no"})", "zapret: не разобрать ответ GitHub: "},
      {"size not an integer", 200, R"({"tag_name":"v1","assets":[{"name":"a.zip","size":1.5}]})",
       "zapret: не разобрать ответ GitHub: "},
      {"assets not a list", 200, R"({"tag_name":"v1","assets":{}})", "zapret: не разобрать ответ GitHub: "},
      {"bad publication time", 200, R"({"tag_name":"v1","published_at":"yesterday"})",
       "zapret: не разобрать ответ GitHub: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.AnswerWith(c.status, c.body);
    base::Result<Release> release = Latest();
    ASSERT_FALSE(release.ok());
    // The rest of such a message is the decoder's own wording, so the test fixes the beginning and
    // asks for an attached cause.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(release.error().text().starts_with(c.want)) << release.error().text();
      EXPECT_TRUE(release.error().cause()) << "the decoding error stays attached";
    } else {
      EXPECT_EQ(release.error().text(), c.want);
    }
    // A broken answer must not look like "no release", or a caller would take an outage for having
    // nothing to install.
    EXPECT_FALSE(release.error().Is(kErrNoRelease));
  }
}

// A hostile answer that never ends is cut off instead of filling the memory.
TEST_F(LatestTest, EndlessAnswerIsCutOff) {
  // The body is valid JSON and 11 bytes over the limit: 9 for the opening part, 2 for the closing
  // part, and kMaxAnswerBytes in between. Size is therefore the one possible reason for the
  // failure.
  server_.AnswerWith(200, R"({"body":")" + std::string(kMaxAnswerBytes, 'x') + R"("})");
  base::Result<Release> release = Latest();
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.error().text(), "zapret: не разобрать ответ GitHub: ответ больше 8 МБ");
}

TEST(CheckerTest, TransportFailureComesBackUnchanged) {
  Checker checker = NewChecker(base::http::Client(), vantrel::testing::ClosedUrl(), "a/b");
  base::Result<Release> release = checker.Latest(base::Context::Background());
  ASSERT_FALSE(release.ok());
  // The HTTP client's error keeps its type and its "Get " beginning, without the "zapret: " prefix
  // that the other errors carry, so callers can still recognise a network problem.
  EXPECT_NE(release.error().As<base::http::NetworkError>(), nullptr) << release.error().text();
  EXPECT_TRUE(release.error().text().starts_with("Get ")) << release.error().text();
}

TEST(ShortenTest, Table) {
  // These four texts are 1000 bytes long and are cut with a limit of 400, so the middle is 200. A
  // break at 350 or 300 lies beyond it and the text ends there; one at 100 would throw away too
  // much, so the cut falls at 400 instead.
  const std::string period350 = std::string(350, 'a') + "." + std::string(649, 'b');
  const std::string period100 = std::string(100, 'a') + "." + std::string(899, 'b');
  const std::string newline300 = std::string(300, 'a') + "\n" + std::string(699, 'b');
  const std::string period200 = std::string(200, 'a') + "." + std::string(799, 'b');  // exactly at the middle
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // The break character itself is dropped, and the "…" comes on top of the limit: a hard cut gives
  // 400 bytes plus the ellipsis. In the trimmed case the first 400 bytes are 395 letters and 5
  // spaces, and the spaces go before the ellipsis is added. Text that fits gets no ellipsis.
  const Case cases[] = {
      {"short text is trimmed", "  notes \n", 400, "notes"},
      {"exactly the limit", std::string(400, 'x'), 400, std::string(400, 'x')},
      {"period past the middle", period350, 400, std::string(350, 'a') + "…"},
      {"period before the middle", period100, 400, period100.substr(0, 400) + "…"},
      {"period at the middle", period200, 400, period200.substr(0, 400) + "…"},
      {"newline past the middle", newline300, 400, std::string(300, 'a') + "…"},
      {"cut text is trimmed", std::string(395, 'a') + "     " + std::string(100, 'b'), 400, std::string(395, 'a') + "…"},
      {"blank", " \n\t ", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shorten(c.text, c.limit), c.want);
  }
}

// Cutting at the limit must not split a multi-byte character: the notes would become invalid
// UTF-8 on the screen.
TEST(ShortenTest, CutsAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // "ж" is 2 bytes, "€" 3 and "😀" 4; each case puts the limit of 10 inside one of them.
  const Case cases[] = {
      {"two-byte", "abcdefghi" + std::string("жжжж"), "abcdefghi…"},
      {"three-byte, second byte", "abcdefghi" + std::string("€€€"), "abcdefghi…"},
      {"three-byte, third byte", "abcdefgh" + std::string("€€€"), "abcdefgh…"},
      {"four-byte", "abcdefg" + std::string("😀😀"), "abcdefg…"},
      {"boundary exactly at the limit", "abcdefgh" + std::string("жжж"), "abcdefghж…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 9 ASCII letters "ж" fills bytes 9 and 10 counted from zero, so a cut after 10 bytes
    // would halve it and the result backs up to 9. With 8 letters it ends exactly at the limit and
    // stays.
    EXPECT_EQ(shorten(c.text, 10), c.want);
  }
}

}  // namespace
}  // namespace vantrel::zapret
