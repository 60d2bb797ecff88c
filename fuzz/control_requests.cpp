// The control server's request decoding, through the real server on a loopback port and through
// the pieces that decode parts of a request.
//
// Each input is sent as raw bytes on a fresh connection, with "{P}" replaced by the page's path
// secret and "{T}" by the token so that the page and the authorised routes are reached; the sending
// side is then shut and the answer read until the server closes. Properties: whatever comes back
// starts with a status line; a complete request is always answered; without the token no operation
// of the core runs; afterwards an authorised GET of /api/state on a new connection still answers
// 200. The same input also drives percent-decoding, query values and the token check directly.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/listeners.h"
#include "app/messages.h"
#include "base/text.h"
#include "net/message.h"
#include "support/raw_client.h"
#include "ui/core.h"
#include "ui/guard.h"
#include "ui/server.h"
#include "fuzz/properties.h"

namespace {

using namespace vantrel;
using fuzz::Require;
using std::chrono::milliseconds;

// Long enough for an answer on a busy machine; a hang shows as a missing answer.
constexpr milliseconds kAnswerDeadline{500};
// The check that the server still serves may wait longer: failing it ends the run.
constexpr milliseconds kStillServingDeadline{5000};

// ---- A core that answers at once and only counts

// Every operation succeeds with an empty result. Operations that answer a request are counted;
// those the server runs in tasks of their own (connect, disconnect, bypass start and update) may
// end after their answer, so they are left out of the count.
class CountingCore : public ui::Core {
 public:
  int64_t answeringCalls() const { return answeringCalls_.load(); }

  app::State StateWithZapret() override { return counted(app::State{}); }
  app::Subscription Subscribe() override { return counted(listeners_.Subscribe()); }
  std::string HumanError(const base::Error& err) override { return counted(app::HumanError(err)); }
  base::Result<api::OTPRequest> RequestCode(const base::Context&, std::string_view) override {
    return counted(api::OTPRequest{});
  }
  base::Error SignIn(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return counted(base::Error());
  }
  void SignOut(const base::Context&) override { counted(0); }
  base::Error WipeData(const base::Context&) override { return counted(base::Error()); }
  base::Result<std::vector<app::DeviceView>> Devices(const base::Context&) override {
    return counted(std::vector<app::DeviceView>{});
  }
  base::Error RevokeDevice(const base::Context&, std::string_view) override { return counted(base::Error()); }
  base::Result<std::vector<api::Region>> Regions(const base::Context&) override {
    return counted(std::vector<api::Region>{});
  }
  base::Error Connect(const base::Context&) override { return {}; }
  void Disconnect(const base::Context&, std::string_view) override {}
  base::Error SetRegion(std::string_view) override { return counted(base::Error()); }
  base::Error SetTransport(std::string_view) override { return counted(base::Error()); }
  base::Error SetBlockOnDrop(bool) override { return counted(base::Error()); }
  base::Error SetAutostart(bool) override { return counted(base::Error()); }
  base::Error DismissUpdateHint() override { return counted(base::Error()); }
  base::Error OpenLink(std::string_view) override { return counted(base::Error()); }
  base::Error SetMode(const base::Context&, std::string_view) override { return counted(base::Error()); }
  base::Error StartZapret(const base::Context&) override { return {}; }
  base::Error StopZapret() override { return counted(base::Error()); }
  base::Error SetZapretStrategy(std::string_view) override { return counted(base::Error()); }
  base::Error UpdateZapret(const base::Context&) override { return {}; }

 private:
  template <class T>
  T counted(T result) {
    ++answeringCalls_;
    return result;
  }

