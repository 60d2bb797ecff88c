// Errors as values: a cheap, immutable chain of messages with an optional typed payload per link.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::base {

class Error;

// One argument of a message format: text, a number or an error (for %w and %v).
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}           // NOLINT(google-explicit-constructor)
  FormatArg(const std::string& text) : text_(text) {}         // NOLINT(google-explicit-constructor)
  FormatArg(const char* text) : text_(text) {}                // NOLINT(google-explicit-constructor)
  template <class Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>, int> = 0>
  FormatArg(Int number) : text_(std::to_string(number)) {}    // NOLINT(google-explicit-constructor)
  FormatArg(bool value) : text_(value ? "true" : "false") {}  // NOLINT(google-explicit-constructor)
  FormatArg(const Error& error);                              // NOLINT(google-explicit-constructor)

  const std::string& text() const { return text_; }
  const Error* error() const { return error_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> error_;
};

// Formats a message: %s and %v insert the argument's text, %d a number, %q the text quoted with
// escapes, %w an error's text, %% a percent sign. Arguments beyond the verbs are ignored; missing
// ones print as "%!v(MISSING)".
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

class Error {
 public:
  // No error.
  Error() = default;

  static Error New(std::string text);

  // An error whose text is `format` filled in with `args`; the first error given for %w becomes the cause.
  static Error Errorf(std::string_view format, std::initializer_list<FormatArg> args);

  // An error carrying a typed value that callers find with As<T>(). The text is given explicitly,
  // and the payload may wrap a cause of its own.
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause = {}) {
    return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), std::any(std::move(payload))}));
  }

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  // The wrapped error, or no error.
  Error cause() const;

  // True when this error or any error it wraps is `target` itself (identity, not equal text).
  bool Is(const Error& target) const;

  // The payload of type T of the nearest link in the chain that carries one, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
      if (const T* value = std::any_cast<T>(&node->payload)) return value;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A failed system call, found through wrappers with As<SysError>(); its text is the call's
// description followed by the system's message, as in "open /x/state.json: No such file or directory".
// The code is errno here and the Win32 error code (GetLastError) on Windows.
struct SysError {
  int code = 0;
};
Error SysErrorf(int code, std::string what);
bool IsNotExist(const Error& err);

}  // namespace vantrel::base
