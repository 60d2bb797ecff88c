// JSON helpers: parsing with errors as values, output in the exact form the Go services and our own
// files use, and a reader that maps one object onto a record field by field.
//
// This is the one header that includes <nlohmann/json.hpp> (slow to compile): include it only from
// the .cpp files that map records; other headers use <nlohmann/json_fwd.hpp>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vantrel::base::json {

// Value keeps object keys sorted (as Go does for maps); Ordered keeps them in insertion order, for
// files and answers whose key order is fixed.
using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON document; anything after it but white space is an error. Invalid UTF-8 inside
// strings becomes U+FFFD instead of failing, as the Go decoder does.
Result<Value> Parse(std::string_view text);
// Parses the one JSON value at the start of `text` and ignores whatever follows it, as a decoder
// reading a value from a stream does.
Result<Value> ParseFirst(std::string_view text);

// Serialises compactly (indent < 0) or with `indent` spaces per level, in Go's encoding/json form:
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, invalid
// UTF-8 as \ufffd, numbers as Go writes them. NaN and infinities, which JSON cannot hold, become null.
std::string Marshal(const Value& value, int indent = -1);
std::string Marshal(const Ordered& value, int indent = -1);

// The payload of a Reader error: the key whose value did not fit.
struct KeyError {
  std::string key;
};

// Reads the fields of one object into a record. Missing keys leave the field as it is (records
// start zeroed) and null leaves scalars as they are, while an optional or a list becomes empty; keys
// the record does not know are ignored. The first value of a wrong type records an error naming its
// key, and every later read does nothing.
class Reader {
 public:
  // An error is recorded at once when `value` is neither an object nor null (null reads as an empty
  // object). `value` must outlive the reader.
  explicit Reader(const Value& value);

  Reader& Field(std::string_view key, std::string& out);
  // Only integral numbers within range: 1.5, 1e3 and "1" are of the wrong type.
  Reader& Field(std::string_view key, int64_t& out);
  Reader& Field(std::string_view key, bool& out);
  Reader& Field(std::string_view key, std::optional<bool>& out);
  // Every element must be a string; a null element reads as an empty string.
  Reader& Field(std::string_view key, std::vector<std::string>& out);
  // An RFC 3339 date-time string.
  Reader& Field(std::string_view key, Time& out);

  // Nested records and special types: `decode(const Value&, T&)` returns an Error. It is not called
  // for a missing or null key; its error is recorded under `key` and stays the cause.
  template <class T, class Decoder>
  Reader& Field(std::string_view key, T& out, Decoder&& decode) {
    if (const Value* value = Lookup(key)) {
      if (Error err = decode(*value, out)) FailWith(key, err);
    }
    return *this;
  }

  Error error() const { return error_; }

 private:
  // The value under `key`, or nullptr when it is missing, null or an error was already recorded.
  const Value* Lookup(std::string_view key) const;
  void FailType(std::string_view key, std::string_view expected, const Value& got);
  void FailWith(std::string_view key, const Error& cause);

  const Value* object_ = nullptr;
  Error error_;
};

// The Russian name of a JSON value's type, as error texts use it ("строка", "число", …).
std::string_view TypeName(const Value& value);

}  // namespace vantrel::base::json
