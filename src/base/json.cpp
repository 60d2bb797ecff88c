/*
 * Turns JSON text into values and back, and reads typed fields out of objects. Text passes through
 * Prepare, which limits nesting and repairs UTF-8, before the nlohmann parser sees it; parser
 * exceptions become returned errors. In the other direction Marshal walks a value recursively and
 * appends text that follows Go's encoder in escaping, number form and base64. Reader works on a
 * parsed object: chained Field calls look up a key, check its type and fill the target, and the
 * first error makes the calls after it do nothing.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/text.h"

namespace vantrel::base::json {
namespace {

// Deeper documents are refused before parsing, as the Go decoder refuses them; it keeps hostile
// input from exhausting the stack of anything that walks the value recursively.
constexpr int kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Checks the nesting depth and replaces every byte that does not start a valid UTF-8 sequence
// with U+FFFD (outside strings such a byte fails the parse either way). Returns false when the
// document is too deep; `fixed` is left empty when the text needs no change.
bool Prepare(std::string_view text, std::string& fixed) {
  // Only brackets outside strings count. Whether they match is left to the parser, so depth may
  // even go negative here.
  int depth = 0;
  bool in_string = false;
  size_t copied = 0;  // text[0, copied) is already in `fixed`
  for (size_t pos = 0; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      auto [rune, length] = DecodeRune(text, pos);
      if (rune < 0) {
        // Copies the good run before the bad byte, then the replacement. For the bytes 'a', 0xFF,
        // 'b' this appends "a" and U+FFFD and sets copied to 2; the "b" follows after the loop.
        fixed.append(text.substr(copied, pos - copied));
        fixed.append(kReplacement);
        copied = pos + 1;
      }
      pos += length;
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        // Together with the increment at the end of the loop this skips two bytes. After a
        // backslash that ends the text, pos lies one past the size, which the loop condition
        // tolerates.
        ++pos;  // the escaped character is never a quote that ends the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth 10000 still passes; the bracket that opens level 10001 is refused.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++pos;
  }
  // copied stays 0 unless a byte was replaced, and fixed then stays empty, which callers take to
  // mean that the original text can be used.
  if (copied > 0) fixed.append(text.substr(copied));
  return true;
}

// The parser's reason without its "[json.exception.parse_error.101] " tag.
std::string_view Reason(const char* what) {
  // The result points into the exception's own text, so callers must copy it before their catch
  // block ends. Text without a tag comes back whole.
  std::string_view reason = what;
  if (!reason.empty() && reason.front() == '[') {
    size_t end = reason.find("] ");
    if (end != std::string_view::npos) reason.remove_prefix(end + 2);
  }
  return reason;
}

void AppendHex4(std::string& out, uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Copies unescaped stretches in one piece: start marks the beginning of the pending run, which is
// flushed only when a character needs an escape, and once more at the end. Each branch that writes
// an escape must move start past that character, or it would appear twice.
void AppendString(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;  // text[start, pos) is copied as it is
  for (size_t pos = 0; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++pos;
        continue;
      }
      out.append(text.substr(start, pos - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendHex4(out, c); break;  // other controls and the HTML-sensitive <, >, &
      }
      start = ++pos;
      continue;
    }
    auto [rune, length] = DecodeRune(text, pos);
    // An invalid byte becomes the six-character escape, not the raw U+FFFD, and the scan resumes
    // at the very next byte.
    if (rune < 0) {
      out.append(text.substr(start, pos - start));
      out += "\\ufffd";
      start = ++pos;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {  // line breaks to JavaScript, though valid in JSON
      out.append(text.substr(start, pos - start));
      AppendHex4(out, static_cast<uint32_t>(rune));
      start = pos + length;
    }
    pos += length;
  }
  out.append(text.substr(start));
  out += '"';
}

// Go's float64 form: the shortest text that reads back as the same number, in plain notation
// unless the magnitude is below 1e-6 or from 1e21 on, with no leading zero in the exponent.
void AppendFloat(std::string& out, double number) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  double magnitude = std::fabs(number);
  // Zero is below 1e-6 too, so it is excluded by hand to keep its plain form.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[400];  // the longest plain form of a double below 1e21 is far shorter
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  size_t n = text.size();
  // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and loses the 0 here.
  // Positive exponents start at 21 and have no leading zero to drop.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  // Three bytes make four characters of six bits each. Comparing i + 2 with the size, instead of
  // subtracting from the size, avoids unsigned wrap-around for short input.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  // One or two leftover bytes are padded with zero bits and '=' up to four characters: "Ma" is
  // 0x4D61, giving the indexes 19, 22 and 4, so "TWE=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  out += '"';
}

// indent must not be negative, since the cast would make it huge; Append checks that before each
// call. With indent 2 and depth 3 the line starts with 6 spaces.
void NewLine(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// One template serves both value types that Marshal accepts. It calls itself for each nested
// element; depth only sets the indentation. A negative indent gives compact text, while 0 still
// breaks lines but adds no spaces.
template <class Json>
void Append(std::string& out, const Json& value, int indent, int depth) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.template get<uint64_t>());
      return;
    case value_t::number_float:
      AppendFloat(out, value.template get<double>());
      return;
    case value_t::string:
      AppendString(out, value.template get_ref<const std::string&>());
      return;
    case value_t::binary:  // Go writes byte slices as base64 text
      AppendBase64(out, value.get_binary());
      return;
    case value_t::array: {
      // Empty containers stay on one line even when indenting; the code below would put a line
      // break between the brackets.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) NewLine(out, indent, depth + 1);
        Append(out, element, indent, depth + 1);
      }
      // The closing bracket goes back to the parent's depth: with indent 2, the elements of a
      // top-level array start after two spaces and the bracket at column 0.
      if (indent >= 0) NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) NewLine(out, indent, depth + 1);
        // Keys get the same escaping as string values.
        AppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        Append(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) NewLine(out, indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  std::string fixed;
  if (!Prepare(text, fixed)) return Error::New("json: вложенность глубже допустимой");
  // text now views fixed, which therefore has to live until parsing is done.
  if (!fixed.empty()) text = fixed;
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string message = "json: неверный JSON: ";
    message += Reason(e.what());
    return Error::New(std::move(message));
  }
}

// Unlike Parse, accepts further text after the first value. Prepare still scans all of it, so
// nesting too deep anywhere in the text is refused, even behind that value.
Result<Value> ParseFirst(std::string_view text) {
  std::string fixed;
  if (!Prepare(text, fixed)) return Error::New("json: вложенность глубже допустимой");
  // The stream needs a string of its own, so text that required no repair is copied here.
  if (fixed.empty()) fixed.assign(text);
  std::istringstream in(std::move(fixed));
  Value value;
  try {
    in >> value;  // stops after the first value, unlike Value::parse
  } catch (const nlohmann::json::exception& e) {
    std::string message = "json: неверный JSON: ";
    message += Reason(e.what());
    return Error::New(std::move(message));
  }
  return value;
}

std::string Marshal(const Value& value, int indent) {
  std::string out;
  Append(out, value, indent, 0);
  return out;
}

std::string Marshal(const Ordered& value, int indent) {
  std::string out;
  Append(out, value, indent, 0);
  return out;
}

// Names the type for error messages. Signed and unsigned integers share one name, as the
// difference is only in how the number is stored.
std::string_view TypeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "логическое значение";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "целое число";
    case Value::value_t::number_float: return "дробное число";
    case Value::value_t::string: return "строка";
    case Value::value_t::array: return "массив";
    case Value::value_t::object: return "объект";
    case Value::value_t::binary: return "двоичные данные";
    case Value::value_t::discarded: break;
  }
  return "неизвестное значение";
}

// Keeps a pointer, not a copy, so the value must outlive the reader. A null value sets neither
// object_ nor error_: it reads like an object without keys, and every target keeps what it had.
Reader::Reader(const Value& value) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error::New(Format("json: ожидается объект, а не %s", {TypeName(value)}));
  }
}

// Treats a null member like a missing one, so the target keeps its default. The overloads for
// optional<bool> and string lists search by themselves because null means something else to them.
const Value* Reader::Lookup(std::string_view key) const {
  if (error_ || object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// The key travels as a KeyError payload besides standing in the text, so it can be had without
// parsing the message.
void Reader::FailType(std::string_view key, std::string_view expected, const Value& got) {
  error_ = Error::WithPayload(Format("json: ключ %q: ожидается %s, а не %s", {key, expected, TypeName(got)}),
                              KeyError{std::string(key)});
}

void Reader::FailWith(std::string_view key, const Error& cause) {
  // A nested reader's error already starts with "json: "; say it once.
  std::string_view reason = cause.text();
  if (reason.starts_with("json: ")) reason.remove_prefix(6);
  error_ = Error::WithPayload(Format("json: ключ %q: %s", {key, reason}), KeyError{std::string(key)}, cause);
}

// Like the other overloads, leaves out unchanged when the type is wrong, and returns the reader so
// that calls can be chained.
Reader& Reader::Field(std::string_view key, std::string& out) {
  if (const Value* value = Lookup(key)) {
    if (value->is_string()) {
      out = value->get_ref<const std::string&>();
    } else {
      FailType(key, "строка", *value);
    }
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, int64_t& out) {
  if (const Value* value = Lookup(key)) {
    // is_number_integer() holds for unsigned numbers too, hence the second test. The parser stores
    // -5 as signed and 5 as unsigned, so ordinary non-negative numbers take the next branch.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
      out = value->get<int64_t>();
    } else if (value->is_number_unsigned() &&
               value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(value->get<uint64_t>());
    } else if (value->is_number_unsigned()) {
      // Reached from 9223372036854775808 upwards, one more than int64 can hold; casting it would
      // turn it negative.
      error_ = Error::WithPayload(Format("json: ключ %q: число %s не помещается в int64", {key, value->dump()}),
                                  KeyError{std::string(key)});
    } else {
      // 1.0 and 1e3 end up here as well, because the parser stores them as floating point. So does
      // an integer too large for uint64.
      FailType(key, "целое число", *value);
    }
  }
  return *this;
}

Reader& Reader::Field(std::string_view key, bool& out) {
  if (const Value* value = Lookup(key)) {
    if (value->is_boolean()) {
      out = value->get<bool>();
    } else {
      FailType(key, "логическое значение", *value);
    }
  }
  return *this;
}

// Tells three cases apart: a missing key leaves out alone, null empties it, and a boolean sets it.
Reader& Reader::Field(std::string_view key, std::optional<bool>& out) {
  if (error_ || object_ == nullptr) return *this;
  auto it = object_->find(key);
  if (it == object_->end()) return *this;
  if (it->is_null()) {
    out.reset();
  } else if (it->is_boolean()) {
    out = it->get<bool>();
  } else {
    FailType(key, "логическое значение", *it);
  }
  return *this;
}

// A missing key keeps the old list, while null clears it.
Reader& Reader::Field(std::string_view key, std::vector<std::string>& out) {
  if (error_ || object_ == nullptr) return *this;
  auto it = object_->find(key);
  if (it == object_->end()) return *this;
  if (it->is_null()) {
    out.clear();
    return *this;
  }
  if (!it->is_array()) {
    FailType(key, "массив строк", *it);
    return *this;
  }
  // Filled aside and moved into out only at the end, so a bad element in the middle leaves the
  // target whole.
  std::vector<std::string> items;
  items.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const Value& element = (*it)[i];
    // A null element becomes an empty string and keeps its place: ["a", null] gives "a" and "".
    if (element.is_null()) {
      items.emplace_back();
    } else if (element.is_string()) {
      items.push_back(element.get<std::string>());
    } else {
      error_ = Error::WithPayload(
          Format("json: ключ %q: элемент %d: ожидается строка, а не %s", {key, i, TypeName(element)}),
          KeyError{std::string(key)});
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

Reader& Reader::Field(std::string_view key, Time& out) {
  const Value* value = Lookup(key);
  if (value == nullptr) return *this;
  if (!value->is_string()) {
    // FailWith strips this "json: " again and adds the key, so wrong types and unparsable dates
    // are reported in the same form.
    FailWith(key, Error::New(Format("json: ожидается дата-время RFC 3339, а не %s", {TypeName(*value)})));
    return *this;
  }
  Result<Time> parsed = ParseRFC3339(value->get_ref<const std::string&>());
  if (!parsed.ok()) {
    FailWith(key, parsed.error());
    return *this;
  }
  out = *parsed;
  return *this;
}

}  // namespace vantrel::base::json
