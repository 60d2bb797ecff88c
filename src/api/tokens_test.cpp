/*
 * Runs the API client against a local backend to check when it renews an access token, what it
 * keeps when the renewal fails, and which token pairs reach the sink. A test sets the backend's
 * answers, builds a client on a fixed clock, gives it a pair with SetTokens and calls Devices. The
 * outcome is then read from the backend's request log, the client's own state and the pairs
 * recorded by the sink. Tests about ordering hold a backend answer or a sink call at a gate while
 * another thread changes the session. The last two tests need no backend: they cover the stored
 * form of a pair and the rule for a rejected session.
 */
#include "api/tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/test_backend.h"

namespace vantrel::api {

// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// Tokens and not in the unnamed one below. Failed comparisons then show the three fields as text.
void PrintTo(const Tokens& tokens, std::ostream* out) {
  *out << "{" << tokens.Access << ", " << tokens.Refresh << ", " << tokens.ExpiresAt.FormatRFC3339Nano() << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::kBackground;

// The last argument is the zone offset in seconds, here +03:00. The clock never moves, so expiry
// times can be compared for equality instead of within a tolerance.
const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0, 3 * 3600);

// A negative delta gives a time already past: In(-5s) is a token that expired five seconds ago.
base::Time In(std::chrono::seconds delta) { return kNow.Add(delta); }

// A backend whose /v1/devices accepts only the renewed token "new" and answers the rest with a
// 401 carrying a code; /v1/auth/refresh hands out "new".
class TokensTest : public ::testing::Test {
 protected:
  // Installs the default answers before the backend starts. A test may replace one later by
  // registering the same method and path again.
  void SetUp() override {
    backend_.Handle("GET", "/v1/devices", [](const net::Request& req, net::Response& res) {
      if (req.Header("Authorization") == "Bearer new") {
        res.SetBody(R"({"devices":[]})", "application/json");
      } else {
        // The code in the body matters: a 401 with a code makes the client renew and retry, while
        // one without a code is returned to the caller unchanged.
        res.status = 401;
        res.SetBody(R"({"code":"unauthorized","message":"token expired"})", "application/json");
      }
    });
    // With the clock fixed at kNow, a lifetime of 3600 gives the renewed pair the expiry
    // In(3600s), which the tests compare exactly.
    RefreshAnswers(200, R"({"access_token":"new","refresh_token":"refresh-2","expires_in":3600})");
    backend_.Start();
  }

  void RefreshAnswers(int status, std::string body) { backend_.Reply("POST", "/v1/auth/refresh", status, std::move(body)); }

  // A client on the fixed clock whose sink records every state, reading the client back (which
  // would deadlock if the sink were called with the client's lock held).
  std::shared_ptr<Client> NewClient(std::vector<std::string> hosts = {}) {
    if (hosts.empty()) hosts = {backend_.Url()};
    Options options;
    options.now = [] { return kNow; };
    // The hook runs before sink_mu_ is taken, so a test can block inside it and still call Sunk().
    // The callback holds a plain pointer to the fixture, which therefore has to outlive its use.
    options.on_tokens = [this](const Tokens& tokens) {
      if (whileSinking_) whileSinking_(tokens);
      std::shared_ptr<Client> self;
      {
        std::lock_guard lock(sink_mu_);
        sunk_.push_back(tokens);
        // The pointer is copied under the lock and used after it is released, so sink_mu_ is not
        // held during the call into the client. It is null until NewClient has stored a client.
        self = client_;
      }
      if (self) {
        EXPECT_EQ(self->Tokens(), tokens);
      }
    };
    auto client = testing::NewClient(std::move(hosts), options);
    std::lock_guard lock(sink_mu_);
    client_ = client;
    // Tests that loop over cases build several clients on one fixture. Clearing here makes Sunk()
    // start empty for each of them.
    sunk_.clear();
    return client;
  }

  std::vector<Tokens> Sunk() {
    std::lock_guard lock(sink_mu_);
    return sunk_;
  }

  // Drops the fixture's reference. A sink call after this point still records its pair but finds
  // no client to read back.
  void TearDown() override {
    std::lock_guard lock(sink_mu_);
    client_.reset();
  }

