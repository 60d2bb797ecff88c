// Reading and writing single values of the Windows registry; every key is closed on every path.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::winsys {

// An open registry key, closed when it goes out of scope.
class RegistryKey {
 public:
  // Opens `path` under `root` with the access asked for; the error carries the system's code
  // (base::SysError: 2 when the key is missing).
  static base::Result<RegistryKey> Open(HKEY root, std::string_view path, REGSAM access);
  // Opens the key, creating it when it is missing.
  static base::Result<RegistryKey> Create(HKEY root, std::string_view path, REGSAM access);

  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // A REG_SZ or REG_EXPAND_SZ value (not expanded); code 2 when it is missing.
  base::Result<std::string> String(std::string_view name) const;
  // A REG_DWORD value; code 2 when it is missing.
  base::Result<uint32_t> DWord(std::string_view name) const;
  base::Error SetString(std::string_view name, std::string_view value) const;
  base::Error SetDWord(std::string_view name, uint32_t value) const;
  // Code 2 when there was no such value.
  base::Error DeleteValue(std::string_view name) const;

 private:
  explicit RegistryKey(HKEY key) : key_(key) {}
  HKEY key_ = nullptr;
};

}  // namespace vantrel::winsys
