#include "base/time.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vantrel::base {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(TimeTest, RoundTripKeepsFractionAndOffset) {
  struct Case {
    std::string in, nano, seconds;
    int64_t unix;
  } cases[] = {
      {"2026-12-15T11:05:05Z", "2026-12-15T11:05:05Z", "2026-12-15T11:05:05Z", 1797332705},
      {"2026-12-15T14:05:05.120+03:00", "2026-12-15T14:05:05.12+03:00", "2026-12-15T14:05:05+03:00", 1797332705},
      {"2026-12-15T06:35:05.000000001-04:30", "2026-12-15T06:35:05.000000001-04:30", "2026-12-15T06:35:05-04:30",
       1797332705},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) {
    Result<Time> parsed = ParseRFC3339(c.in);
    ASSERT_TRUE(parsed.ok()) << c.in << ": " << parsed.error().text();
    EXPECT_EQ(parsed->Unix(), c.unix) << c.in;
    EXPECT_EQ(parsed->FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(parsed->FormatRFC3339(), c.seconds);
  }
}

TEST(TimeTest, RejectsMalformedText) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15 11:05:05Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T11:05:05", "2026-12-15T11:05:05.Z",
                          "2026-12-15T11:05:05+0300", "2026-12-15T11:05:05+03:00x", "2026-12-15T11:05:05z",
                          "20261215T110505Z"}) {
    Result<Time> parsed = ParseRFC3339(bad);
    EXPECT_FALSE(parsed.ok()) << bad;
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().text().find(Quote(bad)), std::string::npos);
    }
  }
}

TEST(TimeTest, ArithmeticAndComparisonUseTheInstant) {
  Time utc = *ParseRFC3339("2026-12-15T11:00:00Z");
  Time moscow = *ParseRFC3339("2026-12-15T14:00:00+03:00");
  EXPECT_TRUE(utc.Equal(moscow));
  Time later = moscow.Add(std::chrono::milliseconds(1500));
  EXPECT_EQ(later.FormatRFC3339Nano(), "2026-12-15T14:00:01.5+03:00");
  EXPECT_EQ(later.Sub(utc), std::chrono::milliseconds(1500));
  EXPECT_TRUE(utc.Before(later));
  EXPECT_EQ(later.Add(-std::chrono::seconds(2)).FormatRFC3339Nano(), "2026-12-15T13:59:59.5+03:00");
  EXPECT_EQ(later.WithOffset(0).FormatRFC3339(), "2026-12-15T11:00:01Z");
}

}  // namespace
}  // namespace vantrel::base
