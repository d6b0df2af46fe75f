// Tests of the IVF-PQ index: the seeded generator, deterministic training, search, and the encoding.
//
// The reference k-means below is a plain transcription of the training rules and must round exactly as
// the index does (a product rounded, then added), so multiply-add contraction is off for this file too.
#pragma GCC optimize("fp-contract=off")

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "ivf_pq/ivf_pq.hpp"
#include "alloc_probe.hpp"
#include "ivf_pq/ivf_pq_codec.hpp"
#include "ivf_pq/kmeans.hpp"
#include "ivf_pq/l2.hpp"
#include "ivf_pq/seeded_rng.hpp"
#include "pq_codes_support.hpp"

using namespace brain_core;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Vectors = std::vector<std::vector<float>>;

std::vector<VectorView> views(const Vectors& vs) { return std::vector<VectorView>(vs.begin(), vs.end()); }

Vectors random_vectors(size_t n, size_t dim, uint32_t seed, float spread = 1.0f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (auto& x : v) x = normal(gen);
  return out;
}

// Points around a few centres, so that training has structure to find.
Vectors clustered_vectors(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  const Vectors centres = random_vectors(clusters, dim, seed, 4.0f);
  const Vectors noise = random_vectors(n, dim, seed + 1, 0.5f);
  Vectors out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) out[i][j] = centres[i % clusters][j] + noise[i][j];
  return out;
}

Bytes encoded(const IVFPQIndex& index) {
  Bytes out;
  encode_ivfpq_index(index, out);
  return out;
}

// Bit-for-bit equality of float vectors (NaN payloads and signed zeros included).
bool same_bits(const Vectors& a, const Vectors& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0) return false;
  }
  return true;
}

IVFPQIndex semantic_default(uint64_t dim) { return ivfpq_new(dim, 256, 16, PQConfig{8, 8, 256}); }

// Training as the semantic store does it: coarse, then codebooks, then every vector in order.
IVFPQIndex trained(IVFPQIndex index, const Vectors& vs, Parallelism parallelism = Parallelism::parallel) {
  const auto v = views(vs);
  coarse_train(index.ivf, v, parallelism);
  pq_train(index.pq, v, parallelism);
  ivfpq_add_all(index, v, parallelism);
  return index;
}

IVFPQIndex trained(const Vectors& vs, uint64_t dim, Parallelism parallelism = Parallelism::parallel) {
  return trained(semantic_default(dim), vs, parallelism);
}

// ---- A literal transcription of the training rules, one distance at a time ----

float ref_l2_squared(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (size_t j = 0; j < std::min(a.size(), b.size()); ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
  return sum;
}

Vectors ref_kmeanspp(const Vectors& p, size_t k, size_t len) {
  const size_t n = p.size();
  if (n == 0) return Vectors(k, std::vector<float>(len, 0.0f));
  SeededRng rng(len + n * 1000003ULL);
  Vectors chosen{p[rng.below(n)]};
  const size_t wanted = std::max<size_t>(std::min(n, k), 1);
  while (chosen.size() < wanted) {
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) {
      w[i] = kInf;
      for (const auto& c : chosen) {
        const float d = ref_l2_squared(p[i], c);
        if (!std::isnan(d)) w[i] = std::min(w[i], d);
      }
    }
    float total = 0.0f;
    for (float x : w) total += x;
    if (total <= 1.1920929e-7f || !std::isfinite(total)) break;
    float r = rng.uniform_below(total);
    size_t pick = 0;
    for (size_t i = 0; i < n; ++i) {
      r -= w[i];
      if (r <= 0.0f) {
        pick = i;
        break;
      }
    }
    chosen.push_back(p[pick]);
  }
  Vectors out;
  for (size_t j = 0; j < k; ++j) out.push_back(chosen[j % chosen.size()]);
  return out;
}

Vectors ref_coarse(const Vectors& v, size_t nlist, size_t dim) {
  Vectors c = ref_kmeanspp(v, nlist, dim);
  std::vector<std::vector<float>> sums(c.size(), std::vector<float>(dim, 0.0f));
  std::vector<uint32_t> counts(c.size(), 0);
  for (const auto& x : v) {
    size_t best = 0;
    float best_d = kInf;
    for (size_t i = 0; i < c.size(); ++i) {
      const float d = std::sqrt(ref_l2_squared(x, c[i]));
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    ++counts[best];
    for (size_t j = 0; j < dim; ++j) sums[best][j] += x[j];
  }
  for (size_t i = 0; i < c.size(); ++i) {
    if (counts[i] == 0) continue;
    for (size_t j = 0; j < dim; ++j) sums[i][j] /= static_cast<float>(counts[i]);
    c[i] = sums[i];
  }
  return c;
}

}  // namespace

// ---- Seeded generator ----

TEST(IvfPqRng, ChaChaBlockMatchesPublishedChaCha20Vectors) {
  // The all-zero key and nonce, blocks 0 and 1, at 20 rounds: the block function and the layout of
  // constants, key, counter and nonce are the standard ones.
  const auto b0 = SeededRng::block({}, 0, 20);
  EXPECT_EQ(b0[0], 0xade0b876u);
  EXPECT_EQ(b0[1], 0x903df1a0u);
  EXPECT_EQ(b0[2], 0xe56a5d40u);
  EXPECT_EQ(b0[3], 0x28bd8653u);
  const auto b1 = SeededRng::block({}, 1, 20);
  EXPECT_EQ(b1[0], 0xbee7079fu);
  EXPECT_EQ(b1[1], 0x7a385155u);
  EXPECT_EQ(b1[2], 0x7c97ba98u);
  EXPECT_EQ(b1[3], 0x0d082d73u);
}

