// Transport and failover: building the client, the host list, one logical request tried host by
// host, one attempt with its token handling, and one HTTP exchange.
#include "api/client.h"

#include <algorithm>
#include <utility>

#include "api/hosts.h"
#include "api/records_json.h"
#include "base/text.h"

namespace vantrel::api {
namespace {

// A timeout of zero or less becomes kDefaultTimeout here, so the Dialer gets a positive limit for
// its retries too.
base::http::Options TransportOptions(const Options& options) {
  base::http::Options http;
  http.timeout = options.timeout > base::Duration::zero() ? options.timeout : kDefaultTimeout;
  http.connect_timeout = options.connect_timeout;
  http.tcp_keepalive = options.tcp_keepalive;
  http.proxy = options.proxy;
  http.max_body = kMaxAnswerBytes;
  http.resolve = options.resolve;
  return http;
}

}  // namespace

std::shared_ptr<Client> New(std::vector<std::string> hosts, std::string appVersion, base::Duration timeout,
                            TokenSink onTokens, base::http::ProxyFunc proxy) {
  Options options;
  options.timeout = timeout;
  options.on_tokens = std::move(onTokens);
  options.proxy = std::move(proxy);
  return New(std::move(hosts), std::move(appVersion), std::move(options));
}

std::shared_ptr<Client> New(std::vector<std::string> hosts, std::string appVersion, Options options) {
  return std::make_shared<Client>(std::move(hosts), std::move(appVersion), std::move(options));
}

// Members are initialised in the order the class declares them, so on_tokens and now are already
// moved out of options when dialer_ is built; TransportOptions must not read those two.
Client::Client(std::vector<std::string> hosts, std::string appVersion, Options options)
    : appVersion_(std::move(appVersion)),
      onTokens_(std::move(options.on_tokens)),
      refreshMargin_(options.refresh_margin),
      clock_(options.now ? std::move(options.now) : std::function<base::Time()>(&base::Time::Now)),
      dialer_(TransportOptions(options)),
      hosts_(cleanHosts(hosts)) {}

std::string Client::ActiveHost() const {
  std::lock_guard lock(mu_);
  return hosts_.empty() ? "" : hosts_.front();
}

// doWithFailover walks this copy, so promoteHost and AddFallbackHosts can change the list
// meanwhile.
std::vector<std::string> Client::hostList() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

void Client::AddFallbackHosts(const std::vector<std::string>& hosts) {
  const std::vector<std::string> trusted = normalizeHosts(hosts);
  if (trusted.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& host : trusted) {
    // The search also sees entries appended by this loop, so a host given twice is added once.
    if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) hosts_.push_back(host);
  }
}

// Moves the host that answered to the front and keeps the order of the rest: {A, B, C} with C
// promoted becomes {C, A, B}. Later requests then start with it.
void Client::promoteHost(const std::string& host) {
  std::lock_guard lock(mu_);
  if (!hosts_.empty() && hosts_.front() == host) return;
  std::vector<std::string> promoted{host};
  for (std::string& entry : hosts_) {
    if (entry != host) promoted.push_back(std::move(entry));
  }
  hosts_ = std::move(promoted);
}

base::Error Client::doWithFailover(const base::Context& ctx, std::string_view method, std::string_view path,
                                   const Body& body, const Decoder& result, bool authorised) {
  const std::vector<std::string> hosts = hostList();
  if (hosts.empty()) return kErrNoHosts;
  base::Error last;
  for (const std::string& host : hosts) {
    base::Error err = doOnce(ctx, host, method, path, body, result, authorised);
    if (!err) {
      promoteHost(host);
      return {};
    }
    // The backend itself answered: another host would say the same.
    if (const auto* answer = err.As<Error>(); answer != nullptr && answer->FromBackend) {
      // An error answer also proves the host reachable, so the next request starts there.
      promoteHost(host);
      return err;
    }
    last = std::move(err);
    // A finished context ends the search, and the error is returned without the wrapper used after
    // the loop.
    if (ctx.Done()) return last;
  }
  return base::Error::Errorf("api: ни один хост не ответил: %w", {last});
}

base::Error Client::doOnce(const base::Context& ctx, const std::string& host, std::string_view method,
                           std::string_view path, const Body& body, const Decoder& result, bool authorised) {
  if (authorised) {
    if (base::Error err = ensureFreshToken(ctx, host)) return err;
  }
  // The token held before the exchange, handed to refresh as the stale one; by the time a 401
  // arrives another task may have installed a new pair.
  std::string snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = tokens_.Access;
  }
  base::Error err = request(ctx, host, method, path, body, result, authorised);
  if (!authorised) return err;
  // The backend refused the token it was shown: renew once and try again. A 401 without a code is
  // not about the token and is returned as it is.
  if (const auto* answer = err.As<Error>(); answer != nullptr && answer->Status == 401 && !answer->Code.empty()) {
    // A failed renewal returns the original 401, not the renewal's error. After a successful one
    // the second result is final, so one attempt calls request at most twice.
    if (refresh(ctx, host, snapshot)) return err;
    return request(ctx, host, method, path, body, result, authorised);
  }
  return err;
}

base::Error Client::request(const base::Context& ctx, const std::string& host, std::string_view method,
                            std::string_view path, const Body& body, const Decoder& result, bool authorised) {
  base::http::Request req;
  req.method = std::string(method);
  req.url = host + std::string(path);
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  if (!appVersion_.empty()) req.headers.emplace_back("X-App-Version", appVersion_);
  if (authorised) {
    std::string access;
    {
      std::lock_guard lock(mu_);
      access = tokens_.Access;
    }
    // Built locally without an exchange. Its status and code make doOnce try a renewal as for a
    // refused token, and the false flag lets doWithFailover go on to the next host.
    if (access.empty()) return Error{401, "unauthorized", "нет токена доступа", false}.err();
    req.headers.emplace_back("Authorization", "Bearer " + access);
  }

  base::Result<base::http::Response> sent = dialer_.Do(ctx, std::move(req));
  if (!sent.ok()) return sent.error();
  const base::http::Response& answer = *sent;

  if (answer.status < 400) {
    if (result) {
      if (base::Error err = result(answer.body)) {
        return base::Error::Errorf("api: не удалось разобрать ответ %s: %w", {path, err});
      }
    }
    return {};
  }

  const ErrorEnvelope envelope = decodeErrorEnvelope(answer.body);
  std::string text = !envelope.Error.empty() ? envelope.Error : envelope.Message;
  // Decided before the text is filled in below: the summary of a foreign body would otherwise make
  // it look like the backend's own answer and stop the failover.
  const bool fromBackend = !base::IsBlank(envelope.Code) || !base::IsBlank(text);
  if (text.empty()) text = summarizeForeignBody(answer.body);
  // Braces evaluate their initialisers left to right, so normalizeCode reads text before it is
  // moved.
  return Error{answer.status, normalizeCode(envelope.Code, text), std::move(text), fromBackend}.err();
}

}  // namespace vantrel::api
