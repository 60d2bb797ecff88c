/*
 * Builds errors as chains of immutable, shared nodes and fills in their message formats. An Error
 * is one pointer to a node, so copying it is cheap and wrapping it links to the node that exists
 * already. Errorf finds the cause by scanning the format itself and then lets Format make the
 * text, so both must pair verbs with arguments in the same way.
 */
#include "base/error.h"

#include "base/system.h"
#include "base/text.h"

namespace vantrel::base {

FormatArg::FormatArg(const Error& error)
    : text_(error ? error.text() : std::string("<nil>")), error_(std::make_shared<const Error>(error)) {}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' in last place has no verb after it and is copied as text, so "50%" stays "50%".
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    if (verb == 'q') {
      out += Quote(arg.text());
    } else {
      out += arg.text();
    }
  }
  return out;
}

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}})); }

Error Error::Errorf(std::string_view format, std::initializer_list<FormatArg> args) {
  Error cause;
  size_t index = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char verb = format[++i];
    if (verb == '%') continue;
    // index counts the verbs passed so far, without %%: in "%s: %w" it is 1 at %w, so the second
    // argument gives the cause.
    if (verb == 'w' && index < args.size()) {
      const FormatArg& arg = *(args.begin() + index);
      if (arg.error() != nullptr) cause = *arg.error();
      break;
    }
    ++index;
  }
  return Error(std::make_shared<const Node>(Node{Format(format, args), std::move(cause.node_), {}}));
}

const std::string& Error::text() const {
  static const std::string kNone;
  return node_ ? node_->text : kNone;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // No error matches only no error; without this test the loop would answer false for two empty
  // errors.
  if (!target.node_) return !node_;
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node == target.node_.get()) return true;
  }
  return false;
}

Error SysErrorf(int code, std::string what) {
  std::string text = std::move(what);
  text += ": ";
  text += SystemMessage(code);
  return Error::WithPayload(std::move(text), SysError{code});
}

bool IsNotExist(const Error& err) {
  const auto* sys = err.As<SysError>();
  return sys != nullptr && IsNotExistCode(sys->code);
}

}  // namespace vantrel::base