TEST(IvfPqRng, SeedExpansionAndFirstOutputs) {
  EXPECT_THAT(SeededRng::expand_seed(0), ElementsAre(0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u,
                                                     0xe3a3d0d0u, 0x67e71733u, 0x72ea9bf2u, 0xfe7d8ad7u));
  SeededRng words(0);
  EXPECT_EQ(words.next_u32(), 0xcd2c6f7fu);
  EXPECT_EQ(words.next_u32(), 0xbb2a3fb2u);
  EXPECT_EQ(words.next_u32(), 0x8e27697bu);
  SeededRng wide(0);
  EXPECT_EQ(wide.next_u64(), 0xbb2a3fb2cd2c6f7fULL);  // the first word is the low half
  EXPECT_EQ(wide.next_u64(), 0xc6017c948e27697bULL);
  // A 64-bit draw that straddles two blocks takes word 15 of block 0 and word 0 of block 1.
  SeededRng straddle(0);
  for (int i = 0; i < 15; ++i) (void)straddle.next_u32();
  EXPECT_EQ(straddle.next_u64(), 0x9e0d7faccb30ce1aULL);
  // The seed of 64 training vectors of dimension 768.
  SeededRng training(kmeans_seed(768, 64));
  EXPECT_EQ(kmeans_seed(768, 64), 64000960u);
  EXPECT_EQ(training.next_u32(), 0x743d36feu);
  EXPECT_EQ(training.next_u32(), 0x0cbc2365u);
}

TEST(IvfPqRng, UniformDraws) {
  SeededRng ints(kmeans_seed(768, 64));
  std::vector<uint64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(ints.below(64));
  for (int i = 0; i < 3; ++i) got.push_back(ints.below(1000));
  EXPECT_THAT(got, ElementsAre(3, 34, 38, 23, 15, 93, 608, 627));
  // n = 3 rejects the 4th and 8th 64-bit draws of seed 5 (low half above the zone) and draws again.
  SeededRng rejecting(5);
  got.clear();
  for (int i = 0; i < 8; ++i) got.push_back(rejecting.below(3));
  EXPECT_THAT(got, ElementsAre(1, 0, 1, 2, 1, 0, 1, 2));
  SeededRng floats(kmeans_seed(768, 64));
  EXPECT_EQ(floats.uniform_below(10.0f), 4.540590286254883f);
  EXPECT_EQ(floats.uniform_below(10.0f), 0.49745678901672363f);
  EXPECT_EQ(floats.uniform_below(10.0f), 3.0485939979553223f);
}

// ---- Distances ----

TEST(IvfPqL2, CommonLengthAndBatchedKernelsMatchThePlainSum) {
  EXPECT_EQ(l2_squared(std::vector<float>{1, 2, 3}, std::vector<float>{4, 6, 3, 100}), 25.0f);
  EXPECT_EQ(l2(std::vector<float>{1, 2, 3}, std::vector<float>{4, 6}), 5.0f);
  EXPECT_EQ(l2_squared({}, std::vector<float>{1}), 0.0f);

  // Batched results equal the plain sum bit for bit, across group boundaries and with odd values.
  for (size_t count : {1u, 63u, 64u, 65u, 130u}) {
    Vectors rows = random_vectors(count, 37, static_cast<uint32_t>(count), 1e3f);
    rows[0][5] = kNaN;
    rows[count - 1][7] = kInf;
    const Vectors queries = {random_vectors(1, 37, 99)[0], random_vectors(1, 20, 98)[0], {}};
    const auto rv = views(rows);
    const LaneBlocks blocks(rv);
    for (const auto& q : queries) {
      std::vector<float> lanes(blocks.groups() * LaneBlocks::kLanes), each(count);
      for (size_t g = 0; g < blocks.groups(); ++g) blocks.squared_distances(q, g, lanes.data() + g * LaneBlocks::kLanes);
      l2_squared_each(q, rv, each.data());
      for (size_t i = 0; i < count; ++i) {
        const float plain = l2_squared(q, rows[i]);
        EXPECT_EQ(std::memcmp(&plain, &lanes[i], 4), 0) << count << " " << i;
        EXPECT_EQ(std::memcmp(&plain, &each[i], 4), 0) << count << " " << i;
        const float literal = ref_l2_squared(q, rows[i]);
        EXPECT_EQ(std::memcmp(&plain, &literal, 4), 0) << "the plain sum is not the literal definition";
      }
    }
  }
  // Rows of different lengths mixed in one batch.
  Vectors mixed = random_vectors(20, 9, 3);
  mixed[4].resize(3);
  mixed[11].clear();
  std::vector<float> each(mixed.size());
  const auto mv = views(mixed);
  l2_squared_each(mixed[0], mv, each.data());
  for (size_t i = 0; i < mixed.size(); ++i) EXPECT_EQ(each[i], l2_squared(mixed[0], mixed[i]));
}