  // Declared first and so destroyed last: the client reference below goes away while the backend
  // still exists.
  Backend backend_;
  std::function<void(const Tokens&)> whileSinking_;  // runs first in the sink; set before the client is made
  std::mutex sink_mu_;
  std::vector<Tokens> sunk_;         // guarded by sink_mu_
  std::shared_ptr<Client> client_;  // guarded by sink_mu_
};

// A token is renewed ahead of a request when 60 seconds or less remain, its expiry is known and
// there is a refresh token to renew it with.
TEST_F(TokensTest, RenewsAheadOnlyWithinTheMargin) {
  struct Case {
    const char* name;
    base::Time expiry;
    std::string refresh;
    int refreshes;
  };
  // The edge is inclusive: 60 s left renews, 61 s does not. A zero time means an unknown expiry,
  // whereas one second after it, in the year 1, is a known and long past one. The years 1 and 9999
  // lie further from kNow than the roughly 292 years a signed 64-bit count of nanoseconds can
  // hold, so the comparison must cope with such distances.
  const Case cases[] = {
      {"61 s left", In(61s), "refresh-1", 0},
      {"60 s left", In(60s), "refresh-1", 1},
      {"expired", In(-5s), "refresh-1", 1},
      {"expiry not known", base::Time(), "refresh-1", 0},
      {"no refresh token", In(10s), "", 0},
      {"expiry in the year 9999", *base::ParseRFC3339("9999-12-31T23:59:59Z"), "refresh-1", 0},
      {"expired in the year 1", *base::ParseRFC3339("0001-01-01T00:00:01Z"), "refresh-1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend counts over all cases, so each case looks at the difference.
    const int before = backend_.Count("POST", "/v1/auth/refresh");
    auto client = NewClient();
    // Where no renewal is expected the client starts with the accepted token. With "old" the
    // backend would answer 401 with a code, and the renewal after that rejection would spoil the
    // count of zero.
    client->SetTokens(c.refreshes > 0 ? "old" : "new", c.refresh, c.expiry);
    auto devices = client->Devices(kBackground);
    ASSERT_TRUE(devices.ok()) << devices.error().text();
    EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh") - before, c.refreshes);
  }
  // The renewal went first and the request carried its token.
  const auto seen = backend_.Requests();
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[1].target, "/v1/auth/refresh");
  EXPECT_EQ(seen[1].body, R"({"refresh_token":"refresh-1"})");
  // The renewal identifies itself by the refresh token in its body and sends no access token.
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[2].target, "/v1/devices");
  EXPECT_EQ(seen[2].authorization, "Bearer new");
}

TEST_F(TokensTest, FiftyConcurrentRequestsRenewOnce) {
  // The renewal takes a while, so that the other requests find the token due and queue behind it.
  backend_.Handle("POST", "/v1/auth/refresh", [](const net::Request&, net::Response& res) {
    std::this_thread::sleep_for(100ms);
    res.SetBody(R"({"access_token":"new","refresh_token":"refresh-2","expires_in":3600})", "application/json");
  });
  auto client = NewClient();
  // Thirty seconds is inside the 60 second margin, so each thread finds the token due for renewal.
  client->SetTokens("old", "refresh-1", In(30s));

  constexpr int kRequests = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      auto devices = client->Devices(kBackground);
      if (devices.ok()) {
        ++ok;
      } else {
        // A fatal assertion would merely leave the lambda, so the failure is recorded and the
        // thread runs to its end.
        ADD_FAILURE() << devices.error().text();
      }
    });
  }
  // The threads use this function's locals by reference, and the counts below are final only once
  // they have all ended.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh"), 1);
  int devices = 0;
  for (const auto& seen : backend_.Requests()) {
    if (seen.target != "/v1/devices") continue;
    ++devices;
    // A request that did not wait for the renewal would show up here with "Bearer old", even if
    // its retry succeeded later.
    EXPECT_EQ(seen.authorization, "Bearer new");
  }
  EXPECT_EQ(devices, kRequests);
  EXPECT_EQ(Sunk().size(), 1U);
}

