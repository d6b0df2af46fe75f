// Tests of fitting embeddings to a target dimension.
#include <gtest/gtest.h>

#include <cmath>

#include "semantic/embedding_fit.hpp"

using namespace brain_core;

// A new length samples source[i * size / target] with whole-number division: 5 values fitted to 3
// read positions 0, 1 and 3, giving {1, 2, 4}. The samples are then scaled to unit length, except
// when the result is empty or its norm is zero or tiny, as the 1e-10 row shows.
TEST(ResizeEmbedding, SamplesThenNormalisesOnlyWhenTheLengthChanges) {
  struct Case {
    std::vector<float> source;
    uint64_t target;
    std::vector<float> sampled;  // before normalisation
    bool normalised;
  } cases[] = {
      {{3, 4}, 2, {3, 4}, false},
      {{3, 4}, 4, {3, 3, 4, 4}, true},
      {{1, 2, 3, 4, 5, 6}, 3, {1, 3, 5}, true},
      {{1, 2, 3, 4, 5}, 3, {1, 2, 4}, true},
      {{1, 2, 3}, 6, {1, 1, 2, 2, 3, 3}, true},
      {{0, 0, 0, 0}, 2, {0, 0}, false},
      {{1, 2, 3}, 0, {}, false},
      {{}, 0, {}, false},
      {{}, 5, {0, 0, 0, 0, 0}, false},
      {{1e-10f, 0}, 4, {1e-10f, 1e-10f, 0, 0}, false},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 13, {1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11}, true},
  };
  for (const auto& c : cases) {
    std::vector<float> got = resize_embedding(c.source, c.target);
    ASSERT_EQ(got.size(), c.target);
    float norm = 0;
    for (float x : c.sampled) norm += x * x;
    norm = std::sqrt(norm);
    for (size_t i = 0; i < got.size(); ++i) {
      // For {3, 4} fitted to 4 the sampled norm is sqrt(50), so the first value wanted is 3 /
      // 7.07, about 0.424.
      float want = c.normalised ? c.sampled[i] / norm : c.sampled[i];
      EXPECT_FLOAT_EQ(got[i], want) << "target " << c.target << " position " << i;
    }
  }
}

TEST(ResizeEmbedding, SameLengthIsAnExactCopyWhateverItsNorm) {
  std::vector<float> v = {0.0f, 3.0f, NAN, -0.0f};
  std::vector<float> got = resize_embedding(v, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], 3.0f);
  EXPECT_TRUE(std::isnan(got[2]));
  // -0.0f compares equal to 0.0f, so only the sign bit can show an exact copy.
  EXPECT_TRUE(std::signbit(got[3]));
}

TEST(ResizeEmbedding, ANanNormLeavesTheSampledValues) {
  std::vector<float> v = {NAN, 1.0f};
  std::vector<float> got = resize_embedding(v, 4);
  EXPECT_TRUE(std::isnan(got[0]));
  // Dividing by the NaN norm would have made this value NaN as well.
  EXPECT_EQ(got[2], 1.0f);
}