TEST(IvfPqL2, OrderingPutsNaNLastAndFirstStrictMinimumWinsTies) {
  std::vector<float> v = {3, kNaN, 1, kInf, kNaN, 1, -2};
  std::stable_sort(v.begin(), v.end(), nan_last_less);
  EXPECT_EQ(v[0], -2);
  EXPECT_EQ(v[3], 3);
  EXPECT_EQ(v[4], kInf);
  EXPECT_TRUE(std::isnan(v[5]) && std::isnan(v[6]));
  EXPECT_EQ(first_strict_minimum(std::vector<float>{5, 2, kNaN, 2}), 1u);
  EXPECT_EQ(first_strict_minimum(std::vector<float>{kNaN, kNaN}), 0u);
  EXPECT_EQ(first_strict_minimum(std::vector<float>{kInf, kInf}), 0u);
  EXPECT_EQ(first_strict_minimum(std::vector<float>{}), 0u);
}

// ---- Training ----

TEST(IvfPqTrain, KmeansppMatchesTheLiteralRules) {
  struct Case {
    size_t n, k, dim;
    bool ragged;  // points of differing lengths take the one-at-a-time path
  } cases[] = {{0, 4, 3, false},   {1, 4, 3, false},    {5, 16, 3, false},
               {200, 32, 13, false}, {300, 40, 96, false}, {64, 256, 100, false}, {150, 30, 12, true}};
  for (const auto& c : cases) {
    Vectors pts = clustered_vectors(c.n, c.dim, 7, static_cast<uint32_t>(c.n + c.dim));
    if (c.ragged)
      for (size_t i = 0; i < pts.size(); i += 3) pts[i].resize(i % c.dim);
    const Centroids got = kmeanspp_init(views(pts), c.k, c.dim);
    ASSERT_EQ(got.size(), c.k);
    EXPECT_TRUE(same_bits(got, ref_kmeanspp(pts, c.k, c.dim))) << c.n << "x" << c.dim << " k " << c.k;
  }
}

TEST(IvfPqTrain, CoarseTrainMatchesTheLiteralRules) {
  for (size_t n : {64u, 500u}) {
    const Vectors pts = clustered_vectors(n, 24, 10, static_cast<uint32_t>(n));
    IVFPQIndex index = ivfpq_new(24, 32, 4, PQConfig{});
    coarse_train(index.ivf, views(pts));
    EXPECT_TRUE(same_bits(index.ivf.centroids, ref_coarse(pts, 32, 24))) << n;
    for (const auto& list : index.ivf.lists) EXPECT_TRUE(list.empty()) << "coarse training files nothing";
  }
}

TEST(IvfPqTrain, SixtyFourIdenticalVectorsGiveCopiesAndOneList) {
  std::vector<float> same(768);
  for (size_t j = 0; j < same.size(); ++j) same[j] = 0.25f * static_cast<float>(j % 17) - 1.0f;
  const Vectors vs(64, same);
  const IVFPQIndex index = trained(vs, 768);

  ASSERT_EQ(index.ivf.centroids.size(), 256u);
  for (const auto& c : index.ivf.centroids) EXPECT_EQ(c, same);
  ASSERT_EQ(index.pq.codebooks.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const std::vector<float> sub(same.begin() + i * 96, same.begin() + (i + 1) * 96);
    ASSERT_EQ(index.pq.codebooks[i].size(), 256u);
    for (const auto& word : index.pq.codebooks[i]) EXPECT_EQ(word, sub);
  }
  ASSERT_EQ(index.codes.size(), 64u);
  for (const auto& code : codes_of(index.codes)) EXPECT_EQ(code, Bytes(8, 0));
  EXPECT_EQ(index.ivf.lists[0].size(), 64u);
  for (size_t l = 1; l < index.ivf.lists.size(); ++l) EXPECT_TRUE(index.ivf.lists[l].empty());
  EXPECT_EQ(ivfpq_shape_error(index), std::nullopt);
}

TEST(IvfPqTrain, SixtyFourVectorsSeedAtMostSixtyFourCentroidsThenRepeatThem) {
  const Vectors vs = random_vectors(64, 32, 11);
  IVFPQIndex index = semantic_default(32);
  const Centroids seeds = kmeanspp_init(views(vs), 256, 32);
  for (size_t j = 64; j < 256; ++j) EXPECT_EQ(seeds[j], seeds[j % 64]) << j;
  coarse_train(index.ivf, views(vs));
  // Lloyd moves only the first copy of each seed (the lowest index wins ties): the copies past 64
  // received no vector and keep their seed value.
  for (size_t j = 64; j < 256; ++j) EXPECT_EQ(index.ivf.centroids[j], seeds[j]);
}

TEST(IvfPqTrain, RepeatedTrainingIsIdentical) {
  const Vectors vs = clustered_vectors(300, 40, 6, 5);
  EXPECT_EQ(encoded(trained(vs, 40)), encoded(trained(vs, 40)));
}

TEST(IvfPqTrain, ParallelTrainingIsBitIdenticalToSequential) {
  // Enough points for the work to be split into many pieces; fewer cells and codewords than the
  // semantic store's, to keep the test quick.
  const IVFPQIndex empty = ivfpq_new(96, 64, 8, PQConfig{8, 8, 64});
  const Vectors vs = clustered_vectors(1200, 96, 20, 21);
  const IVFPQIndex parallel = trained(empty, vs, Parallelism::parallel);
  const IVFPQIndex sequential = trained(empty, vs, Parallelism::sequential);
  EXPECT_EQ(encoded(parallel), encoded(sequential));
  // The batch add is the same as adding one vector at a time.
  IVFPQIndex one_by_one = empty;
  one_by_one.ivf.centroids = parallel.ivf.centroids;
  one_by_one.pq = parallel.pq;
  for (const auto& v : vs) ivfpq_add(one_by_one, v);
  EXPECT_EQ(encoded(one_by_one), encoded(parallel));
}

