/*
 * Checks the time type against literal dates and seconds: parsing, both RFC 3339 formats,
 * arithmetic, comparison and duration text. Most tests walk a table of cases and attach the input
 * or a case name to a failure, so one bad row can be told from the rest. Two shared instants, the
 * ends of the int64 range, serve the tests of clamping and of formatting far years. The local zone
 * tests read the machine's clock and zone, so they compare two results with each other instead of
 * with fixed text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "base/log.h"
#include "base/system.h"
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

// The calendar fields are the moment shown at the zone's offset, whatever the zone.
TEST(TimeTest, LocalTimeAgreesWithItsOffset) {
  for (std::time_t moment : {std::time_t{0}, std::time_t{951782400}, std::time_t{1751328000}, std::time(nullptr)}) {
    const LocalTime local = ToLocalTime(moment);
    // RFC 3339 writes an offset as hours and minutes, so an offset with odd seconds could not be
    // shown exactly.
    EXPECT_EQ(local.offset_seconds % 60, 0) << moment;
    // The first 19 characters are the date and time without the zone. With the separators replaced
    // and a space added they take the shape of the log prefix, "2000/02/29 12:00:00 ".
    std::string shown = Time::FromUnix(moment, 0, local.offset_seconds).FormatRFC3339().substr(0, 19) + " ";
    std::replace(shown.begin(), shown.end(), '-', '/');
    std::replace(shown.begin(), shown.end(), 'T', ' ');
    EXPECT_EQ(log::Prefix(local.fields), shown) << moment;
  }
  EXPECT_EQ(Time::Now().OffsetSeconds(), ToLocalTime(std::time(nullptr)).offset_seconds);
  const LocalTime leap_day = ToLocalTime(951825600);  // 2000-02-29T12:00:00Z: the same day in every zone
  // tm_yday counts from zero: 31 days of January and 28 of February come before the 29th, which
  // gives 59. tm_wday counts from Sunday as 0, so 2 is Tuesday.
  EXPECT_EQ(leap_day.fields.tm_yday, 59);
  EXPECT_EQ(leap_day.fields.tm_wday, 2);
}

// Each row gives the input, its text with the fraction, its text in whole seconds and its Unix
// second. The first three rows are one second seen from three zones: 14:05:05+03:00 and
// 06:35:05-04:30 are both 11:05:05Z. An offset of +00:00 comes back as "Z", and .120 as .12.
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
    // For the 1969 row the instant is half a second before the epoch. The fraction is never
    // negative, so it is held as second -1 plus 500'000'000 nanoseconds, and the whole-second text
    // stays at :59.
    EXPECT_EQ(parsed->Unix(), c.unix) << c.in;
    EXPECT_EQ(parsed->FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(parsed->FormatRFC3339(), c.seconds);
  }
}

// Each string breaks one part of the grammar or the calendar: a missing time or zone, a space for
// the "T", month 13, 29 February in a common year, hour 24, a point without digits, an offset
// without its colon, trailing text, a lowercase "z".
TEST(TimeTest, RejectsMalformedText) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15 11:05:05Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T11:05:05", "2026-12-15T11:05:05.Z",
                          "2026-12-15T11:05:05+0300", "2026-12-15T11:05:05+03:00x", "2026-12-15T11:05:05z",
                          "20261215T110505Z"}) {
    Result<Time> parsed = ParseRFC3339(bad);
    EXPECT_FALSE(parsed.ok()) << bad;
    if (!parsed.ok()) {
      // The error must quote the rejected input, so that a message shows which text was wrong. The
      // check above it keeps error() from being read on a result that holds a value.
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
  // Going back two seconds from 14:00:01.5 crosses the hour and keeps the half second, which a
  // mistake in borrowing between seconds and nanoseconds would change.
  EXPECT_EQ(later.Add(-std::chrono::seconds(2)).FormatRFC3339Nano(), "2026-12-15T13:59:59.5+03:00");
  EXPECT_EQ(later.WithOffset(0).FormatRFC3339(), "2026-12-15T11:00:01Z");
}

constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min();
const Time kLatest = Time::FromUnix(kMaxSeconds, 999'999'999);
const Time kEarliest = Time::FromUnix(kMinSeconds, 0);

TEST(TimeTest, DifferencesBeyondNanosecondsAreHeldAtTheEnds) {
  using std::chrono::nanoseconds;
  const Time epoch = Time::FromUnix(0);
  const Time now = Time::FromUnix(1'700'000'000, 0, 3 * 3600);
  struct Case {
    const char* name;
    Time later, earlier;
    nanoseconds want;
  } cases[] = {
      {"an ordinary difference", now.Add(std::chrono::milliseconds(1500)), now, std::chrono::milliseconds(1500)},
      {"year 9999 from now", *ParseRFC3339("9999-12-31T23:59:59Z"), now, nanoseconds::max()},
      {"year 1 from now", *ParseRFC3339("0001-01-01T00:00:00Z"), now, nanoseconds::min()},
      {"the largest that fits", Time::FromUnix(9'223'372'036, 854'775'807), epoch, nanoseconds::max()},
      {"one nanosecond more", Time::FromUnix(9'223'372'036, 854'775'808), epoch, nanoseconds::max()},
      {"too many seconds, less after the fraction", Time::FromUnix(9'223'372'037, 0), Time::FromUnix(0, 200'000'000),
       nanoseconds(9'223'372'036'800'000'000)},
      {"the smallest that fits", Time::FromUnix(-9'223'372'037, 145'224'192), epoch, nanoseconds::min()},
      {"one nanosecond less", Time::FromUnix(-9'223'372'037, 145'224'191), epoch, nanoseconds::min()},
      {"too many seconds below, less after the fraction", Time::FromUnix(-9'223'372'037, 200'000'000), epoch,
       nanoseconds(-9'223'372'036'800'000'000)},
      {"the ends of the range", kLatest, kEarliest, nanoseconds::max()},
      {"the ends the other way", kEarliest, kLatest, nanoseconds::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.later.Sub(c.earlier).count(), c.want.count()) << c.name;
  }
}

// The carry from the fraction decides the rows near the end: (max - 1).5 plus 1.4 s is max.9 and
// fits, while max.5 plus 0.6 s would need second max + 1 and is held. FromUnix follows the same
// rule when its nanoseconds lie outside 0 ... 999'999'999. A held instant takes the fraction of
// the end too, not the one it started with.
TEST(TimeTest, InstantsBeyondTheRangeAreHeldAtItsEnds) {
  using std::chrono::nanoseconds;
  const int32_t moscow = 3 * 3600;
  struct Case {
    const char* name;
    Time got, want;
  } cases[] = {
      {"a nanosecond after the latest", kLatest.Add(nanoseconds(1)), kLatest},
      {"the longest delta after the latest", kLatest.Add(nanoseconds::max()), kLatest},
      {"just reaching the latest second",
       Time::FromUnix(kMaxSeconds - 1, 500'000'000).Add(std::chrono::milliseconds(1400)),
       Time::FromUnix(kMaxSeconds, 900'000'000)},
      {"the fraction carries past the latest",
       Time::FromUnix(kMaxSeconds, 500'000'000).Add(std::chrono::milliseconds(600)), kLatest},
      {"a nanosecond before the earliest", kEarliest.Add(nanoseconds(-1)), kEarliest},
      {"the longest delta before the earliest", kEarliest.Add(nanoseconds::min()), kEarliest},
      {"back from the latest", kLatest.Add(nanoseconds(-1)), Time::FromUnix(kMaxSeconds, 999'999'998)},
      {"the longest delta from the epoch", Time::FromUnix(0).Add(nanoseconds::max()),
       Time::FromUnix(9'223'372'036, 854'775'807)},
      {"a fraction past the latest", Time::FromUnix(kMaxSeconds, 1'500'000'000), kLatest},
      {"a fraction before the earliest", Time::FromUnix(kMinSeconds, -1), kEarliest},
      {"the offset stays", Time::FromUnix(kMaxSeconds, 0, moscow).Add(std::chrono::hours(1)),
       kLatest.WithOffset(moscow)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.got.Equal(c.want)) << c.name << ": " << c.got.Unix() << "." << c.got.Nanos();
    // Equal ignores the offset, so a result that lost its zone would pass the line above.
    EXPECT_EQ(c.got.OffsetSeconds(), c.want.OffsetSeconds()) << c.name;
  }
}

// Showing the latest instant at +03:00 means a local time 10'800 seconds past what int64 seconds
// can hold, and the earliest at -04:30 goes below the other end. The calendar fields must still
// come out right: 15:30:07 becomes 18:30:07, and 08:29:52 becomes 03:59:52.
TEST(TimeTest, FormatsTheEndsOfTheRange) {
  EXPECT_EQ(kLatest.FormatRFC3339Nano(), "292277026596-12-04T15:30:07.999999999Z");
  EXPECT_EQ(kLatest.WithOffset(3 * 3600).FormatRFC3339(), "292277026596-12-04T18:30:07+03:00");
  EXPECT_EQ(kEarliest.FormatRFC3339(), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(kEarliest.WithOffset(-4 * 3600 - 1800).FormatRFC3339(), "-292277022657-01-27T03:59:52-04:30");
}

TEST(TimeTest, FormatsDurationsForMessages) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds duration;
    std::string_view text;
  };
  // Once a larger unit appears the smaller ones stay, even at zero: 3601 s is "1h0m1s", not
  // "1h1s".
  for (const Case& c : {Case{0ms, "0ms"}, Case{300ms, "300ms"}, Case{20s, "20s"}, Case{1500ms, "1.5s"},
                        Case{1250ms, "1.25s"}, Case{90s, "1m30s"}, Case{10min, "10m0s"}, Case{3601s, "1h0m1s"}}) {
    EXPECT_EQ(FormatDuration(c.duration), c.text);
  }
}

}  // namespace
}  // namespace vantrel::base
