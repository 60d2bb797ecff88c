// Test support: a registry value put back as it was when the test is over.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace vantrel::winsys::testing {

// Takes the value's type and raw bytes on construction and writes them back on destruction, or
// deletes the value if there was none, so construct it before the test changes anything.
class SavedRegistryValue {
 public:
  SavedRegistryValue(HKEY root, std::wstring key, std::wstring name)
      : root_(root), key_(std::move(key)), name_(std::move(name)) {
    DWORD bytes = 0;
    // Without a buffer this only asks for the size. RRF_NOEXPAND keeps the variables in a
    // REG_EXPAND_SZ text, so it goes back unexpanded.
    existed_ = ::RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type_, nullptr,
                              &bytes) == ERROR_SUCCESS;
    if (!existed_) return;
    data_.resize(bytes);
    existed_ = ::RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type_, data_.data(),
                              &bytes) == ERROR_SUCCESS;
    // The size asked for first can exceed what was copied; the surplus must not be written back.
    data_.resize(bytes);
  }
  SavedRegistryValue(const SavedRegistryValue&) = delete;
  SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

  ~SavedRegistryValue() {
    HKEY key = nullptr;
    // Opens the key, or creates it again if the test removed it.
    if (::RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return;
    }
    if (existed_) {
      ::RegSetValueExW(key, name_.c_str(), 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      ::RegDeleteValueW(key, name_.c_str());
    }
    ::RegCloseKey(key);
  }

 private:
  HKEY root_;
  std::wstring key_;
  std::wstring name_;
  bool existed_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> data_;
};

}  // namespace vantrel::winsys::testing
