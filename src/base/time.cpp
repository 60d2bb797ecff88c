/*
 * Does calendar arithmetic and RFC 3339 text for moments held as whole seconds, nanoseconds and a
 * zone offset. FromUnix and Add build their result in Sum, which keeps the nanoseconds within one
 * second and holds overflowing values at the ends of the range. Parsing goes from text through
 * DaysFromCivil to seconds, and formatting goes back through CivilFromDays. The offset affects
 * only how a moment is written, not how it compares.
 */
#include "base/time.h"

#include <ctime>
#include <limits>
#include <string>

#include "base/system.h"

namespace vantrel::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known era-based conversion).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. Shifting negative years first makes the division round
  // down, which keeps `year_of_era` within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
  // the day of the era 0, giving 730485 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil. Day 0 becomes 719468: era 4, day of era 135080, year of era 369
// and day of year 306. That gives `mp` 10 and day 1, so month 1 of 369 + 1600 + 1 = 1970.
Civil CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // The corrections take out the leap days before dividing by 365; the last one keeps the final
  // day of the era in year 399 instead of 400.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their calendar year is one higher.
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; ParseRFC3339 checks it before calling.
unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Rounds down where plain division rounds towards zero: -1 / 86400 is 0, but the second before
// 1970 belongs to day -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Reads exactly `count` digits at `pos`; false when any is missing.
bool ReadDigits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Holds for 0 to 99 only; a larger value would give characters that are not digits.
std::string TwoDigits(int64_t value) {
  std::string out(2, '0');
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out;
}

std::string FormatTime(const Time& time, bool with_fraction) {
  // Days and the second of the day apart, so that no sum overflows near the ends of the range.
  int64_t utc_second = time.Unix() % 86400;
  if (utc_second < 0) utc_second += 86400;
  // Can fall below 0 or reach 86400, and FloorDiv then moves the date by a day. Second 0 with
  // offset -3600 gives -3600, so day -1 and second 82800: 1969-12-31T23:00:00-01:00.
  const int64_t local_second = utc_second + time.OffsetSeconds();
  const int64_t days = FloorDiv(time.Unix(), 86400) + FloorDiv(local_second, 86400);
  const int64_t second_of_day = local_second - FloorDiv(local_second, 86400) * 86400;
  const Civil date = CivilFromDays(days);

  std::string out;
  std::string year = std::to_string(date.year < 0 ? -date.year : date.year);
  if (date.year < 0) out += '-';
  out.append(year.size() < 4 ? 4 - year.size() : 0, '0');
  out += year;
  out += '-' + TwoDigits(date.month) + '-' + TwoDigits(date.day) + 'T';
  out += TwoDigits(second_of_day / 3600) + ':' + TwoDigits(second_of_day / 60 % 60) + ':' + TwoDigits(second_of_day % 60);
  if (with_fraction && time.Nanos() != 0) {
    // Adding a full second keeps the leading zeros: 5000000 becomes "1005000000", then
    // "005000000", and ".005" once the trailing zeros are gone.
    std::string fraction = std::to_string(time.Nanos() + kNanosPerSecond).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  if (time.OffsetSeconds() == 0) {
    out += 'Z';
  } else {
    int32_t offset_minutes = time.OffsetSeconds() / 60;
    out += offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    out += TwoDigits(offset_minutes / 60) + ':' + TwoDigits(offset_minutes % 60);
  }
  return out;
}

}  // namespace

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Rounding down keeps the nanoseconds from going negative even for a clock before 1970.
  const std::time_t seconds = static_cast<std::time_t>(FloorDiv(nanos, kNanosPerSecond));
  return FromUnix(seconds, static_cast<int32_t>(nanos - static_cast<int64_t>(seconds) * kNanosPerSecond),
                  ToLocalTime(seconds).offset_seconds);
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  return Sum(seconds, 0, nanos, offset_seconds);
}