TEST(IvfPqTrain, NoVectorsChangeNothing) {
  IVFPQIndex index = semantic_default(16);
  const IVFPQIndex before = index;
  coarse_train(index.ivf, {});
  pq_train(index.pq, {});
  ivfpq_add_all(index, {});
  EXPECT_EQ(index, before);
  EXPECT_TRUE(index.ivf.centroids.empty());
  EXPECT_EQ(index.pq.codebooks[7][255], std::vector<float>(2, 0.0f));
}

TEST(IvfPqTrain, NonFiniteInputsEndTraining) {
  // Squared distances of components near 1e20 overflow to +infinity: the weight total is infinite and
  // no draw can fall below it. Seeding stops after the first centroid instead of drawing forever.
  Vectors huge(100, std::vector<float>(16));
  for (size_t i = 0; i < huge.size(); ++i)
    for (size_t j = 0; j < 16; ++j) huge[i][j] = (i % 2 == 0 ? 1e20f : -1e20f) * static_cast<float>(j + 1);
  const Centroids seeds = kmeanspp_init(views(huge), 8, 16);
  ASSERT_EQ(seeds.size(), 8u);
  for (const auto& s : seeds) EXPECT_EQ(s, seeds[0]);

  Vectors nans = random_vectors(100, 16, 4);
  for (auto& v : nans) v[3] = kNaN;
  Vectors infs = random_vectors(100, 16, 6);
  infs[10][0] = kInf;
  infs[20][0] = -kInf;
  for (const Vectors* vs : {&huge, &nans, &infs}) {
    const auto started = std::chrono::steady_clock::now();
    const IVFPQIndex index = trained(*vs, 16);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(index.codes.size(), 100u);
    EXPECT_EQ(ivfpq_shape_error(index), std::nullopt);
    const std::vector<float> q(16, kNaN);
    const auto hits = ivfpq_search(index, q, 5);
    EXPECT_EQ(hits.size(), 5u);
  }
}

TEST(IvfPqTrain, ShortVectorsAreReadOnlyAsFarAsTheyGo) {
  // An index of dimension 16 (dsub 2) trained on vectors of 16, 9, 5 and 0 components: sub-vectors past
  // a vector's end are empty and its missing components add nothing (ASan would see any overread).
  Vectors vs = random_vectors(80, 16, 8);
  for (size_t i = 0; i < vs.size(); ++i) vs[i].resize(std::vector<size_t>{16, 9, 5, 0}[i % 4]);
  for (Parallelism p : {Parallelism::sequential, Parallelism::parallel}) {
    const IVFPQIndex index = trained(vs, 16, p);
    EXPECT_EQ(index.codes.size(), 80u);
    EXPECT_EQ(ivfpq_search(index, std::vector<float>{1, 2, 3}, 4).size(), 4u);
    EXPECT_EQ(ivfpq_search(index, {}, 4).size(), 4u);
  }
  const ProductQuantizer pq = pq_new(16, PQConfig{});
  const std::vector<float> nine(9, 1.0f);
  EXPECT_EQ(pq_subvector(pq, nine, 4).size(), 1u);
  EXPECT_EQ(pq_subvector(pq, nine, 5).size(), 0u);
  EXPECT_EQ(pq_subvector(pq, nine, 3).size(), 2u);
}

// ---- Adding and searching ----

namespace {

// dim 4, two cells, m 2 (dsub 2), two codewords per sub-quantizer, set by hand.
IVFPQIndex small_index() {
  IVFPQIndex index = ivfpq_new(4, 2, 1, PQConfig{2, 8, 2});
  index.ivf.centroids = {{0, 0, 0, 0}, {10, 10, 10, 10}};
  index.pq.codebooks = {{{0, 0}, {3, 4}}, {{1, 1}, {10, 10}}};
  return index;
}

}  // namespace