// When the backend refuses the refresh token, the session is over: the caller gets that refusal,
// the client drops its pair, and the sink is told once with an empty pair. The device request
// itself is never sent.
TEST_F(TokensTest, RejectedRenewalSignsOut) {
  RefreshAnswers(401, R"({"code":"invalid_refresh_token"})");
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", In(10s));

  auto devices = client->Devices(kBackground);
  ASSERT_FALSE(devices.ok());
  const Error* answer = devices.error().As<Error>();
  ASSERT_NE(answer, nullptr) << devices.error().text();
  EXPECT_EQ(answer->Code, "invalid_refresh_token");
  EXPECT_FALSE(client->Authenticated());
  EXPECT_EQ(client->Tokens(), Tokens{});
  EXPECT_EQ(Sunk(), std::vector<Tokens>{Tokens{}});
  EXPECT_EQ(backend_.Count("GET", "/v1/devices"), 0);
}

// A renewal that reaches no backend says nothing about the session, so the old pair stays and the
// sink is not called. The user remains signed in and a later request can try again.
TEST_F(TokensTest, RenewalFailingOnTheNetworkKeepsTheSession) {
  auto client = NewClient({testing::ClosedUrl()});
  client->SetTokens("old", "refresh-1", In(10s));

  auto devices = client->Devices(kBackground);
  ASSERT_FALSE(devices.ok());
  EXPECT_NE(devices.error().As<base::http::NetworkError>(), nullptr) << devices.error().text();
  EXPECT_TRUE(client->Authenticated());
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(client->Tokens(), (Tokens{"old", "refresh-1", In(10s)}));
  EXPECT_TRUE(Sunk().empty());
}

TEST_F(TokensTest, RenewalAnswerWithoutAccessTokenKeepsTheSession) {
  // The access token is absent, empty or blank. The second answer also brings a new refresh token
  // and a lifetime, and neither may be taken over without an access token.
  for (const char* answer : {"{}", R"({"access_token":"","refresh_token":"refresh-2","expires_in":3600})",
                             R"({"access_token":"  ","expires_in":3600})"}) {
    SCOPED_TRACE(answer);
    RefreshAnswers(200, answer);
    const int before = backend_.Count("POST", "/v1/auth/refresh");
    auto client = NewClient();
    client->SetTokens("old", "refresh-1", In(10s));

    auto devices = client->Devices(kBackground);
    ASSERT_FALSE(devices.ok());
    EXPECT_TRUE(devices.error().Is(kErrNoAccessTokenReturned)) << devices.error().text();
    EXPECT_EQ(devices.error().As<Error>(), nullptr) << "an ordinary failure, not a missing session";
    EXPECT_EQ(client->Tokens(), (Tokens{"old", "refresh-1", In(10s)}));
    EXPECT_TRUE(Sunk().empty());
    EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh") - before, 1);
  }
  // The old token still had ten seconds left, yet a failed renewal ends the call before the device
  // request goes out.
  EXPECT_EQ(backend_.Count("GET", "/v1/devices"), 0);
}

