// Proof that a tunnel carries traffic: requests through the engine's probe proxy to the backend's
// health address and to a public connectivity check.
#include <string>
#include <vector>

#include "app/app.h"
#include "app/internal.h"
#include "base/text.h"

namespace vantrel::app {

namespace {

const base::Error kErrTunnelNotRunning = base::Error::New("туннель не запущен");

}  // namespace

std::vector<std::string> App::probeTargets() const {
  std::vector<std::string> targets;
  std::string host(base::TrimSpace(client_->ActiveHost()));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty()) targets.push_back(host + "/healthz");
  targets.push_back(connectivityCheckURL_);
  return targets;
}

base::Error probeOnce(const base::Context& ctx, const base::http::Client& client, const std::string& address) {
  base::http::Request request;
  request.url = address;
  auto answer = client.Do(ctx, request);
  if (!answer.ok()) return answer.error();
  // 502 and 504 are the engine's own answers when it cannot reach the server; any other answer,
  // an error page included, came through the tunnel.
  if (answer->status == 502 || answer->status == 504) {
    return base::Error::Errorf("проверка связности: ядро ответило %d вместо сервера", {answer->status});
  }
  return {};
}

base::Error App::verifyTunnel(const base::Context& ctx) {
  const std::vector<std::string> targets = probeTargets();
  const std::optional<base::http::Client> client = engine_->ProbeClient(probeTimeout_);
  if (!client) {
    // A tunnel without a probe inbound is taken on trust. A stopped engine or the quarantine
    // carries nothing: such a level must never be published as connected.
    if (engine_->Running() && !engine_->Blocking()) return {};
    return kErrTunnelNotRunning;
  }
  base::Error last;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0 && !ctx.SleepFor(probePause_)) return ctx.Err();
    for (const std::string& target : targets) {
      last = probeOnce(ctx, *client, target);
      if (!last) return {};
    }
  }
  return base::Error::Errorf("туннель поднялся, но не пропускает трафик: %w", {last});
}

}  // namespace vantrel::app
