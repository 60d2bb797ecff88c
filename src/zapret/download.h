// The verified download of a release archive: streamed once through a fixed buffer into a file
// beside the install and through SHA-256 at the same time, capped in size, checked against the
// published digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "zapret/release.h"

namespace vantrel::zapret {

// Called after every chunk written: bytes written so far and bytes expected (-1 when unknown).
using ProgressFunc = std::function<void(int64_t written, int64_t expected)>;

// A larger archive is refused.
inline constexpr int64_t kMaxArchiveBytes = int64_t{64} * 1024 * 1024;
// The archive is downloaded to a file of the install folder named like "download-*.zip".
inline constexpr std::string_view kDownloadPrefix = "download-";
inline constexpr std::string_view kDownloadSuffix = ".zip";
// The download goes to the file in chunks of this size.
inline constexpr size_t kCopyChunkSize = 64 * 1024;

// The copyWithProgress step for a body that arrives in pieces of any size: hands the data on to
// `sink` in whole chunks of kCopyChunkSize bytes (the last one may be shorter) and reports the
// running total to `progress` (when set) after every chunk the sink took.
class CopyWithProgress {
 public:
  using Sink = std::function<base::Error(std::string_view chunk)>;

  CopyWithProgress(Sink sink, ProgressFunc progress);

  base::Error Write(std::string_view data, int64_t expected);
  // Hands on what is left at the end of the input.
  base::Error Finish(int64_t expected);

 private:
  base::Error flush(int64_t expected);

  Sink sink_;
  ProgressFunc progress_;
  std::vector<char> buffer_;
  size_t filled_ = 0;
  int64_t total_ = 0;
};

struct Downloaded {
  std::string path;    // "download-*.zip" in the folder given; the caller deletes it
  std::string sha256;  // lower-case hex digest of its content
};

// Downloads the release's archive into a new file in `folder`. Progress counts against the
// release's Size, or the answer's length when Size is below 1. More than `limit` bytes, a status
// other than 200 or a digest other than the published one fail, and no file is left behind.
base::Result<Downloaded> download(const base::Context& ctx, const base::http::Client& http, const std::string& folder,
                                  const Release& release, const ProgressFunc& progress,
                                  int64_t limit = kMaxArchiveBytes);

}  // namespace vantrel::zapret
