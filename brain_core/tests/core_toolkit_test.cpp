// Tests of the shared toolkit: ids, clocks, digests, encodings, files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <set>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/random.hpp"
#include "core/text/text_codec.hpp"
#include "test_support.hpp"

using namespace brain_core;

TEST(MemoryId, RandomIdsAreVersion4AndRoundTripThroughText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    MemoryId id = MemoryId::random_v4();
    std::string s = id.to_string();
    ASSERT_EQ(s.size(), 36u);
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
    // two top bits are 10, which leaves only 8, 9, a or b as its hex digit.
    EXPECT_EQ(s[14], '4');
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b') << s;
    auto back = MemoryId::parse(s);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, id);
    seen.insert(s);
  }
  // A set drops duplicates, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MemoryId, ParseAcceptsUpperCaseAndBareHexAndRefusesMalformed) {
  auto a = MemoryId::parse("550E8400-E29B-41D4-A716-446655440000");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->to_string(), "550e8400-e29b-41d4-a716-446655440000");
  // The 32 digits without dashes name the same id as the dashed upper-case text above, and
  // to_string gives the dashed lower-case form whichever way it was written.
  auto b = MemoryId::parse("550e8400e29b41d4a716446655440000");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid memory id: expected 36 characters, got 0"},
      {"550e8400-e29b-41d4-a716-44665544000", "invalid memory id: expected 36 characters, got 35"},
      {"550e8400xe29b-41d4-a716-446655440000", "invalid memory id: expected '-' at position 8"},
      {"550e8400-e29b-41d4-a716-44665544000g", "invalid memory id: invalid character at position 35"},
  };
  // The texts are compared whole, so a change of wording in the parser breaks this test. Positions
  // count from zero: the 'x' in place of the first dash is at 8, the closing 'g' at 35.
  for (const auto& c : cases) {
    auto r = MemoryId::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Clock, SaturatingArithmeticAndClampedAges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_add(kMin, -1), kMin);
  EXPECT_EQ(sat_sub(kMin, 1), kMin);
  EXPECT_EQ(sat_sub(kMax, -1), kMax);
  // A tenth of the range times 1,000,000 is far outside 64 bits, so the conversion has to stop at
  // the end that matches the sign.
  EXPECT_EQ(secs_to_micros(kMax / 10), kMax);
  EXPECT_EQ(secs_to_micros(-(kMax / 10)), kMin);
  // The first argument is the present and the second the past: a time stamp 200 microseconds in
  // the future has age 0, not -200.
  EXPECT_EQ(age_micros(100, 300), 0);
  EXPECT_EQ(age_micros(300, 100), 200);
  // The true difference is about twice the largest value, so it saturates instead of wrapping to a
  // negative age.
  EXPECT_EQ(age_micros(kMax, kMin), kMax);

  // The start value sets only the wall clock. After 2 seconds that reads 5,000,000 + 2,000,000
  // microseconds, while the monotonic clock counts just the 2 seconds advanced.
  ManualClock clock(5'000'000);
  clock.advance_secs(2);
  EXPECT_EQ(clock.now_micros(), 7'000'000);
  EXPECT_EQ(clock.now_secs(), 7);
  EXPECT_EQ(clock.monotonic_nanos(), 2'000'000'000);
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("")), 0u);
  // The result of the first five bytes is the starting value for the other four, with no closing
  // step between or after them, and the sum equals that of the nine bytes at once.
  uint32_t c = crc32_update(crc32_init(), as_bytes("12345"));
  EXPECT_EQ(crc32_update(c, as_bytes("6789")), 0xCBF43926u);

  auto h = sha256(as_bytes("abc"));
  EXPECT_EQ(hex_encode(h), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 inc;
  inc.update(as_bytes("a"));
  inc.update(as_bytes("bc"));
  EXPECT_EQ(inc.finish(), h);

  // RFC 4231 test case 2.
  auto mac = hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(hex_encode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constant_time_equal(mac, mac));
  auto other = mac;
  // Flips one bit of the last byte, so a comparison that stopped early would miss it.
  other[31] ^= 1;
  EXPECT_FALSE(constant_time_equal(mac, other));
  // Differing lengths compare as unequal, even where the shorter text is a prefix of the longer.
  EXPECT_FALSE(constant_time_equal(as_bytes("ab"), as_bytes("abc")));
}

