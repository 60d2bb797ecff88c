#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/host_port.h"
#include "base/http_trust.h"
#include "base/text.h"
#include "base/time.h"

namespace vantrel::base::http {

using Kind = NetworkError::Kind;

namespace {

void GlobalInit() {
  // Once per process; never cleaned up, other threads may still be inside libcurl at exit.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Idle multi handles kept per client; each holds the idle connections of its last requests.
constexpr size_t kMaxIdleMultis = 8;
// Upper bound of one wait, a safety net only: the context's end and libcurl's own timers wake
// the wait as soon as they are due.
constexpr int kPollMillis = 10000;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

bool Append(ListPtr& list, const std::string& entry) {
  curl_slist* head = curl_slist_append(list.get(), entry.c_str());
  if (head == nullptr) return false;
  if (!list) list.reset(head);
  return true;
}

// The operation word of error texts: "GET" gives "Get".
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = ToLowerASCII(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// The URL as error texts show it: a password in it is replaced by "***".
std::string RedactURL(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// "host:port" of a URL (default port filled in); "" when it does not parse.
std::string UrlHostPort(const std::string& url, bool guess_scheme) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return "";
  unsigned int flags = CURLU_NON_SUPPORT_SCHEME | (guess_scheme ? CURLU_GUESS_SCHEME : 0U);
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return "";
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  return out;
}

bool IsHTTPS(std::string_view url) { return ToLowerASCII(url.substr(0, 8)) == "https://"; }

// The proxy that libcurl takes from the environment for `url` when it is given none: the variable
// of the URL's scheme (for plain HTTP only the lower-case one), else all_proxy or ALL_PROXY; an
// empty variable counts as unset. "" when none is set.
std::string EnvironmentProxy(const std::string& url) {
  const std::vector<const char*> names =
      IsHTTPS(url) ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                   : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// The host part of "host:port" ("[v6]:port" keeps its brackets).
std::string HostOf(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  return colon == std::string::npos ? host_port : host_port.substr(0, colon);
}

struct SocketErrorText {
  Kind kind;
  std::string text;
};

// The platform's socket error in the usual lower-case wording.
SocketErrorText DescribeSocketError(int code) {
  struct Known {
    int code;
    Kind kind;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {ECONNREFUSED, Kind::kRefused, "connection refused"},
      {ECONNRESET, Kind::kReset, "connection reset by peer"},
      {EPIPE, Kind::kReset, "broken pipe"},
      {ENETUNREACH, Kind::kUnreachable, "network is unreachable"},
      {EHOSTUNREACH, Kind::kUnreachable, "no route to host"},
      {ETIMEDOUT, Kind::kTimeout, "i/o timeout"},
#ifdef _WIN32
      // Winsock reports its own numbers.
      {10061, Kind::kRefused, "connection refused"},
      {10054, Kind::kReset, "connection reset by peer"},
      {10051, Kind::kUnreachable, "network is unreachable"},
      {10065, Kind::kUnreachable, "no route to host"},
      {10060, Kind::kTimeout, "i/o timeout"},
#endif
  };
  for (const Known& known : kKnown) {
    if (known.code == code) return {known.kind, known.text};
  }
  std::string text = code != 0 ? std::strerror(code) : "";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return {Kind::kOther, text};
}

// Everything one request's callbacks touch.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  int64_t max_body = -1;
  Response response;
  int64_t received = 0;
  bool truncated = false;
  Error sink_error;  // the on_data error (or a failed callback) that aborted the transfer
  // Code and reason of every answer head seen (redirects, proxy CONNECT, the final answer).
  std::vector<std::pair<long, std::string>> status_lines;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view chunk(data, length);
  bool over = false;
  if (t->max_body >= 0) {
    // The cap is applied here because CURLOPT_MAXFILESIZE does not cover chunked answers and
    // would drop the whole body instead of keeping its first max_body bytes.
    const int64_t room = t->max_body - t->received;
    if (static_cast<int64_t>(length) > room) {
      chunk = chunk.substr(0, static_cast<size_t>(room));
      over = true;
    }
  }
  try {
    if (!chunk.empty()) {
      if (t->request->on_data) {
        if (Error err = t->request->on_data(chunk)) {
          t->sink_error = std::move(err);
          return 0;
        }
      } else {
        t->response.body.append(chunk);
      }
      t->received += static_cast<int64_t>(chunk.size());
      if (t->request->on_progress) {
        curl_off_t total = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
        t->request->on_progress(t->received, static_cast<int64_t>(total));
      }
    }
  } catch (...) {
    t->sink_error = Error::New("http: reading the answer failed");
    return 0;
  }
  if (over) {
    t->truncated = true;
    return 0;  // stops the transfer; recognised by `truncated`
  }
  return length;
}

// libcurl's hook into each new TLS context: the shared system store and the extra certificates.
CURLcode OnSslContext(CURL* /*easy*/, void* ssl_ctx, void* /*user*/) {
  return internal::PrepareTrust(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer head (after a redirect, a 1xx or a proxy CONNECT): only the last one counts.
      t->response.headers.clear();
      long code = 0;
      std::string reason;
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        size_t i = 0;
        for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
        reason = TrimSpace(rest.substr(i));
      }
      t->status_lines.emplace_back(code, std::move(reason));
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!t->response.headers.empty()) {
        std::string& value = t->response.headers.back().second;
        value += ' ';
        value += TrimSpace(line);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    }
  } catch (...) {
    t->sink_error = Error::New("http: reading the answer headers failed");
    return 0;
  }
  return length;
}

std::string GetString(CURL* easy, CURLINFO info) {
  char* value = nullptr;
  if (curl_easy_getinfo(easy, info, &value) != CURLE_OK || value == nullptr) return "";
  return value;
}

long GetLong(CURL* easy, CURLINFO info) {
  long value = 0;
  if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) return 0;
  return value;
}

// What a failed transfer looked like, for its error text.
struct Failure {
  CURLcode code = CURLE_OK;
  std::string message;  // libcurl's error buffer, or its generic text for the code
  int os_error = 0;
  std::string remote;   // "ip:port" dialled, or the URL's host and port when unknown
  std::string local;    // our end, "" when unknown
  std::string url_host_port;
  bool via_proxy = false;  // a proxy was chosen by the client's proxy function
  std::string proxy_host_port;
  bool connected = false;
  Duration elapsed{};
};

// The name in libcurl's "Could not resolve host: NAME" message, or `fallback`.
std::string ResolvedName(const std::string& message, const std::string& fallback) {
  for (std::string_view marker : {"resolve host: ", "resolve proxy: "}) {
    size_t at = message.find(marker);
    if (at != std::string::npos) return message.substr(at + marker.size());
  }
  return fallback;
}

bool IsTlsCode(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

struct Described {
  Kind kind;
  std::string text;
  bool dial = false;
};

// The kind and detail text of a failed transfer.
Described Describe(const Failure& f, const Options& options) {
  const std::string dial_prefix = f.via_proxy ? "proxyconnect tcp: " : "";
  const std::string pair = f.local.empty() ? f.remote : f.local + "->" + f.remote;
  SocketErrorText sock = DescribeSocketError(f.os_error);
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Kind::kResolve, "dial tcp: lookup " + ResolvedName(f.message, HostOf(f.url_host_port)) + ": no such host", true};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Kind::kProxy, "proxyconnect tcp: dial tcp: lookup " +
                                ResolvedName(f.message, HostOf(f.proxy_host_port)) + ": no such host", true};
    case CURLE_COULDNT_CONNECT: {
      std::string text = dial_prefix + "dial tcp " + f.remote + ": connect: " + (sock.text.empty() ? f.message : sock.text);
      Kind kind = sock.kind == Kind::kReset ? Kind::kOther : sock.kind;
      if (f.via_proxy && kind != Kind::kTimeout) kind = Kind::kProxy;
      return {kind, std::move(text), true};
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!f.connected && (options.timeout <= Duration::zero() || f.elapsed < options.timeout)) {
        return {Kind::kTimeout, dial_prefix + "dial tcp " + f.remote + ": i/o timeout", true};
      }
      return {Kind::kTimeout, "timeout: the request did not finish within " + FormatDuration(options.timeout)};
    case CURLE_GOT_NOTHING:
      return {Kind::kEOF, "EOF"};
    case CURLE_PARTIAL_FILE:
      return {Kind::kEOF, "unexpected EOF"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {Kind::kOther, "stopped after " + std::to_string(options.max_redirects) + " redirects"};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      const char* op = f.code == CURLE_RECV_ERROR ? "read" : "write";
      if (sock.kind == Kind::kReset) return {Kind::kReset, std::string(op) + " tcp " + pair + ": " + op + ": " + sock.text};
      return {Kind::kOther, f.message};
    }
    default:
      break;
  }
  if (IsTlsCode(f.code)) {
    if (sock.kind == Kind::kReset) return {Kind::kReset, "read tcp " + pair + ": read: " + sock.text};
    return {Kind::kTLS, "tls handshake failed: " + f.message};
  }
  return {Kind::kOther, f.message};
}

}  // namespace

