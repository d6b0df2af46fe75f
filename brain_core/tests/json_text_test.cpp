// Tests of the exact JSON writer and the strict JSON reader.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text/json_text.hpp"

using namespace brain_core;

namespace {

// The text must parse, because the result is dereferenced straight after the check. Failures are
// recorded with EXPECT_ macros, since ASSERT_ macros need a function that returns void, and they
// are charged to the calling test.
float f32_from_text(const std::string& text) {
  auto doc = json_parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  float f = 0;
  // The path does not select anything inside the document. It is the name an error message puts in
  // front of the problem.
  auto st = json_read(*doc, JsonPath("x"), f);
  EXPECT_TRUE(st.ok()) << text << ": " << st.error();
  return f;
}

}  // namespace

// The table pins where the layout switches: plain digits from 1e-6 up to 1e12, an exponent at 1e-7
// and at 1e13. Whole numbers keep ".0" in the plain layout but not before an exponent, so 1e12f
// ends in ".0" and 1e13f is just "1e13". The digits are the fewest that read back to the same
// float: denorm_min is about 1.4e-45, yet "1e-45" is enough to find it again. JSON has no form for
// NaN and the infinities, so they become null.
TEST(JsonNumberLayout, Float32UsesShortestRoundTripDigitsInTheFixedLayout) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.8f, "0.8"},
      {1.0f, "1.0"},
      {0.3f, "0.3"},
      {0.7f, "0.7"},
      {0.9f, "0.9"},
      {0.005f, "0.005"},
      {100.0f, "100.0"},
      {-2.5f, "-2.5"},
      {12.34f, "12.34"},
      {1234567.0f, "1234567.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},   // 13 integer digits stay plain
      {1e13f, "1e13"},              // 14 do not
      {1.5e13f, "1.5e13"},
      {0.001234f, "0.001234"},
      {0.000001f, "0.000001"},      // kk = -5 is still plain
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e20f, "1e20"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_f32_text(c.value), c.text) << c.text;
}

// The switch points depend on the type, so a value must be written by the function for its own
// width. 0.000001 is plain as a float but "1e-6" as a double, while 1e15 is still plain here.
// Widening 0.3f first keeps its exact value, and the shortest double digits for that are
// "0.30000001192092896" instead of "0.3".
TEST(JsonNumberLayout, Float64UsesItsOwnThresholds) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.3, "0.3"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345.6, "123456789012345.6"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-1.25e-300, "-1.25e-300"},
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_f64_text(c.value), c.text) << c.text;
}

// This is a sample of 20000 random bit patterns rather than a full sweep. Drawing bits instead of
// values gives large, tiny and subnormal floats of both signs. The fixed seed makes a failure
// repeatable.
TEST(JsonNumberLayout, EveryFloat32ReadsBackBitForBit) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const float f = std::bit_cast<float>(bits(rng));
    // NaN and the infinities are written as null, which a float read refuses, so they cannot make
    // the round trip.
    if (!std::isfinite(f)) continue;
    const std::string text = json_f32_text(f);
    // Comparing bits catches a lost sign on zero, which == would miss because -0.0f == 0.0f.
    EXPECT_EQ(std::bit_cast<uint32_t>(f32_from_text(text)), std::bit_cast<uint32_t>(f)) << text;
  }
}

// The slash, 0x7F and non-ASCII text pass through unchanged. A control character takes its short
// escape where JSON has one and otherwise four lowercase hex digits, as 0x1F shows.
TEST(JsonWriterTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  JsonWriter w;
  w.begin_array();
  w.string(std::string("a\"b\\c/\n\t\b\f\r\x01\x1f\x7f", 14) + "é€😀");
  // The explicit length keeps the NUL and the "y" after it; a plain C string would end at "x".
  w.string(std::string_view("x\0y", 3));
  w.end_array();
  EXPECT_EQ(w.text(), "[\"a\\\"b\\\\c/\\n\\t\\b\\f\\r\\u0001\\u001f\x7f" "é€😀\",\"x\\u0000y\"]");
}

// Names are repaired as well as values, so bad bytes in a map key cannot spoil the document
// either.
TEST(JsonWriterTest, IllFormedUtf8IsWrittenAsReplacementCharacters) {
  JsonWriter w;
  w.begin_object();
  // The literals are split because a hex escape takes in every hex digit that follows: "\xff"
  // written together with "b" would be read as one escape, 0xFFB.
  w.field("k\xff", "a\xff" "b\xe2\x82" "c\xed\xa0\x80");
  w.end_object();
  // One U+FFFD per maximal subpart: \xff, \xe2\x82, then \xed \xa0 \x80 (a surrogate) as three.
  EXPECT_EQ(w.text(), "{\"k\uFFFD\":\"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\"}");
  // The strict reader refuses ill-formed UTF-8 inside strings, so parsing the output shows that
  // the repair was complete.
  EXPECT_TRUE(json_parse(w.text()).ok());
}

