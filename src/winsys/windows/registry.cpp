/*
 * Wraps the Win32 registry calls for one key, taking and giving UTF-8 while the system works in
 * UTF-16. Open and Create hand out a RegistryKey that owns its handle; a move passes the handle on
 * and leaves null behind. The access given at opening decides what works later: reading needs
 * KEY_QUERY_VALUE, writing and deleting values need KEY_SET_VALUE. A name that cannot be converted
 * is returned as an error before the registry is touched, and a failed system call comes back
 * through RegistryError with its code.
 */
#include "winsys/windows/registry.h"

#include <utility>
#include <vector>

#include "base/utf16.h"

namespace vantrel::winsys {
namespace {

// The registry functions return their code and do not set the thread's last error, so the status
// has to be handed in.
base::Error RegistryError(LSTATUS status, std::string_view what, std::string_view name) {
  return base::SysErrorf(static_cast<int>(status), std::string(what) + " " + std::string(name));
}

}  // namespace

base::Result<RegistryKey> RegistryKey::Open(HKEY root, std::string_view path, REGSAM access) {
  auto wide = base::ToUTF16(path);
  if (!wide.ok()) return wide.error();
  HKEY key = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(root, wide->c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) return RegistryError(status, "RegOpenKeyExW", path);
  // The handle is wrapped only after success, so a failed call leaves nothing to close.
  return RegistryKey(key);
}

base::Result<RegistryKey> RegistryKey::Create(HKEY root, std::string_view path, REGSAM access) {
  auto wide = base::ToUTF16(path);
  if (!wide.ok()) return wide.error();
  HKEY key = nullptr;
  // Missing parent keys are created as well, and a non-volatile key survives a restart. The last
  // argument is null, so the caller does not learn whether the key was new.
  const LSTATUS status =
      ::RegCreateKeyExW(root, wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return RegistryError(status, "RegCreateKeyExW", path);
  return RegistryKey(key);
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Without this check a self-move would close the handle and then store the closed handle again,
  // to be closed a second time by the destructor.
  if (this != &other) {
    if (key_ != nullptr) ::RegCloseKey(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

RegistryKey::~RegistryKey() {
  // Null after a move, when another object owns the handle.
  if (key_ != nullptr) ::RegCloseKey(key_);
}

base::Result<std::string> RegistryKey::String(std::string_view name) const {
  auto wide = base::ToUTF16(name);
  if (!wide.ok()) return wide.error();
  // The value may change between asking its size and reading it: ask again while it grows.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0;
    DWORD bytes = 0;
    // With no buffer the call gives just the type and the size in bytes.
    LSTATUS status = ::RegQueryValueExW(key_, wide->c_str(), nullptr, &type, nullptr, &bytes);
    if (status != ERROR_SUCCESS) return RegistryError(status, "RegQueryValueExW", name);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return RegistryError(ERROR_UNSUPPORTED_TYPE, "RegQueryValueExW", name);
    }
    // One character more than stored: 10 bytes give 6 characters. Even an empty value gets a
    // buffer, since a null pointer would turn the next call into another size query.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = ::RegQueryValueExW(key_, wide->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return RegistryError(status, "RegQueryValueExW", name);
    // The stored data need not end with a NUL, or may hold several.
    std::wstring_view text(buffer.data(), size / sizeof(wchar_t));
    // `size` now holds the bytes really read. For "ab" and its terminator that is 6 bytes, or 3
    // characters, cut to 2 here.
    if (const size_t end = text.find(L'\0'); end != std::wstring_view::npos) text = text.substr(0, end);
    return base::FromUTF16(text);
  }
  // The value outgrew its buffer three times in a row; giving up keeps the loop bounded.
  return RegistryError(ERROR_MORE_DATA, "RegQueryValueExW", name);
}

base::Result<uint32_t> RegistryKey::DWord(std::string_view name) const {
  auto wide = base::ToUTF16(name);
  if (!wide.ok()) return wide.error();
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status =
      ::RegQueryValueExW(key_, wide->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status != ERROR_SUCCESS) return RegistryError(status, "RegQueryValueExW", name);
  // A longer value already failed above, as it does not fit. This refuses shorter data and other
  // types, such as four bytes of REG_BINARY.
  if (type != REG_DWORD || size != sizeof value) return RegistryError(ERROR_UNSUPPORTED_TYPE, "RegQueryValueExW", name);
  return static_cast<uint32_t>(value);
}

base::Error RegistryKey::SetString(std::string_view name, std::string_view value) const {
  auto wide_name = base::ToUTF16(name);
  if (!wide_name.ok()) return wide_name.error();
  auto wide_value = base::ToUTF16(value);
  if (!wide_value.ok()) return wide_value.error();
  // The size is in bytes and must count the terminator: "ab" takes (2 + 1) * 2 = 6, and an empty
  // string still takes 2.
  const DWORD bytes = static_cast<DWORD>((wide_value->size() + 1) * sizeof(wchar_t));
  const LSTATUS status = ::RegSetValueExW(key_, wide_name->c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wide_value->c_str()), bytes);
  if (status != ERROR_SUCCESS) return RegistryError(status, "RegSetValueExW", name);
  return {};
}

base::Error RegistryKey::SetDWord(std::string_view name, uint32_t value) const {
  auto wide = base::ToUTF16(name);
  if (!wide.ok()) return wide.error();
  const DWORD data = value;
  const LSTATUS status =
      ::RegSetValueExW(key_, wide->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (status != ERROR_SUCCESS) return RegistryError(status, "RegSetValueExW", name);
  return {};
}

base::Error RegistryKey::DeleteValue(std::string_view name) const {
  auto wide = base::ToUTF16(name);
  if (!wide.ok()) return wide.error();
  const LSTATUS status = ::RegDeleteValueW(key_, wide->c_str());
  // A missing value is reported like other failures, so a caller content with its absence has to
  // check the code.
  if (status != ERROR_SUCCESS) return RegistryError(status, "RegDeleteValueW", name);
  return {};
}

}  // namespace vantrel::winsys
