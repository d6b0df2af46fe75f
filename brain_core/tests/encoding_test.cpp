// Tests of the record encoding: exact bytes, round trips, failure kinds and
// bounded decoding of hostile lengths.
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "alloc_probe.hpp"
#include "core/text/text_codec.hpp"

using namespace brain_core;

namespace {

// Checks the record encoding by comparing exact bytes as hex, by reading records back and by
// feeding the reader broken input. Records are described by pairs of put and get functions, which
// must name the same fields in the same order because the bytes carry no field names. A
// CodecReader keeps its first failure, so tests chain several reads and look at ok() once at the
// end. The tests with false lengths also measure the largest allocation made while decoding.
std::string hex(ByteView b) { return hex_encode(b); }

// Spaces are dropped so that inputs can be grouped by field. Bad hex records a test failure and
// yields empty bytes; EXPECT is used because the fatal ASSERT macros cannot stand in a function
// that returns a value.
Bytes unhex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  auto r = hex_decode(compact);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Bytes{};
}

// Gives sixteen consecutive byte values, so a shifted or reordered id is visible: 0xA0 gives a0 to
// af.
MemoryId sample_id(uint8_t first) {
  MemoryId id;
  for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

// A record with every kind of field, written and read in declaration order.
struct Nested {
  int64_t when = 0;
  std::vector<std::string> tags;
  bool operator==(const Nested&) const = default;
};

struct Everything {
  uint8_t a = 0;
  int8_t b = 0;
  bool c = false;
  uint32_t d = 0;
  int32_t e = 0;
  uint64_t f = 0;
  int64_t g = 0;
  float h = 0;
  Bytes content;
  std::string text;
  std::vector<float> embedding;
  std::vector<MemoryId> ids;
  // The two ids share a type but not an encoding. A raw id is its 16 bytes, while a uuid has an
  // 8-byte length word of 16 before them, 24 bytes in all.
  MemoryId raw_id;
  MemoryId uuid;
  std::array<uint8_t, 32> digest{};
  std::optional<uint8_t> o_u8;
  std::optional<float> o_f32;
  std::optional<MemoryId> o_id;
  std::optional<MemoryId> o_uuid;
  std::optional<std::string> o_str;
  Nested nested;
  std::vector<Nested> nested_list;
  // The comparison is member by member with the usual float rules, so -0.0 equals 0.0 and NaN
  // equals nothing. The sign of h is therefore not proven by this operator, and bit patterns are
  // compared separately in the round-trip test.
  bool operator==(const Everything&) const = default;
};

void put(CodecWriter& w, const Nested& n) { w.i64(n.when).str_vec(n.tags); }
void get(CodecReader& r, Nested& n) { r.i64(n.when).str_vec(n.tags); }

// The order of these calls is the layout of the record. A field added here needs its read at the
// same place in get, or every later field is read from the wrong bytes.
void put(CodecWriter& w, const Everything& x) {
  w.u8(x.a).i8(x.b).boolean(x.c).u32(x.d).i32(x.e).u64(x.f).i64(x.g).f32(x.h);
  w.bytes(x.content).str(x.text).f32_vec(x.embedding).id_vec(x.ids).id(x.raw_id).uuid(x.uuid).fixed(x.digest);
  w.opt_u8(x.o_u8).opt_f32(x.o_f32).opt_id(x.o_id).opt_uuid(x.o_uuid).opt_str(x.o_str);
  put(w, x.nested);
  w.list(x.nested_list, [](CodecWriter& w, const Nested& n) { put(w, n); });
}

void get(CodecReader& r, Everything& x) {
  r.u8(x.a).i8(x.b).boolean(x.c).u32(x.d).i32(x.e).u64(x.f).i64(x.g).f32(x.h);
  r.bytes(x.content).str(x.text).f32_vec(x.embedding).id_vec(x.ids).id(x.raw_id).uuid(x.uuid).fixed(x.digest);
  r.opt_u8(x.o_u8).opt_f32(x.o_f32).opt_id(x.o_id).opt_uuid(x.o_uuid).opt_str(x.o_str);
  get(r, x.nested);
  // 16 is the smallest encoding of a Nested: 8 bytes for when and 8 for the count of an empty tag
  // list. It bounds the declared count by the input left, so a larger figure could refuse valid
  // lists of short elements.
  r.list(x.nested_list, 16, [](CodecReader& r, Nested& n) { get(r, n); });
}

Bytes encode(const Everything& x) {
  return codec_encode([&](CodecWriter& w) { put(w, x); });
}

// The values sit at edges: the integer limits, a negative zero, an infinity, the subnormal 1e-40,
// a zero byte in the content and text with two-byte and four-byte UTF-8 characters.
Everything full_record() {
  Everything x;
  x.a = 0xAB;
  x.b = -5;
  x.c = true;
  x.d = 0xDEADBEEF;
  x.e = std::numeric_limits<int32_t>::min();
  x.f = std::numeric_limits<uint64_t>::max();
  x.g = -1234567890123LL;
  x.h = -0.0f;
  x.content = {0, 1, 2, 0xFF};
  x.text = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  x.embedding = {1.0f, -2.5f, std::numeric_limits<float>::infinity(), 1e-40f};
  x.ids = {sample_id(1), sample_id(100)};
  x.raw_id = sample_id(7);
  x.uuid = sample_id(200);
  for (size_t i = 0; i < 32; ++i) x.digest[i] = static_cast<uint8_t>(i * 3);
  x.o_u8 = 9;
  x.o_f32 = 0.25f;
  x.o_id = sample_id(30);
  x.o_uuid = sample_id(60);
  // Present but empty must stay distinct from absent: this is a tag of 01 and a zero length, while
  // an absent optional is the single byte 00.
  x.o_str = "";
  x.nested = {42, {"user:alice", "category:note"}};
  x.nested_list = {{1, {}}, {-2, {"x"}}};
  return x;
}

}  // namespace

