// A loopback stand-in for the release listing service and its downloads, for the tests of the
// checker, the install store and the controller.
//
//   ReleaseServer server;
//   Release published = server.Publish("1.2.3", BuildZip(ReleaseEntries()));
//   Checker checker = NewChecker(base::http::Client(), server.ApiURL(), server.Repository());
//   Store store(folder, base::http::Client(), server.DownloadPrefix());
//
// "GET /repos/<repository>/releases/latest" answers with the published release in the service's
// shape (or with what AnswerWith set); "GET /download/<name>" serves an asset's content, with the
// faults of SetDownloadFaults. Every request is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/http_server.h"
#include "net/message.h"
#include "support/raw_server.h"
#include "zapret/release.h"

namespace vantrel::zapret::testing {

// One asset of a published release.
struct AssetSpec {
  std::string name{};
  std::string content{};                // served at FileURL(name)
  std::optional<std::string> digest{};  // absent: "sha256:" and the content's digest; "": null
  std::optional<int64_t> size{};        // absent: the content's length
  std::optional<std::string> url{};     // absent: FileURL(name)
};

// A release as the service describes it.
struct ReleaseSpec {
  std::string tag = "v1.0.0";
  bool draft = false;
  bool prerelease = false;
  std::string publishedAt = "2025-03-01T12:00:00Z";
  std::string body = "Изменения выпуска";
  std::vector<AssetSpec> assets{};
};

// How downloads are answered, until changed.
struct DownloadFaults {
  bool redirect = false;          // first a 302 to another address of the same file
  int status = 200;               // any other: this status with a short text body
  base::Duration pause{};         // > 0: the body goes out in pieces of pieceSize with this pause between
  size_t pieceSize = 16 * 1024;
  // Byte-level faults (served by a bare socket server the download is redirected to):
  int64_t truncateAt = -1;       // >= 0: the whole length is announced, only this many bytes are sent
  int64_t announcedLength = -1;  // >= 0: this length is announced whatever is sent
  int64_t extraZeros = 0;        // > 0: this many zero bytes follow the content; no length is announced
                                 // unless announcedLength says one
};

// One request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<net::Field> headers;

  std::string Header(std::string_view name) const { return net::FindHeader(headers, name); }
};

class ReleaseServer {
 public:
  explicit ReleaseServer(std::string repository = "vantrel-test/zapret-build");
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // The base address for the checker (no trailing "/") and its repository.
  std::string ApiURL() const;
  const std::string& Repository() const { return repository_; }
  // Every download address of this server begins with it.
  std::string DownloadPrefix() const;
  std::string FileURL(std::string_view name) const;

  // From now on the latest release is `release`, and its assets' content is served.
  void Publish(ReleaseSpec release);
  // The release "v<version>" with the one asset "zapret-<version>.zip" holding `archive`; returns
  // the Release the checker makes of it.
  Release Publish(std::string_view version, std::string archive);
  // From now on the latest-release request is answered with `status` and `body` as they are.
  void AnswerWith(int status, std::string body);
  void SetDownloadFaults(DownloadFaults faults);

  std::vector<SeenRequest> Requests() const;
  // Requests for asset content so far (redirects not counted twice).
  int Downloads() const;

 private:
  void serve(net::Request& req, net::Response& res);
  void answerLatest(net::Response& res);
  void answerDownload(const std::string& name, bool direct, net::Response& res);
  void serveRaw(int fd);
  std::optional<std::string> contentOf(const std::string& name) const;

  const std::string repository_;
  mutable std::mutex mu_;
  std::optional<ReleaseSpec> release_;        // guarded by mu_
  std::optional<std::pair<int, std::string>> answer_;  // guarded by mu_
  DownloadFaults faults_;                     // guarded by mu_
  std::vector<SeenRequest> seen_;             // guarded by mu_
  int downloads_ = 0;                         // guarded by mu_
  // Last: they go first, so no handler runs on a half-destroyed server.
  std::unique_ptr<vantrel::testing::RawServer> raw_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace vantrel::zapret::testing
