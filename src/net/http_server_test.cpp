#include "net/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http.h"
#include "support/raw_client.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// Resident memory of this process in bytes (Linux).
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// A server whose handler records the paths it saw and answers "ok <path>", or 400 when the body
// could not be read.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}, Handler extra = {}) {
    auto server = HttpServer::Listen(
        [this, extra](Request& req, Response& res) {
          {
            std::lock_guard lock(mu_);
            paths_.push_back(req.path);
          }
          if (req.bodyErr) {
            res.status = 400;
            res.SetBody(req.bodyErr.text() + "\n", "text/plain");
            return;
          }
          if (extra) return extra(req, res);
          res.SetBody("ok " + req.path + "\n", "text/plain");
        },
        std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }

  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  base::Result<base::http::Response> Get(const std::string& path) {
    base::http::Options options;
    options.timeout = 10s;
    options.proxy = [](const std::string&) { return ""; };
    base::http::Request request;
    request.url = server_->Url(path);
    return base::http::Client(options).Do(base::Context::Background(), request);
  }

  std::mutex mu_;
  std::vector<std::string> paths_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, AnswersRequestsOnOneKeptAliveConnectionWithDecodedPathAndQuery) {
  Start({}, [](Request& req, Response& res) {
    EXPECT_TRUE(req.remote.starts_with("127.0.0.1:")) << req.remote;
    res.SetBody(req.method + " " + req.path + " t=" + req.Query("t") + " h=" + req.Header("x-test"), "text/plain");
  });
  RawClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /a%20b?t=1%2B2+3 HTTP/1.1\r\nHost: x\r\nX-Test: yes\r\n\r\n"
                          "BREW /second HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  std::string got = client.ReadUntil("BREW /second", 5s);
  EXPECT_NE(got.find("GET /a b t=1+2 3 h=yes"), std::string::npos) << got;
  EXPECT_NE(got.find("BREW /second t= h="), std::string::npos) << got;
}

TEST_F(ServerTest, CutsAHeadThatIsNotCompleteWithinTheTimeoutFromTheConnectionsStart) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  Start(options);
  // The deadline runs from the server's accept, which may come before the connect returns here.
  auto started = std::chrono::steady_clock::now();
  RawClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\n"));
  // One header byte every 50 ms keeps every single read short; the head as a whole is late.
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    cut = !client.Send("X");
    std::this_thread::sleep_for(50ms);
    if (client.ReadUntil("\n", 1ms).size() > 0) break;
  }
  EXPECT_TRUE(client.WaitClosed(10s));
  auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_GE(lasted, 300ms);
  EXPECT_LT(lasted, 5s);
  EXPECT_EQ(client.received(), "");
  EXPECT_TRUE(Paths().empty());
}

TEST_F(ServerTest, RefusesOversizedHeadsWithoutBufferingThem) {
  Start();
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"one long header field", "GET / HTTP/1.1\r\nX-Long: " + std::string(40 * 1024, 'a') + "\r\n\r\n"},
      {"a line without a newline", "GET /" + std::string(64 * 1024 * 1024, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = residentBytes();
    RawClient client(server_->port());
    client.Send(c.head);  // fails part-way once the server has closed
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 431")) << client.received().substr(0, 80);
    // The 64 MiB line is this test's own string; the server must not hold a copy of it.
    EXPECT_LT(residentBytes() - before, 8L * 1024 * 1024);
  }
  EXPECT_TRUE(Paths().empty());
}

TEST_F(ServerTest, ABodyOverTheLimitIsRefusedAndTheConnectionEndsBeforeAnythingBehindIt) {
  ServerOptions options;
  options.bodyLimit = 1024;
  Start(options);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"announced length",
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025 - smuggled.size(), 'a') +
           smuggled + smuggled},
      {"chunked", "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                      std::string(1024, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n" + smuggled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    client.Send(c.request);
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400")) << client.received();
    EXPECT_NE(client.received().find("net: тело запроса слишком большое"), std::string::npos);
    EXPECT_EQ(client.received().find("smuggled"), std::string::npos) << client.received();
  }
  for (const std::string& path : Paths()) EXPECT_EQ(path, "/big");
}

// The refusal goes out as soon as the head announces too long a body, while the sender is still
// writing. The server reads the rest and drops it, so the sender's writing ends and it reads the
// refusal instead of meeting a reset. The limit is set well above the 256 KiB that a closing connection
// reads beyond it, so that a fixed amount of reading would not be enough.
TEST_F(ServerTest, ASenderOfABodyJustOverTheLimitGetsTheRefusalNotAReset) {
  ServerOptions options;
  options.bodyLimit = 2 * 1024 * 1024;
  Start(options);
  const size_t length = options.bodyLimit + 1;
  RawClient client(server_->port());
  // Written whole before anything is read, as a simple client does.
  EXPECT_TRUE(client.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                          "\r\n\r\n" + std::string(length, 'a')));
  EXPECT_TRUE(client.WaitClosed(10s));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400")) << client.received().substr(0, 80);
}

