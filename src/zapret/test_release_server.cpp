/*
 * Plays a release API and its download host on local HTTP, with faults a test can switch on.
 * server_ answers the API and ordinary downloads; raw_ writes its responses byte by byte, for
 * bodies that contradict their headers, and clients reach it by redirect. A download starts under
 * kDownloadPath and may move to kFilePath on either server. The published release, the fixed
 * answer, the faults and the request records are shared between tests and handlers, so they are
 * accessed under mu_.
 */
#include "zapret/test_release_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/time.h"

namespace vantrel::zapret::testing {
namespace {

constexpr std::string_view kDownloadPath = "/download/";
constexpr std::string_view kFilePath = "/files/";  // where redirects lead

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the client into an error return; otherwise SIGPIPE could end the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool sendZeros(int fd, int64_t count) {
  // One 1 MiB buffer serves every call, so memory use does not grow with `count`.
  static const std::string zeros(size_t{1} << 20, '\0');
  for (int64_t left = count; left > 0;) {
    const auto piece = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    if (!sendAll(fd, std::string_view(zeros.data(), piece))) return false;
    left -= static_cast<int64_t>(piece);
  }
  return true;
}

// These faults need control over the exact bytes sent. Zero is a real setting for truncateAt and
// announcedLength, so negative means off there, while extraZeros is off at zero.
bool byteLevel(const DownloadFaults& faults) {
  return faults.truncateAt >= 0 || faults.announcedLength >= 0 || faults.extraZeros > 0;
}

// The path of a request line "GET /path HTTP/1.1".
std::string requestPath(std::string_view head) {
  // For "GET /files/a.zip HTTP/1.1" start is 3 and end is 16, which leaves the 12 characters of
  // the path. Without a second space the rest of the line is taken; without a first, the path is
  // empty.
  const size_t start = head.find(' ');
  if (start == std::string_view::npos) return "";
  const size_t end = head.find(' ', start + 1);
  return std::string(head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
}

// Sends `content` in pieces with a pause after each, then ends the body.
void sendPieces(const std::shared_ptr<net::Stream>& stream, std::shared_ptr<const std::string> content, size_t offset,
                base::Duration pause, size_t pieceSize) {
  // Empty content ends the body at once. pieceSize must be above zero, or the offset would never
  // advance.
  if (offset >= content->size()) return stream->End();
  const size_t piece = std::min(pieceSize, content->size() - offset);
  stream->Send(content->substr(offset, piece));
  // The closure keeps the stream and the content alive between pieces. Ten bytes in pieces of four
  // go out as 4, 4 and 2, each followed by the pause, and then the body ends.
  stream->After(pause, [stream, content, next = offset + piece, pause, pieceSize] {
    sendPieces(stream, content, next, pause, pieceSize);
  });
}

base::json::Value assetJSON(const AssetSpec& asset, size_t index, const std::string& url) {
  base::json::Value digest = nullptr;
  // Three cases: no digest given computes the true one, an empty string stays null in the JSON,
  // and other text is published unchanged, even if it does not match the content.
  if (!asset.digest) {
    digest = "sha256:" + base::Sha256Hex(asset.content);
  } else if (!asset.digest->empty()) {
    digest = *asset.digest;
  }
  return {
      {"id", 1000 + index},
      {"name", asset.name},
      {"label", ""},
      {"content_type", "application/zip"},
      {"state", "uploaded"},
      {"size", asset.size.value_or(static_cast<int64_t>(asset.content.size()))},
      {"digest", digest},
      {"download_count", 7},
      {"browser_download_url", url},
  };
}

}  // namespace

ReleaseServer::ReleaseServer(std::string repository) : repository_(std::move(repository)) {
  // Created before the listener, because download handlers ask raw_ for its URL as soon as
  // requests can arrive.
  raw_ = std::make_unique<vantrel::testing::RawServer>([this](int fd) { serveRaw(fd); });
  auto server = net::HttpServer::Listen([this](net::Request& req, net::Response& res) { serve(req, res); });
  if (!server.ok()) {
    // server_ stays null after this, which ApiURL and the destructor check for.
    ADD_FAILURE() << "release server: " << server.error().text();
    return;
  }
  server_ = std::move(server).value();
}

// server_ is closed first because its handlers use raw_. raw_ is then reset in the body, while the
// members serveRaw reads still exist.
ReleaseServer::~ReleaseServer() {
  if (server_) server_->Close();
  raw_.reset();
}

std::string ReleaseServer::ApiURL() const { return server_ ? server_->Url() : ""; }

std::string ReleaseServer::DownloadPrefix() const { return ApiURL() + std::string(kDownloadPath); }

std::string ReleaseServer::FileURL(std::string_view name) const { return DownloadPrefix() + std::string(name); }

// Dropping answer_ lets a newly published release replace an earlier AnswerWith.
void ReleaseServer::Publish(ReleaseSpec release) {
  std::lock_guard lock(mu_);
  release_ = std::move(release);
  answer_.reset();
}

// Publishes a one-asset release and returns the Release a client should read from it, both built
// from the same values. Version "1.2.3" gives the tag "v1.2.3" and the asset "zapret-1.2.3.zip".
Release ReleaseServer::Publish(std::string_view version, std::string archive) {
  const std::string assetName = "zapret-" + std::string(version) + ".zip";
  ReleaseSpec spec;
  spec.tag = "v" + std::string(version);
  Release release;
  release.Version = std::string(version);
  release.PublishedAt = base::ParseRFC3339(spec.publishedAt).value();
  release.Notes = spec.body;
  release.AssetName = assetName;
  release.AssetURL = FileURL(assetName);
  // The hash and the size must be taken before `archive` is moved into the asset below.
  release.SHA256 = base::Sha256Hex(archive);
  release.Size = static_cast<int64_t>(archive.size());
  spec.assets.push_back({assetName, std::move(archive), std::nullopt, std::nullopt, std::nullopt});
  Publish(std::move(spec));
  return release;
}

// Overrides only the latest-release answer, until the next Publish; assets already published can
// still be downloaded.
void ReleaseServer::AnswerWith(int status, std::string body) {
  std::lock_guard lock(mu_);
  answer_ = std::make_pair(status, std::move(body));
}

void ReleaseServer::SetDownloadFaults(DownloadFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

std::vector<SeenRequest> ReleaseServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int ReleaseServer::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

void ReleaseServer::serve(net::Request& req, net::Response& res) {
  {
    // The lock ends with this block because the answering functions take mu_ themselves. Requests
    // that end in 404 are recorded too.
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.headers});
  }
  if (req.method == "GET" && req.path == "/repos/" + repository_ + "/releases/latest") return answerLatest(res);
  if (req.method == "GET" && req.path.starts_with(kDownloadPath)) {
    return answerDownload(req.path.substr(kDownloadPath.size()), false, res);
  }
  if (req.method == "GET" && req.path.starts_with(kFilePath)) {
    return answerDownload(req.path.substr(kFilePath.size()), true, res);
  }
  res.status = 404;
  res.SetBody("{\"message\":\"Not Found\"}", "application/json");
}

void ReleaseServer::answerLatest(net::Response& res) {
  std::lock_guard lock(mu_);
  // A fixed answer wins over a published release and works without one.
  if (answer_) {
    res.status = answer_->first;
    res.SetBody(answer_->second, "application/json; charset=utf-8");
    return;
  }
  if (!release_) {
    res.status = 404;
    res.SetBody("{\"message\":\"Not Found\"}", "application/json; charset=utf-8");
    return;
  }
  base::json::Value assets = base::json::Value::array();
  for (size_t i = 0; i < release_->assets.size(); ++i) {
    const AssetSpec& asset = release_->assets[i];
    // An asset without its own URL points at this server's counted download path.
    assets.push_back(assetJSON(asset, i, asset.url.value_or(FileURL(asset.name))));
  }
  const base::json::Value answer = {
      {"id", 42},
      {"tag_name", release_->tag},
      {"target_commitish", "main"},
      {"name", release_->tag},
      {"draft", release_->draft},
      {"prerelease", release_->prerelease},
      {"created_at", release_->publishedAt},
      {"published_at", release_->publishedAt},
      {"body", release_->body},
      {"assets", assets},
  };
  res.SetBody(base::json::Marshal(answer), "application/json; charset=utf-8");
}

// Answers one asset, trying the faults in a fixed order: redirect, status, byte-level, pause.
// `direct` marks a request that already followed the redirect; it is neither counted nor
// redirected to kFilePath again, which would loop. With a redirect and a truncation both set, the
// client goes from /download/ to /files/ here, then to /files/ on raw_, and Downloads grows by
// one.
void ReleaseServer::answerDownload(const std::string& name, bool direct, net::Response& res) {
  DownloadFaults faults;
  {
    std::lock_guard lock(mu_);
    // Working on a copy gives the whole answer one consistent set of faults and frees mu_ before
    // contentOf locks it.
    faults = faults_;
    // Counted before the lookup, so a request for an unknown asset counts as well.
    if (!direct) ++downloads_;
  }
  std::optional<std::string> content = contentOf(name);
  if (!content) {
    res.status = 404;
    res.SetBody("Not Found", "text/plain");
    return;
  }
  if (!direct && faults.redirect) {
    res.status = 302;
    res.Set("Location", ApiURL() + std::string(kFilePath) + name);
    return;
  }
  if (faults.status != 200) {
    res.status = faults.status;
    res.SetBody("fault\n", "text/plain");
    return;
  }
  if (byteLevel(faults)) {
    res.status = 307;
    // raw_ reads faults_ afresh when the redirected request arrives, so they must stay set until
    // then.
    res.Set("Location", raw_->Url(std::string(kFilePath) + name));
    return;
  }
  if (faults.pause > base::Duration::zero()) {
    res.Set("Content-Type", "application/zip");
    // The content moves into a shared string because the pieces are sent after this function has
    // returned.
    res.stream = [content = std::make_shared<const std::string>(std::move(*content)), faults](
                     std::shared_ptr<net::Stream> stream) { sendPieces(stream, content, 0, faults.pause, faults.pieceSize); };
    return;
  }
  res.SetBody(std::move(*content), "application/zip");
}

// Handles one connection and closes `fd` on both ways out.
void ReleaseServer::serveRaw(int fd) {
  const std::string request = vantrel::testing::ReadRequest(fd);
  const std::string path = requestPath(request.substr(0, request.find("\r\n")));
  DownloadFaults faults;
  {
    std::lock_guard lock(mu_);
    faults = faults_;
  }
  std::optional<std::string> content =
      path.starts_with(kFilePath) ? contentOf(path.substr(kFilePath.size())) : std::nullopt;
  if (!content) {
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n";
  // An announced length is sent as given, true or not. Extra zeros without one leave the header
  // out, so the body ends when the connection closes. Otherwise the full size is stated even when
  // truncating: 100 bytes cut at 40 still announce 100.
  if (faults.announcedLength >= 0) {
    head += "Content-Length: " + std::to_string(faults.announcedLength) + "\r\n";
  } else if (faults.extraZeros == 0) {
    head += "Content-Length: " + std::to_string(content->size()) + "\r\n";
  }
  head += "\r\n";
  std::string_view body = *content;
  // A cut beyond the end sends the whole content.
  if (faults.truncateAt >= 0) body = body.substr(0, static_cast<size_t>(faults.truncateAt));
  // Each step runs only if the one before it was sent in full. The last result is ignored, as a
  // client may hang up during an oversized body.
  if (sendAll(fd, head) && sendAll(fd, body)) sendZeros(fd, faults.extraZeros);
  ::close(fd);
}

std::optional<std::string> ReleaseServer::contentOf(const std::string& name) const {
  // Returns a copy, so a slow transfer neither holds the lock nor is disturbed by a Publish
  // meanwhile. With duplicate names the first asset wins.
  std::lock_guard lock(mu_);
  if (!release_) return std::nullopt;
  for (const AssetSpec& asset : release_->assets) {
    if (asset.name == name) return asset.content;
  }
  return std::nullopt;
}

}  // namespace vantrel::zapret::testing