struct Client::State {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<CURLM*> idle;  // guarded by pool_mu

  explicit State(Options opts) : options(std::move(opts)) {
    GlobalInit();
    // DNS answers and TLS sessions are shared by all requests. Connections are not: libcurl does
    // not support one connection cache used by concurrent threads, so each request leases a
    // multi handle (with the connections it keeps) from the idle list instead.
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this));
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~State() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  static void Lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<State*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL* /*easy*/, curl_lock_data data, void* user) {
    static_cast<State*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  CURLM* Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  void Release(CURLM* multi) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

namespace {

// A multi handle leased from the client for one request and given back afterwards.
class MultiLease {
 public:
  explicit MultiLease(Client::State& state) : state_(state), multi_(state.Acquire()) {}
  ~MultiLease() {
    if (multi_ != nullptr) state_.Release(multi_);
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return multi_; }

 private:
  Client::State& state_;
  CURLM* multi_;
};

long Millis(Duration duration) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<long>(ms);
}

// A method or header name: no blanks, controls or colons that could split the request.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HasHeader(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (EqualFoldASCII(key, name)) return true;
  }
  return false;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return "";
}

Client::Client(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  State& state = *state_;
  const Options& options = state.options;
  const std::string op = OpName(request.method);
  const std::string shown_url = RedactURL(request.url);
  auto wrap = [&](const Error& cause) { return Error::Errorf("%s %q: %w", {op, shown_url, cause}); };
  auto local_failure = [&](const std::string& detail) {
    return Error::New(Format("%s %q: %s", {op, shown_url, detail}));
  };

  if (Error err = ctx.Err()) return wrap(err);

  // Headers exactly as given; libcurl's own defaults (Accept, a form Content-Type for bodies,
  // Expect: 100-continue) are switched off unless the caller set them.
  ListPtr headers;
  if (!request.method.empty() && !IsToken(request.method)) {
    return local_failure("net/http: invalid method " + Quote(request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return local_failure("net/http: invalid header field name " + Quote(name));
    if (!IsValidHeaderValue(value)) return local_failure("net/http: invalid header field value for " + Quote(name));
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!Append(headers, value.empty() ? name + ";" : name + ": " + value)) return local_failure("http: out of memory");
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(request, name) && !Append(headers, std::string(name) + ":")) {
      return local_failure("http: out of memory");
    }
  }
  ListPtr connect_to;
  for (const std::string& entry : request.connect_to) {
    if (!Append(connect_to, entry)) return local_failure("http: out of memory");
  }
  ListPtr resolve;
  if (options.resolve) {
    for (const std::string& entry : options.resolve()) {
      if (!Append(resolve, entry)) return local_failure("http: out of memory");
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy_handle(curl_easy_init());
  if (!easy_handle) return local_failure("http: cannot start a transfer");
  CURL* easy = easy_handle.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.easy = easy;
  transfer.max_body = options.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // A cancelled request does not wait for a name lookup still running in libcurl's resolver thread.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_buffer));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (state.share != nullptr) set(CURLOPT_SHARE, state.share);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  // The hook hands over the certificates already read; libcurl would read them again. Only an
  // HTTPS request reads them first, so plain requests never wait for that (a redirect to HTTPS
  // leaves libcurl its own reading).
  if (IsHTTPS(request.url) && internal::SystemStore() != nullptr) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);

  const std::string& method = request.method;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    if (!method.empty() && (method != "GET" || !request.body.empty())) set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  if (options.timeout > Duration::zero()) set(CURLOPT_TIMEOUT_MS, Millis(options.timeout));
  if (options.connect_timeout > Duration::zero()) set(CURLOPT_CONNECTTIMEOUT_MS, Millis(options.connect_timeout));
  if (options.tcp_keepalive > Duration::zero()) {
    long seconds = std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.tcp_keepalive).count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, seconds);
    set(CURLOPT_TCP_KEEPINTVL, seconds);
  }
  if (options.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (!options.keep_alive) {
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  std::string proxy;
  if (options.proxy) {
    proxy = options.proxy(request.url);
    // "" disables proxies outright; an explicit empty exception list keeps a NO_PROXY variable
    // from overriding the proxy function's choice.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
  }
  if (setup != CURLE_OK) return local_failure(std::string("http: ") + curl_easy_strerror(setup));

  MultiLease multi(state);
  if (multi.get() == nullptr) return local_failure("http: cannot start a transfer");
  if (CURLMcode added = curl_multi_add_handle(multi.get(), easy); added != CURLM_OK) {
    return local_failure(std::string("http: ") + curl_multi_strerror(added));
  }

  const auto started = Clock::now();
  CURLcode result = CURLE_OK;
  CURLMcode multi_failure = CURLM_OK;
  bool finished = false;
  Error ended;
  {
    // Wakes the wait below when the context ends. Destroyed (waiting for a running call) before
    // the multi handle goes back to the client.
    CURLM* to_wake = multi.get();
    auto wake = ctx.OnDone([to_wake] { curl_multi_wakeup(to_wake); });
    while (true) {
      int running = 0;
      multi_failure = curl_multi_perform(multi.get(), &running);
      if (multi_failure != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.Done()) {
        ended = ctx.Err();
        break;
      }
      multi_failure = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
      if (multi_failure != CURLM_OK) break;
    }
  }
  const Duration elapsed = Clock::now() - started;
  curl_multi_remove_handle(multi.get(), easy);

  if (ended) return wrap(ended);
  if (transfer.sink_error) return wrap(transfer.sink_error);
  if (multi_failure != CURLM_OK) return local_failure(std::string("http: ") + curl_multi_strerror(multi_failure));

  auto network_error = [&](Kind kind, CURLcode code, const std::string& detail, bool dial) {
    return Error::WithPayload(Format("%s %q: %s", {op, shown_url, detail}), NetworkError{kind, static_cast<int>(code), dial});
  };

  // A proxy that refuses the tunnel may still leave libcurl reporting success with its status.
  if (long connect_code = GetLong(easy, CURLINFO_HTTP_CONNECTCODE); connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    std::string status = std::to_string(connect_code);
    for (const auto& [code, reason] : transfer.status_lines) {
      if (code == connect_code && !reason.empty()) {
        status += " " + reason;
        break;
      }
    }
    return network_error(Kind::kProxy, result, "proxyconnect: the proxy answered " + status, false);
  }

  const std::string primary_ip = GetString(easy, CURLINFO_PRIMARY_IP);
  const long primary_port = GetLong(easy, CURLINFO_PRIMARY_PORT);
  const std::string remote = primary_ip.empty() ? "" : JoinHostPort(primary_ip, primary_port);

  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.truncated)) {
    Failure failure;
    failure.code = result;
    failure.message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
    failure.os_error = static_cast<int>(GetLong(easy, CURLINFO_OS_ERRNO));
    failure.url_host_port = UrlHostPort(request.url, false);
    failure.via_proxy = !proxy.empty();
    if (failure.via_proxy) failure.proxy_host_port = UrlHostPort(proxy, true);
    failure.remote = !remote.empty() ? remote : failure.via_proxy ? failure.proxy_host_port : failure.url_host_port;
    const std::string local_ip = GetString(easy, CURLINFO_LOCAL_IP);
    if (!local_ip.empty()) failure.local = JoinHostPort(local_ip, GetLong(easy, CURLINFO_LOCAL_PORT));
    curl_off_t connect_time = 0;
    if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK) failure.connected = connect_time > 0;
    failure.elapsed = elapsed;
    Described described = Describe(failure, options);
    return network_error(described.kind, result, described.text, described.dial);
  }

  Response response = std::move(transfer.response);
  response.status = static_cast<int>(GetLong(easy, CURLINFO_RESPONSE_CODE));
  response.truncated = transfer.truncated;
  response.remote_address = remote;
  response.redirects = static_cast<int>(GetLong(easy, CURLINFO_REDIRECT_COUNT));
  response.via_proxy = options.proxy ? !proxy.empty() : !EnvironmentProxy(request.url).empty();
  return response;
}

}  // namespace vantrel::base::http
