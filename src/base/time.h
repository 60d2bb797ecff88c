// Time: an instant together with the zone offset it was written or taken in, as RFC 3339 date-times
// carry them. The zero value is the zero time, 0001-01-01T00:00:00Z, which stands for "not known".
//
// Arithmetic saturates rather than overflows, since instants come from outside (stored files,
// backend answers): an instant past either end of the range (int64 seconds around 1970) is held at
// that end, and a difference beyond the range of nanoseconds (about 292 years) is held at its end.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::base {

class Time {
 public:
  Time() = default;

  // The current instant in the local zone offset.
  static Time Now();
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);

  bool IsZero() const { return seconds_ == kZeroUnix && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in another zone offset.
  Time WithOffset(int32_t offset_seconds) const { return FromUnix(seconds_, nanos_, offset_seconds); }
  // This instant plus `delta`, held at the end of the range when it would pass it.
  Time Add(std::chrono::nanoseconds delta) const;
  // This instant minus `other`, held at nanoseconds::min() or max() when it does not fit.
  std::chrono::nanoseconds Sub(const Time& other) const;
  // The same instant and offset without the fraction of a second.
  Time TruncateToSecond() const { return FromUnix(seconds_, 0, offset_); }

  // Instants compare regardless of the offset they are shown in.
  bool Equal(const Time& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }
  std::strong_ordering Compare(const Time& other) const;
  bool Before(const Time& other) const { return Compare(other) < 0; }
  bool After(const Time& other) const { return Compare(other) > 0; }

  // "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset.
  std::string FormatRFC3339() const;
  // As FormatRFC3339, with the fraction of a second when it is not zero, trailing zeros removed.
  std::string FormatRFC3339Nano() const;

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  // seconds + more_seconds + nanos as one instant, or the end of the range the sum passes.
  // `more_seconds` and `nanos` are those of one nanoseconds value, so their own sum cannot overflow.
  static Time Sum(int64_t seconds, int64_t more_seconds, int64_t nanos, int32_t offset_seconds);

  int64_t seconds_ = kZeroUnix;  // since 1970-01-01T00:00:00Z
  int32_t nanos_ = 0;            // 0 ... 999'999'999
  int32_t offset_ = 0;           // seconds east of UTC
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", keeping the fraction and the offset.
Result<Time> ParseRFC3339(std::string_view text);

// A duration as messages show it, to the millisecond: "300ms", "20s", "1.5s", "10m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace vantrel::base