  std::atomic<int64_t> answeringCalls_{0};
  app::Listeners listeners_;
};

// ---- The server, once per process

struct Served {
  CountingCore core;  // outlives the server
  std::unique_ptr<ui::Server> server;
  int port = 0;
  std::string pathSecret;
  std::string token;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1" or "HTTP/1.0" (the versions the server speaks), SP, a status code of 1xx to 5xx, SP.
bool startsWithStatusLine(std::string_view answer) {
  return (answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 ")) && answer.size() >= 13 &&
         answer[9] >= '1' && answer[9] <= '5' && isDigit(answer[10]) && isDigit(answer[11]) && answer[12] == ' ';
}

// Sends `request` on a new connection, ends the sending side and reads until the server closes or
// `deadline` passes.
std::string exchange(int port, std::string_view request, milliseconds deadline) {
  testing::RawClient client(port);
  Require(client.connected(), "the server accepts connections");
  client.Send(request);  // a server that answered early may have closed already
  client.ShutdownSending();
  client.WaitClosed(deadline);
  return client.Take();
}

// The page's address gives the port and the path secret; the page itself carries the token.
void findSecrets(Served& served) {
  const std::string& url = served.server->URL();  // "http://127.0.0.1:<port>/<path secret>/"
  const std::string scheme = "http://127.0.0.1:";
  const size_t slash = url.find('/', scheme.size());
  served.port = std::stoi(url.substr(scheme.size(), slash - scheme.size()));
  served.pathSecret = url.substr(slash + 1, url.size() - slash - 2);

  const std::string page =
      exchange(served.port, "GET /" + served.pathSecret + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kStillServingDeadline);
  const std::string marker = "window.__VANTREL_TOKEN__=\"";
  const size_t at = page.find(marker);
  Require(at != std::string::npos, "the page carries the token");
  served.token = page.substr(at + marker.size(), page.find('"', at + marker.size()) - at - marker.size());
}

Served& served() {
  static Served* const instance = [] {
    auto made = std::make_unique<Served>();
    ui::ServerOptions options;
    options.readHeaderTimeout = milliseconds(200);
    options.stalledWriteTimeout = milliseconds(200);
    options.eventPeriod = milliseconds(50);
    auto server = ui::NewServer(made->core, options);
    Require(server.ok(), "the control server starts");
    made->server = std::move(server).value();
    findSecrets(*made);
    std::atexit([] { (void)served().server->Close(); });  // no I/O thread outlives the program
    return made.release();
  }();
  return *instance;
}

// ---- Through the server

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// " HTTP/" DIGIT "." DIGIT at the end of `line`.
bool endsWithVersion(std::string_view line) {
  constexpr std::string_view kPrefix = " HTTP/";
  if (line.size() < kPrefix.size() + 3) return false;
  const std::string_view version = line.substr(line.size() - kPrefix.size() - 3);
  return version.starts_with(kPrefix) && isDigit(version[6]) && version[7] == '.' && isDigit(version[8]);
}

// A request whose head has ended, whose request line ends in a version and that announces no body:
// whatever the server makes of it, it owes an answer. Empty lines before the request line are
// skipped, as HTTP allows. (A line cut short before its version is left out: the parser underneath
// waits for more of it, and closes once the peer has stopped sending.)
bool completeWithoutBody(std::string_view request) {
  while (request.starts_with("\r\n")) request.remove_prefix(2);
  const size_t end = request.find("\r\n\r\n");
  if (end == std::string_view::npos || !endsWithVersion(request.substr(0, request.find("\r\n")))) return false;
  const std::string head = base::ToLowerASCII(request.substr(0, end));
  return head.find("content-length") == std::string::npos && head.find("transfer-encoding") == std::string::npos;
}

void checkServer(std::string_view input) {
  Served& s = served();
  std::string request(input);
  replaceAll(request, "{P}", s.pathSecret);
  replaceAll(request, "{T}", s.token);

  const int64_t callsBefore = s.core.answeringCalls();
  const std::string answer = exchange(s.port, request, kAnswerDeadline);
  if (!answer.empty()) Require(startsWithStatusLine(answer), "an answer starts with a status line");
  if (completeWithoutBody(request)) Require(!answer.empty(), "a complete request is answered");
  if (input.find("{T}") == std::string_view::npos) {
    Require(s.core.answeringCalls() == callsBefore, "without the token no operation of the core runs");
  }

  const std::string state = exchange(
      s.port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vantrel-Token: " + s.token + "\r\n\r\n",
      kStillServingDeadline);
  Require(state.starts_with("HTTP/1.1 200 "), "the server still serves the state");
}

// ---- The decoding pieces

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

void checkPercentDecoding(std::string_view input) {
  const std::string encoded = percentEncoded(input);
  Require(net::PercentDecode(encoded) == std::string(input), "percent-decoding undoes encoding");
  Require(net::PercentDecode(encoded, true) == std::string(input), "encoded plus signs stay plus signs");
  if (std::optional<std::string> decoded = net::PercentDecode(input, true)) {
    Require(decoded->size() <= input.size(), "decoding never lengthens a text");
  }
  if (input.find('%') == std::string_view::npos) {
    Require(net::PercentDecode(input) == std::string(input), "a text without escapes decodes to itself");
  }
}

void checkQueryValue(std::string_view input) {
  (void)net::QueryValue(input, "t");
  // A pair whose name does not decode is passed over; the first pair of the key wins.
  const std::string query = "%zz=1&" + percentEncoded("k") + "=" + percentEncoded(input) + "&k=later";
  Require(net::QueryValue(query, "k") == input, "the first value of a key is found, decoded");
}

net::Request requestWith(std::string_view header, std::string query) {
  net::Request req;
  if (!header.empty()) req.headers.push_back({std::string(ui::kTokenHeader), std::string(header)});
  req.query = std::move(query);
  return req;
}

void checkAuthorized(std::string_view input) {
  const std::string& token = served().token;
  const bool isToken = input == token;
  const std::string tokenPair = "t=" + percentEncoded(token);
  Require(ui::authorized(requestWith(input, tokenPair), token) == (isToken || input.empty()),
          "a header given wins over the query");
  Require(ui::authorized(requestWith("", tokenPair + "&" + std::string(input)), token),
          "the token in the query serves when no header is given");
  net::Request lowerCase;
  lowerCase.headers.push_back({base::ToLowerASCII(ui::kTokenHeader), token});
  Require(ui::authorized(lowerCase, token), "the header's name is matched in any case");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPercentDecoding(input);
  checkQueryValue(input);
  checkAuthorized(input);
  checkServer(input);
  return 0;
}