// The writer puts in the commas itself, also after a nested container has closed, so callers only
// open, write and close. Vectors keep their order and std::map brings its own sorted one. Hash
// containers have no fixed order, so their entries must be sorted for the text to be repeatable:
// q, c, m comes out as c, m, q.
TEST(JsonWriterTest, PlacesCommasAndWritesContainersInTheirOrder) {
  JsonWriter w;
  w.begin_object();
  w.field("n", int64_t{-3});
  // This is the largest uint64_t. Passing it through a double would round it, since a double holds
  // whole numbers exactly only up to 2^53.
  w.field("u", uint64_t{18446744073709551615ull});
  w.field("f", 1.0f);
  w.field("b", false);
  w.field("s", std::string("x"));
  // An empty optional still writes its member, with null as the value; the name is not left out.
  w.field("none", std::optional<std::string>());
  w.field("some", std::optional<std::string>("y"));
  w.field("list", std::vector<std::string>{"b", "a"});
  w.field("empty", std::vector<uint32_t>{});
  w.field("map", std::map<std::string, float>{{"z", 0.5f}, {"a", 2.0f}});
  w.field("hashed", std::unordered_map<std::string, float>{{"q", 1.0f}, {"c", 0.25f}, {"m", 3.0f}});
  w.field("set", std::unordered_set<std::string>{"k", "d", "x"});
  // key() starts a member whose value is whatever is written next, here a whole array. The comma
  // before "nested" comes from the writer too.
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"n\":-3,\"u\":18446744073709551615,\"f\":1.0,\"b\":false,\"s\":\"x\",\"none\":null,\"some\":\"y\","
            "\"list\":[\"b\",\"a\"],\"empty\":[],\"map\":{\"a\":2.0,\"z\":0.5},"
            "\"hashed\":{\"c\":0.25,\"m\":3.0,\"q\":1.0},\"set\":[\"d\",\"k\",\"x\"],\"nested\":[{},[],null]}");
}

// Members are kept as a list in text order, so both "b" entries survive and a later step decides
// what a repeat means. Numbers keep their source text and are converted only when read into a
// type.
TEST(JsonParseTest, ReadsValuesKeepingMemberOrderAndRepeatedNames) {
  auto doc = json_parse(" \t\r\n{\"b\":1,\"a\":[true,false,null,\"s\\u00e9\\ud83d\\ude00\\/\"],\"b\":-0.5e1}\n ");
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->is_object());
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].name, "b");
  EXPECT_TRUE(doc->members[0].value.integral);
  EXPECT_EQ(doc->members[0].value.text, "1");
  const JsonValue& a = doc->members[1].value;
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_TRUE(a.items[0].boolean);
  // The kind is checked here because a false flag by itself would not tell this item from one that
  // is no boolean at all.
  EXPECT_EQ(a.items[1].kind, JsonValue::Kind::kBool);
  EXPECT_TRUE(a.items[2].is_null());
  // The two surrogate escapes join into one code point, and an escaped slash reads as a plain one.
  EXPECT_EQ(a.items[3].text, "sé😀/");
  // "-0.5e1" equals -5, but the flag follows the spelling: a fraction or an exponent makes a
  // number non-integral.
  EXPECT_FALSE(doc->members[2].value.integral);
  EXPECT_EQ(doc->members[2].value.text, "-0.5e1");
}

