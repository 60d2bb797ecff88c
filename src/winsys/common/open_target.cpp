#include "winsys/common/open_target.h"

#include "base/text.h"

namespace vantrel::winsys {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Line ends and other control characters have no place in an address or a folder path, and an
// opener could read them as the end of its argument.
bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsAbsolutePath(std::string_view target, PathStyle style) {
  if (style == PathStyle::kPosix) return target.starts_with('/');
  return target.size() > 2 && IsAsciiLetter(target[0]) && target[1] == ':' && (target[2] == '\\' || target[2] == '/');
}

}  // namespace

bool isOpenableTarget(std::string_view target, PathStyle style) {
  if (HasControlCharacter(target)) return false;
  return base::ToLowerASCII(target.substr(0, 8)) == "https://" || IsAbsolutePath(target, style);
}

base::Error checkOpenableTarget(std::string_view target, PathStyle style) {
  const std::string_view trimmed = base::TrimSpace(target);
  if (trimmed.empty()) return base::Error::New("winsys: пустой адрес");
  if (!isOpenableTarget(trimmed, style)) return base::Error::Errorf("winsys: адрес %q не разрешён к открытию", {trimmed});
  return {};
}

}  // namespace vantrel::winsys