TEST(IvfPqSearch, AddFilesCodesAndPositions) {
  IVFPQIndex index = small_index();
  ivfpq_add(index, std::vector<float>{3, 4, 1, 1});      // codes 1,0; cell 0
  ivfpq_add(index, std::vector<float>{9, 9, 11, 11});    // codes 1,1; cell 1
  ivfpq_add(index, std::vector<float>{0.1f, 0, 10, 10});  // codes 0,1; cell 1
  EXPECT_THAT(codes_of(index.codes), ElementsAre(Bytes{1, 0}, Bytes{1, 1}, Bytes{0, 1}));
  EXPECT_THAT(index.ivf.lists, ElementsAre(std::vector<uint64_t>{0}, std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ivfpq_shape_error(index), std::nullopt);
}

TEST(IvfPqSearch, DistanceTableAndAdcDistances) {
  IVFPQIndex index = small_index();
  ivfpq_add(index, std::vector<float>{3, 4, 1, 1});
  ivfpq_add(index, std::vector<float>{9, 9, 11, 11});
  const std::vector<float> q = {0, 0, 1, 2};
  const auto table = pq_distance_table(index.pq, q);
  // table[i][c] = squared L2 of sub-vector i of q to codeword c.
  EXPECT_THAT(table, ElementsAre(ElementsAre(0.0f, 25.0f), ElementsAre(1.0f, 145.0f)));
  const std::vector<uint64_t> positions = {0, 1, 7};
  const auto d = pq_adc_distances(index, table, positions);
  EXPECT_EQ(d[0], std::sqrt(25.0f + 1.0f));
  EXPECT_EQ(d[1], std::sqrt(25.0f + 145.0f));
  EXPECT_EQ(d[2], kInf) << "a position without a code";
  // A byte naming no codeword adds nothing.
  index.codes.mutable_code(0)[1] = 9;
  EXPECT_EQ(pq_adc_distances(index, table, positions)[0], 5.0f);
}

TEST(IvfPqSearch, RanksCellsStablyAndProbesOnlyNprobe) {
  IVFPQIndex index = ivfpq_new(2, 4, 2, PQConfig{1, 8, 1});
  index.ivf.centroids = {{5, 0}, {kNaN, 0}, {0, 3}, {3, 0}};
  index.ivf.lists = {{4, 2}, {9}, {1, 4}, {0}};
  // Distances from the origin: 5, NaN, 3, 3. The tie keeps centroid order; NaN ranks last.
  EXPECT_THAT(ivf_rank_lists(index.ivf, std::vector<float>{0, 0}), ElementsAre(2, 3));
  index.ivf.config.nprobe = 10;
  EXPECT_THAT(ivf_rank_lists(index.ivf, std::vector<float>{0, 0}), ElementsAre(2, 3, 0, 1));
  const std::vector<uint64_t> cells = {0, 2, 17};
  EXPECT_THAT(ivf_gather_candidates(index.ivf, cells), ElementsAre(1, 2, 4));
  // Far-flung positions (a damaged file) are gathered the same way.
  index.ivf.lists[2] = {1ULL << 40, 4, 1ULL << 40, 3};
  EXPECT_THAT(ivf_gather_candidates(index.ivf, cells), ElementsAre(2, 3, 4, 1ULL << 40));
}

TEST(IvfPqSearch, FewCandidatesFallBackToEveryCodeAndMissingCodesSortLast) {
  IVFPQIndex index = small_index();
  for (const auto& v : Vectors{{3, 4, 1, 1}, {9, 9, 11, 11}, {0, 0, 10, 11}, {10, 10, 10, 10}}) ivfpq_add(index, v);
  // nprobe 1: the query's cell 0 holds position 0 only.
  const std::vector<float> q = {0, 0, 1, 1};
  EXPECT_THAT(ivfpq_search(index, q, 1), ElementsAre(IVFPQHit{0, 5.0f}));
  // Asking for 3 exceeds what cell 0 holds: every code is scored.
  const auto all = ivfpq_search(index, q, 3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (IVFPQHit{0, 5.0f}));
  EXPECT_EQ(all[1].position, 2u);
  EXPECT_EQ(all[2].position, 1u);  // positions 1 and 3 tie: ascending position
  // A listed position without a code scores +infinity and comes last.
  index.ivf.lists[0].push_back(99);
  index.ivf.lists[0].push_back(1);
  const auto with_missing = ivfpq_search(index, q, 3);
  ASSERT_EQ(with_missing.size(), 3u);
  EXPECT_EQ(with_missing[2], (IVFPQHit{99, kInf}));
  EXPECT_TRUE(ivfpq_search(index, q, 0).empty());
}

TEST(IvfPqSearch, UntrainedIndexFindsNothing) {
  const IVFPQIndex index = semantic_default(768);
  EXPECT_TRUE(ivfpq_search(index, std::vector<float>(768, 1.0f), 10).empty());
}

TEST(IvfPqSearch, DimensionTwelveIgnoresTheTailInCodesButNotInCells) {
  IVFPQIndex index = ivfpq_new(12, 2, 1, PQConfig{8, 8, 2});
  ASSERT_EQ(index.pq.dsub, 1u);
  std::vector<float> low(12, 0.0f), high(12, 0.0f);
  for (size_t j = 8; j < 12; ++j) high[j] = 10.0f;
  index.ivf.centroids = {low, high};
  for (auto& book : index.pq.codebooks) book = {{0.0f}, {10.0f}};
  ivfpq_add(index, high);
  ivfpq_add(index, low);
  EXPECT_EQ(code_of(index.codes, 0), Bytes(8, 0)) << "components 8..11 belong to no sub-vector";
  EXPECT_EQ(code_of(index.codes, 0), code_of(index.codes, 1));
  EXPECT_THAT(index.ivf.lists, ElementsAre(std::vector<uint64_t>{1}, std::vector<uint64_t>{0}));
  // The ADC distance ignores the tail too: both score 0 against a query that differs only there.
  const auto hits = ivfpq_search(index, high, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[1].distance, 0.0f);
}

TEST(IvfPqSearch, DimensionFourHasEmptySubVectorsAndAscendingResults) {
  const Vectors vs = random_vectors(70, 4, 12);
  const IVFPQIndex index = trained(vs, 4);
  ASSERT_EQ(index.pq.dsub, 0u);
  for (const auto& code : codes_of(index.codes)) EXPECT_EQ(code, Bytes(8, 0));
  const auto hits = ivfpq_search(index, vs[5], 70);
  ASSERT_EQ(hits.size(), 70u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].position, i);
    EXPECT_EQ(hits[i].distance, 0.0f);
  }
}