// Positions are byte offsets from zero. A text that ends too early reports its length, as "[1,2"
// gives 4, and a misspelled word reports its start. A lone surrogate is reported just behind the
// last escape read: byte 7 for one escape, byte 13 when a second one follows that does not
// complete the pair. A byte order mark and a vertical tab count as neither whitespace nor a value.
TEST(JsonParseTest, RefusesMalformedTextWithThePosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid JSON at byte 0: unexpected end of text, expected a value"},
      {"   ", "invalid JSON at byte 3: unexpected end of text, expected a value"},
      {"{\"a\":1", "invalid JSON at byte 6: unexpected end of text inside an object"},
      {"{\"a\":", "invalid JSON at byte 5: unexpected end of text, expected a value"},
      {"{\"a\"", "invalid JSON at byte 4: expected ':' after a member name"},
      {"{\"a", "invalid JSON at byte 3: unexpected end of text inside a string"},
      {"[1,2", "invalid JSON at byte 4: unexpected end of text inside an array"},
      {"[1,]", "invalid JSON at byte 3: expected a value"},
      {"{\"a\":1,}", "invalid JSON at byte 7: expected a member name"},
      {"{a:1}", "invalid JSON at byte 1: expected a member name"},
      {"{\"a\":1}{}", "invalid JSON at byte 7: trailing characters after the JSON value"},
      {"{\"a\":1} x", "invalid JSON at byte 8: trailing characters after the JSON value"},
      {"tru", "invalid JSON at byte 0: expected a value"},
      {"nul", "invalid JSON at byte 0: expected a value"},
      {"01", "invalid JSON at byte 1: invalid number: leading zero"},
      {"1.", "invalid JSON at byte 2: invalid number: expected a digit after '.'"},
      {".5", "invalid JSON at byte 0: expected a value"},
      {"-", "invalid JSON at byte 1: invalid number"},
      {"+1", "invalid JSON at byte 0: expected a value"},
      {"1e", "invalid JSON at byte 2: invalid number: expected a digit in the exponent"},
      {"NaN", "invalid JSON at byte 0: expected a value"},
      {"\"a\nb\"", "invalid JSON at byte 2: control character inside a string"},
      {"\"\\x\"", "invalid JSON at byte 2: invalid escape inside a string"},
      {"\"\\u12\"", "invalid JSON at byte 5: invalid hex digit in a \\u escape"},
      {"\"\\u12", "invalid JSON at byte 5: unexpected end of text in a \\u escape"},
      {"\"\\ud800\"", "invalid JSON at byte 7: lone leading surrogate in a \\u escape"},
      {"\"\\ud800\\u0041\"", "invalid JSON at byte 13: lone leading surrogate in a \\u escape"},
      {"\"\\udc00\"", "invalid JSON at byte 7: lone trailing surrogate in a \\u escape"},
      {"\"\xff\"", "invalid JSON at byte 1: invalid UTF-8 inside a string"},
      {"\xef\xbb\xbf{}", "invalid JSON at byte 0: expected a value"},
      {"\v{}", "invalid JSON at byte 0: expected a value"},
  };
  // ASSERT_FALSE leaves the whole test, not just this round, so the cases after an accepted text
  // do not run.
  for (const auto& c : cases) {
    auto r = json_parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Arrays and objects alternate so that both kinds count towards the depth; three levels give
// [{"k":[]}].
TEST(JsonParseTest, AcceptsNestingUpTo127LevelsAndRefuses128) {
  auto nested = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
    // The test runs before the decrement, so the body sees levels-1 down to 0 and the unsigned
    // index is not used after it wraps. The closers must come in this reversed order to match the
    // openers.
    for (size_t i = levels; i-- > 0;) s += (i % 2 == 0) ? "]" : "}";
    return s;
  };
  EXPECT_TRUE(json_parse(nested(127)).ok());
  auto deep = json_parse(nested(128));
  ASSERT_FALSE(deep.ok());
  // With 128 levels the innermost one is an object whose member has no value, so the text would
  // fail anyway. Only the message shows that the depth limit stopped it.
  EXPECT_NE(deep.error().find("nesting deeper than 127 levels"), std::string::npos) << deep.error();
  // A very deep text fails without exhausting the stack.
  EXPECT_FALSE(json_parse(std::string(100000, '[')).ok());
}