// The renewal's answer is held back while the session changes; the change has the last word.
TEST_F(TokensTest, AChangeWhileARenewalIsOutWins) {
  // Devices are answered with 200 whatever the token, so no 401 can start a second renewal and
  // disturb the cases.
  backend_.Reply("GET", "/v1/devices", 200, R"({"devices":[]})");
  backend_.Reply("POST", "/v1/auth/email/verify", 200,
                 R"({"access_token":"signed-in","refresh_token":"refresh-9","expires_in":3600})");
  const std::string renewed = R"({"access_token":"new","refresh_token":"refresh-2","expires_in":3600})";
  const std::string rejected = R"({"code":"invalid_refresh_token"})";
  // Each source of tokens has its own values, so a mismatch shows which pair won.
  const Tokens restored{"restored", "refresh-8", In(7200s)};
  const Tokens signedIn{"signed-in", "refresh-9", In(3600s)};
  const auto signOut = [](Client& client) { client.ClearTokens(); };
  const auto restore = [&](Client& client) { client.SetTokens(restored.Access, restored.Refresh, restored.ExpiresAt); };
  const auto signIn = [](Client& client) {
    auto pair = client.VerifyOTP(kBackground, "a@b.c", "req", "1", "inst", "pc");
    EXPECT_TRUE(pair.ok()) << pair.error().text();
  };
  struct Case {
    const char* name;
    int status;
    std::string answer;  // of the renewal
    std::function<void(Client&)> meanwhile;
    Tokens held;
    std::vector<Tokens> sunk;
  };
  // The last column is what the sink saw. Signing out and signing in report their result,
  // restoring with SetTokens does not, and the late renewal answer adds nothing. In "restored,
  // renewed" the client therefore holds the restored pair and the list is empty.
  const Case cases[] = {
      {"signed out, renewed", 200, renewed, signOut, Tokens{}, {Tokens{}}},
      {"signed out, renewal rejected", 401, rejected, signOut, Tokens{}, {Tokens{}}},
      {"restored, renewed", 200, renewed, restore, restored, {}},
      {"signed in anew, renewed", 200, renewed, signIn, signedIn, {signedIn}},
      {"signed in anew, renewal rejected", 401, rejected, signIn, signedIn, {signedIn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared and copied into the handler, because the handler stays installed in the backend after
    // this iteration's variables are gone.
    auto reached = std::make_shared<testing::Gate>();
    auto release = std::make_shared<testing::Gate>();
    backend_.Handle("POST", "/v1/auth/refresh", [=, status = c.status, answer = c.answer](const net::Request& req,
                                                                                          net::Response& res) {
      reached->Open();
      release->Wait(req.ctx);
      res.status = status;
      res.SetBody(answer, "application/json");
    });
    auto client = NewClient();
    client->SetTokens("old", "refresh-1", In(10s));
    std::thread renewing([&] { (void)client->Devices(kBackground); });
    // A non-fatal check on purpose: returning here with the thread still joinable would terminate
    // the process.
    EXPECT_TRUE(reached->Wait());
    // Runs while the renewal is held, and the gate opens only afterwards. A session change that
    // waited for the renewal would hang here.
    c.meanwhile(*client);
    release->Open();
    // Joining first makes sure the late answer has been handled before the pair is compared.
    renewing.join();

    EXPECT_EQ(client->Tokens(), c.held);
    EXPECT_EQ(Sunk(), c.sunk);
  }
}

TEST_F(TokensTest, TheSinkEndsWithThePairHeld) {
  // The renewed pair is on its way to the sink when a sign-out comes in.
  testing::Gate sinking;
  testing::Gate release;
  // Blocks just the renewed pair; the empty pair of the sign-out passes through. The fixture
  // compares the held pair with the reported one after this hook returns, so the sign-out must not
  // empty the client while the hook is blocked.
  whileSinking_ = [&](const Tokens& tokens) {
    if (tokens.Access != "new") return;
    sinking.Open();
    release.Wait();
  };
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", In(10s));
  std::thread renewing([&] { (void)client->Devices(kBackground); });
  EXPECT_TRUE(sinking.Wait());
  // The async policy matters: a deferred call would start only at get(), after the gate was
  // opened, and nothing would overlap.
  auto signingOut = std::async(std::launch::async, [&] { client->ClearTokens(); });
  // Time for the sign-out to overtake the renewal's sink call, which it must not do.
  signingOut.wait_for(100ms);
  // Must come before get(), since the sign-out may be waiting for the blocked sink call to finish.
  release.Open();
  signingOut.get();
  renewing.join();

  EXPECT_EQ(client->Tokens(), Tokens{});
  // The order is the point. If the empty pair came first, whoever stores what the sink receives
  // would end up with tokens of a signed-out session.
  EXPECT_EQ(Sunk(), (std::vector<Tokens>{Tokens{"new", "refresh-2", In(3600s)}, Tokens{}}));
}

// The zero expiry rules out an early renewal, so "old" is sent and refused. The client then renews
// and repeats the request with "new", which makes two device requests and one renewal.
TEST_F(TokensTest, RejectionWithCodeRenewsAndRetriesOnce) {
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", base::Time());  // never renewed ahead of time

  auto devices = client->Devices(kBackground);
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh"), 1);
  EXPECT_EQ(backend_.Count("GET", "/v1/devices"), 2);
  EXPECT_EQ(client->Tokens(), (Tokens{"new", "refresh-2", In(3600s)}));
}

// Without a code the 401 starts no renewal and does not end the session. The message comes from
// the "error" field of the body.
TEST_F(TokensTest, RejectionWithoutCodeIsReturnedAsItIs) {
  backend_.Reply("GET", "/v1/devices", 401, R"({"error":"token expired"})");
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", base::Time());

  auto devices = client->Devices(kBackground);
  ASSERT_FALSE(devices.ok());
  const Error* answer = devices.error().As<Error>();
  ASSERT_NE(answer, nullptr) << devices.error().text();
  EXPECT_EQ(answer->Status, 401);
  EXPECT_EQ(answer->Code, "");
  EXPECT_EQ(answer->Message, "token expired");
  EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh"), 0);
  EXPECT_EQ(backend_.Count("GET", "/v1/devices"), 1);
  EXPECT_TRUE(client->Authenticated());
}

// The caller sees the 401 of its own request and not the 503 of the renewal. No retry follows, as
// there is no new token to send, and the session is kept.
TEST_F(TokensTest, FailedRenewalAfterARejectionReturnsTheRejection) {
  RefreshAnswers(503, "upstream down");
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", base::Time());

  auto devices = client->Devices(kBackground);
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().text(), "unauthorized (HTTP 401): token expired");
  EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh"), 1);
  EXPECT_EQ(backend_.Count("GET", "/v1/devices"), 1);
  EXPECT_TRUE(client->Authenticated());
}

// An empty refresh token in the answer means the current one stays valid for the client. The sink
// gets the combined pair, not the bare answer.
TEST_F(TokensTest, RenewalAnswerWithoutRefreshTokenKeepsTheOldOne) {
  RefreshAnswers(200, R"({"access_token":"new","refresh_token":"","expires_in":600})");
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", In(1s));

  ASSERT_TRUE(client->Devices(kBackground).ok());
  const Tokens want{"new", "refresh-1", In(600s)};
  EXPECT_EQ(client->Tokens(), want);
  EXPECT_EQ(Sunk(), std::vector<Tokens>{want});
}

// A lifetime of 0 means an expiry at kNow, not an unknown one. The second request therefore renews
// again; if 0 were read as unknown, the accepted token would be used and the count would stay at
// 1.
TEST_F(TokensTest, ZeroLifetimeIsDueAtOnce) {
  RefreshAnswers(200, R"({"access_token":"new","expires_in":0})");
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", In(1s));

  ASSERT_TRUE(client->Devices(kBackground).ok());
  ASSERT_TRUE(client->Devices(kBackground).ok());
  EXPECT_EQ(backend_.Count("POST", "/v1/auth/refresh"), 2);
}

// A blank access token counts as no session even with a refresh token present, so not even a
// renewal is sent. The error is made by the client, hence FromBackend is false, and As still finds
// it inside the wrapping text.
TEST_F(TokensTest, AuthorisedRequestWithoutSessionSendsNothing) {
  auto client = NewClient();
  client->SetTokens("  ", "refresh-1", In(10s));
  auto devices = client->Devices(kBackground);
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().text(), "api: ни один хост не ответил: unauthorized (HTTP 401): требуется вход");
  const Error* answer = devices.error().As<Error>();
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(answer->FromBackend);
  EXPECT_TRUE(backend_.Requests().empty());
}

