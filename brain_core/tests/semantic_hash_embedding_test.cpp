#include "semantic/hash_embedding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brain_core {
namespace {

TEST(HashEmbedding, FnvSlotsAndSaturation) {
  std::vector<float> a8 = hash_embedding("a", 8);
  ASSERT_EQ(a8.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(a8[i], i == 4 ? 97.0f / 255.0f : 0.0f) << i;
  EXPECT_FLOAT_EQ(a8[4], 0.38039216f);
  std::vector<float> a768 = hash_embedding("a", 768);
  EXPECT_EQ(a768[652], 97.0f / 255.0f);
  float others = 0.0f;
  for (size_t i = 0; i < 768; ++i) others += i == 652 ? 0.0f : a768[i];
  EXPECT_EQ(others, 0.0f);

  std::vector<float> long_run = hash_embedding(std::string(5000, 'z'), 4);
  for (float x : long_run) EXPECT_LE(x, 1.0f);
  EXPECT_EQ(*std::max_element(long_run.begin(), long_run.end()), 1.0f);

  for (float x : hash_embedding("", 16)) EXPECT_EQ(x, 0.0f);
}

TEST(HashEmbedding, AStandInIsToldFromAClientVector) {
  const std::vector<float> tea = hash_embedding("green tea", 16);
  EXPECT_TRUE(is_hash_embedding_of(tea, "green tea"));
  EXPECT_FALSE(is_hash_embedding_of(tea, "green tee"));
  // Built at the vector's own length.
  EXPECT_TRUE(is_hash_embedding_of(hash_embedding("green tea", 5), "green tea"));
  EXPECT_FALSE(is_hash_embedding_of(std::vector<float>(tea.begin(), tea.end() - 1), "green tea"));
  // A client vector, even one of the same size, is not.
  std::vector<float> client(16, 0.25f);
  EXPECT_FALSE(is_hash_embedding_of(client, "green tea"));
  client[3] = -0.5f;
  EXPECT_FALSE(is_hash_embedding_of(client, "green tea"));
  // Nothing stands in for an empty vector; an empty text's stand-in is zeros.
  EXPECT_FALSE(is_hash_embedding_of(std::vector<float>{}, ""));
  EXPECT_TRUE(is_hash_embedding_of(std::vector<float>(4, 0.0f), ""));
}

}  // namespace
}  // namespace brain_core
