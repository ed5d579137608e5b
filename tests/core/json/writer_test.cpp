/*
 * Pins the exact text that the JSON writer, the float formatter, the error-text helpers and the
 * UTF-8 repair produce. A string or a value tree goes in, the output is compared byte for byte,
 * and several tests parse that output again so that reader and writer are held to the same rules.
 * The table-driven tests put each row in a SCOPED_TRACE, so a failure names its row. No state
 * passes from one test to another, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace qf::json {
namespace {

// Shared by StringEscapes, where expected is the quoted JSON form, and Utf8Repair, where it is the
// repaired text without quotes.
struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonWriter, StringEscapes) {
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0B", R"("\u000b")"},
      {"\x1F", R"("\u001f")"},
      // Passed unchanged: solidus, DEL, every byte of multi-byte UTF-8.
      {"/", R"("/")"},
      {"\x7F", "\"\x7F\""},
      {"Привет", "\"Привет\""},
      {"a\"b\\c\td\ne\x01" "f\x7Fg/h Ж",
       "\"a\\\"b\\\\c\\td\\ne\\u0001f\x7Fg/h Ж\""},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control bytes, so a failing row stays readable in the test log.
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.expected);
    // And the reader gives the same bytes back.
    auto back = parse(out);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->as_string(), c.input);
  }
}

// The reader and the writer look for the end of a plain run several bytes at
// a time; a stop byte or a non-ASCII byte must be found at every offset of a
// word and in the tail, also next to bytes one off a stop ('!' and '#'
// beside '"', '[' and ']' beside '\\', ' ' above the controls).
TEST(JsonWriter, StopsAndWideBytesAtEveryOffset) {
  struct Special {
    const char* why;
    std::string bytes;
    std::string escaped;  // as the writer puts it
    bool utf8;            // the text is valid UTF-8: its written form reads back
    bool raw_ok;          // the reader accepts the bytes unescaped inside a string
  };
  // The writer copies invalid UTF-8 through and escapes only what JSON requires, so those rows
  // have equal bytes and escaped forms but set utf8 to false. In the last row the newline after
  // 0xFF must still be escaped, which shows that a bad byte does not hide the stop byte behind it.
  const Special specials[] = {
      {"quote", "\"", "\\\"", true, false},
      {"backslash", "\\", "\\\\", true, false},
      {"NUL", std::string(1, '\0'), "\\u0000", true, false},
      {"last control", "\x1F", "\\u001f", true, false},
      {"two-byte letter", "\xC3\xA9", "\xC3\xA9", true, true},
      {"stray continuation byte", "\x80", "\x80", false, false},
      {"byte never in UTF-8", "\xFF", "\xFF", false, false},
      {"byte never in UTF-8 just before an escape", "\xFF\n", "\xFF\\n", false, false},
  };
  // Twenty bytes: three groups of six and a final "!#". The last offset, 19, therefore still
  // leaves one filler byte after the special one. None of the filler bytes forms a valid escape
  // after a backslash, which is why the raw backslash row fails to parse at every offset.
  const std::string filler = "!#[] \x7F!#[] \x7F!#[] \x7F!#";
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 19; ++at) {
      SCOPED_TRACE(std::string(sp.why) + " at " + std::to_string(at));
      const std::string text = filler.substr(0, at) + sp.bytes + filler.substr(at);
      std::string out;
      append_string(out, text);
      EXPECT_EQ(out, "\"" + filler.substr(0, at) + sp.escaped + filler.substr(at) + "\"");
      auto back = parse(out);
      if (sp.utf8) {
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(back->as_string(), text);
      } else {
        ASSERT_FALSE(back);
        // The writer does not check UTF-8, so the error first shows up on reading, with this same
        // message wherever the bad byte sits.
        EXPECT_EQ(back.error().message, "invalid unicode code point");
      }
      auto raw = parse("\"" + text + "\"");
      // Here the text is wrapped in quotes without escaping. A raw quote ends the string early and
      // leaves trailing filler, and a raw control byte is refused, so only the two-byte letter
      // gets through.
      EXPECT_EQ(static_cast<bool>(raw), sp.raw_ok);
      if (raw) {
        EXPECT_EQ(raw->as_string(), text);
      }
    }
  }
}

TEST(JsonWriter, StreamedCompactHeader) {
  std::string out;
  // The writer appends to the caller's string, so out has to outlive it. Commas and colons come
  // from the writer; the caller only keeps key and value calls in turn.
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("probe");
  w.key("port");
  w.u64(80);
  w.end_object();
  EXPECT_EQ(out, R"({"type":"probe","port":80})");
  EXPECT_EQ(out.size(), 26u);
}

TEST(JsonWriter, NumbersAndLiterals) {
  // The integer limits have to come out digit for digit, which a detour through double would lose.
  // 80.0 keeps its ".0" so that it stays distinct from the integer 80, and NaN, which JSON cannot
  // express, becomes null.
  Value v = Value::array({Value::u64(0), Value::u64(std::numeric_limits<std::uint64_t>::max()),
                          Value::i64(std::numeric_limits<std::int64_t>::min()), Value::i64(5),
                          Value::f64(80.0), Value::f64(-0.0), Value::f64(1e20), Value::f64(0.1),
                          Value::f64(std::nan("")), Value::boolean(true), Value::boolean(false), Value()});
  EXPECT_EQ(to_compact(v),
            "[0,18446744073709551615,-9223372036854775808,5,80.0,-0.0,1e20,0.1,null,true,false,null]");
}

TEST(JsonWriter, ThreeForms) {
  auto v = parse(R"({"b":[1,{"z":true,"a":null}],"a":{},"c":[],"é":"x","Z":"ж\t"})");
  ASSERT_TRUE(v);
  // Compact output keeps the order of insertion. The "\t" in this raw string is an escape that the
  // parser turns into a real tab and the writer has to escape again.
  EXPECT_EQ(to_compact(*v), R"({"b":[1,{"z":true,"a":null}],"a":{},"c":[],"é":"x","Z":"ж\t"})");
  // Keys in ascending byte order at every level; bytes compare unsigned, so
  // the two-byte "é" (0xC3 ...) sorts after every ASCII key.
  EXPECT_EQ(to_compact_sorted(*v), R"({"Z":"ж\t","a":{},"b":[1,{"a":null,"z":true}],"c":[],"é":"x"})");
  EXPECT_EQ(to_pretty(*v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"z\": true,\n"
            "      \"a\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"é\": \"x\",\n"
            "  \"Z\": \"ж\\t\"\n"
            "}");
  // An empty container stays on one line and a bare scalar gets no indentation or final newline.
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value::string("s")), "\"s\"");
}

TEST(JsonWriter, SortedFormOfAParseErrorReply) {
  Value error = Value::object();
  error.add("message", Value::string("expected value at line 1 column 1"));
  error.add("code", Value::i64(-32700));
  Value reply = Value::object();
  reply.add("jsonrpc", Value::string("2.0"));
  reply.add("id", Value());
  reply.add("error", std::move(error));
  // Sorting reaches into the nested object as well: "code" moves before "message" although it was
  // added second.
  EXPECT_EQ(to_compact_sorted(reply),
            R"({"error":{"code":-32700,"message":"expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})");
}

TEST(JsonWriter, CompactRoundTripKeepsTheTree) {
  // The key "a" occurs twice on purpose: whatever tree the parser builds from the duplicate must
  // survive both written forms. The number 18446744073709551615 is the largest unsigned 64-bit
  // value.
  const std::string text =
      R"({"a":[1,-2,2.5,-0.0,1e-7,18446744073709551615,"x\u0000y"],"a":{"b":[[],{}]},"c":null})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  auto again = parse(to_compact(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  auto pretty = parse(to_pretty(*v));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, *v);
}

TEST(JsonText, FloatDigits) {
  struct FloatCase {
    double value;
    std::string text;
  };
  const std::vector<FloatCase> cases = {
      {80.0, "80.0"},   {1.5, "1.5"},       {1e20, "1e20"},     {-0.0, "-0.0"},
      {0.0, "0.0"},     {1e-7, "1e-7"},     {0.1, "0.1"},       {-2.5, "-2.5"},
      {1e100, "1e100"}, {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e308"},     {5e-324, "5e-324"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s = format_float(c.value);
    EXPECT_EQ(s, c.text);
    // Shortest form still reads back as the same double.
    auto back = parse(s);
    ASSERT_TRUE(back);
    // Doubles compare -0.0 and 0.0 as equal, so the sign of zero is checked by the text comparison
    // above, not here.
    EXPECT_EQ(back->as_f64(), c.value);
  }
}

TEST(JsonText, Descriptions) {
  // Scalars are described with their value, strings with their special characters escaped, and
  // null and the containers by a bare word.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::boolean(true), "boolean `true`"},
      {Value::boolean(false), "boolean `false`"},
      {Value::u64(5), "integer `5`"},
      {Value::i64(-1), "integer `-1`"},
      {Value::f64(80.0), "floating point `80.0`"},
      {Value::f64(1e20), "floating point `1e20`"},
      {Value::f64(-0.0), "floating point `-0.0`"},
      {Value::string("hello"), "string \"hello\""},
      {Value::string("a\"b\\c\nd\re\tf"), "string \"a\\\"b\\\\c\\nd\\re\\tf\""},
      {Value(), "null"},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(describe(value), text);
  }
  EXPECT_EQ(invalid_type(Value::f64(80.0), "u16"), "invalid type: floating point `80.0`, expected u16");
  // Unlike invalid_type, which takes the value itself, this helper takes a finished description,
  // hence the call to describe.
  EXPECT_EQ(invalid_value(describe(Value::u64(70000)), "u16"), "invalid value: integer `70000`, expected u16");
  const std::vector<std::string_view> names = {"text", "image", "files"};
  EXPECT_EQ(unknown_variant("nope", names), "unknown variant `nope`, expected one of `text`, `image`, `files`");
  EXPECT_EQ(invalid_length(0, "struct X with " + count_elements(1)), "invalid length 0, expected struct X with 1 element");
  EXPECT_EQ(count_elements(2), "2 elements");
}

TEST(JsonText, Utf8Repair) {
  // Each maximal start of a valid sequence gets one U+FFFD (EF BF BD), and any other bad byte gets
  // its own. So F0 9F 98, cut short by one byte, gives one, while the surrogate ED A0 80 gives
  // three because A0 may not follow ED.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"Привет", "Привет"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},  // one replacement for a truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    // A text is valid exactly when repair leaves it unchanged, so the table needs no separate
    // flag.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_EQ(to_valid_utf8(c.input), c.expected);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
}

}  // namespace
}  // namespace qf::json
