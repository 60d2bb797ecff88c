// Result<T>: a value or the error that prevented it.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vantrel::base {

// Both constructors are implicit, so a function can return either a T or an Error. error_ alone
// decides ok(), and value_ is filled only when there is no error. Check ok() before reading the
// value: the asserts vanish under NDEBUG.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) { assert(error_ && "a Result made from an error needs one"); }  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  // Lets a move-only T be taken out with std::move(result).value().
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vantrel::base
