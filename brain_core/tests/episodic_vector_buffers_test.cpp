// Tests of where the episodic vector index keeps its vectors: in the
// SharedEmbedding buffers it is handed (or makes), kept alive while their
// elements exist, and written out as floats in the library's file layout.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/embedding.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "episodic/vector_index.hpp"
#include "episodic_test_support.hpp"
#include "file_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBufferDim = 8;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kBufferDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// Buffers of the sizes the index's own were, filled with values far from any
// test vector: freed floats the index still read would be overwritten.
std::vector<SharedEmbedding> scribble_over_freed_memory() {
  std::vector<SharedEmbedding> kept;
  for (size_t n : {kBufferDim, kBufferDim * 2, kBufferDim * 64}) {
    for (int i = 0; i < 2000; ++i) kept.emplace_back(std::vector<float>(n, 1e6f));
  }
  return kept;
}


// An index over random vectors under keys 0, 1, 2, ...
struct RandomIndex {
  explicit RandomIndex(uint32_t seed) : rng(seed) {}
  // `count` more vectors; every other one handed over as a shared buffer
  // when `alternate_shared`, the others copied from a span.
  void add(size_t count, bool alternate_shared) {
    for (size_t i = 0; i < count; ++i) {
      const uint64_t key = vectors.size();
      vectors.push_back(random_vector(rng));
      if (alternate_shared && key % 2 == 0) {
        ASSERT_TRUE(index.add_shared(key, SharedEmbedding(vectors.back())).ok());
      } else {
        ASSERT_TRUE(index.add(key, vectors.back()).ok());
      }
    }
  }
  std::mt19937 rng;
  std::vector<std::vector<float>> vectors;
  EpisodicVectorIndex index = std::move(EpisodicVectorIndex::create(kBufferDim)).value();
};

// A three-element graph written byte by byte in the library's own layout
// (as files of every earlier version hold it): dimension 2, each element
// linked to the other two on level 0, no upper levels, labels 10, 20, 30.
Bytes library_layout_file() {
  constexpr uint64_t kMaxM0 = 2 * EpisodicVectorIndex::kM;
  constexpr uint64_t kLinks0 = kMaxM0 * 4 + 4;
  constexpr uint64_t kElement = kLinks0 + 2 * 4 + 8;
  const float vectors[3][2] = {{0, 0}, {1, 0}, {5, 0}};
  Bytes b(96 + 3 * kElement + 3 * 4, 0);
  uint8_t* p = b.data();
  store_le64(p + 8, EpisodicVectorIndex::kInitialCapacity);
  store_le64(p + 16, 3);
  store_le64(p + 24, kElement);
  store_le64(p + 32, kLinks0 + 8);
  store_le64(p + 40, kLinks0);
  store_le64(p + 56, EpisodicVectorIndex::kM);
  store_le64(p + 64, kMaxM0);
  store_le64(p + 72, EpisodicVectorIndex::kM);
  store_le64(p + 80, std::bit_cast<uint64_t>(1.0 / std::log(double(EpisodicVectorIndex::kM))));
  store_le64(p + 88, EpisodicVectorIndex::kEfConstruction);
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* e = p + 96 + i * kElement;
    e[0] = 2;  // u16 neighbour count
    store_le32(e + 4, (i + 1) % 3);
    store_le32(e + 8, (i + 2) % 3);
    store_le32(e + kLinks0, std::bit_cast<uint32_t>(vectors[i][0]));
    store_le32(e + kLinks0 + 4, std::bit_cast<uint32_t>(vectors[i][1]));
    store_le64(e + kLinks0 + 8, 10 * (i + 1));
  }
  return b;
}

}  // namespace

// A file in the library's layout loads, answers by the floats it holds, and
// is written back byte for byte, by a save and by a checkpoint's stream alike:
// the graph in memory holds the floats' addresses, the file the floats.
TEST(EpisodicVectorBuffers, AFileInTheLibrarysLayoutLoadsAndIsWrittenBackByteForByte) {
  TempDir dir;
  const Bytes original = library_layout_file();
  const fs::path path = dir.path() / "episodic.hnsw";
  ASSERT_TRUE(write_file_atomic(path, original).ok());
  auto index = EpisodicVectorIndex::load(path, 2);
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->size(), 3u);
  const float query[2] = {0.9f, 0.0f};
  auto found = index->search(query, 3);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<uint64_t>{20, 10, 30}));
  auto among = index->nearest_among(query, std::vector<uint64_t>{30, 10}, 2);
  ASSERT_TRUE(among.ok());
  EXPECT_EQ(*among, (std::vector<uint64_t>{10, 30}));

  const fs::path saved = dir.path() / "saved.hnsw";
  ASSERT_TRUE(index->save(saved).ok());
  EXPECT_EQ(file_bytes(saved), original);
  EXPECT_EQ(streamed_graph_file(*index), original);
}

