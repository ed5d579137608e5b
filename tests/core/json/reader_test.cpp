/*
 * Holds the JSON reader to exact results: the text and position of faults, the kind and value of
 * numbers, decoded strings, nesting depth, and trees that are copied, moved or very long. Helpers
 * fold success into "ok" and a fault into its display text, so one string comparison covers both.
 * The reader is driven in three ways: parse() builds the whole value, skip_value() passes over it
 * unbuilt, and step-by-step calls let the caller walk a container. Stepwise, an object takes
 * begin_object, then next_key, read_colon and a value per entry until next_key yields false, then
 * finish.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace qf::json {
namespace {

std::string outcome(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("ok") : v.error().display();
}

// The same text's value skipped unbuilt: it must be refused, or taken,
// exactly as reading it is.
std::string skipped_outcome(std::string_view text) {
  Reader r(text);
  auto skipped = r.skip_value();
  // skip_value stops right after the value, so finish has to run as well to refuse what follows:
  // for "1 x" the skip takes the 1 and finish reports the x at column 3. After a failed skip
  // finish is not called, so the first fault is the one shown.
  if (skipped) skipped = r.finish();
  return skipped ? std::string("ok") : skipped.error().display();
}

struct Case {
  std::string input;
  std::string expected;  // "ok" or the whole display text
};

// Every syntax text with its position: the column counts up to and including
// the byte at fault, or the whole text when it ended too early.
TEST(JsonReader, SyntaxTextsAndPositions) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark is no white space
      {"trux", "expected ident at line 1 column 4"},
      {"nil", "expected ident at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1, }", "trailing comma at line 1 column 9"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // A raw line feed inside a string is the fault byte itself: counted on line 2.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"1\f", "trailing characters at line 1 column 2"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      // Lines count only line feeds; columns count bytes, not characters.
      {"[1,\n x]", "expected value at line 2 column 2"},
      {"[1,\r\n x]", "expected value at line 2 column 2"},
      {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},
      {"{\"a\":\n\n  tru}", "expected ident at line 3 column 6"},
      // Accepted.
      {" \t\r\n{\"a\":[1,{\"b\":null}],\"c\":\"\"} \t\r\n", "ok"},
      {"{\"a\":1,\"a\":2}", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(outcome(c.input), c.expected);
    EXPECT_EQ(skipped_outcome(c.input), c.expected) << "skipped unbuilt";
  }
}

// A first pass in the manner of the message codec, built only from the
// Reader's step-by-step face: the tag key may stand anywhere, is matched at
// once, and faults of meaning are positioned after the bytes consumed.
std::string first_pass(std::string_view text) {
  const std::vector<std::string_view> tags = {"probe", "hello"};
  const std::string what = "internally tagged enum Message";
  Reader r(text);
  // Syntax faults already carry their position and are shown as they are; faults of meaning get
  // theirs from error_after, which takes the point the reader has reached.
  auto fail = [](const DecodeError& e) { return e.display(); };
  // Expects the reader to stand before the tag's value. On a match it stores the name in out and
  // returns nullopt; otherwise it returns the finished fault text, which the caller hands straight
  // back.
  auto read_tag = [&](std::string& out) -> std::optional<std::string> {
    int c = r.peek();
    // At the end of the text peek gives -1 and no value can be read, so read_value is called just
    // for its error, which has the right wording and position.
    if (c == -1) return r.read_value().error().display();
    if (c == '[' || c == '{') {
      // An empty container stands in for the real one, since the message names just the kind. The
      // bracket has been peeked at, not consumed, so {"type":[1]} is refused at column 8, the
      // colon, though the bracket is byte 9.
      Value found = c == '[' ? Value::array() : Value::object();
      return r.error_after(invalid_type(found, "variant identifier")).display();
    }
    if (c != '"') {
      // A scalar is read in full because the message quotes it, and the position then falls after
      // it: {"type":5} is refused at column 9, the digit.
      auto v = r.read_value();
      if (!v) return fail(v.error());
      return r.error_after(invalid_type(*v, "variant identifier")).display();
    }
    auto s = r.read_string();
    if (!s) return fail(s.error());
    for (auto t : tags) {
      if (*s == t) {
        out = *s;
        return std::nullopt;
      }
    }
    return r.error_after(unknown_variant(*s, tags)).display();
  };
  // The first byte picks the form: an object, an array with the tag as its first element, or
  // anything else, which includes empty text and ends in an error.
  int c = r.peek();
  std::string tag;
  if (c == '{') {
    if (auto b = r.begin_object(); !b) return fail(b.error());
    bool have_tag = false;
    std::string key;
    for (;;) {
      // next_key has three outcomes: an error, false once the object has closed, or true with the
      // name in key. Hence the test of the result and then of the value inside it.
      auto more = r.next_key(key);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (key == "type") {
        // Refused before its colon is read, so the second "type" in the duplicate case is reported
        // at column 22, its closing quote.
        if (have_tag) return r.error_after(duplicate_field("type")).display();
        if (auto col = r.read_colon(); !col) return fail(col.error());
        if (auto e = read_tag(tag)) return *e;
        have_tag = true;
      } else {
        if (auto col = r.read_colon(); !col) return fail(col.error());
        // Entries of other names are built and dropped; reading them moves the reader on and still
        // finds their syntax faults.
        if (auto v = r.read_value(); !v) return fail(v.error());
      }
    }
    // This is known once the object has closed, so the column is that of the closing brace: 10 for
    // {"port":1}.
    if (!have_tag) return r.error_after(missing_field("type")).display();
  } else if (c == '[') {
    if (auto b = r.begin_array(); !b) return fail(b.error());
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) return r.error_after(missing_field("type")).display();
    if (auto e = read_tag(tag)) return *e;
    for (;;) {
      more = r.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto v = r.read_value(); !v) return fail(v.error());
    }
  } else {
    // A syntax fault in the value comes before the complaint about its type, and empty text leaves
    // by the same path.
    auto v = r.read_value();
    if (!v) return fail(v.error());
    return r.error_after(invalid_type(*v, what)).display();
  }
  if (auto end = r.finish(); !end) return fail(end.error());
  return "ok " + tag;
}

TEST(JsonReader, StepByStepFacePositionsFaultsOfMeaning) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"{\"port\":1}", "missing field `type` at line 1 column 10"},
      {"{\"type\":\"probe\",\"type\":\"probe\",\"port\":1}", "duplicate field `type` at line 1 column 22"},
      {"{\"type\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"{\"type\":\"nope\"}",
       "unknown variant `nope`, expected one of `probe`, `hello` at line 1 column 14"},
      {"\"hello\"",
       "invalid type: string \"hello\", expected internally tagged enum Message at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Message at line 1 column 1"},
      {"{\"type\":\"probe\",\"port\":1} x", "trailing characters at line 1 column 27"},
      // A tag given as an array or object is refused before its bracket.
      {"{\"type\":[1]}", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"[{}]", "invalid type: map, expected variant identifier at line 1 column 1"},
      {"{\"type\":tru}", "expected ident at line 1 column 12"},
      // The tag is matched at once: a later syntax fault is never reached.
      {"{\"type\":\"nope\",\"a\":tru}",
       "unknown variant `nope`, expected one of `probe`, `hello` at line 1 column 14"},
      // An escaped key is the tag; other spellings are ordinary keys.
      {"{\"\\u0074ype\":\"probe\"}", "ok probe"},
      {"{\"Type\":\"probe\"}", "missing field `type` at line 1 column 16"},
      {"{\"port\":1,\"type\":\"probe\"}", "ok probe"},
      {"[\"probe\",1]", "ok probe"},
      {"{\"type\":\"probe\",\"port\":1,\"extra\":[1,{\"a\":null}]}", "ok probe"},
      {"{\"type\":\"probe\",\"port\":1}\n  \n", "ok probe"},
      {"{\"type\":\"probe\",\"port\":1,}", "trailing comma at line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(first_pass(c.input), c.expected);
  }
}

TEST(JsonReader, DepthLimitCountsTheOuterValueAsLevelOne) {
  auto nested = [](int levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Objects count the same, and the limit holds inside entries nobody reads.
  std::string objects;
  // Each opening is the five bytes {"a":, so 127 of them fill 635 bytes and the array that would
  // be level 128 opens at column 636.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome(objects + "1" + std::string(127, '}')), "ok");
  EXPECT_EQ(outcome(objects + "[]" + std::string(127, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  // The limit is restored after each closed container: siblings do not add up.
  EXPECT_EQ(outcome("[" + nested(126) + "," + nested(126) + "]"), "ok");

  // Through the step-by-step face the outer object is level 1 too.
  std::string text = "{\"x\":" + nested(126) + "}";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  std::string key;
  // The star takes the bool out of the result: testing the result alone would pass at the closing
  // brace as well, where the call succeeds with false.
  ASSERT_TRUE(*r.next_key(key));
  ASSERT_TRUE(r.read_colon());
  EXPECT_TRUE(r.read_value());
  // The outer object is level 1, so the last of the 127 brackets is level 128; it stands after the
  // five bytes {"x":, at column 5 + 127 = 132.
  std::string deeper = "{\"x\":" + nested(127) + "}";
  Reader r2(deeper);
  ASSERT_TRUE(r2.begin_object());
  ASSERT_TRUE(*r2.next_key(key));
  ASSERT_TRUE(r2.read_colon());
  auto v = r2.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 132");
}

// A skipped value is consumed exactly, its white space before it included
// and nothing after it, and leaves the depth as it found it; its text is
// what lies between the offsets around it (after a peek).
TEST(JsonReader, SkippingAValueConsumesExactlyIt) {
  // Inside the outer object these 126 levels reach 127, the deepest accepted. If skipping the
  // first value left even one level counted, reading "b" would fail.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  struct SkipCase {
    std::string value;  // skipped as the value of "a" in {"a":<value>,"b":<deep>}
    const char* why;
  };
  const std::vector<SkipCase> cases = {
      {"[1,{\"b\":\"x\"},[]]", "a container"},
      {"\"a\\\"b\\u00e9\\uD83D\\uDE00\"", "a string with escapes"},
      {"-1.5e3", "a number"},
      {"null", "a literal"},
      {deep, "a value as deep as the object allows: the depth is given back after it"},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = "{\"a\": \t" + c.value + " ,\"b\":" + deep + "}";
    Reader r(text);
    ASSERT_TRUE(r.begin_object());
    std::string key;
    ASSERT_TRUE(*r.next_key(key));
    ASSERT_TRUE(r.read_colon());
    // peek passes over the space and tab after the colon, so begin falls on the value's first
    // byte; without it the substring would start with white space.
    r.peek();
    const std::size_t begin = r.offset();
    ASSERT_TRUE(r.skip_value());
    // The space placed after the value must stay outside the range, which shows that the skip
    // stops at the value's last byte.
    EXPECT_EQ(text.substr(begin, r.offset() - begin), c.value);
    ASSERT_TRUE(*r.next_key(key));
    EXPECT_EQ(key, "b");
    ASSERT_TRUE(r.read_colon());
    EXPECT_TRUE(r.read_value()) << "the second value is read at the same depth";
    EXPECT_FALSE(*r.next_key(key));
    EXPECT_TRUE(r.finish());
  }
}

TEST(JsonReader, NumberKinds) {
  // The field compared is chosen by kind: u for kU64, i for kI64, f for kF64. negative_zero is
  // needed because -0.0 == 0.0, so f alone cannot say which sign is wanted.
  struct NumberCase {
    std::string input;
    Kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    bool negative_zero = false;
  };
  // A number without fraction or exponent is kU64 if it fits, or kI64 if it is negative and fits;
  // the rest are doubles. So 2^64 - 1 stays an integer, 2^64 does not, and 80.0 and 8e1 are
  // doubles despite their whole value. -0 is a double too, as an integer would lose the sign. A
  // huge exponent on a zero is no overflow: the value is still 0.
  const std::vector<NumberCase> cases = {
      {"0", Kind::kU64, 0},
      {"80", Kind::kU64, 80},
      {"18446744073709551615", Kind::kU64, 18446744073709551615ull},
      {"18446744073709551616", Kind::kF64, 0, 0, 18446744073709551616.0},
      {"-1", Kind::kI64, 0, -1},
      {"-9223372036854775808", Kind::kI64, 0, INT64_MIN},
      {"-9223372036854775809", Kind::kF64, 0, 0, -9223372036854775809.0},
      {"-0", Kind::kF64, 0, 0, 0.0, true},
      {"-0.0", Kind::kF64, 0, 0, 0.0, true},
      {"80.0", Kind::kF64, 0, 0, 80.0},
      {"8e1", Kind::kF64, 0, 0, 80.0},
      {"1E2", Kind::kF64, 0, 0, 100.0},
      {"1e+2", Kind::kF64, 0, 0, 100.0},
      {"1.5e-3", Kind::kF64, 0, 0, 0.0015},
      {"0.1", Kind::kF64, 0, 0, 0.1},
      {"1.7976931348623157e308", Kind::kF64, 0, 0, 1.7976931348623157e308},
      {"5e-324", Kind::kF64, 0, 0, 5e-324},
      // Too small for a double: zero, keeping the sign.
      {"1e-400", Kind::kF64, 0, 0, 0.0},
      {"-1e-400", Kind::kF64, 0, 0, 0.0, true},
      {"0." + std::string(400, '0') + "1", Kind::kF64, 0, 0, 0.0},
      {"0e99999999999999999999", Kind::kF64, 0, 0, 0.0},
      {"123456789012345678901234567890", Kind::kF64, 0, 0, 123456789012345678901234567890.0},
  };
  for (const NumberCase& c : cases) {
    // Cuts the trace short, as one input has 403 characters.
    SCOPED_TRACE(c.input.substr(0, 40));
    auto v = parse(c.input);
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_EQ(v->kind(), c.kind);
    switch (c.kind) {
      case Kind::kU64: EXPECT_EQ(v->as_u64(), c.u); break;
      case Kind::kI64: EXPECT_EQ(v->as_i64(), c.i); break;
      default:
        EXPECT_EQ(v->as_f64(), c.f);
        EXPECT_EQ(std::signbit(v->as_f64()), c.f < 0 || c.negative_zero);
    }
  }
}

TEST(JsonReader, StringsUtf8EscapesAndSurrogates) {
  // An empty fault marks an accepted input; decoded is compared just in that case.
  struct StringCase {
    std::string input;
    std::string decoded;  // when accepted
    std::string fault;    // display text when refused
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const std::vector<StringCase> cases = {
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF", ""},  // U+10FFFF
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", ""},
      {"\"\\u00e9\\u20AC\"", "\xC3\xA9\xE2\x82\xAC", ""},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80", ""},
      {"\"a\\u0000b\"", std::string("a\0b", 3), ""},
      {"\"\x7F/\"", "\x7F/", ""},
      {"\"\xC0\x80\"", "", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xE0\x80\xAF\"", "", "invalid unicode code point at line 1 column 5"},      // overlong
      {"\"\xED\xA0\x80\"", "", "invalid unicode code point at line 1 column 5"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "", "invalid unicode code point at line 1 column 6"},  // beyond U+10FFFF
      {"\"\xE2\x82\"", "", "invalid unicode code point at line 1 column 4"},          // truncated
      {"\"\x80\"", "", "invalid unicode code point at line 1 column 3"},              // lone continuation
      {"\"\xF5\x80\x80\x80\"", "", "invalid unicode code point at line 1 column 6"},
      {"\"\xFF\"", "", "invalid unicode code point at line 1 column 3"},
      // The UTF-8 test runs on the complete string: an earlier control
      // character or the end of the text wins.
      {"\"\xC0\x01\"", "", control + " at line 1 column 3"},
      {"\"\xC0", "", "EOF while parsing a string at line 1 column 2"},
      {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF", ""},
      {"\"\\uD800\\uD800\"", "", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800", "", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uDFFF\"", "", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\U0041\"", "", "invalid escape at line 1 column 3"},
      {"\"\\'\"", "", "invalid escape at line 1 column 3"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    // Skipping builds no string, yet it must apply the same escape and UTF-8 rules, or an unread
    // entry could hide a fault.
    EXPECT_EQ(skipped_outcome(c.input), c.fault.empty() ? "ok" : c.fault) << "skipped unbuilt";
    auto v = parse(c.input);
    if (c.fault.empty()) {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->as_string(), c.decoded);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().display(), c.fault);
    }
  }
}

TEST(JsonReader, KeepsRepeatedKeysInDocumentOrder) {
  auto v = parse(R"({"b":1,"a":{"x":[true,false,null]},"b":"two"})");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  // Both "b" entries survive, so the later one stays reachable by index.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value.as_string(), "two");
  EXPECT_EQ(v->find("b")->as_u64(), 1u);  // find gives the first
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(o[1].value.find("x")->as_array().size(), 3u);
}

TEST(JsonReader, ValuesCopyAndMoveDeepTrees) {
  auto v = parse(R"([{"a":["x",1,-2,2.5,{"b":null}]},"s"])");
  ASSERT_TRUE(v);
  // The later steps compare with *v, which must stay unchanged throughout: writing into the moved
  // tree and finding it unequal shows that the copy shares no items with the original.
  Value copy = *v;
  EXPECT_EQ(copy, *v);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, *v);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): moved-from is null by contract
  moved.as_array()[1] = Value::string("t");
  EXPECT_FALSE(moved == *v);
  moved = *v;
  EXPECT_EQ(moved, *v);
}

// Past some length an array grows by a path of its own; every kind of item,
// the heavy ones (strings, arrays, objects) too, must come through each
// growth step unchanged, and a fault near the end must still be reported.
TEST(JsonReader, LongArraysKeepEveryItem) {
  // Five item kinds take turns, so 300,000 items give 60,000 of each, and growth steps meet light
  // and heavy items mixed.
  constexpr int kItems = 300'000;
  std::string text = "[";
  for (int i = 0; i < kItems; ++i) {
    if (i) text += ',';
    switch (i % 5) {
      case 0: text += std::to_string(i); break;
      case 1: text += "\"s" + std::to_string(i) + "\""; break;
      case 2: text += "[" + std::to_string(i) + "]"; break;
      case 3: text += "{\"k\":" + std::to_string(i) + "}"; break;
      // Reached for i = 4, 9, 14 and so on, so -0, which would be a double, does not occur and
      // each of these items is a kI64.
      default: text += "-" + std::to_string(i); break;
    }
  }
  // text is kept without its closing bracket so that it can be ended twice: properly here, and
  // with a trailing comma in the last check.
  auto v = parse(text + "]");
  ASSERT_TRUE(v) << v.error().display();
  const Array& items = v->as_array();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    const Value& item = items[static_cast<std::size_t>(i)];
    const auto u = static_cast<std::uint64_t>(i);
    bool same = false;
    switch (i % 5) {
      case 0: same = item.is_u64() && item.as_u64() == u; break;
      case 1: same = item.is_string() && item.as_string() == "s" + std::to_string(i); break;
      case 2: same = item.is_array() && item.as_array().size() == 1 && item.as_array()[0].as_u64() == u; break;
      case 3: same = item.find("k") && item.find("k")->as_u64() == u; break;
      default: same = item.is_i64() && item.as_i64() == -static_cast<std::int64_t>(i); break;
    }
    // FAIL leaves the test at the first changed item, so one bad growth step does not print
    // thousands of failures.
    if (!same) FAIL() << "item " << i << " changed";
  }
  // The added comma is byte size + 1 and the bracket byte size + 2; a trailing comma is reported
  // at the bracket.
  EXPECT_EQ(outcome(text + ",]"), "trailing comma at line 1 column " + std::to_string(text.size() + 2));
}

}  // namespace
}  // namespace qf::json
