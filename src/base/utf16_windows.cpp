/*
 * Converts text in two passes with the same arguments: the first call only measures the result,
 * the second fills a string of exactly that size.
 */
#include <windows.h>

#include <climits>

#include "base/utf16.h"
#include "base/win32.h"

namespace vantrel::base {

Result<std::wstring> ToUTF16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error::New("текст для системы содержит нулевой символ");
  // The system call treats a zero length as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return Error::New("текст для системы слишком длинный");
  const int length = static_cast<int>(text.size());
  // An explicit length means no terminator is counted in the result.
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (units <= 0) return LastSystemError("MultiByteToWideChar");
  std::wstring wide(static_cast<size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), units);
  return wide;
}

std::string FromUTF16(std::wstring_view text) {
  // Failure has no error here: the caller gets an empty string.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

}  // namespace vantrel::base