// SetTokens hands back a pair that was stored before, so it is not reported. ClearTokens reports
// on each call, also when the client is already empty: two calls give two empty pairs.
TEST_F(TokensTest, SinkSeesClearedButNotRestoredTokens) {
  auto client = NewClient();
  client->SetTokens("access", "refresh", In(100s));
  EXPECT_TRUE(client->Authenticated());
  EXPECT_TRUE(Sunk().empty());
  client->ClearTokens();
  client->ClearTokens();
  EXPECT_FALSE(client->Authenticated());
  EXPECT_EQ(Sunk(), (std::vector<Tokens>{Tokens{}, Tokens{}}));
}

TEST_F(TokensTest, NoLockIsHeldWhileARenewalWaitsForTheBackend) {
  testing::Gate gate;
  // Written by the handler on the backend's side and read by the test thread, hence atomic.
  std::atomic<bool> answered{false};
  backend_.Handle("POST", "/v1/auth/refresh", [&](const net::Request& req, net::Response& res) {
    gate.Wait(req.ctx);
    answered = true;
    res.SetBody(R"({"access_token":"new","expires_in":3600})", "application/json");
  });
  auto client = NewClient();
  client->SetTokens("old", "refresh-1", In(10s));
  std::thread renewing([&] { EXPECT_TRUE(client->Devices(kBackground).ok()); });
  while (backend_.Count("POST", "/v1/auth/refresh") == 0) std::this_thread::sleep_for(1ms);

  // These calls run while the renewal is held at the gate. If the client kept its lock during the
  // request, they would block and the gate would never open.
  EXPECT_TRUE(client->Authenticated());
  EXPECT_EQ(client->ActiveHost(), backend_.Url());
  client->AddFallbackHosts({});
  EXPECT_FALSE(answered.load());  // all of the above returned while the renewal was still out
  gate.Open();
  renewing.join();
  backend_.Close();  // the handler refers to this test's locals
}