// The index keeps every buffer it is handed or makes for as long as its
// element exists: the callers' handles are dropped at once, most elements
// are removed (adds still connect through them and walks pass them), and
// the freed memory of any buffer it let go is handed out again. Every live
// vector is still found first, after a save and a load too.
TEST(EpisodicVectorBuffers, EveryElementsBufferLivesAsLongAsTheElement) {
  TempDir dir;
  RandomIndex r(21);
  r.add(300, /*alternate_shared=*/true);
  std::vector<std::vector<float>>& vectors = r.vectors;
  std::mt19937& rng = r.rng;
  EpisodicVectorIndex* index = &r.index;
  for (uint64_t key = 0; key < 280; ++key) index->remove(key);
  const std::vector<SharedEmbedding> scribbled = scribble_over_freed_memory();
  {
    // A bulk add of shared buffers whose only other holder goes away after.
    std::vector<EpisodicVectorIndex::Item> items;
    for (uint64_t key = 300; key < 400; ++key) {
      vectors.push_back(random_vector(rng));
      items.push_back({key, {}, SharedEmbedding(vectors.back())});
    }
    ASSERT_TRUE(index->add_many(items).ok());
  }
  const std::vector<SharedEmbedding> scribbled_again = scribble_over_freed_memory();
  auto live_found_first = [&](const EpisodicVectorIndex& idx) {
    for (uint64_t key = 280; key < 400; ++key) {
      auto found = idx.search(vectors[key], 1);
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ(found->front(), key);
    }
  };
  live_found_first(*index);
  const fs::path path = dir.path() / "v.hnsw";
  ASSERT_TRUE(index->save(path).ok());
  auto loaded = EpisodicVectorIndex::load(path, kBufferDim);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->size(), 120u);
  live_found_first(*loaded);
  // The rebuilt index shares the buffers and outlives the original.
  auto rebuilt = index->without_removed();
  ASSERT_TRUE(rebuilt.ok());
  { const EpisodicVectorIndex gone = std::move(*index); }
  const std::vector<SharedEmbedding> scribbled_last = scribble_over_freed_memory();
  live_found_first(*rebuilt);
}

// A bulk add over keys the index holds: a new vector replaces the old one in
// place (make_room does it while the graph is held alone), the same vector
// changes nothing, and a removed key comes back; keys given twice keep their
// last vector.
TEST(EpisodicVectorBuffers, ABulkAddReplacesHeldKeysInPlace) {
  RandomIndex r(22);
  r.add(50, /*alternate_shared=*/false);
  const std::vector<std::vector<float>>& vectors = r.vectors;
  std::mt19937& rng = r.rng;
  EpisodicVectorIndex* index = &r.index;
  index->remove(7);
  const std::vector<float> moved = random_vector(rng), first = random_vector(rng), last = random_vector(rng);
  std::vector<EpisodicVectorIndex::Item> items = {
      {3, moved},                           // replaced, copied from a span
      {5, {}, SharedEmbedding(vectors[5])}, // the same floats
      {7, vectors[7]},                      // removed, back with its floats
      {9, first},
      {9, {}, SharedEmbedding(last)},       // given twice: the last wins
      {60, {}, SharedEmbedding(first)},     // new
  };
  ASSERT_TRUE(index->add_many(items).ok());
  EXPECT_EQ(index->stored(), 51u) << "held keys are replaced, not added";
  EXPECT_EQ(index->size(), 51u);
  const std::vector<std::pair<std::vector<float>, uint64_t>> nearest = {
      {moved, 3}, {vectors[5], 5}, {vectors[7], 7}, {last, 9}, {first, 60}};
  for (const auto& [query, key] : nearest) {
    auto found = index->search(query, 1);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, std::vector<uint64_t>{key});
  }
}

// Beside searches (add_in_room, without make_room first) a held key's vector
// is never replaced: the element's floats' address would change under a
// reader. The add is refused and the key keeps its vector, while the new
// keys of the same call go in; a held key given its own floats again is
// passed over.
TEST(EpisodicVectorBuffers, AnAddBesideReadersRefusesAHeldKeysNewVector) {
  RandomIndex r(24);
  r.add(20, /*alternate_shared=*/false);
  const std::vector<float> other = random_vector(r.rng), fresh = random_vector(r.rng);
  const std::vector<EpisodicVectorIndex::Item> items = {{4, other}, {6, r.vectors[6]}, {30, fresh}};
  ASSERT_TRUE(r.index.make_room(std::vector<EpisodicVectorIndex::Item>{{30, fresh}}).ok());
  const Status added = r.index.add_in_room(items);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().find("held"), std::string::npos) << added.error();
  for (const auto& [query, key] : std::vector<std::pair<std::vector<float>, uint64_t>>{
           {r.vectors[4], 4}, {r.vectors[6], 6}, {fresh, 30}}) {
    auto found = r.index.search(query, 1);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, std::vector<uint64_t>{key});
  }
  EXPECT_EQ(r.index.size(), 21u);
}

// After a load, elements take the buffers of equal vectors handed to them
// (so a vector is held once) and keep their own where the values differ or
// nothing is handed; the shared ones outlive every other holder.
TEST(EpisodicVectorBuffers, ALoadedIndexSharesEqualBuffersOnly) {
  TempDir dir;
  RandomIndex r(23);
  r.add(40, /*alternate_shared=*/false);
  const std::vector<std::vector<float>>& vectors = r.vectors;
  EpisodicVectorIndex* index = &r.index;
  const fs::path path = dir.path() / "v.hnsw";
  ASSERT_TRUE(index->save(path).ok());
  auto loaded = EpisodicVectorIndex::load(path, kBufferDim);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  size_t shared = 0;
  {
    std::vector<SharedEmbedding> held;
    for (uint64_t key = 0; key < 40; ++key) {
      std::vector<float> v = vectors[key];
      if (key % 4 == 1) v[0] += 1.0f;  // another vector under the key
      held.emplace_back(v);
    }
    shared = loaded->share_vectors([&](uint64_t key) -> const SharedEmbedding* {
      return key % 4 == 3 ? nullptr : &held[key];
    });
  }
  EXPECT_EQ(shared, 20u);
  const std::vector<SharedEmbedding> scribbled = scribble_over_freed_memory();
  for (uint64_t key = 0; key < 40; ++key) {
    auto found = loaded->search(vectors[key], 1);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, std::vector<uint64_t>{key}) << "the file's own floats stay where the handed ones differ";
  }
  const fs::path again = dir.path() / "again.hnsw";
  ASSERT_TRUE(loaded->save(again).ok());
  EXPECT_EQ(file_bytes(again), file_bytes(path));
}

}  // namespace brain_core