TEST(IvfPqSearch, TrainedIndexFindsClusterMates) {
  const Vectors vs = clustered_vectors(2000, 32, 40, 31);
  const IVFPQIndex index = trained(vs, 32);
  const auto hits = ivfpq_search(index, vs[7], 10);
  ASSERT_EQ(hits.size(), 10u);
  size_t same_cluster = 0;
  for (const auto& h : hits) same_cluster += (h.position % 40 == 7) ? 1 : 0;
  EXPECT_GE(same_cluster, 8u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
}

// ---- Search through the per-list code layout: the same answers as the general path ----

namespace {

IVFPQScanLayout laid_out(const IVFPQIndex& index) {
  IVFPQScanLayout layout;
  ivfpq_scan_layout_sync(layout, index);
  return layout;
}

// The general path's answer and the layout's, for each query and k (and `keep` when given).
void expect_same_answers(const IVFPQIndex& index, const IVFPQScanLayout& layout, const Vectors& queries,
                         std::initializer_list<size_t> ks, const std::function<bool(uint64_t)>* keep = nullptr) {
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    for (size_t k : ks) {
      const auto reference = keep ? ivfpq_search(index, queries[qi], k, *keep) : ivfpq_search(index, queries[qi], k);
      EXPECT_EQ(ivfpq_search(index, layout, queries[qi], k, keep), reference) << "query " << qi << ", k " << k;
    }
  }
}

}  // namespace

TEST(IvfPqLayoutSearch, SameIdsAndDistancesAsTheGeneralPath) {
  const Vectors vs = clustered_vectors(3000, 32, 40, 51);
  const IVFPQIndex index = trained(vs, 32);
  const IVFPQScanLayout layout = laid_out(index);
  ASSERT_TRUE(ivfpq_scan_layout_current(layout, index));
  Vectors queries = random_vectors(10, 32, 52, 4.0f);
  queries.push_back(vs[3]);  // a stored vector: its own code's distance ties with its neighbours'
  // k 3000 exceeds what the probed cells hold: every code is scored.
  expect_same_answers(index, layout, queries, {1, 10, 30, 3000});

  // With a filter: a common one is met in the probed cells, a rare one falls back to every accepted code.
  const std::function<bool(uint64_t)> every_seventh = [](uint64_t p) { return p % 7 == 0; };
  const std::function<bool(uint64_t)> rare = [](uint64_t p) { return p % 997 == 5; };
  expect_same_answers(index, layout, queries, {1, 10, 30}, &every_seventh);
  expect_same_answers(index, layout, queries, {1, 10}, &rare);
}

TEST(IvfPqLayoutSearch, TiesAndBytesNamingNoCodewordScoreAsInTheGeneralPath) {
  // Dimension 4: every distance is 0, so the answer is the lowest positions in order.
  const IVFPQIndex flat = trained(random_vectors(300, 4, 61), 4);
  expect_same_answers(flat, laid_out(flat), random_vectors(3, 4, 62), {1, 10, 300});

  // 16 codewords per sub-quantizer; a code byte at or beyond 16 adds nothing.
  IVFPQIndex few = trained(ivfpq_new(16, 8, 2, PQConfig{8, 8, 16}), clustered_vectors(400, 16, 8, 63));
  few.codes.mutable_code(5)[2] = 200;
  std::ranges::fill(few.codes.mutable_code(9), uint8_t{255});
  expect_same_answers(few, laid_out(few), {clustered_vectors(400, 16, 8, 63)[5], random_vectors(1, 16, 64)[0]},
                      {1, 10, 50});
}

TEST(IvfPqLayoutSearch, AppendedPositionsAreLaidOutByEachSync) {
  const Vectors vs = clustered_vectors(2600, 24, 30, 71);
  const Vectors first(vs.begin(), vs.begin() + 2000);
  IVFPQIndex index = trained(semantic_default(24), first);
  IVFPQScanLayout layout = laid_out(index);
  for (size_t i = 2000; i < 2300; ++i) {
    ivfpq_add(index, vs[i]);
    ivfpq_scan_layout_sync(layout, index);
  }
  const Vectors rest(vs.begin() + 2300, vs.end());
  ivfpq_add_all(index, views(rest));
  EXPECT_FALSE(ivfpq_scan_layout_current(layout, index)) << "positions appended since the last sync";
  // A stale layout is never read: the answer is still the general path's.
  expect_same_answers(index, layout, {vs[2500]}, {10});
  ivfpq_scan_layout_sync(layout, index);
  ASSERT_TRUE(ivfpq_scan_layout_current(layout, index));
  expect_same_answers(index, layout, {vs[2100], vs[2550], vs[7]}, {1, 10, 30});
}

TEST(IvfPqLayoutSearch, DamagedIndexLeavesTheLayoutUnusable) {
  const Vectors vs = clustered_vectors(600, 16, 10, 81);
  const struct {
    const char* damage;
    std::function<void(IVFPQIndex&)> apply;
  } cases[] = {
      {"a position filed twice", [](IVFPQIndex& i) { i.ivf.lists[0].push_back(i.ivf.lists[1].front()); }},
      {"a position without a code", [](IVFPQIndex& i) { i.ivf.lists[0].push_back(5000); }},
  };
  for (const auto& c : cases) {
    IVFPQIndex index = trained(ivfpq_new(16, 8, 2, PQConfig{8, 8, 256}), vs);
    c.apply(index);
    const IVFPQScanLayout layout = laid_out(index);
    EXPECT_FALSE(ivfpq_scan_layout_current(layout, index)) << c.damage;
    expect_same_answers(index, layout, {vs[1], vs[300]}, {1, 10, 600});
  }
}