TEST_F(ServerTest, ABodyWithinTheLimitReachesTheHandler) {
  ServerOptions options;
  options.bodyLimit = 1024;
  Start(options, [](Request& req, Response& res) { res.SetBody(std::to_string(req.body.size()), "text/plain"); });
  RawClient client(server_->port());
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1024\r\n\r\n");
  EXPECT_NE(client.ReadUntil("100 Continue\r\n\r\n", 5s).find("HTTP/1.1 100 Continue"), std::string::npos);
  client.Send(std::string(1024, 'z'));
  EXPECT_NE(client.ReadUntil("\r\n\r\n1024", 5s).find("\r\n\r\n1024"), std::string::npos) << client.received();
}

// A stream that sends "tick" every 20 ms until its peer leaves.
void tickEvery20ms(const std::shared_ptr<Stream>& stream) {
  stream->Send("data: tick\n\n");
  stream->After(20ms, [stream] { tickEvery20ms(stream); });
}

TEST_F(ServerTest, ManyOpenStreamsLeaveThePlainRequestsAnsweredAtOnce) {
  std::mutex mu;
  std::vector<base::Context> streamContexts;
  ServerOptions options;
  options.mayBlock = [](const Request&) { return false; };
  Start(options, [&](Request& req, Response& res) {
    if (req.path != "/events") return res.SetBody("state", "application/json");
    res.Set("Content-Type", "text/event-stream");
    res.stream = [&](std::shared_ptr<Stream> stream) {
      {
        std::lock_guard lock(mu);
        streamContexts.push_back(stream->Context());
      }
      tickEvery20ms(stream);
    };
  });
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(streams.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& stream : streams) {
    EXPECT_NE(stream->ReadUntil("data: tick\n\n", 10s).find("data: tick"), std::string::npos);
  }
  for (int i = 0; i < 5; ++i) {
    auto answered = Get("/api/state");
    ASSERT_TRUE(answered.ok()) << answered.error().text();
    EXPECT_EQ(answered->body, "state");
  }
  streams.clear();  // every peer leaves: every stream ends
  auto allEnded = [&] {
    std::lock_guard lock(mu);
    return std::all_of(streamContexts.begin(), streamContexts.end(), [](const base::Context& c) { return c.Done(); });
  };
  for (int i = 0; i < 500 && !allEnded(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(allEnded());
  server_->Close();  // the handler refers to this test's locals
  EXPECT_EQ(streamContexts.size(), 200u);
}

TEST_F(ServerTest, ADroppedConnectionEndsItsRequestsContext) {
  std::atomic<bool> ended{false};
  std::atomic<bool> started{false};
  Start({}, [&](Request& req, Response& res) {
    started = true;
    ended = req.ctx.SleepFor(20s) == false;
    res.SetBody("late", "text/plain");
  });
  {
    RawClient client(server_->port());
    client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  server_->Close();  // the handler refers to this test's locals
}

TEST_F(ServerTest, APeerThatStoppedSendingStillGetsItsAnswer) {
  Start({}, [](Request& req, Response& res) {
    req.ctx.SleepFor(50ms);  // long enough for the peer's end of sending to arrive first
    res.SetBody("answer", "text/plain");
  });
  RawClient client(server_->port());
  client.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  client.ShutdownSending();
  EXPECT_TRUE(client.WaitClosed(10s));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK")) << client.received();
  EXPECT_TRUE(client.received().ends_with("\r\n\r\nanswer")) << client.received();
}

TEST_F(ServerTest, CloseDropsEveryConnectionAtOnceAndEndsEveryContext) {
  std::atomic<int> waiting{0};
  std::atomic<int> contextsEnded{0};
  Start({}, [&](Request& req, Response& res) {
    if (req.path == "/events") {
      res.stream = [&](std::shared_ptr<Stream> stream) {
        stream->Send("data: first\n\n");
        ++waiting;
        // Kept alive by the timer until the server closes.
        stream->After(24h, [stream] {});
      };
      return;
    }
    ++waiting;
    if (!req.ctx.SleepFor(20s)) ++contextsEnded;
    res.SetBody("late", "text/plain");
  });
  RawClient dribbling(server_->port());
  dribbling.Send("GET /dribble HTTP/1.1\r\nX-Slow: ");
  RawClient stream(server_->port());
  stream.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient blocked(server_->port());
  blocked.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient idle(server_->port());
  for (int i = 0; i < 500 && waiting < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.load(), 2);

  auto started = std::chrono::steady_clock::now();
  server_->Close();
  auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_LT(lasted, 2s) << "Close waits for nobody: not the 5 s head, the 20 s handler or the day-long stream";
  EXPECT_EQ(contextsEnded.load(), 1);
  for (RawClient* client : {&dribbling, &stream, &blocked, &idle}) EXPECT_TRUE(client->WaitClosed(2s));
  EXPECT_NE(stream.received().find("data: first"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::net
