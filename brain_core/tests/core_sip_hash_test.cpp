// SipHash: the published SipHash-2-4 vectors, SipHash-1-3 against OpenSSL's
// SipHash with one compression and three finalisation rounds (and values that
// Python's own string hash agrees with), the streaming feeds, and the byte
// forms the engine hashes.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/endian.hpp"
#include "core/sip_hash.hpp"

using namespace brain_core;

namespace {

// Key 00 01 .. 0f, message 00 01 .. (i - 1).
constexpr uint64_t kSip24Vectors[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

// The same key and messages under SipHash-1-3.
constexpr uint64_t kSip13Vectors[16] = {
    0xabac0158050fc4dcull, 0xc9f49bf37d57ca93ull, 0x82cb9b024dc7d44dull, 0x8bf80ab8e7ddf7fbull,
    0xcf75576088d38328ull, 0xdef9d52f49533b67ull, 0xc50d2b50c59f22a7ull, 0xd3927d989bb11140ull,
    0x369095118d299a8eull, 0x25a48eb36c063de4ull, 0x79de85ee92ff097full, 0x70c118c1f94dc352ull,
    0x78a384b157b4d9a2ull, 0x306f760c1229ffa7ull, 0x605aa111c0f95d34ull, 0xd320d86d2a519956ull,
};

// The key bytes 00 to 0f read as two little-endian words, the first eight bytes in kK0.
constexpr uint64_t kK0 = 0x0706050403020100ull, kK1 = 0x0f0e0d0c0b0a0908ull;

// The message of the vector tables: counting(i) belongs to entry i, so counting(3) is 00 01 02.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

// Feeds the whole message in a single update, which makes it the yardstick for the piecewise feeds
// below.
template <class H>
uint64_t one_shot(uint64_t k0, uint64_t k1, ByteView data) {
  H h(k0, k1);
  h.update(data);
  return h.finish();
}

// OpenSSL's SipHash with the given rounds: the independent implementation.
uint64_t openssl_siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, ByteView data) {
  // OpenSSL takes the key as 16 bytes, so the two words are laid out little-endian, k0 first.
  uint8_t key[16];
  store_le64(key, k0);
  store_le64(key + 8, k1);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter list stores pointers to c, d and size, so these must stay alive until
  // EVP_MAC_init has read them.
  unsigned c = static_cast<unsigned>(c_rounds), d = static_cast<unsigned>(d_rounds);
  // OpenSSL's SipHash gives 16 bytes unless told otherwise, and the 16-byte form is a different
  // hash, not a longer print of this one.
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
      OSSL_PARAM_construct_end(),
  };
  uint8_t out[8] = {};
  size_t out_len = 0;
  // The chain stops at the first step that fails, and the length check makes sure that a full
  // 64-bit result was written.
  bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // Checked only after both objects are freed. ASSERT cannot be used here, as it needs a function
  // that returns void.
  EXPECT_TRUE(ok);
  return load_le64(out);
}

}  // namespace

TEST(SipHash, ReferenceVectorsOf24) {
  // SipHash takes in 8-byte words, so lengths 0 to 63 pair each tail of 0 to 7 bytes with 0 to 7
  // full words.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(one_shot<SipHasher24>(kK0, kK1, counting(i)), kSip24Vectors[i]) << "length " << i;
  }
}

TEST(SipHash, VectorsOf13) {
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(one_shot<SipHasher13>(kK0, kK1, counting(i)), kSip13Vectors[i]) << "length " << i;
  }
  // Zero key: Python's string hash (SipHash-1-3, zero key under PYTHONHASHSEED=0) gives the same.
  EXPECT_EQ(one_shot<SipHasher13>(0, 0, as_bytes("a")), 0x407448d2b89b1813ull);
  EXPECT_EQ(one_shot<SipHasher13>(0, 0, as_bytes("abc")), 0xc03bc3a0042630f2ull);
  // At 27 bytes this text fills three words and leaves a tail of three bytes.
  EXPECT_EQ(one_shot<SipHasher13>(0, 0, as_bytes("hello world, this is longer")), 0xcfa8d92e81d367b9ull);
}