TEST(IvfPqSwapRemove, TheLastPositionTakesTheRemovedOnesPlaceWithItsCodeAndCell) {
  const Vectors vs = clustered_vectors(300, 16, 6, 91);
  for (const bool current_layout : {true, false}) {
    for (const uint64_t p : {uint64_t{0}, uint64_t{137}, uint64_t{298}, uint64_t{299}}) {
      SCOPED_TRACE(testing::Message() << "position " << p << (current_layout ? ", layout current" : ", no layout"));
      IVFPQIndex index = trained(ivfpq_new(16, 8, 2, PQConfig{8, 8, 256}), vs);
      IVFPQScanLayout layout = current_layout ? laid_out(index) : IVFPQScanLayout{};
      Vectors left = vs;
      left[p] = left.back();
      left.pop_back();
      std::vector<Bytes> codes = codes_of(index.codes);
      codes[p] = codes.back();
      codes.pop_back();

      ivfpq_swap_remove(index, layout, p);
      EXPECT_EQ(codes_of(index.codes), codes);
      EXPECT_EQ(ivfpq_shape_error(index), std::nullopt);
      EXPECT_EQ(ivfpq_scan_layout_current(layout, index), current_layout);
      // Each position still holds its vector's code, in the cell its vector is filed under.
      const IVFPQEncoded fresh = ivfpq_encode(index, views(left));
      EXPECT_EQ(index.codes, fresh.codes);
      for (size_t cell = 0; cell < index.ivf.lists.size(); ++cell) {
        for (uint64_t q : index.ivf.lists[cell]) EXPECT_EQ(fresh.cells[q], cell) << q;
      }
      expect_same_answers(index, layout, {vs[3], vs[200]}, {1, 10, 50});
    }
  }
}

// ---- Encoding ----

namespace {

// Dimension 6, 3 cells, 2 sub-quantizers of 3 codewords, 12 vectors: a few hundred bytes encoded.
IVFPQIndex tiny_trained() {
  IVFPQIndex index = ivfpq_new(6, 3, 2, PQConfig{2, 8, 3});
  const Vectors vs = random_vectors(12, 6, 44);
  coarse_train(index.ivf, views(vs));
  pq_train(index.pq, views(vs));
  ivfpq_add_all(index, views(vs));
  return index;
}

}  // namespace