TEST(Encoding, WorkedExamplesGiveTheirExactBytes) {
  // Numbers are little-endian and lengths take 8 bytes. For the present optional, 1.0f has the
  // bits 3f800000, so the tag 01 is followed by 00 00 80 3f. Text has no terminator after its
  // bytes.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* expected;
  } cases[] = {
      {"absent optional", codec_encode([](CodecWriter& w) { w.opt_f32(std::nullopt); }), "00"},
      {"present optional f32 1.0", codec_encode([](CodecWriter& w) { w.opt_f32(1.0f); }), "010000803f"},
      {"text abc", codec_encode([](CodecWriter& w) { w.str("abc"); }), "0300000000000000616263"},
      {"empty text", codec_encode([](CodecWriter& w) { w.str(""); }), "0000000000000000"},
      {"empty list", codec_encode([](CodecWriter& w) { w.f32_vec({}); }), "0000000000000000"},
      {"present optional uuid", codec_encode([](CodecWriter& w) { w.opt_uuid(sample_id(0xA0)); }),
       "01" "1000000000000000" "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"present optional raw id", codec_encode([](CodecWriter& w) { w.opt_id(sample_id(0xA0)); }),
       "01" "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"u32 little-endian", codec_encode([](CodecWriter& w) { w.u32(0x01020304); }), "04030201"},
      {"i32 -2", codec_encode([](CodecWriter& w) { w.i32(-2); }), "feffffff"},
      {"i64 -2", codec_encode([](CodecWriter& w) { w.i64(-2); }), "feffffffffffffff"},
      {"bools", codec_encode([](CodecWriter& w) { w.boolean(false).boolean(true); }), "0001"},
      {"f32 negative zero", codec_encode([](CodecWriter& w) { w.f32(-0.0f); }), "00000080"},
      {"list of lists", codec_encode([](CodecWriter& w) {
         // The expected bytes are the outer count 2, the first inner count 0, the second inner
         // count 1 and then 2.0f, whose bits 40000000 are stored as 00 00 00 40.
         std::vector<std::vector<float>> v{{}, {2.0f}};
         w.list(v, [](CodecWriter& w, const std::vector<float>& inner) { w.f32_vec(inner); });
       }),
       "0200000000000000" "0000000000000000" "0100000000000000" "00000040"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected) << c.name;
}

TEST(Encoding, StorePayloadOfTheLogEncodesToItsDocumentedBytes) {
  // Magic, version, then a nine-field record: two-byte content "hi",
  // embedding [1.0], the one tag "a", five absent optionals.
  Bytes content = to_bytes("hi");
  std::vector<float> embedding{1.0f};
  std::vector<std::string> tags{"a"};
  auto fields = [&](CodecWriter& w) {
    // raw writes the four magic bytes without a length word, unlike bytes and str.
    w.raw(as_bytes("MASW")).u8(2);
    w.u32(1).bytes(content).f32_vec(embedding).str_vec(tags);
    w.opt_str(std::nullopt).opt_id(std::nullopt).opt_id(std::nullopt).opt_u8(std::nullopt).opt_f32(std::nullopt);
  };
  Bytes b = codec_encode(fields);
  // The total is 5 for magic and version, 4 for the u32, 8 + 2 for the content, 8 + 4 for the
  // embedding, 8 + 8 + 1 for the tag list and 5 for the absent optionals: 53.
  EXPECT_EQ(b.size(), 53u);
  EXPECT_EQ(b.capacity(), 53u) << "the buffer is reserved once at the pre-counted size";
  EXPECT_EQ(hex(b), "4d41535702" "01000000" "0200000000000000" "6869" "0100000000000000" "0000803f"
                    "0100000000000000" "0100000000000000" "61" "0000000000");
}

TEST(Encoding, EveryFieldKindRoundTripsAndTheLengthEqualsThePreCount) {
  Everything empty;
  Everything full = full_record();
  Everything absent = full;
  absent.o_u8.reset();
  absent.o_f32.reset();
  absent.o_id.reset();
  absent.o_uuid.reset();
  absent.o_str.reset();
  // Three records cover default values with empty lists, every optional present, and the same full
  // record with every optional absent.
  for (const Everything* x : {&empty, &full, &absent}) {
    Bytes b = encode(*x);
    // codec_size runs the same put calls, so the count and the written bytes must agree for each
    // field kind.
    EXPECT_EQ(b.size(), codec_size([&](CodecWriter& w) { put(w, *x); }));
    auto back = codec_decode<Everything>(b, [](CodecReader& r, Everything& v) { get(r, v); });
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, *x);
  }
  // Float bit patterns survive unchanged, NaN payload and sign included.
  const uint32_t nan_bits = 0x7FC01234u;
  // The NaN is built from its bits and compared as bits, since NaN never equals itself and the
  // payload 1234 would otherwise go unchecked.
  float nan;
  std::memcpy(&nan, &nan_bits, 4);
  // The same NaN goes through both the single float and the list form, so each path has to
  // preserve it.
  Bytes b = codec_encode([&](CodecWriter& w) { w.f32(nan).f32_vec(std::vector<float>{nan, -0.0f}); });
  CodecReader r(b);
  float one = 0;
  std::vector<float> v;
  ASSERT_TRUE(r.f32(one).f32_vec(v).ok());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(std::bit_cast<uint32_t>(one), nan_bits);
  EXPECT_EQ(std::bit_cast<uint32_t>(v[0]), nan_bits);
  EXPECT_EQ(std::bit_cast<uint32_t>(v[1]), 0x80000000u);
}