TEST(SipHash, MatchesOpenSslOnRandomKeysAndLengths) {
  // The fixed seed gives the same keys, lengths and bytes on every run, so a failure can be
  // repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    const uint64_t k0 = rng(), k1 = rng();
    std::vector<uint8_t> data(rng() % 200);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(one_shot<SipHasher13>(k0, k1, data), openssl_siphash(1, 3, k0, k1, data)) << data.size();
    ASSERT_EQ(one_shot<SipHasher24>(k0, k1, data), openssl_siphash(2, 4, k0, k1, data)) << data.size();
  }
}

TEST(SipHash, PiecewiseFeedEqualsOneShot) {
  std::mt19937_64 rng(11);
  // Length 0 skips the feeding loop, so finish() is also checked on a hasher that was fed nothing.
  for (size_t n = 0; n <= 40; ++n) {
    const std::vector<uint8_t> data = counting(n);
    for (int trial = 0; trial < 8; ++trial) {
      SipHasher13 h(kK0, kK1);
      size_t i = 0;
      while (i < n) {
        // A step is at least 1 and at most what is left, so the loop ends exactly at n: with n =
        // 10 and i = 7 it is 1, 2 or 3.
        const size_t step = 1 + rng() % (n - i);
        // Single bytes go through the other feed, so the two kinds mix at varying fill levels of
        // the 8-byte word.
        if (step == 1) {
          h.update_byte(data[i]);
        } else {
          h.update(ByteView(data.data() + i, step));
        }
        i += step;
      }
      ASSERT_EQ(h.finish(), one_shot<SipHasher13>(kK0, kK1, data)) << n;
    }
  }
  // finish() leaves the hasher usable.
  SipHasher13 h(kK0, kK1);
  h.update(ByteView(counting(3)));
  EXPECT_EQ(h.finish(), kSip13Vectors[3]);
  // Bytes 00 01 02 and now 03 make the message of length 4. Its vector only comes out if the
  // finish() above left no padding or final rounds in the running state.
  h.update_byte(3);
  EXPECT_EQ(h.finish(), kSip13Vectors[4]);
}

TEST(SipHash, EngineByteForms) {
  // A u64 is its 8 little-endian bytes, at any alignment of the stream.
  for (size_t lead = 0; lead < 9; ++lead) {
    std::vector<uint8_t> bytes = counting(lead);
    // A hasher made without a key must equal the zero key passed to OpenSSL below.
    SipHasher13 fed;
    fed.update(ByteView(bytes));
    fed.update_u64_le(0x1122334455667788ull);
    uint8_t le[8];
    store_le64(le, 0x1122334455667788ull);
    // The expected stream is the lead followed by 88 77 66 55 44 33 22 11.
    bytes.insert(bytes.end(), le, le + 8);
    EXPECT_EQ(fed.finish(), openssl_siphash(1, 3, 0, 0, bytes)) << lead;
  }
  // A text is its bytes and 0xFF; the empty text is the single byte 0xFF.
  const uint8_t ff = 0xFF;
  EXPECT_EQ(text_hash(""), openssl_siphash(1, 3, 0, 0, ByteView(&ff, 1)));
  // The byte 0xFF cannot occur in UTF-8, so this end mark cannot be mistaken for part of such a
  // text.
  std::vector<uint8_t> with_ff = {'d', 'o', 'g', 0xFF};
  EXPECT_EQ(text_hash("dog"), openssl_siphash(1, 3, 0, 0, with_ff));
  EXPECT_NE(text_hash("Dog"), text_hash("dog"));
}

TEST(SipHash, HexWithoutLeadingZeros) {
  EXPECT_EQ(text_hash_hex("dog"), fmt::format("{:x}", text_hash("dog")));
  // Find texts whose hash starts with a zero nibble: their hex is shorter.
  int short_ones = 0;
  // About one hash in 16 has a zero top digit, so some 12 of 200 texts should give a shorter hex.
  // The key is fixed, so the count is the same on every run.
  for (int i = 0; i < 200; ++i) {
    const std::string t = "q" + std::to_string(i);
    const std::string hex = text_hash_hex(t);
    // Guards the look at the first character below.
    ASSERT_FALSE(hex.empty());
    ASSERT_NE(hex[0], '0') << t;
    // Reading the hex back gives the whole hash, so nothing but leading zeros was dropped.
    ASSERT_EQ(std::stoull(hex, nullptr, 16), text_hash(t));
    if (hex.size() < 16) ++short_ones;
  }
  // Without at least one short hex the loop would not have tried the case this test is about.
  EXPECT_GT(short_ones, 0);
}
