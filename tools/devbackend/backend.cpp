/*
 * Builds a running backend out of its parts and takes it down again. Backend::Start fills a Parts
 * on the heap, and StartParts goes in the order addresses become known: the refusing port and the
 * exit node first, because the allocation targets name both, then the certificate if HTTPS is on,
 * the API addresses and last the admin server. Handlers keep references into Parts, so it must not
 * move or go away while a listener runs. A step that fails ends the start: what already runs is
 * stopped and the error goes to the caller.
 */
#include "devbackend/backend.h"

#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "devbackend/admin.h"
#include "devbackend/certificate.h"
#include "devbackend/exit_node.h"
#include "devbackend/faults.h"
#include "devbackend/front.h"
#include "net/http_server.h"

namespace vantrel::devbackend {

// Declared in the order they start; members are destroyed in reverse, listeners before what they use.
struct Backend::Parts {
  explicit Parts(const BackendOptions& options) : state(options.limits, options.now) {}

  State state;
  Faults faults;
  RefusingPort dead_port;
  std::unique_ptr<ExitNode> exit_node;
  // Empty with plain HTTP. The fronts are given a pointer into it, so it stands before them and
  // outlives them.
  std::optional<Certificate> certificate;
  std::optional<ApiRoutes> api;
  std::optional<AdminRoutes> admin;
  std::vector<std::unique_ptr<net::HttpServer>> inside;  // one per API address
  std::vector<std::unique_ptr<Front>> fronts;            // the outside listeners, same order
  std::unique_ptr<net::HttpServer> admin_server;
  Endpoints endpoints;

  // Goes through every front even after one fails and returns the first error. With two addresses,
  // {1} leaves 0 listening and closes 1, and {} opens both; an index with no front has no effect.
  base::Error ApplyDownHosts(const std::set<int>& down) {
    base::Error first;
    for (size_t i = 0; i < fronts.size(); ++i) {
      base::Error err = fronts[i]->SetListening(down.count(static_cast<int>(i)) == 0);
      if (err && !first) first = err;
    }
    return first;
  }

  // Also runs on a half-started Parts, hence the null checks, and again from the destructor after
  // an explicit stop. The admin server closes first, as its requests could reopen a front or the
  // exit node.
  void Stop() {
    if (admin_server) admin_server->Close();
    for (auto& front : fronts) front->Stop();
    for (auto& server : inside) server->Close();
    if (exit_node) (void)exit_node->SetUp(false);
  }
};

namespace {

base::Error StartCertificate(Backend::Parts& parts, const std::string& dir) {
  auto certificate = MakeCertificate();
  if (!certificate.ok()) return certificate.error();
  parts.endpoints.ca_file = base::JoinPath(dir, "cert.pem");
  if (base::Error err = base::WriteFileAtomic(parts.endpoints.ca_file, certificate->cert_pem, 0600)) {
    return base::Error::Errorf("devbackend: сертификат: %w", {err});
  }
  parts.certificate = std::move(*certificate);
  return {};
}

base::Error StartApiAddresses(Backend::Parts& parts, const BackendOptions& options) {
  const Certificate* tls = parts.certificate ? &*parts.certificate : nullptr;
  for (int host = 0; host < options.hosts; ++host) {
    // `host` is captured by value because the loop goes on changing it; `api` refers into `parts`,
    // which outlives the server.
    auto handler = [&api = *parts.api, host](net::Request& req, net::Response& res) { api.Handle(host, req, res); };
    auto inside = net::HttpServer::Listen(handler);
    if (!inside.ok()) return inside.error();
    // Only the first address gets the asked port: with port 8443 and three hosts, the other two
    // take any free one.
    auto front = Front::Start(host == 0 ? options.port : 0, (*inside)->port(), tls);
    if (!front.ok()) return front.error();
    parts.endpoints.api.push_back((options.https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string((*front)->port()));
    // Both vectors grow together, after both listeners started, so one index means the same
    // address in each.
    parts.inside.push_back(std::move(*inside));
    parts.fronts.push_back(std::move(*front));
  }
  return {};
}

base::Error StartAdmin(Backend::Parts& parts, int port) {
  parts.endpoints.admin_token = base::HexLower(base::RandomBytes(32));
  parts.admin.emplace(parts.endpoints.admin_token, parts.state, parts.faults, *parts.exit_node,
                      [&parts](const std::set<int>& down) { return parts.ApplyDownHosts(down); });
  net::ServerOptions server_options;
  server_options.port = port;
  auto server = net::HttpServer::Listen([&admin = *parts.admin](net::Request& req, net::Response& res) { admin.Handle(req, res); },
                                        server_options);
  if (!server.ok()) return server.error();
  parts.endpoints.admin = (*server)->Url();
  parts.admin_server = std::move(*server);
  return {};
}

base::Error StartParts(Backend::Parts& parts, const BackendOptions& options) {
  if (options.hosts < 1) return base::Error::New("devbackend: нужен хотя бы один адрес API");
  auto dead_port = ReserveRefusingPort();
  if (!dead_port.ok()) return dead_port.error();
  parts.dead_port = std::move(*dead_port);
  // The exit node and the levels get the same secrets, so the credentials a client receives in an
  // allocation are those the exit node was started with.
  const TransportSecrets secrets = NewTransportSecrets();
  auto exit_node = ExitNode::Start(options.exit_port, {{"vless", secrets.vless_uuid}, {"hysteria2", secrets.hysteria2_password}});
  if (!exit_node.ok()) return exit_node.error();
  parts.exit_node = std::move(*exit_node);
  parts.endpoints.exit_node = parts.exit_node->address();
  parts.api.emplace(parts.state, parts.faults,
                    AllocationTargets{secrets, parts.endpoints.exit_node, "127.0.0.1:" + std::to_string(parts.dead_port.port)},
                    options.log);
  if (options.https) {
    if (base::Error err = StartCertificate(parts, options.cert_dir)) return err;
  }
  if (base::Error err = StartApiAddresses(parts, options)) return err;
  return StartAdmin(parts, options.admin_port);
}

}  // namespace

// The contract test finds this line in the program's output by its opening {"api", so `api` has to
// stay the first key.
std::string Endpoints::ReadyLine() const {
  base::json::Ordered line;
  line["api"] = api;
  line["admin"] = admin;
  line["admin_token"] = admin_token;
  line["ca_file"] = ca_file;
  line["exit_node"] = exit_node;
  return base::json::Marshal(line);
}

base::Result<std::unique_ptr<Backend>> Backend::Start(BackendOptions options) {
  auto parts = std::make_unique<Parts>(options);
  if (base::Error err = StartParts(*parts, options)) {
    parts->Stop();
    return err;
  }
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<Backend>(new Backend(std::move(parts)));
}

Backend::Backend(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Backend::~Backend() { Stop(); }

const Endpoints& Backend::endpoints() const { return parts_->endpoints; }

void Backend::Stop() { parts_->Stop(); }

}  // namespace vantrel::devbackend
