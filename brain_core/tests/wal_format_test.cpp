// The log's record header and the memory engine's payload, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/digest.hpp"
#include "core/text/text_codec.hpp"
#include "wal_test_support.hpp"

namespace brain_core {
namespace {

using ::testing::ElementsAreArray;

// Unlike the two helpers below, this one goes through load_le32, so it reads little-endian
// whatever the host's byte order is.
uint32_t u32_at(const WalHeaderBytes& b, size_t off) { return load_le32(b.data() + off); }
// The value is copied out, not read through a cast pointer, because some fields sit at offsets
// such as 92 that are not a multiple of 8. The copy keeps the host's byte order, so the
// comparisons assume a little-endian machine.
int64_t i64_at(const WalHeaderBytes& b, size_t off) {
  int64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}
float f32_at(const WalHeaderBytes& b, size_t off) {
  float v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(WalHeaderFormat, FieldsSitAtTheirOffsets) {
  // The fields a default header would leave alike hold distinct values here, so a value written at
  // a neighbour's offset shows up as a mismatch.
  WalHeader h = wal_test_header(2, WalOp::kForget);
  h.version = 9;  // always written as 1
  const WalHeaderBytes b = wal_header_serialize(h);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0);
  // The shift binds tighter than the or, so this joins bytes 2 and 3 into one 16-bit value, low
  // byte first: 1 | 0 << 8 = 1.
  EXPECT_EQ(b[2] | b[3] << 8, 1);
  // 3 is the same number the payload's op carries for a forget.
  EXPECT_EQ(u32_at(b, 4), 3u);
  EXPECT_EQ(std::memcmp(b.data() + 8, h.memory_id.bytes.data(), 16), 0);
  EXPECT_EQ(i64_at(b, 24), h.created_at);
  EXPECT_EQ(i64_at(b, 32), h.updated_at);
  EXPECT_EQ(b[40], 3);
  EXPECT_EQ(b[41], 2);
  EXPECT_EQ(b[42], 5);
  EXPECT_EQ(b[43], 0);
  // Exact comparison is right for the floats here, since their bits are copied and not computed.
  // That holds for 0.1f below too, which has no exact binary form but is the same literal value on
  // both sides.
  EXPECT_EQ(f32_at(b, 44), -0.25f);
  EXPECT_EQ(f32_at(b, 48), 0.75f);
  EXPECT_EQ(f32_at(b, 52), 0.125f);
  EXPECT_EQ(f32_at(b, 56), h.importance);
  EXPECT_EQ(u32_at(b, 60), 0u);
  EXPECT_EQ(f32_at(b, 64), h.importance_copy);
  EXPECT_EQ(u32_at(b, 68), h.access_count);
  EXPECT_EQ(i64_at(b, 72), h.last_accessed);
  EXPECT_EQ(f32_at(b, 80), 0.1f);
  EXPECT_EQ(b[84], 9);
  EXPECT_EQ(b[85], 11);
  for (size_t i = 86; i < 92; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(i64_at(b, 92), 0);  // no time to live
  // Bytes 100 to 115 belong to the replaced version's id, which this header leaves unset, so they
  // read as zero along with the reserved bytes up to 127.
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(WalHeaderFormat, TimeToLiveTravelsAsF64BitsAndEarlierPlainCountsStillRead) {
  WalHeader h = wal_test_header(3, WalOp::kStore);
  // The largest int64 is the hard case. As a double it rounds up to 2^63, which no int64 can hold,
  // so parsing has to clamp to get the same count back.
  for (int64_t ttl : {int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{365}, std::numeric_limits<int64_t>::max()}) {
    h.ttl_days = ttl;
    const WalHeaderBytes b = wal_header_serialize(h);
    // A count of 1 is stored as the bits of 1.0, 0x3FF0000000000000. Zero needs no conversion, as
    // the bits of 0.0 are zero as well.
    EXPECT_EQ(load_le64(b.data() + 92), ttl == 0 ? 0 : std::bit_cast<uint64_t>(static_cast<double>(ttl))) << ttl;
    auto parsed = wal_header_parse(b);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->ttl_days, ttl);
  }
  // The first writers of the field stored a plain signed day count.
  for (int64_t plain : {int64_t{1}, int64_t{30}, int64_t{-5}}) {
    // The serializer writes the f64 form, so the plain count has to be stored over its bytes
    // afterwards. The two forms can be told apart: taken as a double, the bits of 30 are a tiny
    // subnormal and those of -5 are a NaN, and neither is a day count that the f64 form would
    // produce.
    WalHeaderBytes b = wal_header_serialize(wal_test_header(3, WalOp::kStore));
    store_le64(b.data() + 92, static_cast<uint64_t>(plain));
    auto parsed = wal_header_parse(b);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->ttl_days, plain);
  }
}

TEST(WalHeaderFormat, ReplacedVersionIdTravelsInBytes100To115) {
  WalHeader h = wal_test_header(3, WalOp::kUpdate);
  h.replaces = MemoryId::random_v4();
  const WalHeaderBytes b = wal_header_serialize(h);
  // A half-open range of 16 bytes, 100 up to but not including 116. The id is random, so a shift
  // by even one byte would almost surely fail the comparison.
  EXPECT_TRUE(std::equal(b.begin() + 100, b.begin() + 116, h.replaces.bytes.begin()));
  for (size_t i = 116; i < 128; ++i) EXPECT_EQ(b[i], 0) << i;
  auto parsed = wal_header_parse(b);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->replaces, h.replaces);
}

TEST(WalHeaderFormat, ParseReadsBackWhatWasWrittenAndIgnoresReservedBytes) {
  const WalHeader h = wal_test_header(7, WalOp::kAssociate);
  WalHeaderBytes b = wal_header_serialize(h);
  // These positions belong to no field and are written as zero. A nonzero filler would change the
  // parsed header if the parser folded one of them into a neighbouring field.
  for (size_t i : {43u, 60u, 61u, 86u, 90u, 116u, 124u, 127u}) b[i] = 0xEE;
  b[0] = 4;  // the version is not checked either
  auto parsed = wal_header_parse(b);
  ASSERT_TRUE(parsed.ok());
  // Byte 0 is carried through as read, so the parsed header differs from the written one in its
  // version and nowhere else.
  WalHeader expected = h;
  expected.version = 4;
  EXPECT_EQ(*parsed, expected);
}

TEST(WalHeaderFormat, ParseRefusesAnyOtherSize) {
  // The sizes lie on both sides of 128, with the nearest misses 127 and 129, so neither a short
  // nor a long buffer is accepted.
  for (size_t n : {0u, 64u, 127u, 129u}) {
    Bytes b(n, 0);
    auto r = wal_header_parse(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WalErrorKind::kInvalidData);
    EXPECT_EQ(r.error().message, "invalid header size: expected 128, got " + std::to_string(n));
  }
}

TEST(WalHeaderFormat, FrameCarriesLengthsHeaderAndCrcOfEverythingBefore) {
  const WalHeader h = wal_test_header(1);
  const Bytes payload = to_bytes("0123456789");
  const WalFrame f = wal_frame(h, payload);
  // The prefix is 136 bytes: the payload length in 0 to 3, the header length in 4 to 7, and the
  // header from 8 on.
  EXPECT_EQ(load_le32(f.prefix.data()), 10u);
  EXPECT_EQ(load_le32(f.prefix.data() + 4), 128u);
  const WalHeaderBytes hb = wal_header_serialize(h);
  EXPECT_EQ(std::memcmp(f.prefix.data() + 8, hb.data(), 128), 0);
  // The checksum runs over the prefix and then the payload, so a changed length field breaks it
  // just as a changed payload byte does.
  Bytes all(f.prefix.begin(), f.prefix.end());
  all.insert(all.end(), payload.begin(), payload.end());
  EXPECT_EQ(load_le32(f.crc.data()), crc32(all));
}

Bytes hex_bytes(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  // A bad literal is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The empty result then makes the caller's comparison fail instead of reading
  // through an error.
  auto r = hex_decode(compact);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes();
}

TEST(MasWalPayload, StoreEncodesToTheDocumentedBytes) {
  MasWalPayloadV2 p;
  p.op = 1;
  p.content = to_bytes("hi");
  p.embedding = {1.0f};
  p.tags = {"a"};
  const Bytes b = encode_mas_wal_payload(p);
  // Magic and version 5, op 4, content length 8 and its 2 bytes, embedding count 8 and one float
  // 4, tag count 8, tag length 8 and its 1 byte, then five zero markers for the absent optional
  // fields: 53.
  EXPECT_EQ(b.size(), 53u);
  EXPECT_EQ(b, hex_bytes("4D41535702 01000000 0200000000000000 6869 0100000000000000 0000803F"
                   "0100000000000000 0100000000000000 61 0000000000"));
  EXPECT_EQ(b.capacity(), b.size());  // allocated once, at its final size
}

TEST(MasWalPayload, ForgetCarriesItsReason) {
  MasWalPayloadV2 p;
  p.op = 3;
  p.reason = "ttl_expired!";
  const Bytes b = encode_mas_wal_payload(p);
  // The reason's marker is 01, followed by its length 12 and its text. The four zero bytes at the
  // end mark the two ids, the edge type and the strength as absent.
  EXPECT_EQ(b, hex_bytes("4D41535702 03000000 0000000000000000 0000000000000000 0000000000000000"
                   "01 0C00000000000000 74746C5F657870697265642100000000"));
}

TEST(MasWalPayload, AssociateEndsWithBothIdsTypeAndStrength) {
  MasWalPayloadV2 p;
  p.op = 4;
  p.from_id = wal_test_id(1);
  p.to_id = wal_test_id(2);
  p.edge_type = 3;
  p.strength = 0.25f;
  const Bytes b = encode_mas_wal_payload(p);
  Bytes tail = {1};
  tail.insert(tail.end(), p.from_id->bytes.begin(), p.from_id->bytes.end());
  tail.push_back(1);
  tail.insert(tail.end(), p.to_id->bytes.begin(), p.to_id->bytes.end());
  // A marker and edge type 3, then a marker and the strength: 0.25f is 0x3E800000, stored low byte
  // first.
  for (uint8_t x : {0x01, 0x03, 0x01, 0x00, 0x00, 0x80, 0x3E}) tail.push_back(x);
  // Without this check a short encoding would make the subtraction below step in front of the
  // buffer's beginning.
  ASSERT_GE(b.size(), tail.size());
  EXPECT_THAT(Bytes(b.end() - static_cast<ptrdiff_t>(tail.size()), b.end()), ElementsAreArray(tail));
}

TEST(MasWalPayload, RoundTripsEveryField) {
  MasWalPayloadV2 p = wal_test_store_payload(4);
  // An empty reason is present, not absent. Both are distinct optionals, so the comparison below
  // fails if the codec merges them.
  p.reason = "";
  p.from_id = wal_test_id(5);
  p.to_id = wal_test_id(6);
  p.edge_type = 200;
  p.strength = -0.0f;
  p.embedding.push_back(std::nanf("0x1234"));
  const Bytes b = encode_mas_wal_payload(p);
  MasWalPayloadV2 back = decode_mas_wal_payload(b, 2);
  EXPECT_EQ(back.op, p.op);
  EXPECT_EQ(back.content, p.content);
  EXPECT_EQ(back.tags, p.tags);
  // The sizes have to agree before memcmp reads that many bytes from both buffers.
  ASSERT_EQ(back.embedding.size(), p.embedding.size());
  // NaN payload bits survive.
  EXPECT_EQ(std::memcmp(back.embedding.data(), p.embedding.data(), 4 * p.embedding.size()), 0);
  EXPECT_EQ(back.reason, p.reason);
  EXPECT_EQ(back.from_id, p.from_id);
  EXPECT_EQ(back.to_id, p.to_id);
  EXPECT_EQ(back.edge_type, p.edge_type);
  // -0.0f compares equal to 0.0f, so the sign bit is tested directly.
  EXPECT_TRUE(back.strength && std::signbit(*back.strength));
}

TEST(MasWalPayload, OlderAndRawFormsDecode) {
  // Version 1: the magic directly followed by the five-field record.
  Bytes v1 = hex_bytes("4D415357 03000000 0200000000000000 6869 0000000000000000 0000000000000000 01 0100000000000000 78");
  // The byte after the magic is 03, the low byte of op and not version 2. The op passed in is 1,
  // yet the record's own 3 is what comes back.
  MasWalPayloadV2 d = decode_mas_wal_payload(v1, 1);
  EXPECT_EQ(d.op, 3u);
  EXPECT_EQ(d.content, to_bytes("hi"));
  EXPECT_EQ(d.reason, std::optional<std::string>("x"));
  EXPECT_FALSE(d.to_id.has_value());

  // A version byte 2 whose record does not decode: read again as version 1
  // from offset 4, the version byte becoming op's low byte.
  Bytes v1_with_two = hex_bytes("4D415357 02000000 0000000000000000 0000000000000000 0000000000000000 00");
  // Read as version 2, 28 bytes remain after the version byte, while the smallest such record
  // needs 4 + 3 * 8 + 5 = 33. Read as version 1 from offset 4, the 29 bytes are exactly 4 + 3 * 8
  // + 1.
  d = decode_mas_wal_payload(v1_with_two, 1);
  EXPECT_EQ(d.op, 2u);
  EXPECT_TRUE(d.content.empty());

  // Just the magic, and bytes without it: raw content with the header's op.
  d = decode_mas_wal_payload(to_bytes("MASW"), 3);
  EXPECT_EQ(d.op, 3u);
  EXPECT_EQ(d.content, to_bytes("MASW"));
  d = decode_mas_wal_payload(to_bytes("hello"), 2);
  EXPECT_EQ(d.op, 2u);
  EXPECT_EQ(d.content, to_bytes("hello"));
  EXPECT_TRUE(d.tags.empty() && d.embedding.empty() && !d.reason);

  // The magic followed by something that is no record: raw, magic included.
  d = decode_mas_wal_payload(to_bytes("MASW\x02zz"), 4);
  EXPECT_EQ(d.op, 4u);
  EXPECT_EQ(d.content, to_bytes("MASW\x02zz"));
}

TEST(MasWalPayload, TrailingBytesAreIgnoredAndOpZeroDefersToTheHeader) {
  MasWalPayloadV2 p = wal_test_store_payload(1);
  p.op = 0;
  Bytes b = encode_mas_wal_payload(p);
  // Two bytes cannot hold a trailer entry's tag and 8-byte length, so nothing is read from them.
  b.push_back(0xAB);
  b.push_back(0xCD);
  MasWalPayloadV2 d = decode_mas_wal_payload(b, 2);
  // The decoder hands the zero back unchanged; callers get the operation to apply from
  // mas_wal_effective_op, which prefers a nonzero payload op over the header's.
  EXPECT_EQ(d.op, 0u);
  EXPECT_EQ(d.content, p.content);
  EXPECT_EQ(mas_wal_effective_op(d, 2), 2u);
  d.op = 3;
  EXPECT_EQ(mas_wal_effective_op(d, 2), 3u);
}

TEST(MasWalPayload, IdempotencyKeyTravelsInTheTrailerAfterTheRecord) {
  MasWalPayloadV2 p;
  p.op = 1;
  p.content = to_bytes("hi");
  p.embedding = {1.0f};
  p.tags = {"a"};
  const Bytes plain = encode_mas_wal_payload(p);
  // The eight bytes of the expiry all differ, so a wrong byte order would show in the encoded
  // trailer.
  p.idempotency = WalIdempotencyKey{"k1", 0x0102030405060708};
  const Bytes b = encode_mas_wal_payload(p);
  // The record is unchanged; the trailer follows it: tag 1, body length 18,
  // expires_at, the key as a length and its bytes.
  ASSERT_EQ(b.size(), plain.size() + 27);
  // The trailer adds 1 + 8 + 18 = 27 bytes, the 18 being 8 for the expiry, 8 for the key's length
  // and 2 for the key.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), b.begin()));
  EXPECT_EQ(Bytes(b.begin() + static_cast<ptrdiff_t>(plain.size()), b.end()),
            hex_bytes("01 1200000000000000 0807060504030201 0200000000000000 6B31"));
  EXPECT_EQ(b.capacity(), b.size());
  EXPECT_EQ(decode_mas_wal_payload(b, 1), p);
  // A reader of the record alone stops at its end.
  auto record_only = decode_mas_wal_payload_v2(ByteView(b).subspan(5));
  // The view starts at 5 to pass over the magic and the version byte, which this decoder does not
  // expect.
  ASSERT_TRUE(record_only.ok());
  EXPECT_EQ(record_only->content, p.content);
}

TEST(MasWalPayload, TrailerEntriesThatDoNotReadWholeAreIgnored) {
  MasWalPayloadV2 p = wal_test_store_payload(1);
  const Bytes record = encode_mas_wal_payload(p);
  const WalIdempotencyKey key{"abc", 99};
  const Bytes key_entry = hex_bytes("01 1300000000000000 6300000000000000 0300000000000000 616263");
  struct Case {
    const char* name;
    Bytes trailer;
    std::optional<WalIdempotencyKey> want;
  };
  // The first argument is taken by value, so record and key_entry stay intact for the other cases.
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The valid entry's body is 0x13 = 19 bytes: 8 for the expiry, 8 for the key's length, 3 for
  // "abc". A body of 10 ends two bytes into the key's length. An entry that cannot be read does
  // not undo one read before it, as the case cut inside the length shows.
  const Case cases[] = {
      {"unknown tag skipped", cat(hex_bytes("07 0200000000000000 FFFF"), key_entry), key},
      {"entry longer than the payload", hex_bytes("01 FFFFFFFF00000000 00"), std::nullopt},
      {"body too short for its key", hex_bytes("01 0A00000000000000 6300000000000000 0900"), std::nullopt},
      {"cut inside the length", cat(key_entry, hex_bytes("01 02")), key},
      {"key that is no text", hex_bytes("01 1100000000000000 6300000000000000 0100000000000000 FF"), std::nullopt},
  };
  for (const Case& c : cases) {
    MasWalPayloadV2 d = decode_mas_wal_payload(cat(record, c.trailer), 1);
    EXPECT_EQ(d.idempotency, c.want) << c.name;
    EXPECT_EQ(d.content, p.content) << c.name;
  }
}

}  // namespace
}  // namespace brain_core
