// One HTTP request as a handler of our servers sees it, and the answer it gives. Plain values with
// no library types, so that only the server's own source sees the HTTP stack underneath.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::net {

struct Field {
  std::string name;
  std::string value;
};

// The first field named `name` among `headers` (compared without regard to case), or nullptr.
const Field* FindField(const std::vector<Field>& headers, std::string_view name);
// The first value of `name` among `headers`, or "" (also when absent: see FindField).
std::string FindHeader(const std::vector<Field>& headers, std::string_view name);

// Undoes %XX escapes; with `plusIsSpace` also turns '+' into ' ' (query strings). Empty when an
// escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

// The first value of `key` in a raw query string ("a=1&b=2"), decoded; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key);

struct Request {
  std::string method;  // as sent, "GET", "POST" or any other token
  std::string target;  // as sent: the path with its query
  std::string path;    // the target's path, %XX escapes undone
  std::string query;   // the raw text after '?', or ""
  std::vector<Field> headers;
  std::string body;
  std::string remote;  // the peer's address, "ip:port" (IPv6 in brackets)
  // Why the body could not be read in full (over the server's limit); the body is then empty and
  // the connection ends after the answer, so that unread bytes are never taken for a request.
  base::Error bodyErr;
  // For a handler that may block: ends when the peer drops the connection, when the handler has
  // answered, or when the server closes. A handler that answers at once gets the server's own.
  base::Context ctx = base::Context::Background();

  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
  bool HasHeader(std::string_view name) const { return FindField(headers, name) != nullptr; }
  std::string Query(std::string_view key) const { return QueryValue(query, key); }
};

class Stream;

struct Response {
  int status = 200;
  std::vector<Field> headers;
  std::string body;
  // The connection ends after this answer.
  bool close = false;
  // Runs once the answer has been written, or could not be (the connection ended first).
  std::function<void()> after;
  // When set, the answer is a stream: the status and headers go out at once (chunked), and `start`
  // is then called on the connection's thread with the stream that carries the body.
  std::function<void(std::shared_ptr<Stream>)> stream;

  // Sets a header, replacing every earlier value of the same name.
  void Set(std::string_view name, std::string value);
  // The body and its Content-Type.
  void SetBody(std::string text, std::string contentType);
  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The body of a streamed answer. Every call is safe from any thread; calls after the stream ended
// do nothing. Work given to After and Post runs on the connection's thread, one piece at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues one chunk; chunks go out in order, each as soon as the one before it is written. False
  // once the stream has ended.
  virtual bool Send(std::string chunk) = 0;
  // The same for a stream where only the newest chunk matters (a whole state each time): it takes
  // the place of every chunk queued and not yet being written, so a slow reader never piles up more
  // than two.
  virtual bool SendLatest(std::string chunk) = 0;
  // Runs `fn` after `delay` unless the stream ends first.
  virtual void After(base::Duration delay, std::function<void()> fn) = 0;
  // Runs `fn` soon unless the stream ends first.
  virtual void Post(std::function<void()> fn) = 0;
  // Sends what is queued and the end of the body, then closes the connection.
  virtual void End() = 0;
  // Ends when the stream ends: the peer left, a write failed or stalled, End, or the server closed.
  virtual const base::Context& Context() const = 0;
};

}  // namespace vantrel::net
