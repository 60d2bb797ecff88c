/*
 * Streams a release archive over HTTP into a new file and accepts it only after the size, status
 * and digest checks. Body pieces arrive in on_data, are counted against the limit and gathered by
 * CopyWithProgress, whose sink feeds the hasher and the file the same chunks. After the request
 * the remainder is flushed, the file closed and the digest compared; a failure on the way closes
 * and deletes the file.
 */
#include "zapret/download.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "zapret/disk.h"
#include "zapret/errors.h"

namespace vantrel::zapret {
namespace {

using base::Error;

}  // namespace

CopyWithProgress::CopyWithProgress(Sink sink, ProgressFunc progress)
    : sink_(std::move(sink)), progress_(std::move(progress)), buffer_(kCopyChunkSize) {}

// A piece of 70000 bytes into an empty buffer flushes 65536 and leaves 4464 for the next call or
// Finish.
Error CopyWithProgress::Write(std::string_view data, int64_t expected) {
  while (!data.empty()) {
    const size_t taken = std::min(data.size(), buffer_.size() - filled_);
    std::memcpy(buffer_.data() + filled_, data.data(), taken);
    filled_ += taken;
    data.remove_prefix(taken);
    if (filled_ == buffer_.size()) {
      if (Error err = flush(expected)) return err;
    }
  }
  return {};
}

// An empty buffer is not flushed, so an input of exactly 131072 bytes ends after two chunks,
// without an empty third.
Error CopyWithProgress::Finish(int64_t expected) { return filled_ > 0 ? flush(expected) : Error(); }

Error CopyWithProgress::flush(int64_t expected) {
  // An Error that tests true is a failure. The total and the report come after it, so they count
  // only bytes the sink took.
  if (Error err = sink_(std::string_view(buffer_.data(), filled_))) return err;
  total_ += static_cast<int64_t>(filled_);
  filled_ = 0;
  if (progress_) progress_(total_, expected);
  return {};
}

base::Result<Downloaded> download(const base::Context& ctx, const base::http::Client& http, const std::string& folder,
                                  const Release& release, const ProgressFunc& progress, int64_t limit) {
  base::Result<OutputFile> created = OutputFile::CreateUnique(folder, kDownloadPrefix, kDownloadSuffix);
  if (!created.ok()) return created.error();
  OutputFile file = std::move(created).value();
  // The error passed in is the one returned, whatever the clean-up does. It may also run after a
  // successful Close, since a second one does nothing.
  auto fail = [&](Error err) -> base::Result<Downloaded> {
    file.Close();
    base::RemoveFile(file.path());
    return err;
  };

  base::Sha256 hasher;
  CopyWithProgress copy(
      [&](std::string_view chunk) {
        hasher.Update(chunk);
        return file.Write(chunk);
      },
      progress);
  int64_t announced = -1;  // the answer's length, once known
  int64_t received = 0;
  bool tooLarge = false;
  // Worked out anew for each piece, because `announced` changes while the request runs.
  auto expected = [&] { return release.Size >= 1 ? release.Size : announced; };

  base::http::Request request;
  request.url = release.AssetURL;
  request.headers = {{"User-Agent", userAgent()}};
  request.on_data = [&](std::string_view chunk) -> Error {
    // An answer that announces more than the limit is refused without reading it.
    if (announced > limit || received + static_cast<int64_t>(chunk.size()) > limit) {
      tooLarge = true;
      return Error::New("too large");
    }
    received += static_cast<int64_t>(chunk.size());
    return copy.Write(chunk, expected());
  };
  request.on_progress = [&](int64_t, int64_t total) { announced = total; };

  base::Result<base::http::Response> response = http.Do(ctx, request);
  // Comes before the look at the response, so the caller gets this message and not the request's
  // own error. The shift gives whole MiB, rounded down: 67108864 becomes 64.
  if (tooLarge || announced > limit) {
    return fail(Error::New(base::Format("zapret: архив больше допустимого (%d МБ)", {limit >> 20})));
  }
  if (!response.ok()) return fail(response.error());
  if (response->status != 200) return fail(Error::New(base::Format("zapret: загрузка вернула %d", {response->status})));
  if (Error err = copy.Finish(expected())) return fail(err);
  // Closing before success is reported lets an error that shows up only at close fail the
  // download.
  if (Error err = file.Close()) return fail(err);

  std::string digest = hasher.HexSum();
  // Only surrounding blanks and letter case are forgiven. Without a published digest the
  // comparison is skipped and the caller still gets the computed one.
  const std::string want = base::ToLowerASCII(base::TrimSpace(release.SHA256));
  if (!want.empty() && want != digest) {
    return fail(Error::Errorf("%w: ждали %s, получили %s", {kErrChecksumMismatch, want, digest}));
  }
  return Downloaded{file.path(), std::move(digest)};
}

}  // namespace vantrel::zapret
