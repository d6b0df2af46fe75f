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

// Where the second of two embeddings goes, after a first one of `first`
// floats, in blocks of `block` floats.
TEST(EmbeddingBlock, WhatDoesNotFitTakesANewBlockOrABufferOfItsOwn) {
  enum Where { kNextToTheFirst, kNewBlock, kOwnBuffer };
  struct Case {
    size_t block, first, second;
    Where where;
    size_t room_after;
  } cases[] = {
      {5, 2, 3, kNextToTheFirst, 0},
      {4, 3, 3, kNewBlock, 1},
      {4, 4, 1, kNewBlock, 3},
      {5, 2, 6, kOwnBuffer, 3},
      {0, 0, 3, kOwnBuffer, 0},
  };
  for (const Case& c : cases) {
    EmbeddingBlock block(c.block);
    const SharedEmbedding first = block.make(values_of(0, c.first));
    const SharedEmbedding second = block.make(values_of(100, c.second));
    EXPECT_EQ(first, values_of(0, c.first)) << c.block << " " << c.second;
    EXPECT_EQ(second, values_of(100, c.second)) << c.block << " " << c.second;
    EXPECT_EQ(c.where == kNextToTheFirst, !first.empty() && second.data() == first.data() + c.first) << c.block;
    EXPECT_EQ(block.room_left(), c.room_after) << c.block << " " << c.second;
    // A third that fits goes right after the second when that one took a block.
    if (c.where == kNewBlock) {
      const SharedEmbedding third = block.make(values_of(200, 1));
      EXPECT_EQ(third.data(), second.data() + c.second);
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