// Moves whole seconds out of `nanos` so that `nanos_` stays within 0 to 999999999, which Compare
// and FormatTime rely on: 10 seconds and -1 nanosecond become 9 and 999999999.
Time Time::Sum(int64_t seconds, int64_t more_seconds, int64_t nanos, int32_t offset_seconds) {
  const int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  Time time;
  time.offset_ = offset_seconds;
  if (__builtin_add_overflow(seconds, more_seconds + carry, &time.seconds_)) {
    // The sum can only overflow in the direction of the added part, so its sign picks the end of
    // the range. The nanoseconds follow suit, making the result the latest or earliest moment.
    const bool late = more_seconds + carry > 0;
    time.seconds_ = late ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    time.nanos_ = late ? static_cast<int32_t>(kNanosPerSecond - 1) : 0;
    return time;
  }
  time.nanos_ = static_cast<int32_t>(nanos - carry * kNanosPerSecond);
  return time;
}

Time Time::Add(std::chrono::nanoseconds delta) const {
  // The delta is split before adding, so the nanosecond sum stays small. A negative delta leaves a
  // negative remainder, for which Sum borrows a second.
  return Sum(seconds_, delta.count() / kNanosPerSecond, int64_t{nanos_} + delta.count() % kNanosPerSecond, offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using std::chrono::nanoseconds;
  int64_t seconds = 0;
  if (__builtin_sub_overflow(seconds_, other.seconds_, &seconds)) {
    return seconds_ > other.seconds_ ? nanoseconds::max() : nanoseconds::min();
  }
  // The fraction takes the sign of the seconds, so that seconds too many for nanoseconds mean a
  // difference too large, whatever the fraction adds.
  int64_t fraction = nanos_ - other.nanos_;
  // A gap of 9223372037 s less 0.9 s fits in nanoseconds, but the seconds alone would overflow; as
  // 9223372036 s plus 0.1 s it comes out exactly.
  if (seconds > 0 && fraction < 0) {
    --seconds;
    fraction += kNanosPerSecond;
  } else if (seconds < 0 && fraction > 0) {
    ++seconds;
    fraction -= kNanosPerSecond;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) || __builtin_add_overflow(total, fraction, &total)) {
    return seconds > 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(total);
}

std::strong_ordering Time::Compare(const Time& other) const {
  // The offset is left out, so 12:00Z and 13:00+01:00 are equal.
  if (auto order = seconds_ <=> other.seconds_; order != 0) return order;
  return nanos_ <=> other.nanos_;
}

std::string Time::FormatRFC3339() const { return FormatTime(*this, false); }
std::string Time::FormatRFC3339Nano() const { return FormatTime(*this, true); }

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::Errorf("parsing time %q as RFC 3339: %s", {text, why});
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the fixed positions are indexed, so a short text fails instead of
  // being read past its end.
  if (!ReadDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !ReadDigits(text, 5, 2, month) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, day) || text[10] != 'T' || !ReadDigits(text, 11, 2, hour) ||
      text[13] != ':' || !ReadDigits(text, 14, 2, minute) || text[16] != ':' || !ReadDigits(text, 17, 2, second)) {
    return fail("expected YYYY-MM-DDTHH:MM:SS");
  }
  // Must come before the day check, which uses the month as a table index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are read but dropped, without rounding. Shorter fractions are
      // scaled up below: ".5" becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (digits == 0) return fail("empty fraction of a second");
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    int zone_hours = 0, zone_minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, zone_hours) ||
        zone[3] != ':' || !ReadDigits(zone, 4, 2, zone_minutes)) {
      return fail("expected zone Z or +HH:MM");
    }
    if (zone_hours > 23 || zone_minutes > 59) return fail("zone offset out of range");
    offset = (zone_hours * 3600 + zone_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }

  // These are seconds of the local clock, so the offset is subtracted to reach UTC:
  // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  const int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, static_cast<int32_t>(nanos), offset);
}

// Cuts to whole milliseconds; below one second, negative durations included, they are written as
// they are. 90500 ms becomes "1m30.5s", and exactly one hour is "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  if (ms >= 3600000) out += std::to_string(ms / 3600000) + "h";
  if (ms >= 60000) out += std::to_string(ms / 60000 % 60) + "m";
  out += std::to_string(ms / 1000 % 60);
  if (int64_t frac = ms % 1000; frac != 0) {
    // The added 1000 keeps leading zeros, so 1050 ms gives "050", then "05", and reads "1.05s".
    // The digits cannot run out, as `frac` is not zero.
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace vantrel::base
