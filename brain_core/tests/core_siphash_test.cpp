#include "core/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brain_core {
namespace {

Bytes counting_bytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Reference vectors of SipHash-2-4 (key 00..0f, message 00..n-1).
TEST(SipHashTest, MatchesThePublishedSipHash24Vectors) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const struct {
    size_t n;
    uint64_t want;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases) {
    SipHasher h(2, 4, k0, k1);
    h.update(counting_bytes(c.n));
    EXPECT_EQ(h.finish(), c.want) << "length " << c.n;
  }
}

// SipHash-1-3 under the zero key, as computed by an independent implementation
// (the interpreter's own string hash with hash randomisation switched off).
TEST(SipHashTest, MatchesIndependentSipHash13Values) {
  EXPECT_EQ(siphash13_zero_key("\xff"), 3476900567878811119ULL);
  EXPECT_EQ(siphash13_zero_key("abc"), 13851880170939887858ULL);
  EXPECT_EQ(siphash13_zero_key(std::string("\0hello\xff", 7)), 13272650383648877651ULL);
  EXPECT_EQ(siphash13_zero_key("hello world, this is longer than 8 bytes\xff"), 10952297099144297327ULL);
}

TEST(SipHashTest, PiecesHashLikeTheWhole) {
  const std::string text = "a text of thirty-seven bytes in total";
  const uint64_t whole = siphash13_zero_key(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SipHasher h = SipHasher::sip13_zero_key();
    h.update(std::string_view(text).substr(0, cut));
    const uint64_t midway = h.finish();  // finishing does not disturb the stream
    (void)midway;
    h.update(std::string_view(text).substr(cut));
    EXPECT_EQ(h.finish(), whole) << "cut at " << cut;
  }
  SipHasher bytewise = SipHasher::sip13_zero_key();
  for (char c : text) bytewise.update_byte(static_cast<uint8_t>(c));
  EXPECT_EQ(bytewise.finish(), whole);
}

}  // namespace
}  // namespace brain_core
