// Tests of the byte-order helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/endian.hpp"

using namespace brain_core;

TEST(Endian, LittleAndBigEndianLayouts) {
  uint8_t b[8];
  store_le32(b, 0x45504953);
  EXPECT_EQ(b[0], 0x53);
  EXPECT_EQ(b[3], 0x45);
  EXPECT_EQ(load_le32(b), 0x45504953u);
  store_le64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(load_le64(b), 0x0102030405060708ull);
  // The buffer still holds 08 07 .. 01 from the little-endian store, so reading it most
  // significant byte first gives the number with its bytes reversed.
  EXPECT_EQ(load_be64(b), 0x0807060504030201ull);
  store_le16(b, 0xBEEF);
  EXPECT_EQ(load_le16(b), 0xBEEF);
  float nan = std::numeric_limits<float>::quiet_NaN();
  store_le_f32(b, nan);
  // A NaN is unequal to itself, so bit patterns are compared.
  EXPECT_EQ(std::bit_cast<uint32_t>(load_le_f32(b)), std::bit_cast<uint32_t>(nan));
}
