// Session tokens: holding the pair, keeping the access token fresh, renewing it once for all the
// tasks that need it, and telling a rejected session from a passing failure.
#include "api/tokens.h"

#include <algorithm>
#include <utility>

#include "api/client.h"
#include "api/records_json.h"
#include "base/text.h"

namespace vantrel::api {
namespace {

// Lifetimes beyond this are taken as this, so that the expiry stays a representable time.
constexpr int64_t kMaxLifetimeSeconds = int64_t{100} * 366 * 24 * 3600;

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

void Client::ClearTokens() {
  {
    std::lock_guard lock(mu_);
    tokens_ = api::Tokens{};
  }
  if (onTokens_) onTokens_(api::Tokens{});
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
  if (err) {
    if (isRejectedSession(err)) ClearTokens();
    return err;
  }
  storeTokens(pair);
  return {};
}

void Client::storeTokens(const TokenPair& pair) {
  const base::Time received = now();
  const int64_t lifetime = std::clamp(pair.ExpiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  const base::Time expiry = base::Time::FromUnix(received.Unix() + lifetime, received.Nanos(), received.OffsetSeconds());
  api::Tokens installed;
  {
    std::lock_guard lock(mu_);
    tokens_.Access = pair.AccessToken;
    if (!pair.RefreshToken.empty()) tokens_.Refresh = pair.RefreshToken;
    tokens_.ExpiresAt = expiry;
    installed = tokens_;
  }
  if (onTokens_) onTokens_(installed);
}

}  // namespace vantrel::api
