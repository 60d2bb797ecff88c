// Session tokens: holding the pair, keeping the access token fresh, renewing it once for all the
// tasks that need it, and telling a rejected session from a passing failure.
#include "api/tokens.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "api/client.h"
#include "api/records_json.h"
#include "base/text.h"

namespace vantrel::api {
namespace {

// Lifetimes beyond this are taken as this, so that the expiry stays a four-digit year that the
// stored form can be read back with.
constexpr int64_t kMaxLifetimeSeconds = int64_t{100} * 366 * 24 * 3600;

void Empty(api::Tokens& tokens) { tokens = api::Tokens{}; }

}  // namespace

bool isRejectedSession(const base::Error& err) {
  const auto* answer = err.As<Error>();
  if (answer == nullptr) return false;
  if (answer->Code == "unauthorized" || answer->Code == "invalid_refresh_token") return true;
  return answer->FromBackend && (answer->Status == 401 || answer->Status == 403);
}

base::Time Client::now() const { return clock_(); }

void Client::SetTokens(std::string access, std::string refresh, base::Time expiresAt) {
  std::lock_guard lock(mu_);
  tokens_ = api::Tokens{std::move(access), std::move(refresh), expiresAt};
}

api::Tokens Client::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

bool Client::Authenticated() const {
  std::lock_guard lock(mu_);
  return !base::IsBlank(tokens_.Access);
}

void Client::ClearTokens() { changeTokens(nullptr, Empty); }

void Client::changeTokens(const api::Tokens* session, const std::function<void(api::Tokens&)>& change) {
  std::lock_guard publishing(sinkMu_);
  api::Tokens changed;
  {
    std::lock_guard lock(mu_);
    if (session != nullptr && (tokens_.Access != session->Access || tokens_.Refresh != session->Refresh)) return;
    change(tokens_);
    changed = tokens_;
  }
  if (onTokens_) onTokens_(changed);
}

base::Error Client::ensureFreshToken(const base::Context& ctx, const std::string& host) {
  const api::Tokens current = Tokens();
  if (base::IsBlank(current.Access)) return Error{401, "unauthorized", "требуется вход", false}.err();
  if (current.ExpiresAt.IsZero() || current.Refresh.empty() || current.ExpiresAt.Sub(now()) > refreshMargin_) {
    return {};
  }
  return refresh(ctx, host, current.Access);
}

base::Error Client::refresh(const base::Context& ctx, const std::string& host, const std::string& stale) {
  std::lock_guard renewal(refreshMu_);
  const api::Tokens current = Tokens();
  if (current.Refresh.empty()) return Error{401, "unauthorized", "нет refresh-токена", false}.err();
  // Another task renewed the pair while this one waited.
  if (!stale.empty() && stale != current.Access) return {};

  TokenPair pair;
  const std::string body = MapBody().Text("refresh_token", current.Refresh).Marshal();
  base::Error err = request(ctx, host, "POST", "/v1/auth/refresh", body,
                            [&pair](std::string_view answer) { return decodeTokenPair(answer, pair); }, false);
  // A sign-out or a new sign-in while the renewal was out has the last word: the outcome of the
  // renewal applies only to the session it renewed.
  if (err) {
    if (isRejectedSession(err)) changeTokens(&current, Empty);
    return err;
  }
  return storeTokens(pair, &current);
}

base::Error Client::storeTokens(const TokenPair& pair, const api::Tokens* renewed) {
  if (base::IsBlank(pair.AccessToken)) return kErrNoAccessTokenReturned;
  const int64_t lifetime = std::clamp(pair.ExpiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  const base::Time expiry = now().Add(std::chrono::seconds(lifetime));
  changeTokens(renewed, [&pair, &expiry](api::Tokens& tokens) {
    tokens.Access = pair.AccessToken;
    if (!pair.RefreshToken.empty()) tokens.Refresh = pair.RefreshToken;
    tokens.ExpiresAt = expiry;
  });
  return {};
}

}  // namespace vantrel::api
