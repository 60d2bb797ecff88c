#include "vpn/clash_counters.h"

#include <utility>

#include "base/json.h"

namespace vantrel::vpn {
namespace {

base::http::Options CountersClientOptions(base::Duration timeout) {
  base::http::Options options;
  options.timeout = timeout;
  options.proxy = [](const std::string&) { return std::string(); };  // loopback: never a proxy
  options.max_body = kMaxControlAnswer;
  return options;
}

}  // namespace

ClashCounters::ClashCounters(ControlOptions control, base::Duration timeout)
    : control_(std::move(control)), client_(CountersClientOptions(timeout)) {}

base::Result<vpn::Traffic> ClashCounters::read(const base::Context& ctx) const {
  base::http::Request request;
  request.url = "http://" + control_.ListenAddr + "/connections";
  if (!control_.Secret.empty()) request.headers.emplace_back("Authorization", "Bearer " + control_.Secret);
  auto response = client_.Do(ctx, request);
  if (!response.ok()) return response.error();
  if (response->status != 200) return base::Error::Errorf("vpn: clash-api ответил %d", {response->status});

  // A body cut at the cap is simply not JSON any more.
  auto parsed = base::json::Parse(response->body);
  if (!parsed.ok()) return base::Error::Errorf("vpn: не удалось разобрать ответ clash-api: %w", {parsed.error()});
  vpn::Traffic traffic;
  base::json::Reader reader(*parsed);
  reader.Field("uploadTotal", traffic.Up).Field("downloadTotal", traffic.Down);
  if (base::Error err = reader.error()) return base::Error::Errorf("vpn: не удалось разобрать ответ clash-api: %w", {err});
  return traffic;
}

}  // namespace vantrel::vpn
