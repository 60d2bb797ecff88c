// Discovery of the newest bypass engine release: one request to the release listing service for
// the latest release of the tracked repository, turned into a Release.
#pragma once

#include <vantrel/build_settings.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::zapret {

// Whole-request time limit of the checker's HTTP client.
inline constexpr base::Duration kCheckTimeout = std::chrono::seconds(15);
// Release notes are cut to about this many bytes.
inline constexpr size_t kNotesLimit = 400;
// A longer answer to the release request is not read; real ones are a few kilobytes.
inline constexpr int64_t kMaxAnswerBytes = 8 * 1024 * 1024;

// A published release as the listing service describes it (kept in memory only).
struct Release {
  std::string Version;      // the tag, trimmed, one leading "v" dropped
  base::Time PublishedAt;
  std::string Notes;        // shortened to about kNotesLimit bytes
  std::string AssetName;    // file name of the chosen archive
  std::string AssetURL;     // its download address
  std::string SHA256;       // expected digest as published (lower-case hex), or empty
  int64_t Size = 0;         // archive size as announced
};

// Asks for the latest release of `repository` ("owner/name") at the service under `api` (no
// trailing "/"). Keeps no state; any thread may call Latest.
class Checker {
 public:
  Checker(base::http::Client http, std::string api, std::string repository);

  // The latest release. A transport failure comes back unchanged; a draft, a pre-release, a
  // release without version or without a ZIP asset is kErrNoRelease.
  base::Result<Release> Latest(const base::Context& ctx) const;

 private:
  base::http::Client http_;
  std::string api_;
  std::string repository_;
};

// An HTTP client limited to kCheckTimeout per request.
base::http::Client checkerClient();

// The checker start-up makes: the built-in service address and repository.
Checker NewChecker(base::http::Client http = checkerClient(),
                   std::string api = std::string(settings::kZapretReleasesAPI),
                   std::string repository = std::string(settings::kZapretRepository));

// Internal steps, open for tests.

// The text trimmed; when longer than `limit` bytes, cut at the last newline or "." of the first
// `limit` bytes if that lies past the middle, else at `limit` moved back to a character boundary,
// trimmed again and followed by "…".
std::string shorten(std::string_view text, size_t limit);

// The "User-Agent" every request of the bypass manager carries (the listing service refuses
// requests without one).
std::string userAgent();

}  // namespace vantrel::zapret
