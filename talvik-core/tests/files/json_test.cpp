/*
 * Exercises the JSON reader and writer in talvik::json, partly through the plain morpheme map
 * parser and printer built on them. Reader faults are compared as whole strings, so each case
 * fixes both the wording and the one-based line and column reported. The Reader tests drive its
 * pull interface directly. They peek at the next value, open it with begin_array or begin_object,
 * and loop on next_element or next_member until it yields false. skip_value passes over unwanted
 * values, and finish rejects anything left after them. The Writer tests check byte-exact output in
 * both layouts, and a final round trip ties the writer back to the reader.
 */
#include "files/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/map_containers.hpp"

namespace {

using talvik::json::Reader;
using talvik::json::ValueKind;
using talvik::json::Writer;

// The plain morpheme map is the simplest shape the reader serves: every
// syntax fault and every wrong value type surfaces through it with a position.
std::string map_fault(std::string_view text) {
  // The result tests true on success. Otherwise error().detail() gives the message with its
  // position, and that full text is what each table row compares.
  auto map = talvik::parse_plain_map(text);
  // A fixed marker stands in for the map, so an input that should fail but parses shows up as an
  // ordinary string mismatch.
  if (map) return "<accepted>";
  return map.error().detail();
}

TEST(JsonReader, FaultsNameTheirLineAndColumn) {
  struct Case {
    std::string_view text;
    const char* fault;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"\"m\"", "invalid type: string \"m\", expected a map at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\": 5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\"a\": -12}", "invalid type: integer `-12`, expected a string at line 1 column 7"},
      {"{\"a\":null}", "invalid type: null, expected a string at line 1 column 6"},
      {"{\"a\":true}", "invalid type: boolean `true`, expected a string at line 1 column 6"},
      {"{\"a\":false}", "invalid type: boolean `false`, expected a string at line 1 column 6"},
      {"{\"a\":{}}", "invalid type: map, expected a string at line 1 column 6"},
      {"{\"a\":[]}", "invalid type: sequence, expected a string at line 1 column 6"},
      {"{\n  \"a\": \"b\",\n  \"c\": 1.5e3\n}",
       "invalid type: floating point `1.5e3`, expected a string at line 3 column 8"},
      {"{\r\n\"a\":1}", "invalid type: integer `1`, expected a string at line 2 column 5"},
      {"{\"a\":tru}", "invalid literal at line 1 column 9"},
      {"{\"a\":-}", "invalid number at line 1 column 7"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"{\"a\":1.}", "invalid number at line 1 column 8"},
      {"{\"a\":1e}", "invalid number at line 1 column 8"},
      {"{\"a\":1e", "EOF while parsing a number at line 1 column 8"},
      {"{\"a\":x}", "expected value at line 1 column 6"},
      {"{\"a\":\"b\",}", "trailing comma at line 1 column 10"},
      {"{\"a\" \"b\"}", "expected `:` at line 1 column 6"},
      {"{\"a\":\"b\" \"c\":\"d\"}", "expected `,` or `}` at line 1 column 10"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":\"b\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"a\":\"b", "EOF while parsing a string at line 1 column 8"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      // Columns count characters: the Arabic letter is two bytes but one column.
      {"{\"\xD9\x83\":\"x\", 1:2}", "key must be a string at line 1 column 11"},
      {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 8"},
      {"{\"a\":\"\\u12G4\"}", "invalid hex digit in \\u escape at line 1 column 11"},
      {"{\"a\":\"\\u12", "EOF while parsing a string at line 1 column 11"},
      {"{\"a\":\"\\ud800\"}", "lone surrogate in \\u escape at line 1 column 7"},
      {"{\"a\":\"\\udc00\"}", "lone surrogate in \\u escape at line 1 column 7"},
      {"{\"a\":\"\\ud800\\u0041\"}", "lone surrogate in \\u escape at line 1 column 7"},
      {"{\"a\":\"\\ud800\\n\"}", "lone surrogate in \\u escape at line 1 column 7"},
      {"{\"a\":\"\\ud800\\", "EOF while parsing a string at line 1 column 14"},
      {"{\"a\":\"\t\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":\"\xFF\"}", "invalid UTF-8 in string at line 1 column 7"},
      {"{\"a\":\"\xD9\"}", "invalid UTF-8 in string at line 1 column 7"},
      {"{\"a\":\"\xED\xA0\x80\"}", "invalid UTF-8 in string at line 1 column 7"},
  };
  // Streaming c.text into the expectation adds the input to any failure message, so a failing row
  // can be found among the many.
  for (const auto& c : cases) EXPECT_EQ(map_fault(c.text), c.fault) << c.text;
}

TEST(JsonReader, EscapesAreDecoded) {
  auto map = talvik::parse_plain_map(
      R"({"\u0041\u00e9\u0628\uD83D\uDE00\"\\\/\b\f\n\r\t": "\ue000", "plain": "\u0000"})");
  ASSERT_TRUE(map) << map.error().detail();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->entries()[0].first, "A\xC3\xA9\xD8\xA8\xF0\x9F\x98\x80\"\\/\b\f\n\r\t");
  EXPECT_EQ(map->entries()[0].second, "\xEE\x80\x80");
  // The length argument is needed here. Built from the bare "\0" literal, the string would stop at
  // the NUL and be empty.
  EXPECT_EQ(map->entries()[1].second, std::string("\0", 1));
}

