/*
 * Reads system metrics with a fallback and turns PNG bytes in memory into an icon handle.
 */
#include "winsys/windows/icon.h"

#include <climits>

namespace vantrel::winsys {

int systemMetric(int index) {
  const int value = ::GetSystemMetrics(index);
  return value == 0 ? 32 : value;
}

base::Result<HICON> createIcon(std::string_view png, int width, int height) {
  constexpr DWORD kIconFormatVersion = 0x00030000;
  HICON icon = nullptr;
  // Empty bytes, or a length the DWORD size below could not hold, skip the call and leave the
  // handle null, so they end in the same error as a refusal.
  if (!png.empty() && png.size() <= UINT_MAX) {
    // The call only reads the bytes, although its parameter is not declared const.
    auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(png.data()));
    icon = ::CreateIconFromResourceEx(bits, static_cast<DWORD>(png.size()), TRUE, kIconFormatVersion, width, height,
                                      LR_DEFAULTCOLOR);
  }
  if (icon == nullptr) return base::Error::New("winsys: система не приняла изображение значка");
  return icon;
}

}  // namespace vantrel::winsys
