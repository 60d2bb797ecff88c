// What the state does as time passes, with a clock the test moves.
#include "devbackend/state.h"

#include <gtest/gtest.h>

namespace vantrel::devbackend {
namespace {

using namespace std::chrono_literals;

class StateClockTest : public ::testing::Test {
 protected:
  // The clock reads now_ through this on each call, so moving now_ moves the state's time.
  // Although now_ is declared later, and so initialised later, this works because the constructor
  // of State does not call the clock.
  State state_{Limits{.token_ttl = 60s, .code_ttl = 30s}, [this] { return now_; }};
  base::Time now_ = base::Time::FromUnix(1'800'000'000);

  // Gives 0 for an error without a Refusal payload, so a wrong kind of error fails the comparison
  // instead of dereferencing null.
  int Status(const base::Error& err) { return err.As<Refusal>() != nullptr ? err.As<Refusal>()->status : 0; }
  std::string Code(const base::Error& err) { return err.As<Refusal>() != nullptr ? err.As<Refusal>()->code : ""; }
};

TEST_F(StateClockTest, AccessTokensExpireAfterTheirLifetimeAndRefreshTokensDoNot) {
  const CodeRequest code = state_.RequestCode("a@example.ru");
  auto session = state_.Verify("a@example.ru", code.request_id, code.code, "install-1");
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_EQ(session->expires_in, 60);

  now_ = now_.Add(59s);
  EXPECT_TRUE(state_.Authenticate(session->access_token).ok());
  // Lands exactly on the 60-second lifetime, pinning down that the last moment is already outside
  // it.
  now_ = now_.Add(1s);
  auto expired = state_.Authenticate(session->access_token);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(Status(expired.error()), 401);
  EXPECT_EQ(Code(expired.error()), "unauthorized");

  auto renewed = state_.Refresh(session->refresh_token);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  EXPECT_TRUE(state_.Authenticate(renewed->access_token).ok());
}

TEST_F(StateClockTest, CodesExpireAndAreUsedOnce) {
  const CodeRequest late = state_.RequestCode("a@example.ru");
  // Equal to the code lifetime, so this too checks the boundary itself.
  now_ = now_.Add(30s);
  EXPECT_EQ(Code(state_.Verify("a@example.ru", late.request_id, late.code, "i").error()), "otp_expired");

  const CodeRequest code = state_.RequestCode("a@example.ru");
  // The refusal must not use up the code: the right address signs in with the same request just
  // below.
  EXPECT_EQ(Code(state_.Verify("b@example.ru", code.request_id, code.code, "i").error()), "otp_expired")
      << "a request belongs to its e-mail";
  ASSERT_TRUE(state_.Verify("a@example.ru", code.request_id, code.code, "i").ok());
  EXPECT_EQ(Code(state_.Verify("a@example.ru", code.request_id, code.code, "i").error()), "otp_expired");
}

TEST_F(StateClockTest, UsageResetsOnTheFirstOfNextMonth) {
  // The last second of a year, so the reset date has to carry over both the month and the year.
  now_ = *base::ParseRFC3339("2026-12-31T23:59:59Z");
  const CodeRequest code = state_.RequestCode("a@example.ru");
  auto session = state_.Verify("a@example.ru", code.request_id, code.code, "install-1");
  ASSERT_TRUE(session.ok());
  // The empty device id matches no device, yet the bytes count: 1 + 2 gives the 3 expected below.
  auto usage = state_.ReportUsage(session->account.id, "", 1, 2);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->reset_date, "2027-01-01");
  EXPECT_EQ(usage->used, 3);
}

}  // namespace
}  // namespace vantrel::devbackend
