/*
 * Looks up and replaces header fields, and decodes percent escapes and query strings. Lookups go
 * through the fields in order and ignore ASCII case, so the first match wins. QueryValue splits
 * the raw text at '&' and '=' before it decodes, so an escaped separator stays part of a name or
 * value. A malformed escape makes PercentDecode return nothing, and QueryValue then moves on to
 * the next pair.
 */
#include "net/message.h"

#include "base/text.h"

namespace vantrel::net {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Field* FindField(const std::vector<Field>& headers, std::string_view name) {
  for (const Field& header : headers) {
    if (base::EqualFoldASCII(header.name, name)) return &header;
  }
  return nullptr;
}

std::string FindHeader(const std::vector<Field>& headers, std::string_view name) {
  const Field* field = FindField(headers, name);
  return field != nullptr ? field->value : std::string();
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" i + 2 equals the size, 2, so it is refused
      // before text[2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexDigit(text[i + 1]);
      int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without the npos test amp + 1 would wrap to 0, and the last pair would be read forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::optional<std::string> name = PercentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    // A bare key ends the search with "", even when a later pair gives it a value.
    if (eq == std::string_view::npos) return {};
    std::optional<std::string> value = PercentDecode(pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return {};
}

void Response::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Field& header) { return base::EqualFoldASCII(header.name, name); });
  headers.push_back(Field{std::string(name), std::move(value)});
}

void Response::SetBody(std::string text, std::string contentType) {
  body = std::move(text);
  Set("Content-Type", std::move(contentType));
}

}  // namespace vantrel::net
