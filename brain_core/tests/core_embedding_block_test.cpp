// Embeddings made together in one block: values, sharing and lifetimes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/embedding_block.hpp"

using namespace brain_core;

namespace {

std::vector<float> values_of(float first, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

}  // namespace

TEST(EmbeddingBlock, EmbeddingsLieSideBySideEachWithItsOwnValues) {
  EmbeddingBlock block(7);
  const SharedEmbedding a = block.make(values_of(1, 4));
  const SharedEmbedding b = block.make(values_of(10, 3));
  EXPECT_EQ(a, values_of(1, 4));
  EXPECT_EQ(b, values_of(10, 3));
  EXPECT_EQ(b.data(), a.data() + 4);
  EXPECT_FALSE(a.shares_with(b));
  EXPECT_EQ(block.room_left(), 0u);
  // A copy is the same buffer.
  const SharedEmbedding a2 = a;
  EXPECT_TRUE(a2.shares_with(a));
}

TEST(EmbeddingBlock, WhatDoesNotFitGetsABufferOfItsOwn) {
  struct Case {
    size_t room, first, second;
  } cases[] = {{0, 3, 3}, {4, 3, 3}, {4, 4, 1}, {5, 2, 4}};
  for (const Case& c : cases) {
    EmbeddingBlock block(c.room);
    std::optional<SharedEmbedding> first;
    if (c.first <= c.room) first = block.make(values_of(0, c.first));
    const size_t left = block.room_left();
    const SharedEmbedding outside = block.make(values_of(100, c.second));
    EXPECT_EQ(outside, values_of(100, c.second)) << c.room << " " << c.second;
    EXPECT_EQ(block.room_left(), left - (c.second <= left ? c.second : 0));
    if (first) {
      EXPECT_EQ(*first, values_of(0, c.first));
    }
  }
}

TEST(EmbeddingBlock, EmptyValuesGiveAnEmptyEmbeddingAndTakeNoRoom) {
  EmbeddingBlock block(2);
  const SharedEmbedding e = block.make({});
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.size(), 0u);
  EXPECT_EQ(block.room_left(), 2u);
}

// The block is shared by its embeddings: it stays while any of them does,
// whatever is dropped first (the sanitizer build sees a read of freed floats
// or a block never freed).
TEST(EmbeddingBlock, AnEmbeddingOutlivesTheMakerAndTheOtherEmbeddingsOfItsBlock) {
  std::vector<SharedEmbedding> kept;
  SharedEmbedding last;
  {
    EmbeddingBlock block(3 * 384);
    for (int i = 0; i < 3; ++i) kept.push_back(block.make(values_of(static_cast<float>(i * 1000), 384)));
  }
  last = kept[1];
  kept.clear();
  EXPECT_EQ(last, values_of(1000, 384));
  const std::vector<float> copy = last;
  EXPECT_EQ(copy, values_of(1000, 384));
}