// The spelling decides, not the value: "1.0" and "1e2" are whole numbers but are refused for every
// integer type. "-0" is accepted even by the unsigned types. The other rows sit on the edges of
// the ranges, such as 4294967295 and 4294967296 for uint32_t.
TEST(JsonReadTest, IntegersAcceptOnlyPlainIntegersInRange) {
  struct Case {
    const char* text;
    bool u32_ok;
    bool u64_ok;
    bool i64_ok;
  } cases[] = {
      {"0", true, true, true},
      {"-0", true, true, true},
      {"4294967295", true, true, true},
      {"4294967296", false, true, true},
      {"-1", false, false, true},
      {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false},
      {"9223372036854775807", false, true, true},
      {"-9223372036854775808", false, false, true},
      {"-9223372036854775809", false, false, false},
      {"1.0", false, false, false},
      {"1e2", false, false, false},
      {"\"1\"", false, false, false},
      {"true", false, false, false},
      {"null", false, false, false},
  };
  for (const auto& c : cases) {
    auto doc = json_parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    uint32_t u32 = 7;
    uint64_t u64 = 7;
    int64_t i64 = 7;
    EXPECT_EQ(json_read(*doc, JsonPath("v"), u32).ok(), c.u32_ok) << c.text;
    EXPECT_EQ(json_read(*doc, JsonPath("v"), u64).ok(), c.u64_ok) << c.text;
    EXPECT_EQ(json_read(*doc, JsonPath("v"), i64).ok(), c.i64_ok) << c.text;
  }
  auto doc = json_parse("4294967296");
  uint32_t u32 = 7;
  auto st = json_read(*doc, JsonPath("stage.days"), u32);
  ASSERT_FALSE(st.ok());
  // The message joins the path exactly as given, the allowed range and the number as it stood in
  // the text.
  EXPECT_EQ(st.error(), "stage.days: expected an integer from 0 to 4294967295, found 4294967296");
  // A failed read leaves the target alone, so a default set beforehand survives.
  EXPECT_EQ(u32, 7u);
}

// Too small and too large are treated differently. 1e-50 rounds to zero, keeps its sign and is
// accepted, while 1e39 lies above the largest float, about 3.4e38, and is refused instead of
// becoming infinity.
TEST(JsonReadTest, FloatsAcceptAnyNumberThatFitsTheirRange) {
  EXPECT_EQ(f32_from_text("1"), 1.0f);
  EXPECT_EQ(f32_from_text("-12"), -12.0f);
  EXPECT_EQ(f32_from_text("0.30000001192092896"), 0.3f);
  EXPECT_EQ(f32_from_text("2.5E-1"), 0.25f);
  EXPECT_EQ(f32_from_text("1e-50"), 0.0f);
  EXPECT_TRUE(std::signbit(f32_from_text("-1e-50")));
  EXPECT_EQ(f32_from_text("123456789012345678901234567890"), 123456789012345678901234567890.0f);
  EXPECT_EQ(f32_from_text("3.4028235e38"), std::numeric_limits<float>::max());
  for (const char* text : {"1e39", "-3.5e38", "1e400", "\"1\"", "null", "[]"}) {
    auto doc = json_parse(text);
    ASSERT_TRUE(doc.ok());
    float f = 5;
    EXPECT_FALSE(json_read(*doc, JsonPath("x"), f).ok()) << text;
    EXPECT_EQ(f, 5.0f);
  }
  // The same text fits a double, so the refusal above depends on the target type and not on the
  // parser.
  double d = 0;
  auto doc = json_parse("1e39");
  EXPECT_TRUE(json_read(*doc, JsonPath("x"), d).ok());
  EXPECT_EQ(d, 1e39);
}