TEST(Encoding, FailuresCarryTheirKind) {
  // Each case runs one read on its input and compares the kind together with the value it carries.
  // A uuid length of 17 fails as a length although all 17 bytes are there, while a length of 16
  // with 15 bytes following fails as end of input. The bytes c0 af are a two-byte spelling of the
  // slash, and ed a0 80 is the surrogate D800; neither is valid UTF-8.
  struct Case {
    const char* name;
    const char* input;
    std::function<void(CodecReader&)> read;
    DecodeError expected;
  } cases[] = {
      {"option tag 2", "02 0000803f", [](CodecReader& r) { std::optional<float> v; r.opt_f32(v); },
       {DecodeFailure::kInvalidOptionTag, 2}},
      {"option tag ff", "ff", [](CodecReader& r) { std::optional<std::string> v; r.opt_str(v); },
       {DecodeFailure::kInvalidOptionTag, 0xFF}},
      {"bool 2", "02", [](CodecReader& r) { bool v; r.boolean(v); }, {DecodeFailure::kInvalidBool, 2}},
      {"text one byte short", "0400000000000000 616263", [](CodecReader& r) { std::string s; r.str(s); },
       {DecodeFailure::kEndOfInput}},
      {"lone continuation byte", "0100000000000000 80", [](CodecReader& r) { std::string s; r.str(s); },
       {DecodeFailure::kInvalidText}},
      {"overlong slash", "0200000000000000 c0af", [](CodecReader& r) { std::string s; r.str(s); },
       {DecodeFailure::kInvalidText}},
      {"surrogate", "0300000000000000 eda080", [](CodecReader& r) { std::string s; r.str(s); },
       {DecodeFailure::kInvalidText}},
      {"uuid length 15", "0f00000000000000 000102030405060708090a0b0c0d0e0f",
       [](CodecReader& r) { MemoryId id; r.uuid(id); }, {DecodeFailure::kInvalidUuidLength, 15}},
      {"uuid length 17", "1100000000000000 000102030405060708090a0b0c0d0e0f10",
       [](CodecReader& r) { MemoryId id; r.uuid(id); }, {DecodeFailure::kInvalidUuidLength, 17}},
      {"uuid bytes missing", "1000000000000000 000102030405060708090a0b0c0d0e",
       [](CodecReader& r) { MemoryId id; r.uuid(id); }, {DecodeFailure::kEndOfInput}},
      {"short u32", "010203", [](CodecReader& r) { uint32_t v; r.u32(v); }, {DecodeFailure::kEndOfInput}},
      {"short length word", "01000000", [](CodecReader& r) { Bytes b; r.bytes(b); }, {DecodeFailure::kEndOfInput}},
      {"short raw id", "0001", [](CodecReader& r) { MemoryId id; r.id(id); }, {DecodeFailure::kEndOfInput}},
      {"absent optional tag", "", [](CodecReader& r) { std::optional<uint8_t> v; r.opt_u8(v); },
       {DecodeFailure::kEndOfInput}},
      {"f32 list of 2^40 with three present", "0000000000010000 0000803f 00000040 00004040",
       [](CodecReader& r) { std::vector<float> v; r.f32_vec(v); }, {DecodeFailure::kEndOfInput}},
  };
  for (const auto& c : cases) {
    Bytes in = unhex(c.input);
    // A new reader for each case is needed because a failed one stays failed.
    CodecReader r(in);
    c.read(r);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message();
  }
}

