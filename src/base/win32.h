// Small helpers that the Win32 calls of every module share.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vantrel::base {

// A kernel object handle, closed when it goes out of scope.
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

// The system error of the call that just failed (GetLastError), described by `what`.
inline Error LastSystemError(std::string what) {
  return SysErrorf(static_cast<int>(::GetLastError()), std::move(what));
}

// A time limit for the system's waits: whole milliseconds rounded up, never INFINITE.
inline DWORD WaitMilliseconds(Duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 0, INFINITE - 1));
}

// The TOKEN_USER record of this process's token, in storage aligned for its pointers.
Result<std::vector<ULONG_PTR>> CurrentUserRecord();

}  // namespace vantrel::base