// The time keeps its own offset and drops trailing zeros: 1740812400 s is 07:00 UTC, written as
// 10:00 at +03:00, and 500000000 ns becomes ".5". The "<" is written as an escape, and parsing
// restores the same pair.
TEST(TokensFormTest, StoredForm) {
  const Tokens tokens{"a\"b<", "r", base::Time::FromUnix(1'740'812'400, 500'000'000, 3 * 3600)};
  const std::string stored = MarshalTokens(tokens);
  EXPECT_EQ(stored, R"({"access_token":"a\"b\u003c","refresh_token":"r","expires_at":"2025-03-01T10:00:00.5+03:00"})");
  auto back = ParseTokens(stored);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, tokens);

  EXPECT_EQ(MarshalTokens(Tokens{}), R"({"access_token":"","refresh_token":"","expires_at":"0001-01-01T00:00:00Z"})");
  auto empty = ParseTokens(MarshalTokens(Tokens{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->ExpiresAt.IsZero());

  // Absent and null fields become empty values, and an unknown key is ignored.
  auto partial = ParseTokens(R"({"refresh_token":"r","expires_at":null,"other":1})");
  ASSERT_TRUE(partial.ok()) << partial.error().text();
  EXPECT_EQ(*partial, (Tokens{"", "r", base::Time()}));

  // Refused are empty text, an array, a time with a space and no zone, and a number where a string
  // belongs.
  for (const char* bad : {"", "[]", R"({"expires_at":"2025-03-01 10:00"})", R"({"access_token":5})"}) {
    EXPECT_FALSE(ParseTokens(bad).ok()) << bad;
  }
}

// A 401 or 403 with a code counts as a rejection, and so does a 400 about the refresh token, also
// when wrapped in another error. A 401 without a code counts only if it came from the backend, so
// a proxy's page cannot sign the user out. Server errors, rate limits and network failures leave
// the session alone.
TEST(TokensFormTest, RejectedSession) {
  struct Case {
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {Error{401, "unauthorized", "x", false}.err(), true},
      {Error{400, "invalid_refresh_token", "x", true}.err(), true},
      {base::Error::Errorf("api: ни один хост не ответил: %w", {Error{401, "unauthorized", "x", false}.err()}), true},
      {Error{401, "", "expired", true}.err(), true},
      {Error{403, "forbidden", "x", true}.err(), true},
      {Error{401, "", "ответ не от бэкенда (текст, 3 Б)", false}.err(), false},  // a proxy's page
      {Error{500, "internal", "x", true}.err(), false},
      {Error{429, "rate_limited", "x", true}.err(), false},
      {base::Error::New("Post \"https://x/v1/auth/refresh\": dial tcp: lookup x: no such host"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRejectedSession(c.err), c.want) << c.err.text();
  }
}

}  // namespace
}  // namespace vantrel::api