// End of input and invalid text print no value; the other three kinds append theirs in decimal.
TEST(Encoding, FailureMessagesNameTheKindAndTheValue) {
  EXPECT_EQ((DecodeError{DecodeFailure::kEndOfInput}).message(), "unexpected end of input");
  EXPECT_EQ((DecodeError{DecodeFailure::kInvalidText}).message(), "invalid utf-8 text");
  EXPECT_EQ((DecodeError{DecodeFailure::kInvalidOptionTag, 2}).message(), "invalid option tag: 2");
  EXPECT_EQ((DecodeError{DecodeFailure::kInvalidBool, 7}).message(), "invalid bool: 7");
  EXPECT_EQ((DecodeError{DecodeFailure::kInvalidUuidLength, 15}).message(), "invalid uuid length: 15");
}

TEST(Encoding, HostileLengthsFailBeforeAnyLargeAllocation) {
  // Each input declares far more than it holds; a few real bytes follow.
  const uint64_t huge[] = {uint64_t{1} << 40, uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()};
  // One reader for each kind of length-prefixed field. The uuid reader belongs here too: a huge
  // length must be reported as end of input and not as a wrong uuid length, so the length is held
  // against the input first.
  const std::function<void(CodecReader&)> readers[] = {
      [](CodecReader& r) { Bytes v; r.bytes(v); },
      [](CodecReader& r) { std::string v; r.str(v); },
      [](CodecReader& r) { std::vector<float> v; r.f32_vec(v); },
      [](CodecReader& r) { std::vector<std::string> v; r.str_vec(v); },
      [](CodecReader& r) { std::vector<MemoryId> v; r.id_vec(v); },
      [](CodecReader& r) { MemoryId v; r.uuid(v); },
      [](CodecReader& r) {
        std::vector<Nested> v;
        r.list(v, 16, [](CodecReader& r, Nested& n) { get(r, n); });
      },
      [](CodecReader& r) {
        std::vector<std::vector<float>> v;
        // 8 is the smallest encoding of an inner list, which is the count word of an empty one.
        r.list(v, 8, [](CodecReader& r, std::vector<float>& inner) { r.f32_vec(inner); });
      },
  };
  // The sizes also probe for overflow: 2^62 floats of 4 bytes need 2^64 bytes, which wraps to 0 in
  // 64 bits, so a bound that multiplies the count would let it through.
  for (uint64_t n : huge) {
    // len writes a count word with no elements behind it. Only 12 bytes follow, so none of these
    // counts can be met.
    Bytes in = codec_encode([&](CodecWriter& w) { w.len(n).u32(0).u32(0).u32(0); });
    for (size_t i = 0; i < std::size(readers); ++i) {
      AllocationProbe probe;
      CodecReader r(in);
      readers[i](r);
      ASSERT_FALSE(r.ok()) << "reader " << i << " count " << n;
      EXPECT_EQ(r.error().kind, DecodeFailure::kEndOfInput) << "reader " << i;
      // Reserving for the declared count would ask for terabytes at 2^40 floats, so a limit of
      // 1024 bytes shows that the check comes before the storage.
      EXPECT_LT(probe.largest(), 1024u) << "reader " << i << " count " << n;
    }
  }
  // A nested list whose outer count fits but whose inner count lies.
  Bytes nested = codec_encode([](CodecWriter& w) { w.len(1).len(uint64_t{1} << 50).u32(0); });
  AllocationProbe probe;
  auto d = codec_decode<std::vector<std::vector<float>>>(nested, [](CodecReader& r, auto& v) {
    // The outer count of 1 needs 8 bytes and 12 remain, so it passes. The inner count of 2^50 then
    // has only 4 bytes behind it, and the check has to hold at this level as well.
    r.list(v, 8, [](CodecReader& r, std::vector<float>& inner) { r.f32_vec(inner); });
  });
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, DecodeFailure::kEndOfInput);
  EXPECT_LT(probe.largest(), 1024u);
}