TEST(JsonReadTest, TextsFlagsAndOptionalsAreStrict) {
  auto doc = json_parse("[\"a\",true,null,1,\"b\"]");
  ASSERT_TRUE(doc.ok());
  const auto& it = doc->items;
  std::string s;
  bool b = false;
  // Starting with a value proves that null clears the optional and does not merely leave it
  // untouched. Null is accepted only by the optional; the plain string refuses it.
  std::optional<std::string> o = "keep";
  EXPECT_TRUE(json_read(it[0], JsonPath("x"), s).ok());
  EXPECT_EQ(s, "a");
  EXPECT_FALSE(json_read(it[1], JsonPath("x"), s).ok());
  EXPECT_FALSE(json_read(it[2], JsonPath("x"), s).ok());
  EXPECT_TRUE(json_read(it[1], JsonPath("x"), b).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(json_read(it[3], JsonPath("x"), b).ok());
  EXPECT_TRUE(json_read(it[2], JsonPath("x"), o).ok());
  EXPECT_FALSE(o.has_value());
  EXPECT_TRUE(json_read(it[4], JsonPath("x"), o).ok());
  EXPECT_EQ(o, "b");
  // An optional admits null besides its own type and nothing more, so a number is still an error.
  EXPECT_FALSE(json_read(it[3], JsonPath("x"), o).ok());
}

// Repeats are settled by the target type. The document holds "a" twice, and a map takes 3, the
// later value. A set drops the second "x" without an error, and a vector keeps both.
TEST(JsonReadTest, MapsKeepTheLaterMemberAndSetsCountRepeatsOnce) {
  auto doc = json_parse("{\"m\":{\"a\":1,\"b\":2,\"a\":3},\"s\":[\"x\",\"y\",\"x\"],\"l\":[\"x\",\"x\"]}");
  ASSERT_TRUE(doc.ok());
  std::map<std::string, float> m;
  std::unordered_map<std::string, float> um;
  std::unordered_set<std::string> s;
  std::vector<std::string> l;
  ASSERT_TRUE(json_read(doc->members[0].value, JsonPath("m"), m).ok());
  ASSERT_TRUE(json_read(doc->members[0].value, JsonPath("m"), um).ok());
  ASSERT_TRUE(json_read(doc->members[1].value, JsonPath("s"), s).ok());
  ASSERT_TRUE(json_read(doc->members[2].value, JsonPath("l"), l).ok());
  EXPECT_EQ(m, (std::map<std::string, float>{{"a", 3.0f}, {"b", 2.0f}}));
  EXPECT_EQ(um.at("a"), 3.0f);
  EXPECT_EQ(s, (std::unordered_set<std::string>{"x", "y"}));
  EXPECT_EQ(l, (std::vector<std::string>{"x", "x"}));
  // An array is not turned into a map; the message names both the expected and the found kind.
  auto bad = json_read(doc->members[1].value, JsonPath("m"), m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "m: expected an object, found an array");
}

namespace {

struct Sample {
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<float> values;
};

// json_read_text<Sample> depends on this overload. The order of the field list matters: it gives
// the positions in the array form, and the first absent field in this order is the one reported.
Status json_read(const JsonValue& v, const JsonPath& p, Sample& out) {
  return json_read_record(v, p,
                          {json_field("name", out.name), json_field("count", out.count),
                           json_field_may_be_missing("note", out.note), json_field("values", out.values)});
}

// "sample" becomes the root of each error path, as in "sample.values[1]".
Result<Sample> read_sample(const std::string& text) { return json_read_text<Sample>(text, "sample"); }

}  // namespace

// In an object the fields are matched by name, so their order is free and the nested "extra" value
// is skipped whole. In an array they are matched by position.
TEST(JsonRecordTest, ReadsObjectsInAnyOrderAndSkipsUnknownKeys) {
  auto r = read_sample(
      "{\"values\":[1,0.5],\"extra\":{\"deep\":[[[{\"x\":null}]]]},\"count\":3,\"name\":\"n\",\"note\":null}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 3u);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->values, (std::vector<float>{1.0f, 0.5f}));
  // Leaving out "note" is fine only because it was registered as a field that may be missing.
  auto missing_note = read_sample("{\"name\":\"n\",\"count\":3,\"values\":[]}");
  ASSERT_TRUE(missing_note.ok()) << missing_note.error();
  auto array_form = read_sample("[\"n\",4,\"hello\",[2]]");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(array_form->note, "hello");
  EXPECT_EQ(array_form->count, 4u);
}

// Unlike a map, a record refuses a repeated name. {"count":1} lacks both "name" and "values", and
// "name" is reported because it is listed first. The array form must have exactly four values, so
// "note" may be null there but cannot be dropped. Syntax errors carry the same "sample: " prefix,
// with the byte position behind it.
TEST(JsonRecordTest, RefusesMalformedRecordsWithAClearError) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"name\":\"n\",\"count\":3,\"count\":4,\"values\":[]}", "sample: duplicate field `count`"},
      {"{\"name\":\"n\",\"values\":[]}", "sample: missing field `count`"},
      {"{\"count\":1}", "sample: missing field `name`"},
      {"{\"name\":null,\"count\":3,\"values\":[]}", "sample.name: expected a string, found null"},
      {"{\"name\":\"n\",\"count\":3,\"values\":[1,\"x\"]}", "sample.values[1]: expected a number, found a string"},
      {"{\"name\":\"n\",\"count\":-3,\"values\":[]}",
       "sample.count: expected an integer from 0 to 4294967295, found -3"},
      {"{\"name\":\"n\",\"count\":3,\"note\":5,\"values\":[]}", "sample.note: expected a string, found 5"},
      {"[\"n\",4,null]", "sample: expected an array of 4 values, found 3"},
      {"[\"n\",4,null,[],1]", "sample: expected an array of 4 values, found 5"},
      {"\"n\"", "sample: expected an object or an array, found a string"},
      {"{\"name\":\"n\",\"count\":3,\"values\":[]", "sample: invalid JSON at byte 33: unexpected end of text inside an object"},
  };
  for (const auto& c : cases) {
    auto r = read_sample(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}
