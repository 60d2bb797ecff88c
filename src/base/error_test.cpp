/*
 * Checks how errors are formatted, wrapped, compared and searched for payloads, and that Result
 * holds either a value or an error. The tests build short chains by hand and query them from the
 * outermost link. The system error test takes its codes from a shared header and the expected
 * wording from SystemMessage, so it fixes no platform text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/system.h"
#include "base/test_system_codes.h"

namespace vantrel::base {
namespace {

struct StatusPayload {
  int status;
};

const Error kSentinel = Error::New("zapret: обход DPI не установлен");

TEST(ErrorTest, NoErrorIsFalseAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.cause());
}

TEST(ErrorTest, ErrorfFillsVerbsAndKeepsTheWrappedCause) {
  Error cause = Error::New("dial tcp: connection refused");
  // The argument list can mix types because each element converts to a FormatArg; %q has to escape
  // both the quote and the newline.
  Error err = Error::Errorf("api: не удалось разобрать ответ %s (%d, %q): %w", {"/v1/x", 42, "a\"b\n", cause});
  EXPECT_EQ(err.text(), "api: не удалось разобрать ответ /v1/x (42, \"a\\\"b\\n\"): dial tcp: connection refused");
  EXPECT_TRUE(err.cause().Is(cause));
  // %% takes no argument, so 5 goes to %d and %s finds the list used up.
  EXPECT_EQ(Error::Errorf("%d%% %s", {5}).text(), "5% %!s(MISSING)");
}

TEST(ErrorTest, IsComparesIdentityThroughWrappers) {
  Error wrapped = Error::Errorf("app: %w", {Error::Errorf("zapret: шаг: %w", {kSentinel})});
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(wrapped.Is(Error::New(kSentinel.text())));  // same words, different error
  EXPECT_FALSE(Error::New("x").Is(kSentinel));
}

TEST(ErrorTest, AsFindsTheNearestPayloadThroughWrappers) {
  Error inner = Error::WithPayload("HTTP 502: пустой ответ", StatusPayload{502});
  // outer has a payload of its own, 401, in front of the 502 two links further down, so As must
  // stop at the first match.
  Error outer = Error::WithPayload("HTTP 401: x", StatusPayload{401}, Error::Errorf("wrap: %w", {inner}));
  Error wrapped = Error::Errorf("api: ни один хост не ответил: %w", {inner});

  ASSERT_NE(wrapped.As<StatusPayload>(), nullptr);
  EXPECT_EQ(wrapped.As<StatusPayload>()->status, 502);
  EXPECT_EQ(outer.As<StatusPayload>()->status, 401);
  EXPECT_EQ(outer.cause().As<StatusPayload>()->status, 502);
  EXPECT_EQ(Error::New("plain").As<StatusPayload>(), nullptr);
  EXPECT_EQ(Error().As<StatusPayload>(), nullptr);
}

TEST(ErrorTest, SysErrorKeepsTheNumber) {
  Error err = Error::Errorf("store: не удалось прочитать состояние: %w",
                            {SysErrorf(test_codes::kNotFound, "open /x/state.json")});
  EXPECT_EQ(err.text(), "store: не удалось прочитать состояние: open /x/state.json: " +
                            SystemMessage(test_codes::kNotFound));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(IsNotExist(SysErrorf(test_codes::kAccessDenied, "open /x")));
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
}  // namespace vantrel::base
