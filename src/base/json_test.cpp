/*
 * Pins down how JSON text becomes records and how values become text again. Two table-driven
 * suites carry most cases: a ReaderCase passes through Parse and then ReadRecord and is judged by
 * error text and whole record, while a MarshalCase goes straight to Marshal. The single tests
 * cover what a table row cannot show, such as fields filled beforehand, the cause kept inside an
 * error, and the nesting limit. Error texts in the reader table are compared literally, so
 * rewording a message in the helpers means changing it here too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vantrel::base::json {
namespace {

struct Inner {
  std::string id;
  bool operator==(const Inner&) const = default;
};

// Has the shape that Reader::Field expects of a decoder. It runs a Reader of its own over the
// nested value, so its error already names the inner key and the outer reader puts its own key in
// front: {"inner":{"id":5}} gives ключ "inner", then ключ "id", with "json:" only once.
Error DecodeInner(const Value& value, Inner& out) {
  Reader reader(value);
  reader.Field("id", out.id);
  return reader.error();
}

// Has one field for each kind of Reader::Field except Time, which is tested separately. The
// initialisers matter: without them a plain `Record got;` would hold indeterminate numbers and
// comparing it would mean nothing.
struct Record {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::optional<bool> choice;
  std::vector<std::string> hosts;
  Inner inner;
  bool operator==(const Record&) const = default;
};

// Reads in a fixed order, and the first failure stops the rest. The case "stops_at_first_error"
// depends on this: "name" is read before "count" and "flag", so a bad name leaves both at their
// defaults.
Error ReadRecord(const Value& value, Record& out) {
  Reader reader(value);
  reader.Field("name", out.name)
      .Field("count", out.count)
      .Field("flag", out.flag)
      .Field("choice", out.choice)
      .Field("hosts", out.hosts)
      .Field("inner", out.inner, DecodeInner);
  return reader.error();
}

// Starts from a default record, so a case states only the fields it expects to change and the
// comparison still covers the others.
template <class Change>
Record With(Change change) {
  Record record;
  change(record);
  return record;
}

// Every field differs from its default, so one that was skipped or reset shows up. `choice` holds
// false, which is not the same as empty. The values are positional and must follow the order of
// Record's fields.
Record Filled() {
  return Record{"n", 7, true, false, {"a", "b"}, {"x"}};
}

// `label` becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. `want` is checked for failing cases too.
struct ReaderCase {
  const char* label;
  const char* json;
  Record want;
  const char* error;  // "" for none
};

class ReaderTest : public testing::TestWithParam<ReaderCase> {};

// The record is compared even after an error, which proves that a value of the wrong type left its
// field untouched.
TEST_P(ReaderTest, ReadsOrReportsTheKey) {
  const ReaderCase& c = GetParam();
  auto value = Parse(c.json);
  ASSERT_TRUE(value.ok()) << value.error().text();
  Record got;
  Error err = ReadRecord(*value, got);
  EXPECT_EQ(err.text(), c.error);
  EXPECT_EQ(got, c.want);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Some rows show finer rules. 1e3 equals a whole number but is refused because it is written as a
// float. "Name":5 is ignored as unknown, so keys are case-sensitive. In ["a",1] the error counts
// elements from zero and names element 1, and `hosts` stays empty although "a" was good: a list
// arrives whole or not at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTest,
    testing::Values(
        ReaderCase{"all", R"({"name":"n","count":7,"flag":true,"choice":false,"hosts":["a","b"],"inner":{"id":"x"}})",
                   Filled(), ""},
        ReaderCase{"empty", "{}", Record{}, ""},
        ReaderCase{"null_document", "null", Record{}, ""},
        ReaderCase{"nulls", R"({"name":null,"count":null,"flag":null,"choice":null,"hosts":null,"inner":null})",
                   Record{}, ""},
        ReaderCase{"unknown_keys", R"({"other":[1,{"x":2}],"name":"n","Name":5})",
                   With([](Record& r) { r.name = "n"; }), ""},
        ReaderCase{"choice_true", R"({"choice":true})", With([](Record& r) { r.choice = true; }), ""},
        ReaderCase{"int_limits_max", R"({"count":9223372036854775807})", With([](Record& r) { r.count = kMax; }), ""},
        ReaderCase{"int_limits_min", R"({"count":-9223372036854775808})", With([](Record& r) { r.count = kMin; }), ""},
        ReaderCase{"int_too_big", R"({"count":9223372036854775808})", Record{},
                   R"(json: ключ "count": число 9223372036854775808 не помещается в int64)"},
        ReaderCase{"int_fraction", R"({"count":1.5})", Record{},
                   R"(json: ключ "count": ожидается целое число, а не дробное число)"},
        ReaderCase{"int_exponent", R"({"count":1e3})", Record{},
                   R"(json: ключ "count": ожидается целое число, а не дробное число)"},
        ReaderCase{"int_as_text", R"({"count":"1"})", Record{},
                   R"(json: ключ "count": ожидается целое число, а не строка)"},
        ReaderCase{"string_as_number", R"({"name":5})", Record{},
                   R"(json: ключ "name": ожидается строка, а не целое число)"},
        ReaderCase{"bool_as_text", R"({"flag":"true"})", Record{},
                   R"(json: ключ "flag": ожидается логическое значение, а не строка)"},
        ReaderCase{"optional_as_number", R"({"choice":0})", Record{},
                   R"(json: ключ "choice": ожидается логическое значение, а не целое число)"},
        ReaderCase{"list_as_text", R"({"hosts":"a"})", Record{},
                   R"(json: ключ "hosts": ожидается массив строк, а не строка)"},
        ReaderCase{"list_element", R"({"hosts":["a",1]})", Record{},
                   R"(json: ключ "hosts": элемент 1: ожидается строка, а не целое число)"},
        ReaderCase{"list_null_element", R"({"hosts":["a",null]})", With([](Record& r) { r.hosts = {"a", ""}; }), ""},
        ReaderCase{"nested_error", R"({"inner":{"id":5}})", Record{},
                   R"(json: ключ "inner": ключ "id": ожидается строка, а не целое число)"},
        ReaderCase{"nested_not_object", R"({"inner":[]})", Record{},
                   R"(json: ключ "inner": ожидается объект, а не массив)"},
        ReaderCase{"stops_at_first_error", R"({"name":1,"count":5,"flag":true})", Record{},
                   R"(json: ключ "name": ожидается строка, а не целое число)"},
        ReaderCase{"not_an_object", "[1]", Record{}, "json: ожидается объект, а не массив"},
        ReaderCase{"number_document", "5", Record{}, "json: ожидается объект, а не целое число"}),
    [](const testing::TestParamInfo<ReaderCase>& p) { return std::string(p.param.label); });

TEST(Reader, TimesAreRFC3339Strings) {
  struct Case {
    const char* json;
    const char* time;   // as read, in RFC 3339; "" for the zero time
    const char* error;  // "" for none
  };
  // The first row expects its own text back, so both the half second and the +03:00 offset must
  // survive reading. Null and a missing key both leave the zero time without an error.
  const Case cases[] = {
      {R"({"at":"2026-12-16T10:20:30.5+03:00"})", "2026-12-16T10:20:30.5+03:00", ""},
      {R"({"at":null})", "", ""},
      {R"({})", "", ""},
      {R"({"at":5})", "", R"(json: ключ "at": ожидается дата-время RFC 3339, а не целое число)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Time at;
    // The parsed value and the reader are temporaries that live until the end of this statement.
    // That suffices for the reader's pointer to the value, since error() returns by value.
    Error err = Reader(*Parse(c.json)).Field("at", at).error();
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(at.IsZero() ? "" : at.FormatRFC3339Nano(), c.time);
  }
  // The value has the right JSON type but is no date, so the failure comes from reading the time.
  // Only the prefix with the key is compared, and `at` must stay zero.
  Time at;
  Error unreadable = Reader(*Parse(R"({"at":"вчера"})")).Field("at", at).error();
  EXPECT_TRUE(unreadable.text().starts_with(R"(json: ключ "at": )")) << unreadable.text();
  EXPECT_TRUE(at.IsZero());
}

// Starts from a filled record, because on a default one "left alone" and "emptied" look the same.
// The null "name" keeps "n" and the absent count, flag and inner keep their values, while null
// empties `choice` and `hosts`.
TEST(Reader, MissingKeysLeaveFieldsAsTheyWereAndNullsEmptyOptionals) {
  auto value = Parse(R"({"choice":null,"hosts":null,"name":null})");
  ASSERT_TRUE(value.ok());
  Record got = Filled();
  ASSERT_FALSE(ReadRecord(*value, got));
  Record want = Filled();
  want.choice.reset();
  want.hosts.clear();
  EXPECT_EQ(got, want);
}

// The decoder's error must remain reachable through Is, and the key through As<KeyError>, although
// the text joins both. "after" holds a valid string, so only the error already recorded can keep
// it from being read.
TEST(Reader, DecoderErrorStaysTheCauseAndTheKeyIsFound) {
  static const Error kBadTime = Error::New("time: bad value");
  auto value = Parse(R"({"when":"yesterday","after":"x"})");
  ASSERT_TRUE(value.ok());
  int64_t when = 0;
  std::string after;
  bool decoder_saw_text = false;
  Reader reader(*value);
  reader
      .Field("when", when,
             [&](const Value& v, int64_t&) {
               decoder_saw_text = v.is_string();
               return kBadTime;
             })
      .Field("after", after);
  Error err = reader.error();
  EXPECT_TRUE(decoder_saw_text);
  EXPECT_EQ(err.text(), R"(json: ключ "when": time: bad value)");
  EXPECT_TRUE(err.Is(kBadTime));
  ASSERT_NE(err.As<KeyError>(), nullptr);
  EXPECT_EQ(err.As<KeyError>()->key, "when");
  EXPECT_EQ(after, "") << "reads after an error do nothing";
}

// "a" is null and "b" is absent; both must skip the decoder without recording an error.
TEST(Reader, DecoderIsNotCalledForMissingOrNull) {
  auto value = Parse(R"({"a":null})");
  ASSERT_TRUE(value.ok());
  int calls = 0;
  auto decoder = [&](const Value&, int&) {
    ++calls;
    return Error();
  };
  int a = 0;
  int b = 0;
  Reader reader(*value);
  reader.Field("a", a, decoder).Field("b", b, decoder);
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(calls, 0);
}

// The library starts its exception texts with a "[json.exception…]" tag, which must not reach the
// caller. "{} x" is refused for its trailing text, which ParseFirst would accept.
TEST(Parse, ReportsTheParsersReason) {
  for (const char* text : {"", "{", "{} x", "[1,]", "{'a':1}", "nul"}) {
    auto value = Parse(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_TRUE(value.error().text().starts_with("json: неверный JSON: parse error")) << value.error().text();
    EXPECT_EQ(value.error().text().find("[json.exception"), std::string::npos) << value.error().text();
  }
}

TEST(ParseFirst, ReadsOneValueAndLeavesTheRestUnread) {
  struct Case {
    const char* text;
    const char* want;  // the value read, compact; nullptr: an error
  };
  // What follows the first value may be anything, even the broken start of another, as in {}{"b":.
  // Leading white space is skipped, but "x{}" fails because no value is searched for further on.
  const Case cases[] = {
      {R"({"a":1} trailing words)", R"({"a":1})"},
      {" [1,2] ] ", "[1,2]"},
      {"{}{\"b\":", "{}"},
      {"\"x\xff\"!", "\"x\xEF\xBF\xBD\""},
      {"", nullptr},
      {"   ", nullptr},
      {"{\"a\":", nullptr},
      {"x{}", nullptr},
  };
  for (const Case& c : cases) {
    auto value = ParseFirst(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(value.ok()) << c.text;
      EXPECT_TRUE(value.error().text().starts_with("json: неверный JSON: parse error")) << value.error().text();
      continue;
    }
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().text();
    EXPECT_EQ(value->dump(), c.want) << c.text;
  }
}

// Each bad byte gets its own U+FFFD: \xff, and \xc3, whose continuation byte is missing before
// "y". The valid pair \xd0\xaf passes unchanged. Outside a string a bad byte is still a syntax
// error.
TEST(Parse, InvalidUTF8InStringsBecomesReplacementCharacter) {
  auto value = Parse("{\"a\":\"x\xff\xc3y\",\"b\":\"\xd0\xaf\"}");
  ASSERT_TRUE(value.ok()) << value.error().text();
  EXPECT_EQ((*value)["a"], "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_EQ((*value)["b"], "\xd0\xaf");
  EXPECT_FALSE(Parse("\xff").ok());
}

// Depth 10000 is accepted and 10001 refused. The last document puts an escaped quote before 20000
// brackets: a depth check that missed the escape would think the string had ended and count them.
// The string read has 20001 characters, the quote included.
TEST(Parse, RefusesTooDeepDocumentsButNotBracketsInStrings) {
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto too_deep = Parse(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().text(), "json: вложенность глубже допустимой");

  std::string at_limit = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(at_limit).ok());

  std::string in_string = "[\"\\\"" + std::string(20000, '[') + "\"]";
  auto text = Parse(in_string);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ((*text)[0].get<std::string>().size(), 20001u);
}

struct MarshalCase {
  const char* label;
  Value value;
  int indent;
  const char* want;
};

class MarshalTest : public testing::TestWithParam<MarshalCase> {};

TEST_P(MarshalTest, WritesGoForm) {
  const MarshalCase& c = GetParam();
  EXPECT_EQ(Marshal(c.value, c.indent), c.want);
}

// Fills an explicit object key by key, because the library decides from the shape of a braced list
// whether it means an object or an array. A repeated key would keep its last value.
Value Object(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value out = Value::object();
  for (const auto& [key, value] : entries) out[key] = value;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarshalTest,
    testing::Values(
        MarshalCase{"html", "<a href=\"x\">&amp;</a>", -1, R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        MarshalCase{"controls", "\x01\b\f\n\r\t\x1f\x7f\\", -1, R"("\u0001\b\f\n\r\t\u001f)" "\x7f" R"(\\")"},
        MarshalCase{"separators", "a\u2028b\u2029c", -1, R"("a\u2028b\u2029c")"},
        MarshalCase{"invalid_utf8", Value(std::string("a\xff" "b\xc3")), -1, R"("a\ufffdb\ufffd")"},
        MarshalCase{"overlong_and_surrogate", Value(std::string("\xc0\xaf|\xed\xa0\x80")), -1,
                    R"("\ufffd\ufffd|\ufffd\ufffd\ufffd")"},
        MarshalCase{"unicode_kept", "Привет, 世界 🎉 \xEF\xBF\xBD", -1, "\"Привет, 世界 🎉 \xEF\xBF\xBD\""},
        MarshalCase{"key_escaped", Object({{"<k>", 1}}), -1, R"({"\u003ck\u003e":1})"},
        MarshalCase{"sorted_keys", Object({{"b", 1}, {"a", 2}}), -1, R"({"a":2,"b":1})"},
        MarshalCase{"empty_compact", Object({{"a", Value::array()}, {"b", Value::object()}}), -1, R"({"a":[],"b":{}})"},
        MarshalCase{"empty_indented", Object({{"a", Value::array()}, {"b", Value::object()}}), 2,
                    "{\n  \"a\": [],\n  \"b\": {}\n}"},
        MarshalCase{"empty_top", Value::object(), 2, "{}"},
        MarshalCase{"nested_indented", Object({{"a", Value::array({1, Object({{"b", nullptr}})})}, {"c", "d"}}), 2,
                    "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": \"d\"\n}"},
        MarshalCase{"indent_four", Value::array({true, false}), 4, "[\n    true,\n    false\n]"},
        MarshalCase{"indent_zero", Value::array({1, 2}), 0, "[\n1,\n2\n]"},
        MarshalCase{"compact_nested", Object({{"a", Value::array({1, Object({{"b", nullptr}})})}}), -1,
                    R"({"a":[1,{"b":null}]})"},
        MarshalCase{"float_integral", 1.0, -1, "1"},
        MarshalCase{"float_fraction", 0.1, -1, "0.1"},
        MarshalCase{"float_plain_large", 1e20, -1, "100000000000000000000"},
        MarshalCase{"float_exponent_large", 1e21, -1, "1e+21"},
        MarshalCase{"float_exponent_small", 1.5e-7, -1, "1.5e-7"},
        MarshalCase{"float_exponent_three_digits", 1e-100, -1, "1e-100"},
        MarshalCase{"float_plain_small", 0.000001, -1, "0.000001"},
        MarshalCase{"float_negative_zero", -0.0, -1, "-0"},
        MarshalCase{"float_nan", std::numeric_limits<double>::quiet_NaN(), -1, "null"},
        MarshalCase{"uint_max", std::numeric_limits<uint64_t>::max(), -1, "18446744073709551615"},
        MarshalCase{"int_min", std::numeric_limits<int64_t>::min(), -1, "-9223372036854775808"},
        MarshalCase{"binary_base64", Value::binary({'a', 'b', 'c', 'd'}), -1, R"("YWJjZA==")"}),
    [](const testing::TestParamInfo<MarshalCase>& p) { return std::string(p.param.label); });

// "zeta" comes before "alpha", which sorting would reverse. Escaping and indentation must match
// those of the sorted overload.
TEST(Marshal, OrderedKeepsInsertionOrder) {
  Ordered record;
  record["zeta"] = 1;
  record["alpha"] = Ordered::array({"<x>"});
  EXPECT_EQ(Marshal(record), R"({"zeta":1,"alpha":["\u003cx\u003e"]})");
  EXPECT_EQ(Marshal(record, 2), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"\\u003cx\\u003e\"\n  ]\n}");
}

// Works only because the text is already in the output form: sorted keys, no spaces, "<" and
// U+2028 escaped, é literal. Parse undoes the escapes and Marshal must restore them.
TEST(Marshal, RoundTripsThroughParse) {
  const char* text = R"({"a":"\u003c\u2028é","b":[1,-2,0.5,true,null],"c":{}})";
  auto value = Parse(text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(Marshal(*value), text);
}

}  // namespace
}  // namespace vantrel::base::json