TEST(Encoding, ListsReserveAtMostOneMebibyteBeforeElementsArrive) {
  // Elements far larger in memory than the smallest encoding the caller
  // declared: the count passes the input bound, the storage must not follow it.
  struct Wide {
    Bytes blob;
    std::array<uint8_t, 4096> room{};
  };
  Bytes in = codec_encode([](CodecWriter& w) {
    // After the count word 5 blobs of 8 + 1000 bytes follow, 5040 in all. With a declared minimum
    // of 1 byte the count of 5000 fits, yet storage for 5000 elements of more than 4096 bytes
    // would pass 20 million bytes.
    w.len(5000);
    for (int i = 0; i < 5; ++i) w.bytes(Bytes(1000, 0x33));
  });
  AllocationProbe probe;
  std::vector<Wide> out;
  CodecReader r(in);
  // The five blobs use up the input, so the sixth element fails. Declaring 8 instead of 1 would
  // make 5000 elements need 40000 bytes, and the count would be refused before the reservation
  // under test.
  r.list(out, 1, [](CodecReader& r, Wide& x) { r.bytes(x.blob); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DecodeFailure::kEndOfInput);
  // The limit leaves room for one element beyond the reserve-ahead size.
  EXPECT_LE(probe.largest(), kCodecReserveAhead + sizeof(Wide));
}

TEST(Encoding, TheFirstFailureStaysAndLaterReadsChangeNothing) {
  // Only the first byte is bad, since 2 is not a bool. The number 5 and the text "a" after it are
  // well formed, so unchanged outputs show that the later reads were skipped and did not fail by
  // themselves.
  Bytes in = unhex("02 05000000 0100000000000000 61");
  CodecReader r(in);
  bool flag = true;
  uint32_t n = 77;
  std::string s = "keep";
  r.boolean(flag).u32(n).str(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (DecodeError{DecodeFailure::kInvalidBool, 2}));
  EXPECT_TRUE(flag);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(s, "keep");
  // The rejected byte counts as read, and nothing after it does.
  EXPECT_EQ(r.position(), 1u);

  // A list that fails part-way leaves its output as it was.
  Bytes list = codec_encode([](CodecWriter& w) { w.len(3).str("a").str("b").len(5); });
  // The three declared strings need at least 24 bytes and 26 remain, so the count passes. "a" and
  // "b" are decoded before the third string declares 5 bytes that are not there, and neither may
  // reach the output.
  std::vector<std::string> out{"old"};
  CodecReader lr(list);
  lr.str_vec(out);
  ASSERT_FALSE(lr.ok());
  EXPECT_EQ(out, std::vector<std::string>{"old"});
}

TEST(Encoding, BytesAfterARecordAreLeftUnread) {
  Bytes b = codec_encode([](CodecWriter& w) { w.u32(5).str("x").u8(0xEE).u8(0xFF); });
  CodecReader r(b);
  uint32_t a = 0;
  std::string s;
  ASSERT_TRUE(r.u32(a).str(s).ok());
  // What remains is the two single bytes ee and ff, so a caller can go on reading after a record.
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(hex(r.rest()), "eeff");
  // codec_decode accepts trailing bytes as well. A caller that needs the whole input used has to
  // check for that itself.
  auto d = codec_decode<std::string>(b, [](CodecReader& r, std::string& v) {
    uint32_t skip;
    r.u32(skip).str(v);
  });
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "x");
}

TEST(Encoding, ValueFormsReturnTheValueOrTheFailure) {
  Bytes b = codec_encode([](CodecWriter& w) {
    w.u32(7).opt_str(std::string("t")).uuid(sample_id(3)).fixed(std::array<uint8_t, 4>{1, 2, 3, 4}).u8(9);
  });
  // Called without an output argument, each read returns its own result, and the reader still
  // moves forward, so the calls must follow the order of writing.
  CodecReader r(b);
  auto a = r.u32();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 7u);
  auto t = r.opt_str();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, std::optional<std::string>("t"));
  auto id = r.uuid();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, sample_id(3));
  // The array size is a template argument here, because there is no output array to deduce it
  // from.
  auto arr = r.fixed<4>();
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // The next byte is 9, written as a u8. Read as a bool it is refused, and the error returned
  // carries that value.
  auto flag = r.boolean();
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error(), (DecodeError{DecodeFailure::kInvalidBool, 9}));
  EXPECT_FALSE(r.u8().ok()) << "the reader stays failed";
}
