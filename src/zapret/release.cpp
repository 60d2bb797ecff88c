/*
 * Asks GitHub for the latest release and reduces the answer to a version, short notes and one ZIP
 * archive. Latest gathers the body under a size cap, decodes it, then filters it: an answer that
 * offers nothing to install ends in kErrNoRelease, while transport, status and parse failures give
 * other errors.
 */
#include "zapret/release.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "zapret/errors.h"
#include "zapret/records_json.h"

namespace vantrel::zapret {
namespace {

using base::Error;

// Trimming comes first so that a "v" behind blanks is still found: " v1.2 " gives "1.2". A bare
// "v" gives an empty version, which Latest turns into kErrNoRelease.
std::string versionOf(std::string_view tag) {
  tag = base::TrimSpace(tag);
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

// "sha256:<hex>" gives the hex part; any other digest is kept as it is (and will not match).
std::string expectedDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.starts_with(kPrefix)) digest.remove_prefix(kPrefix.size());
  return std::string(digest);
}

// The first asset whose name ends with ".zip" in any letter case.
const ReleaseAsset* chooseArchive(const std::vector<ReleaseAsset>& assets) {
  // The result points into `assets`, so the vector must outlive its use.
  for (const ReleaseAsset& asset : assets) {
    if (base::ToLowerASCII(asset.name).ends_with(".zip")) return &asset;
  }
  return nullptr;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Checker::Checker(base::http::Client http, std::string api, std::string repository)
    : http_(std::move(http)), api_(std::move(api)), repository_(std::move(repository)) {}

base::Result<Release> Checker::Latest(const base::Context& ctx) const {
  base::http::Request request;
  request.url = api_ + "/repos/" + repository_ + "/releases/latest";
  request.headers = {
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", "2022-11-28"},
      {"User-Agent", userAgent()},
  };
  // The answer is gathered here rather than by the client so that a hostile, endless one is cut off.
  std::string body;
  // Tells a stop made by the callback below from a real transport failure, so that the size error
  // is reported instead.
  bool tooLong = false;
  request.on_data = [&](std::string_view chunk) -> Error {
    // Checked before appending, so the body stays within the cap; exactly 8388608 bytes still
    // pass.
    if (static_cast<int64_t>(body.size() + chunk.size()) > kMaxAnswerBytes) {
      tooLong = true;
      return Error::New("answer too long");
    }
    body.append(chunk);
    return {};
  };
  base::Result<base::http::Response> response = http_.Do(ctx, request);
  if (!response.ok() && !tooLong) return response.error();
  if (response.ok() && response->status != 200) {
    return Error::New(base::Format("zapret: GitHub ответил %d", {response->status}));
  }
  if (tooLong) {
    // Shifting by 20 bits turns bytes into the unit of the message: 8388608 becomes 8.
    return Error::New(base::Format("zapret: не разобрать ответ GitHub: ответ больше %d МБ", {kMaxAnswerBytes >> 20}));
  }

  base::Result<ReleaseAnswer> answer = decodeReleaseAnswer(body);
  if (!answer.ok()) return Error::Errorf("zapret: не разобрать ответ GitHub: %w", {answer.error()});
  if (answer->draft || answer->prerelease) return kErrNoRelease;

  Release release;
  release.Version = versionOf(answer->tag);
  if (release.Version.empty()) return kErrNoRelease;
  release.PublishedAt = answer->publishedAt;
  release.Notes = shorten(answer->body, kNotesLimit);
  const ReleaseAsset* archive = chooseArchive(answer->assets);
  if (archive == nullptr || archive->url.empty()) return kErrNoRelease;
  release.AssetName = archive->name;
  release.AssetURL = archive->url;
  release.Size = archive->size;
  release.SHA256 = expectedDigest(archive->digest);
  return release;
}

base::http::Client checkerClient() {
  base::http::Options options;
  options.timeout = kCheckTimeout;
  return base::http::Client(options);
}

Checker NewChecker(base::http::Client http, std::string api, std::string repository) {
  return Checker(std::move(http), std::move(api), std::move(repository));
}

std::string shorten(std::string_view text, size_t limit) {
  text = base::TrimSpace(text);
  if (text.size() <= limit) return std::string(text);
  std::string_view head = text.substr(0, limit);
  // With a limit of 400, a mark at 250 cuts there, but one at 200 is not past the middle and is
  // passed over. The mark itself is dropped.
  const size_t mark = head.find_last_of("\n.");
  // Longer text is certain here, so text[limit] exists and the loop below can test the first byte
  // to be dropped.
  size_t cut = limit;
  if (mark != std::string_view::npos && mark > limit / 2) {
    cut = mark;
  } else {
    // Never end in the middle of a multi-byte character.
    while (cut > 0 && isContinuationByte(text[cut])) --cut;
  }
  // The ellipsis is added after the cut, so the result can exceed `limit` by its bytes.
  return std::string(base::TrimSpace(text.substr(0, cut))) + "…";
}

std::string userAgent() { return "VantrelVPN/" + std::string(settings::kVersion); }

}  // namespace vantrel::zapret
