// The reply writer's primitives in both forms: number texts, string escapes,
// key order and the generic value pass-through.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "api/json_writer.hpp"
#include "core/memory_id.hpp"
#include "core/text/json_text.hpp"
#include "core/text/utf8.hpp"

namespace velmorinth_service::api {
namespace {

// Drives the reply writer in its direct and value forms and compares the whole text it produces.
// The callback helper gives each check a fresh writer and takes the finished text, so no state
// passes from one check to the next. Fixed tables pin number texts, escapes and key order; the
// later tests compare random strings and nested values with slower, simpler reference versions
// built here. The random runs start from fixed seeds, so a failing round comes back on a rerun.
std::string in_form(JsonForm form, const std::function<void(ReplyWriter&)>& write) {
  ReplyWriter w(form);
  write(w);
  return w.take();
}

// One float with its expected text in each form. The direct text is the shortest that reads back
// as the same float; the value form widens the float to double first, so 0.7F shows the double's
// digits, 0.699999988079071.
struct FloatCase {
  float value;
  const char* direct;
  const char* value_form;
};

TEST(ReplyWriterTest, Float32TextsDifferBetweenTheForms) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Several rows sit on either side of the switch to an exponent. In the direct form 1e12F is
  // still written out and 1e13F is not, while the value form, following the rule for doubles,
  // writes both out. NaN and the infinities have no JSON number, so they become null.
  const FloatCase cases[] = {
      {0.7F, "0.7", "0.699999988079071"},
      {0.1F, "0.1", "0.10000000149011612"},
      {1.0F, "1.0", "1.0"},
      {1e-7F, "1e-7", "1.0000000116860974e-7"},
      {0.000001F, "0.000001", "9.999999974752427e-7"},
      {-0.0F, "-0.0", "-0.0"},
      {0.0F, "0.0", "0.0"},
      {-2.5F, "-2.5", "-2.5"},
      {123456789.0F, "123456790.0", "123456792.0"},
      {1e12F, "1000000000000.0", "999999995904.0"},
      {1e13F, "1e13", "9999999827968.0"},
      {1e20F, "1e20", "1.0000000200408773e20"},
      {std::numeric_limits<float>::max(), "3.4028235e38", "3.4028234663852886e38"},
      {std::nanf(""), "null", "null"},
      {kInf, "null", "null"},
      {-kInf, "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direct);
    EXPECT_EQ(in_form(JsonForm::kDirect, [&](ReplyWriter& w) { w.f32(c.value); }), c.direct);
    EXPECT_EQ(in_form(JsonForm::kValue, [&](ReplyWriter& w) { w.f32(c.value); }), c.value_form);
  }
}

// The switch points for doubles are pinned from both sides: 1e15 is written out and 1e16 is not,
// 0.00001 is written out and 0.000001 becomes 1e-6. The small end differs from the direct float
// text, where 0.000001F stays plain.
TEST(ReplyWriterTest, Float64IsTheSameInBothForms) {
  for (auto form : {JsonForm::kDirect, JsonForm::kValue}) {
    EXPECT_EQ(in_form(form, [](ReplyWriter& w) { w.f64(0.1); }), "0.1");
    EXPECT_EQ(in_form(form, [](ReplyWriter& w) { w.f64(1e16); }), "1e16");
    EXPECT_EQ(in_form(form, [](ReplyWriter& w) { w.f64(1e15); }), "1000000000000000.0");
    EXPECT_EQ(in_form(form, [](ReplyWriter& w) { w.f64(0.00001); }), "0.00001");
    EXPECT_EQ(in_form(form, [](ReplyWriter& w) { w.f64(0.000001); }), "1e-6");
    EXPECT_EQ(in_form(form, [](ReplyWriter& w) { w.f64(-std::numeric_limits<double>::infinity()); }), "null");
  }
}

TEST(ReplyWriterTest, IntegersOfEveryWidth) {
  const auto u128_max = ~static_cast<unsigned __int128>(0);
  // The cast makes the product 128 bits wide; in 64 bits it would wrap, as the largest value there
  // is about 1.8e19. Split at 10^19, this number is 10 and 0, and with 7 added it is 10 and 7, so
  // a low part written without padding would read 100 or 107.
  const auto ten20 = static_cast<unsigned __int128>(10'000'000'000ULL) * 10'000'000'000ULL;
  const std::pair<std::function<void(ReplyWriter&)>, const char*> cases[] = {
      {[](ReplyWriter& w) { w.int64(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {[](ReplyWriter& w) { w.int64(0); }, "0"},
      {[](ReplyWriter& w) { w.uint64(std::numeric_limits<uint64_t>::max()); }, "18446744073709551615"},
      {[](ReplyWriter& w) { w.uint128(0); }, "0"},
      {[](ReplyWriter& w) { w.uint128(static_cast<unsigned __int128>(1) << 64); }, "18446744073709551616"},
      // A low part of all zeros keeps its 19 digits.
      {[=](ReplyWriter& w) { w.uint128(ten20); }, "100000000000000000000"},
      {[=](ReplyWriter& w) { w.uint128(ten20 + 7); }, "100000000000000000007"},
      {[=](ReplyWriter& w) { w.uint128(u128_max); }, "340282366920938463463374607431768211455"},
  };
  for (const auto& [write, expected] : cases) {
    EXPECT_EQ(in_form(JsonForm::kDirect, write), expected);
  }
}

// The row with a NUL passes its length, 12, because the string would otherwise end at that byte.
// In the last row the literal is split after \xFF because the b that follows is a hex digit and
// would be read as part of the escape.
TEST(ReplyWriterTest, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("nul \0 unit \x1f", 12), R"("nul \u0000 unit \u001f")"},
      {"\x0b\x01", R"("\u000b\u0001")"},
      // Solidus, DEL and non-ASCII stay as they are.
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal invalid subpart.
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(in_form(JsonForm::kDirect, [&](ReplyWriter& w) { w.string(text); }), expected);
    // Keys take the same escapes.
    EXPECT_EQ(in_form(JsonForm::kDirect,
                      [&](ReplyWriter& w) {
                        // A null value completes the member, so the expected string text can be
                        // reused unchanged as the key's text.
                        w.begin_object();
                        w.key(text);
                        w.null();
                        w.end_object();
                      }),
              "{" + expected + ":null}");
  }
}

// Writes {"b":{"z":1,"a":[{"y":true,"x":false}]},"a":null,"B":"s"} in the
// order given: the keys of nested objects too are out of order.
void nested_out_of_order(ReplyWriter& w) {
  // The writer supplies commas and colons itself; the caller only has to put a key before each
  // value in an object and close what it opened, innermost first.
  w.begin_object();
  w.key("b");
  w.begin_object();
  w.key("z");
  w.uint64(1);
  w.key("a");
  w.begin_array();
  w.begin_object();
  w.key("y");
  w.boolean(true);
  w.key("x");
  w.boolean(false);
  w.end_object();
  // An empty object is the second array element. It must keep its comma and braces in both forms,
  // although there are no members to sort.
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.key("a");
  w.null();
  w.key("B");
  w.string("s");
  w.end_object();
}

TEST(ReplyWriterTest, DirectFormKeepsTheWrittenOrder) {
  EXPECT_EQ(in_form(JsonForm::kDirect, nested_out_of_order),
            R"({"b":{"z":1,"a":[{"y":true,"x":false},{}]},"a":null,"B":"s"})");
}

// Upper-case B is byte 0x42 and a is 0x61, so B moves to the front; an order that ignored case
// would put it after a.
TEST(ReplyWriterTest, ValueFormSortsKeysAtEveryDepthAndKeepsArrayOrder) {
  EXPECT_EQ(in_form(JsonForm::kValue, nested_out_of_order),
            R"({"B":"s","a":null,"b":{"a":[{"x":false,"y":true},{}],"z":1}})");
}

TEST(ReplyWriterTest, ValueFormOrdersByBytesAndKeepsTheLaterOfTwoEqualKeys) {
  const std::string text = in_form(JsonForm::kValue, [](ReplyWriter& w) {
    w.begin_object();
    w.key("\xC3\xA9");  // é sorts after every ASCII key
    w.uint64(1);
    w.key("ab");
    w.uint64(2);
    w.key("a");
    w.uint64(3);
    w.key("ab");
    w.uint64(4);
    w.key("_");
    w.uint64(5);
    w.key("");
    w.uint64(6);
    w.end_object();
  });
  // The empty key comes first, then _ (0x5F), then a before ab because a prefix sorts ahead of the
  // longer key. The key ab holds 4, the later value, not 2. The byte 0xC3 sorts last only if bytes
  // compare as unsigned.
  EXPECT_EQ(text, "{\"\":6,\"_\":5,\"a\":3,\"ab\":4,\"\xC3\xA9\":1}");
}

TEST(ReplyWriterTest, ValueFormSortsRawKeysNotTheirEscapedText) {
  // Escaped, the tab key reads "\t" (a backslash, 0x5C) and would sort after
  // "Z"; as a key its byte 0x09 sorts first.
  const std::string text = in_form(JsonForm::kValue, [](ReplyWriter& w) {
    w.begin_object();
    w.key("Z");
    w.uint64(1);
    w.key("\t");
    w.uint64(2);
    w.end_object();
  });
  EXPECT_EQ(text, R"({"\t":2,"Z":1})");
}

TEST(ReplyWriterTest, SortingAnInnerObjectLeavesTheOuterOneIntact) {
  // The inner object shrinks (a repeated key is dropped) before the outer one
  // sorts its members around it.
  const std::string text = in_form(JsonForm::kValue, [](ReplyWriter& w) {
    w.begin_array();
    w.begin_object();
    w.key("m");
    w.begin_object();
    w.key("k");
    w.string("first, long value");
    w.key("k");
    w.string("v");
    w.end_object();
    w.key("c");
    w.uint64(1);
    w.end_object();
    w.uint64(9);
    w.end_array();
  });
  // The inner object ends up with just the second k, so it is shorter than what was written, and c
  // then moves ahead of m. The 9 after it shows that the array goes on correctly once both sorts
  // are done.
  EXPECT_EQ(text, R"([{"c":1,"m":{"k":"v"}},9])");
}

TEST(ReplyWriterTest, UuidsAreHyphenatedLowerCase) {
  // The input is in upper case, so a plain copy of it would not give the expected lower-case text.
  auto id = brain_core::MemoryId::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(in_form(JsonForm::kDirect, [&](ReplyWriter& w) { w.uuid(*id); }),
            R"("3f2504e0-4f89-41d3-9a0c-0305e82c3301")");
}

// Accepted texts follow the JSON number grammar and keep their exact spelling, trailing zeros and
// E+ included. Since nothing is converted, 18446744073709551616, one more than 64 bits can hold,
// passes too. A text such as 1,2 has to be refused as a whole, or it would add an element to the
// array around it.
TEST(ReplyWriterTest, RawNumbersPassUnchangedAndNonNumbersBecomeNull) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1", "0.1"},       {"1.0", "1.0"},   {"-0.0", "-0.0"},   {"1e-7", "1e-7"},
      {"0.10000", "0.10000"}, {"12E+3", "12E+3"}, {"18446744073709551616", "18446744073709551616"},
      {"", "null"},         {"-", "null"},    {"01", "null"},     {"1.", "null"},
      {".5", "null"},       {"1e", "null"},   {"NaN", "null"},    {"1,2", "null"},
      {"1 ", "null"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(in_form(JsonForm::kValue, [&](ReplyWriter& w) { w.raw_number(text); }), expected) << text;
  }
}

TEST(ReplyWriterTest, GenericValuesKeepNumberTextsAndSortInValueForm) {
  // The escape for é is decoded on parsing and must come back as its two raw bytes, while the
  // newline is escaped again. The numbers 1.50 and 1e2 must keep their spelling even in the value
  // form.
  auto doc = brain_core::json_parse(R"({"z":[1.50,{"b":2,"a":1e2}],"y":"\u00e9\n","x":true})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  ReplyWriter direct(JsonForm::kDirect);
  write_json_value(direct, *doc);
  EXPECT_EQ(direct.text(), "{\"z\":[1.50,{\"b\":2,\"a\":1e2}],\"y\":\"\xC3\xA9\\n\",\"x\":true}");
  ReplyWriter value(JsonForm::kValue);
  write_json_value(value, *doc);
  EXPECT_EQ(value.text(), "{\"x\":true,\"y\":\"\xC3\xA9\\n\",\"z\":[1.50,{\"a\":1e2,\"b\":2}]}");
}

}  // namespace
}  // namespace velmorinth_service::api

namespace velmorinth_service::api {
namespace {

// The escaping of one byte at a time, over the text made valid first: what
// the block-wise scan must give for any input.
std::string reference_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Ill-formed sequences are replaced before the loop, so it can pass bytes of 0x80 and above
  // straight through.
  const std::string valid = brain_core::utf8_lossy(text);
  std::string out = "\"";
  for (char ch : valid) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and
    // index outside the hex digits.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

TEST(ReplyWriterTest, StringsOfAnyBytesMatchTheByteWiseEscaping) {
  // Lengths around the 16-byte blocks, with the bytes that need attention
  // (and ill-formed sequences, also cut at a block's end) at every position.
  const char alphabet[] = {'a', 'b', '"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\xC3', '\xA9', '\xE2', '\x82',
                           '\xAC', '\xF0', '\x9F', '\x98', '\x80', '\xFF', '\xC0', '\xED', '\xA0', 'z', '/'};
  std::mt19937 rng(7);
  // Twenty of the 4000 rounds use a text of 5000 to 5099 bytes; the others have 0 to 69, from
  // empty to four full blocks and a tail.
  for (int round = 0; round < 4000; ++round) {
    // Now and then a text long enough to be escaped apart from the reply.
    const size_t len = round % 200 == 0 ? 5000 + rng() % 100 : rng() % 70;
    std::string text;
    for (size_t i = 0; i < len; ++i) {
      // Mostly plain letters, so long clean runs alternate with specials.
      text.push_back(rng() % 3 == 0 ? alphabet[rng() % sizeof alphabet] : static_cast<char>('a' + rng() % 26));
    }
    ReplyWriter w(JsonForm::kDirect);
    w.begin_array();
    w.string(text);
    // A second string checks that the writer still places the comma and starts cleanly after a
    // text of any length or content.
    w.string("after");
    w.end_array();
    ASSERT_EQ(w.text(), "[" + reference_string(text) + ",\"after\"]") << "round " << round;
    std::string byte_exact;
    // The reference repairs ill-formed bytes before escaping, so the two are compared only where
    // that repair changes nothing.
    if (brain_core::utf8_valid(text)) {
      brain_core::append_json_string(byte_exact, text);
      ASSERT_EQ(byte_exact, reference_string(text)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace velmorinth_service::api

namespace velmorinth_service::api {
namespace {

// A generic value's text as a map would give it: members keyed by name, the
// later of two with one name kept, iterated in byte order.
std::string sorted_reference(const brain_core::JsonValue& v) {
  using Kind = brain_core::JsonValue::Kind;
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.boolean ? "true" : "false";
    case Kind::kNumber: return v.text;
    case Kind::kString: {
      std::string out;
      brain_core::append_json_text(out, v.text);
      return out;
    }
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + sorted_reference(v.items[i]);
      return out + "]";
    }
    case Kind::kObject: {
      std::map<std::string, const brain_core::JsonValue*> members;
      // Assigning through the index overwrites an earlier member of the same name, which is how
      // the later one wins. The map holds pointers into the value, which outlives it.
      for (const auto& m : v.members) members[m.name] = &m.value;
      std::string out = "{";
      for (const auto& [name, value] : members) {
        // Anything beyond the opening brace means a member has been written. This holds for an
        // empty key too, since its quotes already add to the length.
        if (out.size() > 1) out += ",";
        brain_core::append_json_text(out, name);
        out += ":" + sorted_reference(*value);
      }
      return out + "}";
    }
  }
  return {};
}

brain_core::JsonValue random_value(std::mt19937& rng, int depth) {
  using Kind = brain_core::JsonValue::Kind;
  brain_core::JsonValue v;
  // Below depth 3 only the four scalar kinds are drawn, which ends the recursion: containers occur
  // at depths 0 to 3 and their deepest contents at 4.
  const unsigned pick = depth > 3 ? rng() % 4 : rng() % 6;
  switch (pick) {
    case 0: v.kind = Kind::kNull; break;
    case 1: v.kind = Kind::kBool; v.boolean = rng() % 2 == 0; break;
    // The cast comes before the subtraction so that it can go negative, giving -1000.50 to 999.50.
    // The trailing zero would be lost if the number were converted instead of copied.
    case 2: v.kind = Kind::kNumber; v.text = std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".50"; break;
    case 3: v.kind = Kind::kString; v.text = std::string(rng() % 40, static_cast<char>('a' + rng() % 3)); break;
    case 4:
      v.kind = Kind::kArray;
      for (unsigned n = rng() % 4; n > 0; --n) v.items.push_back(random_value(rng, depth + 1));
      break;
    default:
      v.kind = Kind::kObject;
      // Few possible keys, so repeats are common; some keys share prefixes.
      static const char* const kKeys[] = {"a", "ab", "b", "B", "", "\xC3\xA9", "a\"q", "zz"};
      for (unsigned n = rng() % 7; n > 0; --n) {
        // The modulus is the number of entries in the key table, so the two have to change
        // together.
        v.members.push_back(brain_core::JsonMember{kKeys[rng() % 8], random_value(rng, depth + 1)});
      }
  }
  return v;
}

TEST(ReplyWriterTest, ValueFormOfRandomNestedObjectsMatchesAMapsOrder) {
  std::mt19937 rng(11);
  // Four of the six kinds drawn at the top are scalars, so only about a third of the rounds have
  // anything nested; the high count makes up for that.
  for (int round = 0; round < 2000; ++round) {
    const brain_core::JsonValue v = random_value(rng, 0);
    ReplyWriter w(JsonForm::kValue, 64);
    write_json_value(w, v);
    ASSERT_EQ(w.text(), sorted_reference(v)) << "round " << round;
  }
}

}  // namespace
}  // namespace velmorinth_service::api
