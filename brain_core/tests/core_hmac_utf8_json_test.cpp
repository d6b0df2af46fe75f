// Tests of the toolkit pieces that the token code needs: the prepared
// HMAC key, the UTF-8 check and the byte-exact JSON string writer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/text/json_text.hpp"
#include "core/text/text_codec.hpp"

using namespace brain_core;

TEST(HmacSha256Key, MatchesTheOneShotHmacForEveryKeyShape) {
  // RFC 4231 test case 2.
  HmacSha256Key jefe(as_bytes("Jefe"));
  EXPECT_EQ(hex_encode(jefe.mac(as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // SHA-256 works on 64-byte blocks, so the keys are empty, short, exactly one block, and longer
  // than a block, which HMAC hashes down first.
  const std::vector<std::string> keys = {"", "k", std::string(64, 'x'), std::string(200, 'y')};
  const std::vector<std::string> data = {"", "abc", std::string(1000, 'z')};
  for (const auto& k : keys) {
    // One prepared key serves all three messages, so state left behind by a mac() call would spoil
    // the next one.
    HmacSha256Key key(as_bytes(k));
    for (const auto& d : data) EXPECT_EQ(key.mac(as_bytes(d)), hmac_sha256(as_bytes(k), as_bytes(d)));
  }
}

TEST(HmacSha256Key, KeysInterleavedOnOneThreadAndSharedAcrossThreads) {
  HmacSha256Key a(as_bytes("key-a")), b(as_bytes("key-b"));
  const auto ra = hmac_sha256(as_bytes("key-a"), as_bytes("m")), rb = hmac_sha256(as_bytes("key-b"), as_bytes("m"));
  // The two keys take turns on one thread, so working state kept from the other key would show as
  // a wrong result.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.mac(as_bytes("m")), ra);
    EXPECT_EQ(b.mac(as_bytes("m")), rb);
  }
  HmacSha256Key copy(a);
  HmacSha256Key moved(std::move(b));
  EXPECT_EQ(copy.mac(as_bytes("m")), ra);
  EXPECT_EQ(moved.mac(as_bytes("m")), rb);
  // The target already holds key-a here, so the assignment has to replace a key in use; from now
  // on `copy` answers as key-b.
  copy = moved;
  EXPECT_EQ(copy.mac(as_bytes("m")), rb);

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Both keys are used by four threads at once without a lock; mismatches are only counted,
        // and judged after the join.
        if (a.mac(as_bytes("m")) != ra || moved.mac(as_bytes("m")) != rb) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(utf8_valid(""));
  EXPECT_TRUE(utf8_valid("plain ascii \x7f"));
  // Sequences of two, three and four bytes, then two edges: U+10FFFF, the last code point, and
  // U+D7FF, the last before the surrogates.
  EXPECT_TRUE(utf8_valid("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf"));
  const char* bad[] = {
      "\x80",              // stray continuation
      "\xc3",              // truncated
      "\xc0\xaf",          // overlong slash
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // invalid lead byte
      "\xe2\x82",          // truncated at the end
      "\xe2\x28\xa1",      // bad continuation
      "\xff",
  };
  for (const char* b : bad) EXPECT_FALSE(utf8_valid(b)) << hex_encode(as_bytes(b));
}

TEST(JsonText, EscapesOnlyWhatTheRuleEscapes) {
  std::string out;
  // The length is given because the text holds a NUL, at which a plain C string would end.
  append_json_string(out, std::string("a\"b\\c/\x7f\xc3\xa9\b\t\n\f\r\x00\x01\x1b\x1f ", 19));
  EXPECT_EQ(out, std::string("\"a\\\"b\\\\c/\x7f\xc3\xa9\\b\\t\\n\\f\\r\\u0000\\u0001\\u001b\\u001f \""));
  out.clear();
  append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

TEST(Base64, RoundTripsEveryLengthAndNamesTheBadCharacter) {
  // Lengths 0 to 69 meet each remainder modulo 3, and so each amount of padding.
  for (size_t n = 0; n < 70; ++n) {
    Bytes raw(n);
    for (size_t i = 0; i < n; ++i) raw[i] = static_cast<uint8_t>(i * 37 + n);
    for (auto a : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
      for (auto p : {Base64Padding::kPadded, Base64Padding::kUnpadded}) {
        auto back = base64_decode(base64_encode(raw, a, p), a, p);
        ASSERT_TRUE(back.ok()) << n;
        EXPECT_EQ(*back, raw) << n;
      }
    }
  }
  // Positions count from zero: eight good characters stand before the '!'.
  EXPECT_EQ(base64_decode("Zm9vYmFy!m9v").error(), "invalid base64: invalid character at position 8");
  EXPECT_EQ(base64_decode("Zm9vY*==").error(), "invalid base64: invalid character at position 5");
  EXPECT_EQ(base64_decode("Zm9vYm*", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded).error(),
            "invalid base64: invalid character at position 6");
  // Seven characters carry 42 bits, but five bytes use only 40. The last one, F, is 000101, so the
  // two bits left over are 01 and not zero.
  EXPECT_EQ(base64_decode("Zm9vYmF", Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded).error(),
            "invalid base64: non-zero trailing bits");
}