TEST(Random, ProducesDistinctBytes) {
  auto a = secure_random_bytes(32), b = secure_random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 256 random bits agree so rarely that a match here means a broken source.
  EXPECT_NE(a, b);
  EXPECT_TRUE(secure_random_bytes(0).empty());
}

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  struct Case {
    const char* plain;
    const char* padded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  // The lengths 0 to 6 cover each remainder of a division by three: one byte left over gives two
  // '=' signs, two give one, none gives none. The unpadded form is the same text with those signs
  // removed.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.padded);
    auto d = base64_decode(c.padded);
    ASSERT_TRUE(d.ok()) << c.padded;
    EXPECT_EQ(as_chars(*d), c.plain);
    std::string unpadded = c.padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_encode(as_bytes(c.plain), Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded), unpadded);
    auto u = base64_decode(unpadded, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
    ASSERT_TRUE(u.ok()) << unpadded;
    EXPECT_EQ(as_chars(*u), c.plain);
  }
  // Split into groups of six bits, these bytes are 62, 63, 63, 62: the two values whose characters
  // differ between the alphabets. Three bytes need no padding, so the default padding does not
  // show.
  const uint8_t raw[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(raw), "+//+");
  EXPECT_EQ(base64_encode(raw, Base64Alphabet::kUrlSafe), "-__-");
}

TEST(Base64, StrictDecoderRefusesWhatTheEncoderNeverWrites) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  } bad[] = {
      {"Zg=", Base64Alphabet::kStandard, Base64Padding::kPadded},     // length not a multiple of 4
      {"Zg", Base64Alphabet::kStandard, Base64Padding::kPadded},      // missing padding
      {"Zh==", Base64Alphabet::kStandard, Base64Padding::kPadded},    // non-zero trailing bits
      {"Zm9v\n", Base64Alphabet::kStandard, Base64Padding::kPadded},  // white space
      {"Z===", Base64Alphabet::kStandard, Base64Padding::kPadded},    // too much padding
      {"Zm=v", Base64Alphabet::kStandard, Base64Padding::kPadded},    // padding inside
      {"-__-", Base64Alphabet::kStandard, Base64Padding::kPadded},    // URL-safe chars in standard
      {"+//+", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded},   // standard chars in URL-safe
      {"Zg==", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded},   // padding where none is allowed
      {"Z", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded},      // impossible length
  };
  // For example, "Zg==" and "Zh==" hold the same first eight bits, 0x66 or 'f', and differ only in
  // the four bits left over. Refusing non-zero leftovers keeps one text for one byte string.
  for (const auto& c : bad) {
    EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding).ok()) << c.text;
  }
}

TEST(Hex, RoundTripAndRefusals) {
  const uint8_t raw[] = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(raw), "007fabff");
  auto d = hex_decode("007FabfF");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Bytes(raw, raw + 4));
  // Errors come back as exact texts, and the position counts from zero, so the 'g' in "0g" is at
  // 1.
  EXPECT_EQ(hex_decode("abc").error(), "invalid hex: odd length");
  EXPECT_EQ(hex_decode("0g").error(), "invalid hex: invalid character at position 1");
}

// Files written before the CRC-32 came from ISA-L carry zlib's: both must
// agree on every length, alignment and running value, or those files would
// read as damaged.
TEST(Digest, CrcIsZlibsOnEveryLengthAndAlignment) {
  // Room for the longest case at the largest offset: 65,537 + 8 = 65,545 bytes.
  Bytes data(70000);
  // Fixed data, the same on each run. The multiplier is odd and bits 11 to 18 of the product are
  // kept, so the pattern repeats only after 2^19 bytes, beyond the end of this buffer.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
  for (size_t len : {0, 1, 7, 15, 16, 17, 31, 63, 64, 65, 255, 256, 4095, 4097, 65537}) {
    for (size_t offset : {0, 1, 3, 8}) {
      for (uint32_t running : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
        const ByteView part = ByteView(data).subspan(offset, len);
        // The leading :: picks zlib's function, not the toolkit's function of the same name. Both
        // take the running value in the same form: the finished CRC of the bytes before.
        const auto zlib = static_cast<uint32_t>(::crc32(running, part.data(), static_cast<uInt>(part.size())));
        EXPECT_EQ(crc32_update(running, part), zlib) << len << " bytes at " << offset << " after " << running;
      }
    }
  }
}

