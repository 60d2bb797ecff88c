/*
 * Keeps, per dialled host and port, the IP addresses that earlier connections reached, and uses
 * them when a later dial to that host fails. Dialer::Do sends a request normally and passes the
 * address of a direct success to remember; after a failed dial it gets the list back from recall
 * and retries the addresses in turn. The memory takes its own lock inside each call, so that lock
 * is not held during network traffic.
 */
#include "api/address_memory.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/hosts.h"
#include "base/host_port.h"

namespace vantrel::api {

void AddressMemory::remember(const std::string& key, const std::string& remote) {
  std::optional<base::HostPort> reached = base::SplitHostPort(remote);
  if (!reached || !base::ParsePort(reached->port) || !base::IsIPAddress(reached->host)) return;
  if (!base::SplitHostPort(key) || key == remote) return;
  const std::string entry = base::JoinHostPort(reached->host, reached->port);
  std::lock_guard lock(mu_);
  // Reached only after the checks above, so a rejected pair never leaves an empty list behind.
  std::vector<std::string>& list = known_[key];
  if (std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.insert(list.begin(), entry);
  if (list.size() > kMaxPerKey) list.resize(kMaxPerKey);
}

std::vector<std::string> AddressMemory::recall(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(key);
  return it == known_.end() ? std::vector<std::string>{} : it->second;
}

Dialer::Dialer(base::http::Options options) : http_(options), timeout_(options.timeout) {}

base::Result<base::http::Response> Dialer::Do(const base::Context& ctx, base::http::Request request) {
  using base::http::NetworkError;
  const auto started = base::Clock::now();
  const std::string key = dialKey(request.url);
  base::Result<base::http::Response> first = http_.Do(ctx, request);
  if (first.ok()) {
    // Through a proxy or after a redirect the address reached is not one of the dialled host.
    if (!key.empty() && first->direct()) memory_.remember(key, first->remote_address);
    return first;
  }
  // Only a failed dial to the host itself can be helped by another address of it.
  const auto* network = first.error().As<NetworkError>();
  if (key.empty() || network == nullptr || !network->dial || network->kind == NetworkError::Kind::kProxy) {
    return first;
  }
  const std::vector<std::string> known = memory_.recall(key);
  if (known.empty()) return first;

  base::Context bounded = ctx;
  base::CancelFunc cancel = [] {};
  // The limit counts from the start of the first attempt: with a 20 s timeout and a first dial
  // that failed after 15 s, the retries share the remaining 5 s.
  if (timeout_ > base::Duration::zero()) std::tie(bounded, cancel) = base::WithDeadline(ctx, started + timeout_);
  base::Result<base::http::Response> outcome = first;
  for (const std::string& address : known) {
    if (bounded.Done()) break;
    request.connect_to = {key + ":" + address};
    base::Result<base::http::Response> again = http_.Do(bounded, request);
    if (again.ok()) {
      outcome = std::move(again);  // a fallback address is not remembered again
      break;
    }
    // A retry cut short by the deadline does not replace the first failure.
    if (bounded.Done()) break;
    const auto* failed = again.error().As<NetworkError>();
    if (failed == nullptr || !failed->dial) {
      outcome = std::move(again);  // connected: this is the request's own failure
      break;
    }
  }
  cancel();
  return outcome;
}

}  // namespace vantrel::api