TEST(JsonReader, RepeatedNameKeepsLaterValueInFirstPlace) {
  // Writing "a" again replaces its value but keeps the slot of its first appearance, so the
  // entries stay a then b. The trailing space, CR, LF and tab must also be accepted as whitespace
  // after the value.
  auto map = talvik::parse_plain_map("{\"a\":\"1\",\"b\":\"2\",\"a\":\"3\"}  \r\n\t");
  ASSERT_TRUE(map);
  const std::vector<talvik::MorphemeMap::Entry> expected = {{"a", "3"}, {"b", "2"}};
  EXPECT_EQ(map->entries(), expected);
}

// Builds depth opening brackets and then as many closing ones: depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingIsBounded) {
  const std::string deepest_allowed = nested_arrays(talvik::json::kMaxDepth);
  const std::string one_too_deep = nested_arrays(talvik::json::kMaxDepth + 1);
  {
    Reader r(deepest_allowed);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.finish());
  }
  {
    Reader r(one_too_deep);
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped);
    // The fault lands on the first bracket past the limit. Column 129 therefore ties this
    // expectation to a kMaxDepth of 128.
    EXPECT_EQ(skipped.error().detail(), "recursion limit exceeded at line 1 column 129");
  }
  // Hostile depth: refused long before the stack is at risk.
  const std::string deep = std::string(1'000'000, '[');
  Reader r(deep);
  // The million brackets are never closed, yet the depth fault at the 129th must come first, well
  // before EOF or any deep recursion.
  EXPECT_FALSE(r.skip_value());
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += "{\"k\":";
    return s;
  }();
  Reader objects(deep_objects);
  auto skipped = objects.skip_value();
  ASSERT_FALSE(skipped);
  // message() is the bare fault text. The "at line … column …" suffix is only added by detail().
  EXPECT_EQ(skipped.error().message(), "recursion limit exceeded");
  EXPECT_EQ(skipped.error().kind(), talvik::ErrorKind::Json);
}

TEST(JsonReader, UnsignedIntegersWithinBounds) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    const char* result;  // the value, or the fault
  };
  // read_uint accepts only an integer from 0 to max. "-0" counts as 0, while a fraction or
  // exponent makes a number floating point even when its value is whole, as in "2.0" and "1e3".
  // The surrounding spaces in the second row show that whitespace around the value is skipped.
  // Every fault points at the start of the value, column 1.
  const Case cases[] = {
      {"0", talvik::json::kU32Max, "0"},
      {" 4294967295 ", talvik::json::kU32Max, "4294967295"},
      {"-0", talvik::json::kU32Max, "0"},
      {"4294967296", talvik::json::kU32Max,
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1 column 1"},
      {"-1", talvik::json::kU32Max,
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 1"},
      {"18446744073709551615", talvik::json::kU64Max, "18446744073709551615"},
      {"18446744073709551616", talvik::json::kU64Max,
       "invalid value: integer `18446744073709551616`, expected an integer from 0 to 18446744073709551615 at line 1 "
       "column 1"},
      {"256", 255, "invalid value: integer `256`, expected an integer from 0 to 255 at line 1 column 1"},
      {"1e3", 255, "invalid type: floating point `1e3`, expected an integer from 0 to 255 at line 1 column 1"},
      {"2.0", 255, "invalid type: floating point `2.0`, expected an integer from 0 to 255 at line 1 column 1"},
      {"\"5\"", 255, "invalid type: string \"5\", expected an integer from 0 to 255 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto value = r.read_uint(c.max);
    // A success shows as its decimal value and a failure as its located fault, so one string
    // column covers both outcomes.
    EXPECT_EQ(value ? std::to_string(*value) : value.error().detail(), c.result) << c.text;
  }
}

TEST(JsonReader, WalksNestedShapes) {
  // The shape of a merges file: an array of objects holding arrays.
  Reader r(R"( [ {"pair": [[97], [98]], "rank": 7, "extra": {"x": [null, true, 1.5, "s"]}}, [] ] )");
  ASSERT_EQ(r.peek(), ValueKind::Array);
  ASSERT_TRUE(r.begin_array("a list"));
  // next_element yields a bool wrapped in a result: true when another element follows, false once
  // the closing bracket is consumed. It is dereferenced directly because this shape never errors.
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.begin_object("a rule"));
  std::string_view name;
  std::vector<std::string> seen;
  std::vector<std::uint64_t> bytes;
  // next_member sets name to the next member's name and yields false at the closing brace, so the
  // loop visits pair, rank and extra in text order.
  while (*r.next_member(name)) {
    seen.emplace_back(name);
    if (name == "pair") {
      ASSERT_TRUE(r.begin_array("a pair"));
      while (*r.next_element()) {
        ASSERT_TRUE(r.begin_array("bytes"));
        while (*r.next_element()) bytes.push_back(*r.read_uint(255));
      }
    } else if (name == "rank") {
      EXPECT_EQ(*r.read_uint(talvik::json::kU32Max), 7u);
    } else {
      // "extra" holds an object, an array, null, a boolean, a float and a string. skip_value must
      // consume all of them so the next next_member call lands on the closing brace.
      ASSERT_TRUE(r.skip_value());
    }
  }
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.begin_array("a list"));
  // The first false closes the empty inner array. The second false, on the next line, closes the
  // outer list, which leaves only whitespace for finish.
  EXPECT_FALSE(*r.next_element());
  EXPECT_FALSE(*r.next_element());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"pair", "rank", "extra"}));
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{97, 98}));
}

