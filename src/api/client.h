// The backend client: JSON over HTTPS to an ordered list of backend base addresses with host
// failover, session tokens with their renewal, and every backend operation.
//
// One Client is shared by every task of the process. `mu_` guards the host list and the tokens and
// is held only for short reads and writes; `refreshMu_` is held across a whole token renewal and
// `sinkMu_` across a change of the tokens together with its sink call; they are taken in the order
// `refreshMu_`, `sinkMu_`, `mu_`. No network call and no token sink call happens under `mu_`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/address_memory.h"
#include "api/error.h"
#include "api/records.h"
#include "api/tokens.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::api {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kTCPKeepAlive = std::chrono::seconds(30);
// An access token this close to its expiry is renewed before it is used.
inline constexpr base::Duration kRefreshMargin = std::chrono::seconds(60);
// Answers are read up to this size; anything beyond is not read, so a larger answer fails to decode.
inline constexpr int64_t kMaxAnswerBytes = int64_t{4} << 20;
// Counts a usage report may carry (64 GiB).
inline constexpr int64_t kMaxReportBytes = int64_t{1} << 36;

struct Options {
  base::Duration timeout{};  // whole request; zero or less: kDefaultTimeout
  TokenSink on_tokens;       // may be empty
  // Chooses the proxy of each request; empty: the proxy environment variables decide.
  base::http::ProxyFunc proxy;
  base::Duration connect_timeout = kConnectTimeout;
  base::Duration tcp_keepalive = kTCPKeepAlive;
  base::Duration refresh_margin = kRefreshMargin;
  std::function<base::Time()> now;  // the clock of token expiries; empty: base::Time::Now
  // Host-name pins handed to the HTTP client (base::http::Options::resolve); empty: none.
  std::function<std::vector<std::string>()> resolve;
};

class Client;

// `hosts`: base addresses in order of preference (cleaned, see cleanHosts); `appVersion`: the
// X-App-Version header and the app_version of request bodies ("windows/1.6.4"). Never fails.
std::shared_ptr<Client> New(std::vector<std::string> hosts, std::string appVersion, base::Duration timeout,
                            TokenSink onTokens, base::http::ProxyFunc proxy);
std::shared_ptr<Client> New(std::vector<std::string> hosts, std::string appVersion, Options options);

class Client {
 public:
  Client(std::vector<std::string> hosts, std::string appVersion, Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Hosts (client.cpp)
  // The first host entry, or "" when there is none.
  std::string ActiveHost() const;
  // Appends the trusted ones of `hosts` (normalizeHosts) that are not listed yet; existing entries
  // keep their places, so the active host stays first.
  void AddFallbackHosts(const std::vector<std::string>& hosts);
  // A copy of the host list.
  std::vector<std::string> hostList() const;

  // --- Tokens (tokens.cpp)
  // Replaces the pair without calling the sink (restoring a stored pair at start).
  void SetTokens(std::string access, std::string refresh, base::Time expiresAt);
  api::Tokens Tokens() const;
  // True when the access token is not blank.
  bool Authenticated() const;
  // Empties the pair, then hands the empty value to the sink.
  void ClearTokens();

  // --- Operations (operations.cpp); every one goes through host failover.
  // Asks for a sign-in code for `email` (trimmed, lower-cased).
  base::Result<OTPRequest> RequestOTP(const base::Context& ctx, std::string_view email,
                                      std::string_view installationID);
  // Confirms the code; on success the pair is installed (and reaches the sink) before it is returned.
  // An answer without an access token installs nothing: kErrNoAccessTokenReturned.
  base::Result<TokenPair> VerifyOTP(const base::Context& ctx, std::string_view email, std::string_view requestID,
                                    std::string_view code, std::string_view installationID,
                                    std::string_view deviceName);
  // Ends the session at the backend; sends nothing without a refresh token. Keeps the local tokens.
  base::Error Logout(const base::Context& ctx);
  base::Result<Device> RegisterDevice(const base::Context& ctx, std::string_view installationID,
                                      std::string_view deviceName);
  base::Error RevokeDevice(const base::Context& ctx, std::string_view deviceID);
  // Counts are clamped to 0 ... kMaxReportBytes.
  base::Result<Usage> ReportUsage(const base::Context& ctx, std::string_view deviceID, std::string_view regionID,
                                  int64_t bytesUp, int64_t bytesDown);
  // Names the region only for a manual choice (`autoRegion` false, `regionID` not empty) and the
  // transports only when some are given.
  base::Result<Allocation> Allocate(const base::Context& ctx, std::string_view deviceID, std::string_view regionID,
                                    bool autoRegion, const std::vector<std::string>& transports);
  base::Error ReportVPNEvent(const base::Context& ctx, const VPNEvent& event);
  // The service policy, its api_hosts filtered with normalizeHosts.
  base::Result<AppPolicy> Policy(const base::Context& ctx);
  base::Result<std::vector<Region>> Regions(const base::Context& ctx);
  base::Result<std::vector<ActiveDevice>> Devices(const base::Context& ctx);
  base::Result<api::FreeAccessState> FreeAccessState(const base::Context& ctx);
  base::Result<api::Entitlement> Entitlement(const base::Context& ctx);
  base::Result<Seats> AccountSeats(const base::Context& ctx);

 private:
  // Fills a record from a success answer's body; it keeps the record unchanged on failure.
  using Decoder = std::function<base::Error(std::string_view body)>;
  using Body = std::optional<std::string>;  // JSON text, or no body

  // One logical request: each host in turn until one answers (`do` is taken by C++).
  base::Error doWithFailover(const base::Context& ctx, std::string_view method, std::string_view path,
                             const Body& body, const Decoder& result, bool authorised);
  // One attempt against one host, with token freshness and one retry after a renewal.
  base::Error doOnce(const base::Context& ctx, const std::string& host, std::string_view method,
                     std::string_view path, const Body& body, const Decoder& result, bool authorised);
  // One HTTP exchange.
  base::Error request(const base::Context& ctx, const std::string& host, std::string_view method,
                      std::string_view path, const Body& body, const Decoder& result, bool authorised);
  void promoteHost(const std::string& host);

  base::Error ensureFreshToken(const base::Context& ctx, const std::string& host);
  base::Error refresh(const base::Context& ctx, const std::string& host, const std::string& stale);
  // Installs a pair the backend handed out; an answer without an access token installs nothing and
  // fails. A renewal names the session it `renewed`: the pair is dropped when another one is held
  // by now (a sign-out or a new sign-in happened meanwhile).
  base::Error storeTokens(const TokenPair& pair, const api::Tokens* renewed = nullptr);
  // Applies `change` to the held pair and hands the result to the sink; with `session`, only while
  // that session (its access and refresh token) is still the one held.
  void changeTokens(const api::Tokens* session, const std::function<void(api::Tokens&)>& change);
  base::Time now() const;

  const std::string appVersion_;
  const TokenSink onTokens_;
  const base::Duration refreshMargin_;
  const std::function<base::Time()> clock_;
  Dialer dialer_;

  mutable std::mutex mu_;
  std::vector<std::string> hosts_;  // guarded by mu_; the first is the active host
  api::Tokens tokens_;              // guarded by mu_
  std::mutex refreshMu_;            // held across a renewal, taken before sinkMu_ and mu_
  // Held from a change of the pair that reaches the sink until the sink has it, so that the sink
  // sees the states in the order they were held (its last one is the pair held). Taken before mu_.
  std::mutex sinkMu_;
};

}  // namespace vantrel::api
