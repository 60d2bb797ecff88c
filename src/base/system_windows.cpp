/*
 * Answers questions about the machine, the user and the clock through Win32, passing wide text
 * through FromUTF16. Local time is worked out in steps: seconds since 1970 become FILETIME ticks,
 * then UTC calendar fields, then fields under the zone's rules for that year. The offset is the
 * difference between the last two.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/system.h"
#include "base/utf16.h"
#include "base/win32.h"

namespace vantrel::base {

Result<std::string> HostName() {
  wchar_t buffer[256] = {};
  // Goes in as the capacity and comes back as the length without the terminator, which the view
  // below relies on.
  DWORD size = static_cast<DWORD>(std::size(buffer));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
    return LastSystemError("GetComputerNameExW");
  }
  return FromUTF16(std::wstring_view(buffer, size));
}

// The tick count goes on while the computer sleeps, as the boot-time clock does elsewhere.
Duration SinceBoot() { return std::chrono::milliseconds(::GetTickCount64()); }

Result<std::string> RunningExecutable() {
  // The longest path the system's file names allow, in UTF-16 units.
  constexpr DWORD kLongestPath = 32768;
  // A path that does not fit comes back cut short with the buffer full: try a larger one.
  for (DWORD size = MAX_PATH;; size = std::min(size * 2, kLongestPath)) {
    // The sizes run 260, 520, 1040 and so on to 16640, then 32768. A fitting path leaves room for
    // its terminator, so a length equal to `size` means it was cut.
    std::vector<wchar_t> buffer(size);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return LastSystemError("GetModuleFileNameW");
    if (length < size) return FromUTF16(std::wstring_view(buffer.data(), length));
    if (size == kLongestPath) return SysErrorf(ERROR_INSUFFICIENT_BUFFER, "GetModuleFileNameW");
  }
}

Result<std::vector<ULONG_PTR>> CurrentUserRecord() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return LastSystemError("OpenProcessToken");
  const UniqueHandle owned(token);
  // Asked without a buffer, the call fails but reports the size it needs, so `bytes` is tested
  // instead of the result.
  DWORD bytes = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
  if (bytes == 0) return LastSystemError("GetTokenInformation TokenUser");
  // Rounding up to whole ULONG_PTR units gives the record pointer alignment. Its SID pointer leads
  // further into this same buffer, so it holds good only while the buffer lives.
  std::vector<ULONG_PTR> record((bytes + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR));
  if (!::GetTokenInformation(token, TokenUser, record.data(), bytes, &bytes)) {
    return LastSystemError("GetTokenInformation TokenUser");
  }
  return record;
}

std::string SystemMessage(int code) {
  wchar_t* text = nullptr;
  // The system allocates the text and stores its address in `text`, hence the cast and the
  // LocalFree below. Inserts such as %1 are left alone because no arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) message = FromUTF16(std::wstring_view(text, length));
  ::LocalFree(text);
  // System texts usually end in a full stop and a line break: "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "системная ошибка " + std::to_string(code);
  return message;
}

bool IsNotExistCode(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool IsExistCode(int code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;           // FILETIME counts 100 ns ticks
constexpr int64_t kUnixEpochInTicks = 116444736000000000;  // 1970-01-01 after 1601-01-01

int64_t Ticks(const FILETIME& file) {
  return static_cast<int64_t>((uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime);
}

// The seconds of `moment` since 1601 as a FILETIME; false when it is outside that range.
bool ToFileTime(std::time_t moment, FILETIME& file) {
  int64_t ticks = 0;
  // The moment -11644473600 is 1601-01-01 and gives exactly 0 ticks; one second earlier goes
  // negative and is refused.
  if (__builtin_mul_overflow(static_cast<int64_t>(moment), kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, kUnixEpochInTicks, &ticks) || ticks < 0) {
    return false;
  }
  file.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  file.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return true;
}

// Counts from zero, as tm_yday does: 1 March of a leap year is 59 + 1 - 1 + 1 = 60.
int DayOfYear(const SYSTEMTIME& time) {
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = time.wYear;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDaysBefore[time.wMonth - 1] + time.wDay - 1 + (leap && time.wMonth > 2 ? 1 : 0);
}

std::tm Fields(const SYSTEMTIME& time) {
  std::tm fields{};
  fields.tm_year = time.wYear - 1900;
  fields.tm_mon = time.wMonth - 1;
  fields.tm_mday = time.wDay;
  fields.tm_hour = time.wHour;
  fields.tm_min = time.wMinute;
  fields.tm_sec = time.wSecond;
  fields.tm_wday = time.wDayOfWeek;
  fields.tm_yday = DayOfYear(time);
  return fields;
}

}  // namespace

// A moment outside the system's calendar (before 1601) keeps zero fields and offset.
LocalTime ToLocalTime(std::time_t moment) {
  LocalTime local;
  FILETIME utc_file{};
  SYSTEMTIME utc{};
  if (!ToFileTime(moment, utc_file) || !::FileTimeToSystemTime(&utc_file, &utc)) return local;
  // The zone's rules of that year: daylight saving and the offset itself have changed over the years.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION rules{};
  SYSTEMTIME shown{};
  FILETIME shown_file{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ||
      !::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules) ||
      !::SystemTimeToTzSpecificLocalTime(&rules, &utc, &shown) || !::SystemTimeToFileTime(&shown, &shown_file)) {
    // Without usable zone rules the UTC fields are shown with the offset left as it was, so the
    // two still agree.
    local.fields = Fields(utc);
    return local;
  }
  local.fields = Fields(shown);
  // Both values are read as if they were UTC, so their difference is the offset: 12:00 shown as
  // 15:00 gives 10800.
  local.offset_seconds = static_cast<int32_t>((Ticks(shown_file) - Ticks(utc_file)) / kTicksPerSecond);
  return local;
}

}  // namespace vantrel::base