TEST(IvfPqCodec, TinyIndexHasTheDocumentedLayout) {
  IVFPQIndex index = ivfpq_new(2, 1, 1, PQConfig{1, 8, 1});
  index.ivf.centroids = {{1.0f, -0.0f}};
  index.ivf.lists = {{0}};
  index.pq.codebooks = {{{2.0f, 3.0f}}};
  index.codes.push_back(Bytes{0});
  auto u64 = [](uint64_t v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  auto f32 = [](float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  std::vector<Bytes> parts = {
      u64(1), u64(2), f32(1.0f), f32(-0.0f),  // centroids
      u64(1), u64(1), u64(0),                 // lists
      u64(1), u64(1), u64(2),                 // nlist, nprobe, dim
      u64(1), u64(1), u64(2), f32(2.0f), f32(3.0f),  // codebooks
      u64(1), u64(8), u64(1), u64(2), u64(2),        // m, nbits, ksub, dim, dsub
      u64(1), u64(1), Bytes{0},                      // codes
  };
  Bytes want;
  for (const auto& p : parts) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(encoded(index), want);
  EXPECT_EQ(ivfpq_encoded_size(index), want.size());
}

TEST(IvfPqCodec, CodesOfDifferingLengthsDoNotDecode) {
  // The index holds its codes in one block of equal lengths: a file with a code of another length is
  // refused whole rather than read into the wrong positions.
  IVFPQIndex index = small_index();
  ivfpq_add(index, std::vector<float>{3, 4, 1, 1});
  ivfpq_add(index, std::vector<float>{9, 9, 11, 11});
  Bytes bytes = encoded(index);
  const uint64_t longer = 3;
  std::memcpy(bytes.data() + bytes.size() - 2 - 8, &longer, 8);  // the length of the last code
  bytes.push_back(0);
  ByteView input(bytes);
  const auto r = decode_ivfpq_index(input);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ivf-pq index: code 1 has 3 bytes, expected 2");
  EXPECT_EQ(input.size(), bytes.size()) << "a failed decode consumes nothing";
}

TEST(IvfPqCodec, RoundTripKeepsEveryBitAndLeavesTrailingBytes) {
  IVFPQIndex index = trained(clustered_vectors(200, 24, 5, 41), 24);
  index.ivf.centroids[3][1] = -0.0f;
  const uint32_t payload_nan = 0x7fc12345;
  std::memcpy(&index.pq.codebooks[2][9][0], &payload_nan, 4);
  Bytes bytes = encoded(index);
  EXPECT_EQ(bytes.size(), ivfpq_encoded_size(index));
  bytes.push_back(0xAB);
  bytes.push_back(0xCD);
  ByteView input(bytes);
  auto back = decode_ivfpq_index(input);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(encoded(*back), Bytes(bytes.begin(), bytes.end() - 2));
  EXPECT_THAT(input, ElementsAre(0xAB, 0xCD));
  EXPECT_EQ(ivfpq_shape_error(*back), std::nullopt);
  // Encoding appends to what the buffer holds.
  Bytes prefixed = {7};
  encode_ivfpq_index(index, prefixed);
  EXPECT_EQ(prefixed.size(), 1 + ivfpq_encoded_size(index));
}

TEST(IvfPqCodec, EveryTruncationFails) {
  const Bytes bytes = encoded(tiny_trained());
  for (size_t len = 0; len < bytes.size(); ++len) {
    ByteView input(bytes.data(), len);
    const auto r = decode_ivfpq_index(input);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(input.size(), len) << "a failed decode consumes nothing";
  }
}

TEST(IvfPqCodec, LengthWordsBeyondTheInputFailBeforeAllocating) {
  // A count of 2^40 centroids with three bytes after it, and a huge code length deep in the record.
  Bytes bytes(8, 0);
  const uint64_t huge = 1ULL << 40;
  std::memcpy(bytes.data(), &huge, 8);
  bytes.insert(bytes.end(), {1, 2, 3});
  ByteView input(bytes);
  Result<IVFPQIndex> r = fail("not run");
  {
    AllocationProbe probe;
    r = decode_ivfpq_index(input);
    EXPECT_LT(probe.largest(), 4096u);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ivf-pq index: unexpected end of input");

  IVFPQIndex index = small_index();
  ivfpq_add(index, std::vector<float>{1, 2, 3, 4});
  Bytes good = encoded(index);
  const uint64_t max = ~0ULL;
  std::memcpy(good.data() + good.size() - 2 - 8, &max, 8);  // the length of the last code
  ByteView damaged(good);
  {
    AllocationProbe probe;
    r = decode_ivfpq_index(damaged);
    EXPECT_LT(probe.largest(), 4096u);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ivf-pq index: unexpected end of input");
}

TEST(IvfPqCodec, DamagedBytesNeverLeadToOutOfBoundsUse) {
  // Flip each byte of a small encoded index: whatever decodes is either refused by the shape check or
  // consistent, and every operation on it stays within its shapes (ASan would report otherwise).
  const Vectors vs = random_vectors(12, 6, 44);
  const Bytes bytes = encoded(tiny_trained());
  size_t decoded = 0, refused_shape = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x05}, uint8_t{0xFF}}) {
      Bytes damaged = bytes;
      if (damaged[at] == value) continue;
      damaged[at] = value;
      ByteView input(damaged);
      auto r = decode_ivfpq_index(input);
      if (!r.ok()) continue;
      ++decoded;
      if (ivfpq_shape_error(*r)) ++refused_shape;
      IVFPQIndex& idx = *r;
      (void)ivfpq_search(idx, vs[0], 4);
      (void)ivfpq_search(idx, vs[1], 40);
      (void)pq_encode(idx.pq, vs[2]);
      ivfpq_add(idx, vs[3]);
    }
  }
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused_shape, 0u);
}

TEST(IvfPqCodec, ShapeErrorsNameWhatDisagrees) {
  const IVFPQIndex good = trained(clustered_vectors(80, 16, 4, 45), 16);
  ASSERT_EQ(ivfpq_shape_error(good), std::nullopt);
  EXPECT_EQ(ivfpq_shape_error(semantic_default(768)), std::nullopt) << "an empty untrained index";
  struct Case {
    const char* expected;
    void (*mutate)(IVFPQIndex&);
  } cases[] = {
      {"inverted list count 255 differs from nlist 256", [](IVFPQIndex& i) { i.ivf.lists.pop_back(); }},
      {"centroid count 255 differs", [](IVFPQIndex& i) { i.ivf.centroids.pop_back(); }},
      {"centroid 4 has 15 components, expected 16", [](IVFPQIndex& i) { i.ivf.centroids[4].pop_back(); }},
      {"quantizer dimension 17 differs from 16", [](IVFPQIndex& i) { i.pq.dim = 17; }},
      {"sub-vector length 3 is not 16 / 8", [](IVFPQIndex& i) { i.pq.dsub = 3; }},
      {"codebook count 7 differs from m 8", [](IVFPQIndex& i) { i.pq.codebooks.pop_back(); }},
      {"codebook 2 has 255 codewords", [](IVFPQIndex& i) { i.pq.codebooks[2].pop_back(); }},
      {"codebook 1 has a codeword of 1 components", [](IVFPQIndex& i) { i.pq.codebooks[1][7].pop_back(); }},
      {"codes have 7 bytes, expected 8", [](IVFPQIndex& i) { i.codes = PQCodes(i.codes.size(), 7); }},
      {"inverted lists hold position 80", [](IVFPQIndex& i) { i.ivf.lists[0].push_back(80); }},
      {"1 codes are filed in no inverted list", [](IVFPQIndex& i) { i.codes.push_back(Bytes(8, 0)); }},
      {"ksub 300 exceeds", [](IVFPQIndex& i) { i.pq.config.ksub = 300; }},
  };
  for (const auto& c : cases) {
    IVFPQIndex index = good;
    c.mutate(index);
    const auto error = ivfpq_shape_error(index);
    ASSERT_TRUE(error.has_value()) << c.expected;
    EXPECT_THAT(*error, HasSubstr(c.expected));
  }
}