// The pieces of a large buffer checksummed side by side give the CRC-32 of
// the whole, on either side of a piece's length.
TEST(Digest, ParallelCrcIsTheCrcOfTheWhole) {
  constexpr size_t kPiece = size_t{8} << 20;
  Bytes data(3 * kPiece + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  // Empty, a single byte, one byte short of a piece, exactly one, one byte over, and three pieces
  // with a tail of five bytes.
  for (size_t n : {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1, data.size()}) {
    const ByteView part = ByteView(data).first(n);
    EXPECT_EQ(crc32_parallel(part), crc32(part)) << n;
  }
}

TEST(FileIo, AtomicReplaceLeavesOnlyTheNewFile) {
  TempDir dir;
  auto path = dir.path() / "state.bin";
  ASSERT_TRUE(write_file_atomic(path, as_bytes("first")).ok());
  ASSERT_TRUE(write_file_atomic(path, as_bytes("second")).ok());
  auto r = read_file(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_chars(*r), "second");
  // Counts the folder's entries, whatever their names, so the check does not depend on how a
  // temporary file is called.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file may be left behind";
}

TEST(FileIo, AtomicReplaceFailureKeepsTheOldFile) {
  TempDir dir;
  auto sub = dir.path() / "ro";
  std::filesystem::create_directory(sub);
  auto path = sub / "state.bin";
  ASSERT_TRUE(write_file_atomic(path, as_bytes("old")).ok());
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  ::chmod(sub.c_str(), 0555);
  // The old file itself is still writable, but its folder takes no new names. A replacement that
  // goes through a temporary file must therefore fail, where writing over the file in place would
  // have succeeded. The mode is put back before the read so that the folder can be emptied again.
  EXPECT_FALSE(write_file_atomic(path, as_bytes("new")).ok());
  ::chmod(sub.c_str(), 0755);
  EXPECT_EQ(as_chars(*read_file(path)), "old");
}

// A file written in pieces replaces the old one only at its commit: dropped
// before, it leaves the old file and no temporary.
TEST(FileIo, AFileWrittenInPiecesReplacesTheOldOneOnlyWhenCommitted) {
  TempDir dir;
  auto path = dir.path() / "state.bin";
  ASSERT_TRUE(write_file_atomic(path, as_bytes("old")).ok());
  {
    // The block ends without a commit, so the writer's destructor is what discards the appended
    // bytes.
    auto out = AtomicFileWriter::open(path);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->append(as_bytes("never")).ok());
  }
  EXPECT_EQ(as_chars(*read_file(path)), "old");
  auto out = AtomicFileWriter::open(path);
  ASSERT_TRUE(out.ok());
  for (const char* piece : {"one ", "two ", "three"}) ASSERT_TRUE(out->append(as_bytes(piece)).ok());
  ASSERT_TRUE(out->commit().ok());
  EXPECT_EQ(as_chars(*read_file(path)), "one two three");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file may be left behind";

  // The commit's two halves: the file is in place after the first, and the
  // writer, dropped after them, removes nothing.
  {
    auto halves = AtomicFileWriter::open(path);
    ASSERT_TRUE(halves.ok());
    ASSERT_TRUE(halves->append(as_bytes("four")).ok());
    // Readers see the new content from here on. Syncing the folder comes second because it makes
    // the new folder entry last through a crash, and that entry must exist first.
    ASSERT_TRUE(halves->put_in_place().ok());
    EXPECT_EQ(as_chars(*read_file(path)), "four");
    ASSERT_TRUE(halves->sync_folder().ok());
  }
  EXPECT_EQ(as_chars(*read_file(path)), "four");
  entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FileIo, MissingFilesAndShortReads) {
  TempDir dir;
  // Absence is a success with an empty optional here, while read_file below treats the same path
  // as an error.
  auto missing = read_file_if_exists(dir.path() / "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto err = read_file(dir.path() / "nope");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().find("No such file"), std::string::npos);

  auto f = File::open(dir.path() / "log", O_RDWR | O_CREAT | O_APPEND);
  ASSERT_TRUE(f.ok());
  std::string a = "hello ", b = "world";
  // Two separate buffers go out in one append and land back to back: 6 + 5 = 11 bytes.
  struct iovec parts[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  ASSERT_TRUE(f->append(std::span<const struct iovec>(parts, 2)).ok());
  ASSERT_TRUE(f->datasync().ok());
  EXPECT_EQ(*f->size(), 11u);
  char buf[5];
  ASSERT_TRUE(f->pread_exact(6, buf, 5).ok());
  EXPECT_EQ(std::string(buf, 5), "world");
  // Only bytes 8 to 10 exist, three of the five asked for; an exact read reports that as a failure
  // and not as a short count.
  EXPECT_FALSE(f->pread_exact(8, buf, 5).ok());
  ASSERT_TRUE(f->truncate(5).ok());
  EXPECT_EQ(*f->size(), 5u);
}
