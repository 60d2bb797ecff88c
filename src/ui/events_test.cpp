// The event stream as a window reads it: frames at once, on every beat and on every change; and
// the ways a stream ends.
#include "ui/events.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/records_json.h"
#include "control_server/server_fixture.h"
#include "support/raw_client.h"

namespace vantrel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window's view of the stream over a plain socket: the head, then the frames as they arrive.
class StreamClient {
 public:
  StreamClient(int port, const std::string& token) : socket_(port) {
    connected_ = socket_.connected() &&
                 socket_.Send("GET /api/events?t=" + token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  }

  bool Connected() const { return connected_; }

  // The status and headers; false when they did not arrive in time.
  bool ReadHead(Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    size_t end = raw_.find("\r\n\r\n");
    std::string head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    status_ = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) headers_[line.substr(0, colon)] = line.substr(colon + 2);
      pos = next;
    }
    return true;
  }
  int Status() const { return status_; }
  std::string Header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }

  // The JSON of the next frame; none when no frame came in time or the stream ended.
  std::optional<std::string> NextFrame(Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      Dechunk();
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = body_.substr(0, end);
        body_.erase(0, end + 2);
        EXPECT_TRUE(frame.starts_with("data: ")) << frame;
        return frame.substr(6);
      }
      if (ended_ || !Fill(deadline)) return std::nullopt;
    }
  }

  // Whether the server ended the stream (its last chunk or the connection's end) within `timeout`.
  bool Ends(Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      Dechunk();
      body_.clear();
      if (ended_) return true;
      if (!Fill(deadline)) return ended_;
    }
  }

  // The window goes away without a word.
  void Vanish() { socket_.Close(); }

 private:
  // Reads what arrives before `deadline`; false on time-out or the connection's end.
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !socket_.connected()) return false;
    bool read = socket_.ReadSome(left);
    if (socket_.closed()) ended_ = true;
    raw_ += socket_.Take();
    return read;
  }

  void Dechunk() {
    for (;;) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        return;
      }
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  testing::RawClient socket_;
  bool connected_ = false;
  std::string raw_;   // as received after the head
  std::string body_;  // the stream's text
  bool ended_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
};

app::State StateWithEmail(const std::string& email) {
  app::State state;
  state.Status = app::Status::kIdle;
  state.Email = email;
  return state;
}

bool Eventually(const std::function<bool()>& condition, Clock::duration timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class EventsTest : public ServerFixture {
 protected:
  void Start(base::Duration period, base::Duration stalledWrite = kStalledWriteTimeout) {
    core_.SetState(StateWithEmail("first@example.com"));
    ServerOptions options;
    options.eventPeriod = period;
    options.stalledWriteTimeout = stalledWrite;
    StartServer(options);
  }
};

TEST(EventsOptions, TheDefaultBeatIsOneSecond) { EXPECT_EQ(ServerOptions{}.eventPeriod, base::Duration(1s)); }

TEST_F(EventsTest, AFrameAtOnceThenOneEveryBeat) {
  constexpr auto kPeriod = 40ms;
  Start(kPeriod);
  auto connected = Clock::now();
  StreamClient client(port_, token_);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.ReadHead());
  EXPECT_EQ(client.Status(), 200);
  EXPECT_EQ(client.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.Header("Cache-Control"), "no-store");

  auto first = client.NextFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, app::MarshalState(core_.StateWithZapret()));
  EXPECT_EQ(core_.Subscribers(), 1);
  for (int beat = 1; beat <= 4; ++beat) {
    auto frame = client.NextFrame();
    ASSERT_TRUE(frame) << "beat " << beat;
    EXPECT_EQ(*frame, *first);
  }
  // The beats are not early: the fourth comes no sooner than four periods after the stream began.
  EXPECT_GE(Clock::now() - connected, 4 * kPeriod);
}

TEST_F(EventsTest, EveryChangeSendsAFrameBetweenTheBeats) {
  Start(std::chrono::hours(1));  // no beat during the test
  StreamClient client(port_, token_);
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(client.NextFrame());

  core_.SetState(StateWithEmail("second@example.com"));
  auto changed = client.NextFrame();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, app::MarshalState(StateWithEmail("second@example.com")));

  core_.Notify();  // a change the core announces without a new State still gets its frame
  auto again = client.NextFrame();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *changed);

  EXPECT_FALSE(client.NextFrame(200ms)) << "a frame without a change or a beat";
}

TEST_F(EventsTest, AVanishedWindowIsNoticedAtTheNextFrameAndUnsubscribed) {
  Start(20ms);
  StreamClient client(port_, token_);
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(client.NextFrame());
  ASSERT_EQ(core_.Subscribers(), 1);
  client.Vanish();
  EXPECT_TRUE(Eventually([this] { return core_.Subscribers() == 0; }));
}

TEST_F(EventsTest, AStalledWindowBlocksNeitherTheCoreNorOtherRequests) {
  Start(1ms, 300ms);
  app::State big = StateWithEmail("big@example.com");
  big.Message = std::string(256 * 1024, 'x');  // each frame a quarter of a mebibyte
  core_.SetState(big);

  StreamClient stalled(port_, token_);  // sends its request and never reads
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(Eventually([this] { return core_.Subscribers() == 1; }));

  Clock::duration slowestNotify{};
  for (int i = 0; i < 50; ++i) {
    auto before = Clock::now();
    core_.SetState(big);
    slowestNotify = std::max(slowestNotify, Clock::now() - before);
    auto state = Get("/api/state");
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_EQ(state->status, 200);
  }
  EXPECT_LT(slowestNotify, 1s);

  // Once its writes have stalled past the limit, the stream is dropped and unsubscribed.
  EXPECT_TRUE(Eventually([this] { return core_.Subscribers() == 0; }, 20s));
}

TEST_F(EventsTest, SeveralStreamsAtOnceEachGetFrames) {
  Start(std::chrono::hours(1));
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<StreamClient>(port_, token_));
    ASSERT_TRUE(clients.back()->ReadHead());
    ASSERT_TRUE(clients.back()->NextFrame());
  }
  EXPECT_EQ(core_.Subscribers(), 12);
  core_.SetState(StateWithEmail("all@example.com"));
  for (auto& client : clients) {
    auto frame = client->NextFrame();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("all@example.com"), std::string::npos);
  }
  auto state = Get("/api/state");
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(state->status, 200);
}

TEST_F(EventsTest, CloseEndsEveryStream) {
  Start(std::chrono::hours(1));
  StreamClient a(port_, token_);
  StreamClient b(port_, token_);
  ASSERT_TRUE(a.ReadHead() && a.NextFrame());
  ASSERT_TRUE(b.ReadHead() && b.NextFrame());
  auto started = Clock::now();
  EXPECT_FALSE(server_->Close());
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(a.Ends());
  EXPECT_TRUE(b.Ends());
  EXPECT_EQ(core_.Subscribers(), 0);
}

TEST_F(EventsTest, AStreamEndsWhenTheCoreLetsGoOfItsListener) {
  Start(20ms);
  StreamClient client(port_, token_);
  ASSERT_TRUE(client.ReadHead());
  ASSERT_TRUE(client.NextFrame());
  core_.DropSubscriptions();
  EXPECT_TRUE(client.Ends());
}

}  // namespace
}  // namespace vantrel::ui