TEST(JsonWriter, EscapesOnlyWhatMustBe) {
  std::string out;
  static constexpr char kInput[] = "q\"b\\ \b\t\n\f\r\x01\x1f\x7f/ \xD8\xA8\xEE\x80\x80 \0";
  EXPECT_TRUE(talvik::json::append_string(out, std::string_view(kInput, sizeof kInput - 1)));
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f\x7f/ \xD8\xA8\xEE\x80\x80 \\u0000\""));
  std::string bad;
  // A byte that cannot start valid UTF-8 makes append_string report failure instead of escaping
  // it.
  EXPECT_FALSE(talvik::json::append_string(bad, "a\xFF"));
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  // Both layouts write the same calls. Pretty indents by two spaces and puts ": " after names, but
  // empty containers stay "[]" and "{}" on one line. Compact adds no whitespace at all.
  const auto write = [](Writer::Layout layout) {
    Writer w(layout);
    w.begin_array();
    w.begin_object();
    w.name("pair");
    w.begin_array();
    w.begin_array();
    w.number(97);
    w.end_array();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.name("rank");
    // The largest 32-bit unsigned value must print in full, not wrap to a negative number.
    w.number(4294967295u);
    w.name("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
    w.string("s");
    w.end_array();
    // finish is called on an rvalue and yields the text as a result value, which is dereferenced
    // because every string here is valid.
    return *std::move(w).finish();
  };
  EXPECT_EQ(write(Writer::Layout::Compact), R"([{"pair":[[97],[]],"rank":4294967295,"empty":{}},"s"])");
  EXPECT_EQ(write(Writer::Layout::Pretty),
            "[\n"
            "  {\n"
            "    \"pair\": [\n"
            "      [\n"
            "        97\n"
            "      ],\n"
            "      []\n"
            "    ],\n"
            "    \"rank\": 4294967295,\n"
            "    \"empty\": {}\n"
            "  },\n"
            "  \"s\"\n"
            "]");
  Writer empty(Writer::Layout::Pretty);
  empty.begin_object();
  empty.end_object();
  // An empty top-level object prints as "{}" with no newline, even in the Pretty layout.
  EXPECT_EQ(*std::move(empty).finish(), "{}");
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  Writer w;
  w.begin_object();
  w.name("ok");
  // A truncated sequence is refused here. The later end_object still runs, and the failure only
  // surfaces from finish, with the "JSON error: " prefix that text() adds.
  w.string("\xC3");
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "JSON error: string is not valid UTF-8");
}

// Every character below U+0080 and a few beyond, as names and values, comes
// back unchanged through the compact writer and the reader.
TEST(JsonRoundTrip, EveryAsciiCharacterSurvives) {
  talvik::MorphemeMap map;
  for (int c = 0; c < 0x80; ++c) {
    // Appending 'k' makes each name two characters, so the NUL character appears inside a name as
    // well as inside a value.
    std::string key(1, static_cast<char>(c));
    key += 'k';
    std::string value = "v";
    value += static_cast<char>(c);
    map.insert(std::move(key), std::move(value));
  }
  map.insert("\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8", "\xF3\xB0\x80\x80");
  // The empty name and empty value check that zero-length strings survive the round trip.
  map.insert("", "");
  auto text = talvik::write_plain_map(map);
  ASSERT_TRUE(text);
  auto back = talvik::parse_plain_map(*text);
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(*back, map);
}

}  // namespace
