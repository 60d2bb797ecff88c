// A Windows kernel object handle, closed when it goes out of scope.
#pragma once

#include <windows.h>

#include <utility>

namespace vantrel::base {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Takes `handle` over; null and INVALID_HANDLE_VALUE both mean none.
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
  }
  // Closes now; false when the system refused (a write it still held back may then be lost).
  bool close() { return handle_ == nullptr || ::CloseHandle(std::exchange(handle_, nullptr)); }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace vantrel::base
