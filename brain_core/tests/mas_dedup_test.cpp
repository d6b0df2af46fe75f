// The near-duplicate index: shingles, the MinHash signature against a plain
// reference computation, band hashes, candidates, the scope rule, and the
// check with its ring fallback and access update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/sip_hash.hpp"
#include "mas/state/dedup.hpp"

using namespace brain_core;

namespace {

MemoryId id_of(uint8_t first, uint8_t last = 0) {
  MemoryId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

// The signature computed the plain way: every shingle, every permutation, one
// hasher fed from the start.
MinHashSignature reference_signature(size_t num_perm, std::string_view text) {
  MinHashSignature sig(num_perm, std::numeric_limits<uint64_t>::max());
  for (const std::string& s : byte_shingles(text)) {
    for (size_t i = 0; i < num_perm; ++i) {
      SipHasher13 h;
      for (int k = 0; k < 8; ++k) h.update_byte(static_cast<uint8_t>(i >> (8 * k)));
      h.update(std::string_view(s));
      h.update_byte(0xFF);
      sig[i] = std::min(sig[i], h.finish());
    }
  }
  return sig;
}

const std::string kLong =
    "Alice told me that she moved to Berlin last spring and now works as a designer at a small studio";

}  // namespace

TEST(DedupShingles, ThreeByteRunsDecodedPerRun) {
  using V = std::vector<std::string>;
  EXPECT_EQ(byte_shingles("abcd"), (V{"abc", "bcd"}));
  EXPECT_EQ(byte_shingles("abab"), (V{"aba", "bab"}));
  EXPECT_EQ(byte_shingles(""), (V{""}));
  EXPECT_EQ(byte_shingles("ab"), (V{"ab"}));
  // "éab" is C3 A9 61 62: the second run starts inside the é.
  EXPECT_EQ(byte_shingles("\xc3\xa9" "ab"), (V{"\xc3\xa9" "a", "\xef\xbf\xbd" "ab"}));
  // "ab€" is 61 62 E2 82 AC: the run "b E2 82" has the maximal subpart E2 82
  // (one U+FFFD); a run starting on continuation bytes has one U+FFFD each.
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(byte_shingles("ab\xe2\x82\xac"), (V{"ab" + r, "b" + r, "\xe2\x82\xac"}));
  EXPECT_EQ(byte_shingles("\xe2\x82\xac" "x"), (V{"\xe2\x82\xac", r + r + "x"}));
}

TEST(DedupSignature, MatchesThePlainComputation) {
  for (std::string_view text : {std::string_view(""), std::string_view("a"), std::string_view("abab"),
                                std::string_view("\xc3\xa9" "t\xc3\xa9 \xff\xfe"), std::string_view(kLong)}) {
    EXPECT_EQ(minhash_signature(kDedupPermutations, text), reference_signature(kDedupPermutations, text)) << text;
  }
  // The empty text: value i is the hash of the 8 index bytes and 0xFF.
  const MinHashSignature empty = minhash_signature(3, "");
  SipHasher13 h;
  h.update_u64_le(2);
  h.update_byte(0xFF);
  EXPECT_EQ(empty[2], h.finish());
}

TEST(DedupSignature, SameShingleSetsGiveTheSameBands) {
  DedupIndex index;
  const MinHashSignature a = dedup_signature(index, "abab");
  EXPECT_EQ(a, dedup_signature(index, "ababab"));
  EXPECT_NE(a, dedup_signature(index, "abba"));
  dedup_insert(index, id_of(1), "abab");
  for (size_t b = 0; b < kDedupBands; ++b) {
    auto ids = index.band_ids(b, band_hash(kDedupRowsPerBand, dedup_signature(index, "ababab"), b));
    ASSERT_EQ(ids.size(), 1u) << b;
  }
  // The band hash is SipHash-1-3 over the band's five values as little-endian bytes.
  SipHasher13 h;
  for (size_t r = 10; r < 15; ++r) h.update_u64_le(a[r]);
  EXPECT_EQ(band_hash(5, a, 2), h.finish());
}

TEST(DedupIndex, CandidatesAscendingAndDistinct) {
  DedupIndex index;
  dedup_insert(index, id_of(9), kLong);
  dedup_insert(index, id_of(3), kLong);
  dedup_insert(index, id_of(3), kLong);  // listed twice, offered once
  dedup_insert(index, id_of(5), "something else entirely, about the weather in Oslo");
  dedup_insert(index, id_of(1), "ab");
  EXPECT_EQ(dedup_candidates(index, kLong), (std::vector<MemoryId>{id_of(3), id_of(9)}));
  EXPECT_EQ(dedup_candidates(index, "ab"), (std::vector<MemoryId>{id_of(1)}));
  EXPECT_TRUE(dedup_candidates(index, "a").empty());
  // One changed letter in a long text keeps most bands.
  std::string near = kLong;
  near[20] = 'X';
  EXPECT_EQ(dedup_candidates(index, near), (std::vector<MemoryId>{id_of(3), id_of(9)}));
}

// A band hash lists its ids in insertion order, repeats included, whether one
// id or several share it.
TEST(DedupIndex, BandListsKeepInsertionOrder) {
  DedupIndex index;
  const MinHashSignature sig = dedup_signature(index, kLong);
  auto listed = [&](size_t band) {
    auto ids = index.band_ids(band, band_hash(kDedupRowsPerBand, sig, band));
    return std::vector<MemoryId>(ids.begin(), ids.end());
  };
  dedup_insert(index, id_of(7), kLong);
  dedup_insert(index, id_of(5), "an unrelated text that shares no band with the long one");
  EXPECT_EQ(listed(0), (std::vector<MemoryId>{id_of(7)}));
  dedup_insert(index, id_of(2), kLong);
  dedup_insert(index, id_of(7), kLong);
  for (size_t b = 0; b < kDedupBands; ++b) EXPECT_EQ(listed(b), (std::vector<MemoryId>{id_of(7), id_of(2), id_of(7)}));
  EXPECT_TRUE(index.band_ids(0, band_hash(kDedupRowsPerBand, sig, 0) ^ 1).empty());
}

// Thousands of inserts, many of a few hundred signatures repeated, cross
// several merges of recent inserts into the sorted arrays, a compaction and
// more inserts after it: every band hash lists exactly the ids a plain map of
// lists holds, in the same order, and the candidates agree.
TEST(DedupIndex, ListsSurviveMergesAndCompaction) {
  DedupIndex index;
  std::mt19937_64 rng(7);
  std::vector<MinHashSignature> pool(300, MinHashSignature(kDedupPermutations));
  for (auto& sig : pool) {
    for (auto& v : sig) v = rng();
  }
  // Some signatures share a band with another and differ elsewhere.
  for (size_t i = 0; i + 1 < pool.size(); i += 10) {
    std::copy_n(pool[i].begin(), kDedupRowsPerBand, pool[i + 1].begin());
  }
  std::map<std::pair<size_t, uint64_t>, std::vector<MemoryId>> expected;
  auto insert = [&](uint32_t n) {
    const MinHashSignature& sig = pool[rng() % pool.size()];
    MemoryId id;
    std::memcpy(id.bytes.data(), &n, sizeof n);
    dedup_insert(index, id, sig);
    for (size_t b = 0; b < kDedupBands; ++b) expected[{b, band_hash(kDedupRowsPerBand, sig, b)}].push_back(id);
  };
  auto check = [&](const char* when) {
    for (const auto& [key, ids] : expected) {
      ASSERT_EQ(index.band_ids(key.first, key.second), ids) << when << " band " << key.first;
      EXPECT_TRUE(index.band_ids(key.first, key.second + 1).empty() || expected.count({key.first, key.second + 1}))
          << when;
    }
    for (const MinHashSignature& sig : pool) {
      std::set<MemoryId> want;
      for (size_t b = 0; b < kDedupBands; ++b) {
        const auto& ids = expected[{b, band_hash(kDedupRowsPerBand, sig, b)}];
        want.insert(ids.begin(), ids.end());
      }
      ASSERT_EQ(dedup_candidates(index, sig), std::vector<MemoryId>(want.begin(), want.end())) << when;
    }
  };
  uint32_t n = 0;
  for (; n < 5000; ++n) insert(n);
  check("after merges");
  const size_t before = index.memory_bytes();
  index.compact();
  EXPECT_LT(index.memory_bytes(), before);
  check("after compaction");
  // Nothing recent left: a band keeps its arrays as they are.
  index.compact();
  check("after a compaction with nothing recent");
  for (; n < 5500; ++n) insert(n);
  check("after more inserts");
}

// Ids listed together (at start-up, from the maps snapshot) answer as the
// same ids listed one by one: into an empty index, whose bands are built at
// once, and into one that holds some already; and inserts after them, which
// go through the recent entries, follow them in order.
TEST(DedupIndex, ListedTogetherAnswersAsListedOneByOne) {
  std::mt19937_64 rng(11);
  std::vector<MinHashSignature> pool(200, MinHashSignature(kDedupPermutations));
  for (auto& sig : pool) {
    for (auto& v : sig) v = rng();
  }
  for (size_t i = 0; i + 1 < pool.size(); i += 7) std::copy_n(pool[i].begin(), kDedupRowsPerBand, pool[i + 1].begin());
  struct Insert {
    MemoryId id;
    std::vector<uint64_t> bands;
  };
  // Ids repeat (a memory put again), so later positions count too.
  std::vector<Insert> inserts;
  for (uint32_t n = 0; n < 3000; ++n) {
    const MinHashSignature& sig = pool[rng() % pool.size()];
    Insert in{id_of(static_cast<uint8_t>(n % 251), static_cast<uint8_t>(n % 7)), std::vector<uint64_t>(kDedupBands)};
    dedup_band_hashes(kDedupRowsPerBand, sig, in.bands);
    inserts.push_back(std::move(in));
  }
  for (const size_t already : {size_t{0}, size_t{1200}}) {
    SCOPED_TRACE(already);
    DedupIndex one_by_one, together;
    for (const Insert& in : inserts) dedup_insert_bands(one_by_one, in.id, in.bands);
    for (size_t i = 0; i < already; ++i) dedup_insert_bands(together, inserts[i].id, inserts[i].bands);
    std::vector<MemoryId> ids;
    std::vector<uint64_t> hashes;
    for (size_t i = already; i + 500 < inserts.size(); ++i) {
      ids.push_back(inserts[i].id);
      hashes.insert(hashes.end(), inserts[i].bands.begin(), inserts[i].bands.end());
    }
    dedup_insert_many_bands(together, ids, hashes);
    for (size_t i = inserts.size() - 500; i < inserts.size(); ++i) dedup_insert_bands(together, inserts[i].id, inserts[i].bands);
    boost::unordered_flat_set<MemoryId, MemoryIdHash> among;
    for (uint8_t k = 0; k < 40; ++k) among.insert(id_of(k, k % 7));
    for (const Insert& in : inserts) {
      for (size_t b = 0; b < kDedupBands; ++b) {
        ASSERT_EQ(together.band_ids(b, in.bands[b]), one_by_one.band_ids(b, in.bands[b])) << "band " << b;
      }
      ASSERT_EQ(together.candidates_among(in.bands, among), one_by_one.candidates_among(in.bands, among));
    }
  }
}

TEST(DedupIndex, LowerBoundFindsTheFirstNotBelow) {
  const std::vector<uint64_t> hashes = {0, 5, 5, 5, 1ull << 40, 1ull << 62, 1ull << 63, ~0ull - 1, ~0ull - 1};
  const uint64_t probes[] = {0, 1, 5, 6, 1ull << 40, (1ull << 62) + 1, 1ull << 63, ~0ull - 1, ~0ull};
  for (size_t n = 0; n <= hashes.size(); ++n) {
    const std::span<const uint64_t> prefix(hashes.data(), n);
    for (uint64_t probe : probes) {
      EXPECT_EQ(dedup_lower_bound(prefix, probe),
                static_cast<size_t>(std::lower_bound(prefix.begin(), prefix.end(), probe) - prefix.begin()))
          << n << " " << probe;
    }
  }
}

TEST(DedupCosine, PrefixZeroAndEmpty) {
  using V = std::vector<float>;
  EXPECT_FLOAT_EQ(*embedding_cosine(V{1, 0}, V{1, 0}), 1.0f);
  EXPECT_FLOAT_EQ(*embedding_cosine(V{1, 0}, V{-2, 0}), -1.0f);
  EXPECT_FLOAT_EQ(*embedding_cosine(V{1, 0, 5}, V{1, 0}), 1.0f);  // over the shorter length
  EXPECT_EQ(embedding_cosine(V{0, 0}, V{1, 0}), std::nullopt);
  EXPECT_EQ(embedding_cosine(V{}, V{1, 0}), std::nullopt);
  EXPECT_EQ(embedding_cosine(V{0, 0, 1}, V{1, 0}), std::nullopt);  // zero over the common prefix
}

TEST(DedupScope, Table) {
  RecordMap records;
  records[id_of(1)].user_id = "u";
  records[id_of(1)].session_id = "s";
  records[id_of(2)].user_id = "u";
  records[id_of(3)];  // no user
  using O = std::optional<std::string>;
  struct Case {
    uint8_t candidate;
    O user, session;
    bool same;
  } cases[] = {
      {7, std::nullopt, std::nullopt, true},  // no user: even without a record
      {3, std::nullopt, O("s"), true},
      {1, O("u"), std::nullopt, true},
      {1, O("u"), O("s"), true},
      {1, O("u"), O("t"), false},
      {2, O("u"), O("s"), false},  // record without a session
      {1, O("U"), std::nullopt, false},
      {3, O("u"), std::nullopt, false},
      {7, O("u"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_scope(id_of(c.candidate), c.user, c.session, records), c.same) << int(c.candidate);
  }
}

class NearDuplicateTest : public ::testing::Test {
 protected:
  NearDuplicateParts parts() { return NearDuplicateParts{dedup, records, embeddings, recent}; }

  // A memory as a store leaves it in the maps, the index and the ring.
  void add(const MemoryId& id, std::string_view text, std::vector<float> embedding,
           std::optional<std::string> user = std::nullopt, std::optional<std::string> session = std::nullopt) {
    MemoryRecord r;
    r.user_id = std::move(user);
    r.session_id = std::move(session);
    r.created_at = r.updated_at = r.last_accessed_at = 5;
    records.lock()->emplace(id, r);
    embeddings.lock()->emplace(id, std::move(embedding));
    dedup_insert(*dedup.lock(), id, text);
    auto ring = recent.lock();
    ring->push_back(id);
    if (ring->size() > kRecentIdsCapacity) ring->pop_front();
  }

  std::optional<MemoryId> check(std::string_view text, std::vector<float> embedding,
                                std::optional<std::string> user = std::nullopt,
                                std::optional<std::string> session = std::nullopt) {
    MinHashSignature sig = dedup_signature(*dedup.lock(), text);
    return find_near_duplicate(parts(), sig, embedding, user, session, clock);
  }

  DedupPart dedup;
  RecordsPart records;
  EmbeddingsPart embeddings;
  RecentIdsPart recent;
  ManualClock clock{1'000'000};
};

TEST_F(NearDuplicateTest, AcceptsTheLowestIdAndUpdatesItsAccess) {
  add(id_of(8), kLong, {1, 0, 0});
  add(id_of(4), kLong, {1, 0, 0});
  ASSERT_EQ(check(kLong, {1, 0.1f, 0}), id_of(4));
  auto r = records.lock();
  EXPECT_EQ(r->at(id_of(4)).access_count, 1u);
  EXPECT_EQ(r->at(id_of(4)).last_accessed_at, 1'000'000);
  EXPECT_EQ(r->at(id_of(4)).updated_at, 5);
  EXPECT_EQ(r->at(id_of(8)).access_count, 0u);
}

TEST_F(NearDuplicateTest, EmbeddingDecides) {
  add(id_of(1), kLong, {1, 0, 0});
  EXPECT_EQ(check(kLong, {0, 1, 0}), std::nullopt);        // orthogonal
  EXPECT_EQ(check(kLong, {0, 0, 0}), std::nullopt);        // zero vector never matches
  EXPECT_EQ(check(kLong, {}), std::nullopt);               // nor an empty one
  EXPECT_EQ(check(kLong, {1, 0.2f, 0}), id_of(1));         // cosine 0.98
  EXPECT_EQ(check(kLong, {1, 0.4f, 0}), std::nullopt);     // cosine 0.93
  EXPECT_EQ(check(kLong, {2, 0}), id_of(1));               // compared over the shorter length
  embeddings.lock()->erase(id_of(1));
  EXPECT_EQ(check(kLong, {1, 0, 0}), std::nullopt);        // no stored embedding: never accepted
}

TEST_F(NearDuplicateTest, ScopeOfUserAndSession) {
  add(id_of(1), kLong, {1, 0}, "alice", "s1");
  EXPECT_EQ(check(kLong, {1, 0}, "bob"), std::nullopt);
  EXPECT_EQ(check(kLong, {1, 0}, "alice", "s2"), std::nullopt);
  EXPECT_EQ(check(kLong, {1, 0}, "alice", "s1"), id_of(1));
  EXPECT_EQ(check(kLong, {1, 0}, "alice"), id_of(1));
  EXPECT_EQ(check(kLong, {1, 0}), id_of(1));
  EXPECT_EQ(records.lock()->at(id_of(1)).access_count, 3u);
}

TEST_F(NearDuplicateTest, RingFallbackNewestFirstWhateverTheText) {
  add(id_of(1), "first unrelated text about cooking", {0, 1});
  add(id_of(2), "second unrelated text about sailing", {0, 1});
  add(id_of(3), "third text about music", {1, 0});
  EXPECT_EQ(check("a text that shares no band with any of them", {0, 1}), id_of(2));
  // Flags and expiry are not looked at: a tombstone is accepted too.
  {
    auto held = records.lock();
    held->set_flags(held->at(id_of(3)), kFlagDeleted);
  }
  EXPECT_EQ(check("yet another fresh text", {1, 0}), id_of(3));
}

TEST_F(NearDuplicateTest, AccessCountSaturates) {
  add(id_of(1), kLong, {1, 0});
  records.lock()->at(id_of(1)).access_count = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(check(kLong, {1, 0}), id_of(1));
  EXPECT_EQ(records.lock()->at(id_of(1)).access_count, std::numeric_limits<uint32_t>::max());
}

// At full size the quick cosine turns far candidates away; near the threshold
// the exact cosine still decides, to the bit.
TEST_F(NearDuplicateTest, ThresholdDecidedByTheExactCosineAtFullSize) {
  constexpr size_t kN = 768;
  std::vector<float> stored(kN);
  for (size_t i = 0; i < kN; ++i) stored[i] = std::sin(0.37f * static_cast<float>(i) + 1.0f);
  std::vector<float> other(kN);
  for (size_t i = 0; i < kN; ++i) other[i] = std::cos(1.3f * static_cast<float>(i));
  add(id_of(1), kLong, stored);
  // Mixtures stored*(1-t) + other*t span cosines from 1 down past the threshold.
  int accepted = 0, rejected = 0;
  for (float t = 0.0f; t <= 0.6f; t += 0.003f) {
    std::vector<float> probe(kN);
    for (size_t i = 0; i < kN; ++i) probe[i] = stored[i] * (1.0f - t) + other[i] * t;
    const std::optional<float> exact = embedding_cosine(stored, probe);
    ASSERT_TRUE(exact);
    const bool want = *exact >= kNearDuplicateCosine;
    EXPECT_EQ(check(kLong, probe).has_value(), want) << "t " << t << " cosine " << *exact;
    (want ? accepted : rejected)++;
  }
  EXPECT_GT(accepted, 5);
  EXPECT_GT(rejected, 5);
}

// ---- many offered candidates: narrowed to a user, or the strongest kept ----

namespace {

// A templated memory text: most of its shingles are every other one's.
std::string templated(size_t n, size_t user) {
  return "Memory " + std::to_string(n) + ": user_" + std::to_string(user) +
         " noted something about topic " + std::to_string(n % 7) + " while the weather stayed the same all week";
}

MemoryId numbered(uint32_t n) {
  MemoryId id;
  std::memcpy(id.bytes.data() + 4, &n, sizeof n);
  id.bytes[0] = static_cast<uint8_t>(n * 37);  // ids out of insertion order
  return id;
}

}  // namespace

// Asking each allowed id whether it lies in a band, or walking the offers and
// keeping the allowed ones: both give what filtering every candidate gives,
// for ids in the merged arrays, in the recent table and listed twice.
TEST(DedupCandidatesAmong, SameAsFilteringEveryCandidate) {
  DedupIndex index;
  std::vector<MemoryId> ids;
  for (uint32_t n = 0; n < 1500; ++n) {  // past the first merge of the recent inserts
    ids.push_back(numbered(n));
    dedup_insert(index, ids.back(), templated(n, n % 5));
  }
  dedup_insert(index, ids[3], templated(3, 3));  // listed twice
  std::mt19937 rng(7);
  for (const std::string& text : {templated(10, 1), templated(2000, 9), std::string("nothing like the others"),
                                  templated(1499, 4)}) {
    const MinHashSignature sig = minhash_signature(kDedupPermutations, text);
    const std::vector<MemoryId> all = dedup_candidates(index, sig);
    for (size_t size : {size_t{0}, size_t{1}, size_t{12}, size_t{300}, size_t{1500}}) {
      boost::unordered_flat_set<MemoryId, MemoryIdHash> among;
      std::vector<MemoryId> shuffled = ids;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      among.insert(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(size));
      among.insert(id_of(250));  // never stored
      std::vector<MemoryId> want;
      for (const MemoryId& id : all) {
        if (among.contains(id)) want.push_back(id);
      }
      EXPECT_EQ(index.candidates_among(dedup_band_hashes(index, sig), among), want) << text << " among " << size;
    }
  }
}

TEST(DedupStrongestCandidates, AllWhenFewElseTheMostSharedBands) {
  DedupIndex index;
  for (uint32_t n = 0; n < 1200; ++n) dedup_insert(index, numbered(n), templated(n, 0));
  const std::string text = templated(500, 0);
  const MinHashSignature sig = minhash_signature(kDedupPermutations, text);
  const std::vector<uint64_t> hashes = dedup_band_hashes(index, sig);
  const std::vector<MemoryId> all = dedup_candidates(index, sig);
  ASSERT_GT(all.size(), kAllCandidatesUpTo);
  EXPECT_EQ(index.strongest_candidates(hashes, all.size(), 10), all);

  // Bands each candidate shares, counted the plain way.
  std::map<MemoryId, size_t> shared;
  for (size_t b = 0; b < index.num_bands(); ++b) {
    for (const MemoryId& id : index.band_ids(b, hashes[b])) ++shared[id];
  }
  const std::vector<MemoryId> kept = index.strongest_candidates(hashes, kAllCandidatesUpTo, kStrongestCandidates);
  ASSERT_EQ(kept.size(), kStrongestCandidates);
  EXPECT_EQ(kept.front(), numbered(500));  // the same text shares every band
  EXPECT_EQ(shared[kept.front()], index.num_bands());
  for (size_t i = 1; i < kept.size(); ++i) {
    const bool ordered = shared[kept[i - 1]] > shared[kept[i]] ||
                         (shared[kept[i - 1]] == shared[kept[i]] && kept[i - 1] < kept[i]);
    EXPECT_TRUE(ordered) << i;
  }
  // Nothing left out shares more bands than the last one kept.
  for (const auto& [id, n] : shared) {
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) {
      EXPECT_LE(n, shared[kept.back()]);
    }
  }

  // The same offers in an index many times their size (ids sharing no band
  // with the text) are counted the other way, with the same answer.
  std::mt19937_64 rng(3);
  const size_t offered = index.offered_entries(hashes);
  MinHashSignature other(kDedupPermutations);
  for (uint32_t n = 0; n < 5 * offered; ++n) {
    for (auto& v : other) v = rng();
    dedup_insert(index, numbered(100000 + n), other);
  }
  EXPECT_EQ(index.strongest_candidates(hashes, kAllCandidatesUpTo, kStrongestCandidates), kept);
  EXPECT_EQ(index.strongest_candidates(hashes, all.size(), 10), all);
}

// Enough templated memories of other users that the bands offer more entries
// than the check walks, so a store with a user is narrowed to its own.
class ManyOfferedTest : public NearDuplicateTest {
 protected:
  void SetUp() override {
    for (uint32_t n = 0; n < 700; ++n) add(numbered(n), templated(n, 1), {0, 1}, "bob");
    auto index = dedup.lock();
    ASSERT_GT(index->offered_entries(dedup_band_hashes(*index, minhash_signature(kDedupPermutations, templated(7, 1)))),
              kNarrowToUserFrom);
  }
};

namespace {

// The check as its rule reads, with no shortcut: every id the bands offer,
// ascending (without a user and with more than kAllCandidatesUpTo of them,
// the kStrongestCandidates listed in the most bands, most first, equal counts
// by ascending id), then the ring newest first; the first in scope whose
// embedding has cosine at least 0.95 is the duplicate. Reads only.
std::optional<MemoryId> plain_near_duplicate(const NearDuplicateParts& parts, std::string_view text,
                                             std::span<const float> embedding,
                                             const std::optional<std::string>& user,
                                             const std::optional<std::string>& session) {
  std::vector<MemoryId> order;
  {
    auto index = parts.dedup.lock();
    const MinHashSignature sig = minhash_signature(kDedupPermutations, text);
    order = dedup_candidates(*index, sig);
    if (!user && order.size() > kAllCandidatesUpTo) {
      std::map<MemoryId, size_t> bands;
      for (size_t b = 0; b < index->num_bands(); ++b) {
        for (const MemoryId& id : index->band_ids(b, band_hash(kDedupRowsPerBand, sig, b))) ++bands[id];
      }
      std::stable_sort(order.begin(), order.end(),
                       [&](const MemoryId& a, const MemoryId& b) { return bands[a] > bands[b]; });
      order.resize(kStrongestCandidates);
    }
  }
  {
    auto ring = parts.recent_ids.lock();
    order.insert(order.end(), ring->rbegin(), ring->rend());
  }
  auto records = parts.records.lock();
  auto embeddings = parts.embeddings.lock();
  for (const MemoryId& id : order) {
    if (!same_scope(id, user, session, *records)) continue;
    auto it = embeddings->find(id);
    if (it == embeddings->end()) continue;
    const std::optional<float> cosine = embedding_cosine(it->second, embedding);
    if (cosine && *cosine >= kNearDuplicateCosine) return id;
  }
  return std::nullopt;
}

}  // namespace

// A store with a user among many offers judges the user's own memories
// first; every case gives what the plain rule gives over the same data.
TEST_F(ManyOfferedTest, UsersOwnMemoriesFirstGiveWhatThePlainRuleGives) {
  const std::string kMine = "<the case's user>";
  const std::string apart = "a short note on a different matter entirely, nothing like the template";
  struct Stored {
    MemoryId id;
    std::string text;
    std::vector<float> embedding;
    std::optional<std::string> owner;  // kMine: the case's user
    std::optional<std::string> session;
  };
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    bool in_ring;                      // else the ring is emptied: only the bands offer them
    std::vector<MemoryId> forgotten;  // embeddings erased, as a forget does
    std::string text;
    std::vector<float> embedding;
    std::optional<std::string> session;
    std::optional<MemoryId> want;
  };
  const std::vector<Case> cases = {
      {"another user's identical text is not a duplicate", {}, false, {}, templated(7, 1), {0, 1}, std::nullopt,
       std::nullopt},
      {"the user's own near copy", {{id_of(200), templated(7, 1), {0, 1}, kMine, std::nullopt}}, false, {},
       templated(7, 1), {0, 1}, std::nullopt, id_of(200)},
      {"the lowest of the user's copies",
       {{id_of(202), templated(8, 1), {0, 1}, kMine, std::nullopt},
        {id_of(201), templated(8, 1), {0, 1}, kMine, std::nullopt}},
       false, {}, templated(8, 1), {0, 1}, std::nullopt, id_of(201)},
      {"the user's copy with a far embedding", {{id_of(203), templated(9, 1), {1, 0}, kMine, std::nullopt}}, false,
       {}, templated(9, 1), {0, 1}, std::nullopt, std::nullopt},
      {"another session of the user", {{id_of(204), templated(11, 1), {0, 1}, kMine, "s1"}}, false, {},
       templated(11, 1), {0, 1}, "s2", std::nullopt},
      {"the same session", {{id_of(205), templated(12, 1), {0, 1}, kMine, "s1"}}, false, {}, templated(12, 1),
       {0, 1}, "s1", id_of(205)},
      {"a lower copy of another session passed over for one of the same session",
       {{id_of(206), templated(13, 1), {0, 1}, kMine, "s1"}, {id_of(207), templated(13, 1), {0, 1}, kMine, "s2"}},
       false, {}, templated(13, 1), {0, 1}, "s2", id_of(207)},
      {"a memory without a user is not the user's", {{id_of(208), templated(14, 1), {0, 1}, std::nullopt, std::nullopt}},
       false, {}, templated(14, 1), {0, 1}, std::nullopt, std::nullopt},
      {"a forgotten copy is not found, a later one is",
       {{id_of(209), templated(15, 1), {0, 1}, kMine, std::nullopt},
        {id_of(210), templated(15, 1), {0, 1}, kMine, std::nullopt}},
       false, {id_of(209)}, templated(15, 1), {0, 1}, std::nullopt, id_of(210)},
      {"a close embedding of a text sharing no band, out of the ring",
       {{id_of(211), apart, {0, 1}, kMine, std::nullopt}}, false, {}, templated(16, 1), {0, 1}, std::nullopt,
       std::nullopt},
      {"the same still in the ring", {{id_of(212), apart, {0, 1}, kMine, std::nullopt}}, true, {}, templated(16, 1),
       {0, 1}, std::nullopt, id_of(212)},
      {"the bands' copy before the ring's newer one",
       {{id_of(214), templated(17, 1), {0, 1}, kMine, std::nullopt}, {id_of(213), apart, {0, 1}, kMine, std::nullopt}},
       true, {}, templated(17, 1), {0, 1}, std::nullopt, id_of(214)},
      {"a far bands' copy, then the ring",
       {{id_of(215), templated(18, 1), {1, 0}, kMine, std::nullopt}, {id_of(216), apart, {0, 1}, kMine, std::nullopt}},
       true, {}, templated(18, 1), {0, 1}, std::nullopt, id_of(216)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A user per case, so the cases' memories stay apart.
    const std::string user = "alice" + std::to_string(i);
    for (const Stored& m : c.stored) add(m.id, m.text, m.embedding, m.owner == kMine ? user : m.owner, m.session);
    for (const MemoryId& id : c.forgotten) embeddings.lock()->erase(id);
    if (!c.in_ring) recent.lock()->clear();
    {
      auto index = dedup.lock();
      ASSERT_GT(index->offered_entries(dedup_band_hashes(*index, minhash_signature(kDedupPermutations, c.text))),
                kNarrowToUserFrom) << c.name;
    }
    EXPECT_EQ(plain_near_duplicate(parts(), c.text, c.embedding, user, c.session), c.want) << c.name;
    EXPECT_EQ(check(c.text, c.embedding, user, c.session), c.want) << c.name;
    recent.lock()->clear();
  }
}

// The user's memories outnumber what asking each of them would cost: the
// offers are walked and kept when they are the user's.
TEST_F(ManyOfferedTest, AUserWithManyMemoriesWalksTheOffers) {
  for (uint32_t n = 1000; n < 1400; ++n) add(numbered(n), templated(n, 2), {1, 0}, "alice");
  add(id_of(1), templated(50, 2), {0, 1}, "alice");
  recent.lock()->clear();
  EXPECT_EQ(check(templated(50, 2), {0, 1}, "alice"), id_of(1));
  EXPECT_EQ(check(templated(50, 2), {0, 1}, "carol"), std::nullopt);
}

// Without a user and with more than a thousand offered ids, the 256 sharing
// the most bands are judged, then the ring: the memory with the same text
// shares every band and is found though a thousand ids below it share bands
// too; a near copy that shares fewer bands than the 256 is passed over (the
// bounded check's price) unless the ring still holds it.
TEST_F(ManyOfferedTest, WithoutAUserTheStrongestOffersAreJudged) {
  for (uint32_t n = 400; n < 1300; ++n) add(numbered(n), templated(n, 1), {0, 1}, "bob");
  add(id_of(255), templated(600, 1), {1, 0});
  recent.lock()->clear();
  EXPECT_EQ(check(templated(600, 1), {1, 0}), id_of(255));

  const std::string text = templated(601, 1);
  std::vector<MemoryId> kept, all;
  {
    auto index = dedup.lock();
    const MinHashSignature sig = minhash_signature(kDedupPermutations, text);
    kept = index->strongest_candidates(dedup_band_hashes(*index, sig), kAllCandidatesUpTo, kStrongestCandidates);
    all = dedup_candidates(*index, sig);
  }
  ASSERT_EQ(kept.size(), kStrongestCandidates);
  auto left_out = std::find_if(all.begin(), all.end(),
                               [&](const MemoryId& id) { return std::find(kept.begin(), kept.end(), id) == kept.end(); });
  ASSERT_NE(left_out, all.end());
  const MemoryId weak = *left_out;
  embeddings.lock()->insert_or_assign(weak, std::vector<float>{0.6f, 0.8f});
  EXPECT_EQ(check(text, {0.6f, 0.8f}), std::nullopt);
  recent.lock()->push_back(weak);
  EXPECT_EQ(check(text, {0.6f, 0.8f}), weak);
}

// Without a user, among more than a thousand offered ids or a few: every
// case gives what the plain rule gives, and raises the access count of that
// memory alone. Band candidates come before the ring, so a ring id that is
// also a band candidate is judged in the bands' order; the ring is tried
// newest first; forgotten memories (embedding erased, still listed in the
// bands and the ring) are never accepted.
TEST_F(NearDuplicateTest, WithoutAUserTheCheckGivesWhatThePlainRuleGives) {
  const std::vector<float> close = {1, 0.1f, 0}, far = {0, 1, 0};
  const std::string apart = "a short note on a different matter entirely, nothing like the template";
  const std::string apart_too = "another note about the harbour lights, nothing like the others either";
  std::string near_long = kLong;
  near_long[20] = 'X';
  struct Stored {
    MemoryId id;
    std::string text;
    std::vector<float> embedding;
  };
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    std::vector<MemoryId> ring;       // the ring afterwards, oldest first
    std::vector<MemoryId> forgotten;  // embeddings erased, as a forget does
    std::string text;
    std::optional<MemoryId> want;
  };
  const std::vector<Case> cases = {
      {"the copy sharing every band, among a thousand offers", {{id_of(200), templated(600, 1), close}}, {}, {},
       templated(600, 1), id_of(200)},
      {"the lower of two copies sharing every band",
       {{id_of(202), templated(601, 1), close}, {id_of(201), templated(601, 1), close}}, {}, {}, templated(601, 1),
       id_of(201)},
      {"a ring id that is also a band candidate, in the bands' order before a newer ring id",
       {{id_of(203), templated(603, 1), close}, {id_of(204), apart, close}}, {id_of(203), id_of(204)}, {},
       templated(603, 1), id_of(203)},
      {"a far band candidate, newest in the ring, then the next newest",
       {{id_of(205), templated(605, 1), far}, {id_of(206), apart, close}, {id_of(207), apart_too, close}},
       {id_of(207), id_of(206), id_of(205)}, {}, templated(605, 1), id_of(206)},
      {"a forgotten copy, then the next in the bands' order",
       {{id_of(208), templated(608, 1), close}, {id_of(209), templated(608, 1), close}}, {id_of(208)}, {id_of(208)},
       templated(608, 1), id_of(209)},
      {"a forgotten ring id, then the next newest", {{id_of(210), apart, close}, {id_of(211), apart_too, close}},
       {id_of(210), id_of(211)}, {id_of(211)}, templated(610, 1), id_of(210)},
      {"a forgotten band candidate in the ring, nothing else", {{id_of(212), templated(612, 1), close}},
       {id_of(212)}, {id_of(212)}, templated(612, 1), std::nullopt},
      {"few offers: every candidate, lowest id first",
       {{id_of(214), kLong, close}, {id_of(213), near_long, close}}, {}, {}, kLong, id_of(213)},
      {"few offers: a far candidate, then the ring", {{id_of(215), kLong, far}, {id_of(216), apart, close}},
       {id_of(216), id_of(215)}, {}, kLong, id_of(216)},
      {"nothing close", {{id_of(217), templated(617, 1), far}}, {id_of(217)}, {}, templated(617, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    *dedup.lock() = DedupIndex();
    records.lock()->clear();
    embeddings.lock()->clear();
    // A thousand and more memories sharing bands with every templated text.
    for (uint32_t n = 0; n < 1100; ++n) add(numbered(n), templated(n, 1), {0, 0, 1});
    for (const Stored& m : c.stored) add(m.id, m.text, m.embedding);
    for (const MemoryId& id : c.forgotten) embeddings.lock()->erase(id);
    recent.lock()->assign(c.ring.begin(), c.ring.end());

    EXPECT_EQ(plain_near_duplicate(parts(), c.text, close, std::nullopt, std::nullopt), c.want) << c.name;
    EXPECT_EQ(check(c.text, close), c.want) << c.name;
    uint64_t accesses = 0;
    for (const auto& [id, record] : *records.lock()) {
      accesses += record.access_count;
      if (record.access_count != 0) {
        EXPECT_EQ(id, c.want) << c.name;
      }
    }
    EXPECT_EQ(accesses, c.want ? 1u : 0u) << c.name;
  }
  // The templated cases judge only the strongest offers; the others all.
  auto index = dedup.lock();
  EXPECT_GT(dedup_candidates(*index, templated(600, 1)).size(), kAllCandidatesUpTo);
  EXPECT_LE(dedup_candidates(*index, kLong).size(), kAllCandidatesUpTo);
}
