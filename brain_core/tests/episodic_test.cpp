// Tests of the episodic store: file geometry and header, insert with growth
// and eviction, search with its fallbacks, remove, persistence across reopen,
// slot reuse, damaged files, reset, compaction and a process killed mid-insert.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "config/config.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "episodic/index_file.hpp"
#include "episodic/store.hpp"
#include "episodic/vector_index.hpp"
#include "episodic_test_support.hpp"
#include "test_support.hpp"

using namespace brain_core;
namespace fs = std::filesystem;

namespace {

// vec_of returns exactly this many floats, so the two have to change together; a store opened with
// another dimension refuses its vectors.
constexpr uint64_t kEntryDim = 4;
// The 32-byte header comes off before the slots are counted: (65536 - 32) / 4096 is 15.99, rounded
// down to 15, which leaves 4064 bytes at the end unused.
constexpr uint64_t kSmallFile = 65536;  // 15 slots of 4096 bytes: never grows

// The squared distance between vec_of(a) and vec_of(b) is 2.25 * (a - b)^2, so the nearest vector
// belongs to the nearest number. That lets a test ask for entry n by searching for vec_of(n).
std::vector<float> vec_of(float x) { return {x, x * 0.5f, -x, 1.0f}; }

// Each number has its own payload text, so a read from the wrong slot shows up as a wrong payload.
Bytes payload_of(uint32_t n) { return to_bytes("payload-" + std::to_string(n)); }


Bytes read_all(const fs::path& p) { return *read_file(p); }

// Reads only the first n bytes, so a header check does not load a 64 MiB data file. A failed open
// or read is recorded as a test failure and the buffer is returned anyway.
Bytes read_head(const fs::path& p, size_t n) {
  Bytes b(n);
  auto f = File::open(p, O_RDONLY);
  EXPECT_TRUE(f.ok() && f->pread_exact(0, b.data(), n).ok());
  return b;
}

// Fixture whose three paths stay the same for the whole test, so dropping a store and calling open
// again acts as a restart on the files left behind. The stores share one hand-set clock, which
// makes access times, and with them eviction and recency order, exact.
class EpisodicTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "episodic" / "episodic.dat"; }
  fs::path idx() const { return dir_.path() / "episodic" / "episodic.idx"; }
  fs::path hnsw() const { return dir_.path() / "episodic" / "episodic.hnsw"; }

  // Hands back the Result itself, so a test can check a refusal and its message. Without a slot
  // size the opener decides: 4096 for a new file, or what an existing header says.
  Result<EpisodicStore> open(uint64_t mmap_size = kSmallFile, bool autogrow = true,
                             std::optional<uint32_t> slot_size = std::nullopt, uint64_t dim = kEntryDim) {
    EpisodicOptions o;
    o.embedding_dim = dim;
    o.autogrow = autogrow;
    o.clock = clock_;
    return open_episodic_store(data(), idx(), hnsw(), o, mmap_size, slot_size);
  }

  EpisodicStore must_open(uint64_t mmap_size = kSmallFile, bool autogrow = true) {
    // EXPECT is used here and not ASSERT, because gtest's ASSERT macros return without a value and
    // this function returns a store.
    auto s = open(mmap_size, autogrow);
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(s).value();
  }

  // Ties id, vector and payload to one number, so a later search for vec_of(n) should bring back
  // payload_of(n). A failed ASSERT leaves only this helper; the calling test carries on.
  void insert(EpisodicStore& s, uint32_t n, float score = 0.5f) {
    Status st = episodic_insert(s, episodic_test_id(n), score, vec_of(static_cast<float>(n)), payload_of(n));
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Writes a header by hand into a fresh data file of `length` bytes.
  void write_header(uint32_t version, uint32_t slot_size, uint32_t slot_count, uint64_t length) {
    // No store has been opened in some uses of this helper, so the folder may not exist yet.
    fs::create_directories(data().parent_path());
    // The bytes from 16 on stay zero, so the slots-used count at offset 16 reads 0 and each
    // damaged-header case differs only in the fields passed in.
    Bytes b(length, 0);
    store_le32(b.data(), EPISODIC_MAGIC);
    store_le32(b.data() + 4, version);
    store_le32(b.data() + 8, slot_size);
    store_le32(b.data() + 12, slot_count);
    ASSERT_TRUE(write_file_atomic(data(), b).ok());
  }

  // Reads the file and not the open store, so it shows what has reached the data file. Offset 12
  // is the slot count and offset 16 the number of slots handed out so far.
  uint32_t header_field(size_t offset) const { return load_le32(read_head(data(), 32).data() + offset); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace

// Elements keep coming and going until nearly all the graph is removed ones,
// as in a small store that evicts. Adds must still connect each new element
// (the library, left to skip removed neighbours itself, once gathered none
// for this sequence and read before its own array), and searches find every
// live element and no removed one.
TEST(EpisodicVectorIndexTest, AddsIntoAGraphOfMostlyRemovedElementsStayWhole) {
  constexpr size_t kDim = 8;
  constexpr size_t kLive = 10;
  auto index = EpisodicVectorIndex::create(kDim, EpisodicVectorIndex::kInitialCapacity, 110);
  ASSERT_TRUE(index.ok());
  // The fixed seed repeats the same vectors and the same choice of victims on each run.
  std::mt19937 rng(10);
  std::normal_distribution<float> unit;
  std::map<uint64_t, std::vector<float>> live;
  std::vector<uint64_t> order;
  for (uint64_t key = 0; key < 600; ++key) {
    std::vector<float> v(kDim);
    for (float& x : v) x = unit(rng);
    ASSERT_TRUE(index->add(key, v).ok()) << key;
    live[key] = v;
    order.push_back(key);
    // From the 11th add on, each add is followed by one removal, so 600 adds leave 10 live
    // elements and 590 removed ones.
    if (order.size() > kLive) {
      const size_t gone = rng() % order.size();
      index->remove(order[gone]);
      live.erase(order[gone]);
      // The key leaves the candidate list as well, so it cannot be drawn as a victim twice and the
      // live count stays at 10.
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(gone));
    }
  }
  EXPECT_EQ(index->size(), kLive);
  // stored() counts removed elements too, while size() counts the live ones: 600 against 10.
  EXPECT_EQ(index->stored(), 600u);
  for (const auto& [key, v] : live) {
    auto found = index->search(v, kLive);
    ASSERT_TRUE(found.ok());
    // Asking for as many results as there are live elements means that a full answer has to reach
    // each of them through a graph that is mostly removed elements.
    ASSERT_EQ(found->size(), kLive);
    // The query is the element's own vector, at distance zero, so it has to come first.
    EXPECT_EQ(found->front(), key);
    for (uint64_t k : *found) EXPECT_TRUE(live.count(k)) << k;
  }
  // A removed key added again is live again.
  uint64_t again = 0;
  while (live.count(again) != 0) ++again;
  // With only 10 live keys, the keys 0 to 10 cannot all be live, so the loop above stops at 10 at
  // the latest, on a key that was added and removed.
  EXPECT_FALSE(index->contains(again));
  const std::vector<float> back(kDim, 0.25f);
  ASSERT_TRUE(index->add(again, back).ok());
  EXPECT_TRUE(index->contains(again));
  EXPECT_EQ(index->size(), kLive + 1);
  auto found = index->search(back, 1);
  ASSERT_TRUE(found.ok());
  // The query equals the vector just given, so this also shows that the element came back with its
  // new floats and not with those it was removed with.
  EXPECT_EQ(*found, std::vector<uint64_t>{again});
}

// Measuring listed keys gives the exact nearest of them, removed and unknown
// keys passed over, whether the list is measured on one thread or split.
TEST(EpisodicVectorIndexTest, NearestAmongListedKeysIsExact) {
  auto index = EpisodicVectorIndex::create(4);
  ASSERT_TRUE(index.ok());
  std::vector<std::vector<float>> vectors;
  for (uint64_t key = 0; key < 3000; ++key) {
    const float x = static_cast<float>(key);
    // The vectors lie on one line, so their order by distance from the query is the order of |key
    // - 1000.2|.
    vectors.push_back({x, -x, 0.5f * x, 1.0f});
    ASSERT_TRUE(index->add(key, vectors.back()).ok());
  }
  // Key 1000 would be the nearest of all at 0.2, so a measurement that did not pass over removed
  // keys would put it first.
  index->remove(1000);
  const std::vector<float> query = {1000.2f, -1000.2f, 500.1f, 1.0f};
  for (size_t listed : {size_t{100}, size_t{3000}}) {
    std::vector<uint64_t> keys;
    // 7919 is prime and does not divide 3000, so the products modulo 3000 hit each key from 0 to
    // 2999 exactly once.
    for (uint64_t key = 0; key < listed; ++key) keys.push_back((key * 7919) % 3000);  // every key, shuffled
    // For the short case the generated list is thrown away; 100 only selects this list, which
    // holds a removed key (1000), one that was never added (5000) and a far one (7).
    if (listed == 100) keys = {999, 1000, 1001, 1003, 5000, 7};
    keys.push_back(99'999);  // not in the index
    auto nearest = index->nearest_among(query, keys, 3);
    ASSERT_TRUE(nearest.ok());
    if (listed == 100) {
      // Steps from 1000.2: 1001 is 0.8 away, 999 is 1.2 and 1003 is 2.8; 1002, at 1.8, is not
      // listed and must not appear.
      EXPECT_EQ(*nearest, (std::vector<uint64_t>{1001, 999, 1003}));
    } else {
      // With each key listed, 1002 at 1.8 takes third place ahead of 998 at 2.2.
      EXPECT_EQ(*nearest, (std::vector<uint64_t>{1001, 999, 1002}));
    }
  }
}

TEST_F(EpisodicTest, NewFileGeometryAndHeaderBytes) {
  // The slot count is (size - 32) / 4096 rounded down, so each of these sizes, a whole multiple of
  // 4096, loses one slot to the header: 4194304 / 4096 is 1024, giving 1023.
  struct Case {
    uint64_t mmap_size;
    uint32_t slots;
  } cases[] = {{67108864, 16383}, {4194304, 1023}, {65536, 15}};
  for (const auto& c : cases) {
    // A data file left by the previous case would keep its own geometry, so each case starts
    // without one.
    fs::remove_all(data().parent_path());
    {
      // The inner block destroys the store before the file's length and bytes are looked at.
      auto s = open(c.mmap_size);
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->slot_count(), c.slots) << c.mmap_size;
      EXPECT_EQ(s->slot_size(), 4096u);
    }
    // The file gets its full length when it is created, not as slots fill.
    EXPECT_EQ(fs::file_size(data()), c.mmap_size);
    Bytes head = read_head(data(), 32);
    // The same layout as write_header: magic, version 1, then the slot size in little-endian
    // order, where 0, 0x10, 0, 0 is 0x1000 = 4096. The slot count is appended next and the rest up
    // to 32 bytes is zero.
    Bytes want = {0x53, 0x49, 0x50, 0x45, 1, 0, 0, 0, 0, 0x10, 0, 0};
    Bytes count(4);
    store_le32(count.data(), c.slots);
    want.insert(want.end(), count.begin(), count.end());
    want.resize(32, 0);
    EXPECT_EQ(head, want) << c.mmap_size;
  }
}

TEST_F(EpisodicTest, ExistingHeaderGeometryWinsOverTheOpener) {
  { ASSERT_TRUE(open(kSmallFile * 4, true, 8192).ok()); }
  // Asks for a shorter file and names no slot size. The first open made 262144 bytes with slots of
  // 8192, so (262144 - 32) / 8192 = 31 slots have to come back.
  auto s = open(kSmallFile);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->slot_size(), 8192u);
  EXPECT_EQ(s->slot_count(), (kSmallFile * 4 - 32) / 8192);
  EXPECT_EQ(fs::file_size(data()), kSmallFile * 4) << "a longer file is never cut back";
}

TEST_F(EpisodicTest, DamagedHeadersAreRefused) {
  // Each row departs in one field from the valid header of version 1, slot size 4096 and 15 slots,
  // so the message can be tied to that field. In the last row, 100 * 4096 + 32 = 409632 bytes do
  // not fit in 65536.
  struct Case {
    uint32_t version, slot_size, slot_count;
    const char* error;
  } cases[] = {
      {2, 4096, 15, "unsupported episodic header version"},
      {1, 4, 15, "invalid episodic header: slot size 4 is below 8"},
      {1, 0, 15, "invalid episodic header: slot size 0 is below 8"},
      {1, 4096, 0, "invalid episodic header: slot count is 0"},
      {1, 4096, 100,
       "invalid episodic header: 100 slots of 4096 bytes need 409632 bytes, the file has 65536"},
  };
  for (const auto& c : cases) {
    write_header(c.version, c.slot_size, c.slot_count, kSmallFile);
    auto s = open(kSmallFile);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error(), c.error);
  }
  // Here the caller's own slot size is at fault. The last row's damaged header is still on disk,
  // yet the error is about the argument, so the argument is checked before the header's contents
  // are reported.
  auto tiny_slots = open(kSmallFile, true, 4);
  ASSERT_FALSE(tiny_slots.ok());
  EXPECT_EQ(tiny_slots.error(), "episodic slot size 4 is below 8");
}

TEST_F(EpisodicTest, IndexFileMissingOrDamaged) {
  {
    // A missing index file means an empty list, not an error. The data file made here also serves
    // the cases below.
    auto s = open();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->entry_count(), 0u);
  }
  // The first content is shorter than the 8-byte count. The second promises two entries of 36
  // bytes but holds 46 bytes after the count, so the second entry breaks off after 10.
  struct Case {
    Bytes content;
    const char* error;
  } cases[] = {
      {Bytes(5, 0), "end of input"},
      {[] {
         Bytes b(8 + 36 + 10, 0);
         store_le64(b.data(), 2);
         return b;
       }(),
       "end of input"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(idx(), c.content).ok());
    auto s = open();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "invalid episodic index " + idx().string() + ": " + c.error);
    // The check start-up makes from the length alone agrees.
    EXPECT_FALSE(check_episodic_index_length(idx()).ok());
  }
  // One complete entry makes 8 + 36 = 44 bytes; the byte added next makes the file longer than its
  // count calls for, which is accepted.
  Bytes whole = encode_episodic_index({{episodic_test_id(1), 0, 3, 0.5f, 1}});
  whole.push_back(7);  // bytes after the last entry are ignored
  ASSERT_TRUE(write_file_atomic(idx(), whole).ok());
  EXPECT_TRUE(check_episodic_index_length(idx()).ok());
  // A missing file passes the length check, in step with the open above that took it for an empty
  // list.
  EXPECT_TRUE(check_episodic_index_length(idx().string() + ".missing").ok());
}

TEST_F(EpisodicTest, IndexEncodingRoundTripsAndHasTheDocumentedLayout) {
  std::vector<EpisodicIndexEntry> entries = {
      {episodic_test_id(1), 7, 12, 0.25f, 1'700'000'000'000'000},
      {episodic_test_id(2), 0, 0, std::numeric_limits<float>::quiet_NaN(), -5},
  };
  Bytes b = encode_episodic_index(entries);
  // An entry takes 36 bytes: 16 for the id, 4 each for slot, length and score, and 8 for the
  // access time. The slot therefore lies 16 bytes into the entry and the payload length 20.
  ASSERT_EQ(b.size(), 8u + 36u * 2u);
  EXPECT_EQ(load_le64(b.data()), 2u);
  EXPECT_EQ(load_le32(b.data() + 8 + 16), 7u);
  EXPECT_EQ(load_le32(b.data() + 8 + 20), 12u);
  auto back = decode_episodic_index(b);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], entries[0]);
  // NaN is unequal to itself, so the second entry is checked field by field and not with == like
  // the first.
  EXPECT_TRUE(std::isnan((*back)[1].emotion_score));
  EXPECT_EQ((*back)[1].last_accessed, -5);
  // An empty list is still written as its count, eight zero bytes, which other tests compare the
  // file with.
  EXPECT_EQ(encode_episodic_index({}), Bytes(8, 0));
}

TEST_F(EpisodicTest, InsertRefusesWrongDimensionsAndOversizedPayloads) {
  auto s = must_open();
  std::vector<float> three = {1, 2, 3};
  Status st = episodic_insert(s, episodic_test_id(1), 0.5f, three, payload_of(1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "embedding dimension mismatch (got 3, expected 4)");

  // A slot spends 4 of its 4096 bytes on the payload's length, so 4092 bytes is the largest
  // payload and 4093 the first one refused. The insert after it shows that an empty payload is
  // allowed.
  EXPECT_TRUE(episodic_insert(s, episodic_test_id(2), 0.5f, vec_of(2), Bytes(4092, 7)).ok());
  EXPECT_TRUE(episodic_insert(s, episodic_test_id(3), 0.5f, vec_of(3), Bytes()).ok());
  st = episodic_insert(s, episodic_test_id(4), 0.5f, vec_of(4), Bytes(4093, 7));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "payload too large for slot (4093 > 4092)");

  // A query is held to the same dimension as an insert, with an error text of its own.
  auto q = episodic_search(s, three, 1);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "query embedding dimension mismatch (got 3, expected 4)");

  auto hits = episodic_search(s, vec_of(2), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].memory_id, episodic_test_id(2));
  // The largest payload comes back whole, so its last bytes neither were cut off nor ran into the
  // next slot.
  EXPECT_EQ((*hits)[0].payload, Bytes(4092, 7));
}

TEST_F(EpisodicTest, AutogrowDoublesTheFileWhenTheLastSlotIsAboutToBeTaken) {
  // The length is chosen so that no bytes are left over: (135200 - 32) / 4096 is exactly 33.
  const uint64_t length = 33 * 4096 + 32;  // 33 slots
  auto s = must_open(length);
  ASSERT_EQ(s.slot_count(), 33u);
  // The insert that finds 32 entries (32 + 1 >= 33) doubles the file first.
  for (uint32_t i = 0; i < 33; ++i) {
    insert(s, i);
    if (i < 32) {
      EXPECT_EQ(s.slot_count(), 33u) << "grown too early, at insert " << i;
    }
  }
  // The insert with i = 32 is the one that ran with 32 entries present. The new length is again
  // the header plus whole slots, 32 + 66 * 4096.
  EXPECT_EQ(s.slot_count(), 66u);
  EXPECT_EQ(fs::file_size(data()), 4096u * 66 + 32);
  // The header must follow the new count, since a later open takes its geometry from there.
  EXPECT_EQ(header_field(12), 66u);
  for (uint32_t i = 0; i < 33; ++i) {
    auto hits = episodic_search(s, vec_of(static_cast<float>(i)), 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].payload, payload_of(i)) << "payloads survive the remap";
  }
}

TEST_F(EpisodicTest, FullStoreWithoutGrowthEvictsTheLeastRecentlyAccessedEarliestFirst) {
  auto s = must_open(kSmallFile, /*autogrow=*/false);
  ASSERT_EQ(s.slot_count(), 15u);
  for (uint32_t i = 0; i < 15; ++i) {
    // Entries 3 and 5 share the oldest access time.
    clock_->set_micros(i == 3 || i == 5 ? 1000 : 2000 + i);
    insert(s, i);
  }
  // The victim's slot has to be noted now, because its entry is gone after the next insert.
  const uint32_t slot_of_3 = s.entries()[3].slot;
  // The newcomer gets a time later than all the others, which lie between 1000 and 2014, so it is
  // not the next victim.
  clock_->set_micros(9000);
  insert(s, 100);
  ASSERT_EQ(s.entry_count(), 15u);
  std::vector<MemoryId> order;
  for (const auto& e : s.entries()) order.push_back(e.memory_id);
  std::vector<MemoryId> want;
  // Entry 3 is missing and 5 is still here: at equal times the one earlier in the list goes first.
  // Unlike a removal, an eviction does not move the last entry into the gap.
  for (uint32_t i : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 100}) want.push_back(episodic_test_id(i));
  EXPECT_EQ(order, want) << "the victim leaves, the others keep their order";
  EXPECT_EQ(s.entries().back().slot, slot_of_3) << "the victim's slot is reused";
  EXPECT_EQ(s.vector_index().size(), 15u) << "the victim's vector leaves the index";
  clock_->set_micros(9500);
  insert(s, 101);
  // Before this insert the list began 0, 1, 2, 4, 5, 6, so 5 was at index 4; once it is gone, 6 is
  // there.
  EXPECT_EQ(s.entries()[4].memory_id, episodic_test_id(6)) << "then the other oldest entry, 5, goes";
}

TEST_F(EpisodicTest, ReinsertingAnIdTakesAFreshSlotAndKeepsOneEntry) {
  auto s = must_open();
  insert(s, 1);
  insert(s, 2);
  Status st = episodic_insert(s, episodic_test_id(1), 0.9f, vec_of(50), to_bytes("new"));
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(s.entry_count(), 2u);
  // The entry keeps its place in the list while its payload moves to slot 2, the first one not yet
  // handed out; slots 0 and 1 went to the first two inserts.
  EXPECT_EQ(s.entries()[0].memory_id, episodic_test_id(1));
  EXPECT_EQ(s.entries()[0].slot, 2u);
  EXPECT_EQ(s.entries()[0].emotion_score, 0.9f);
  // The header counts slots handed out and not entries, so two entries stand beside a count of
  // three.
  EXPECT_EQ(header_field(16), 3u);
  auto hits = episodic_search(s, vec_of(50), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].payload, to_bytes("new")) << "the vector was replaced in place";
}

TEST_F(EpisodicTest, TheEntryListIsSavedAtEveryThirtySecondEntry) {
  // A 1 MiB file has 255 slots, so neither growth nor eviction gets in the way of the counting.
  auto s = must_open(1 << 20);
  for (uint32_t i = 0; i < 31; ++i) insert(s, i);
  EXPECT_FALSE(fs::exists(idx())) << "31 entries write nothing";
  insert(s, 31);
  ASSERT_TRUE(fs::exists(idx()));
  // 8 + 36 * 32 = 1160 bytes: the 32nd entry itself is already in the list that its insert saves.
  EXPECT_EQ(fs::file_size(idx()), 8u + 36u * 32u);
  insert(s, 32);
  // The 33rd entry exists only in memory, so the file keeps its 1160 bytes until the next save.
  EXPECT_EQ(fs::file_size(idx()), 8u + 36u * 32u);
}

// Many inserts at once: their vectors are indexed together (in parallel),
// an id given twice keeps its last payload and vector, a wrong-dimension
// item is skipped; within a batch the entry list is saved once at its end,
// when an insert of it reached a 32nd entry.
TEST_F(EpisodicTest, ManyInsertsInOneBatchAreIndexedAndSavedOnceAtItsEnd) {
  auto s = must_open(1 << 20);
  std::vector<std::vector<float>> vectors;
  std::vector<Bytes> payloads;
  for (uint32_t i = 0; i < 40; ++i) {
    vectors.push_back(vec_of(static_cast<float>(i)));
    payloads.push_back(payload_of(i));
  }
  const std::vector<float> short_vector(kEntryDim - 1, 1.0f);
  std::vector<EpisodicBulkItem> items;
  for (uint32_t i = 0; i < 40; ++i) items.push_back({episodic_test_id(i), 0.5f, vectors[i], payloads[i]});
  // This item has three floats where the store wants four, so it alone has to be left out.
  items.push_back({episodic_test_id(99), 0.5f, short_vector, payloads[0]});
  // Id 3 now shares the vector and payload of id 39, which is why the checks below treat 3 and 39
  // apart from the others.
  items.push_back({episodic_test_id(3), 0.5f, vectors[39], payloads[39]});  // id 3 again: the last wins
  episodic_begin_batch(s);
  // A failed status does not mean that nothing was stored: the other items are in, as the counts
  // and searches below show.
  EXPECT_FALSE(episodic_insert_many(s, items).ok()) << "the wrong-dimension item is reported";
  EXPECT_FALSE(fs::exists(idx())) << "nothing saved inside the batch";
  ASSERT_TRUE(episodic_end_batch(s).ok());
  ASSERT_TRUE(fs::exists(idx()));
  // The save that fell due at the 32nd entry was put off, and when it ran it wrote all 40 entries,
  // 8 + 36 * 40 = 1448 bytes, not the first 32.
  EXPECT_EQ(fs::file_size(idx()), 8u + 36u * 40u);
  EXPECT_EQ(s.entry_count(), 40u);
  EXPECT_FALSE(s.contains(episodic_test_id(99)));
  // 39 is outside the range and 3 is skipped because both now lie at the same point, where a
  // search for a single hit could return either.
  for (uint32_t i = 0; i < 39; ++i) {
    if (i == 3) continue;
    auto hits = episodic_search(s, vectors[i], 1);
    ASSERT_TRUE(hits.ok() && hits->size() == 1u) << i;
    EXPECT_EQ((*hits)[0].memory_id, episodic_test_id(i));
    EXPECT_EQ((*hits)[0].payload, payloads[i]);
  }
  // Two hits at equal distance have no fixed order, so they are collected in a set before they are
  // compared.
  auto hits = episodic_search(s, vectors[39], 2);
  ASSERT_TRUE(hits.ok());
  std::set<MemoryId> found;
  for (const EpisodicHit& h : *hits) found.insert(h.memory_id);
  EXPECT_EQ(found, (std::set<MemoryId>{episodic_test_id(3), episodic_test_id(39)}));
  for (const EpisodicHit& h : *hits) EXPECT_EQ(h.payload, payloads[39]);
}

TEST_F(EpisodicTest, MinimumEmotionSkipsLowerScoresOnly) {
  auto s = must_open();
  insert(s, 1, 0.4f);
  insert(s, 2, 0.5f);
  insert(s, 3, std::numeric_limits<float>::quiet_NaN());
  // The query sits on entry 1, the nearest, whose 0.4 is below the minimum, so it has to be passed
  // over for farther entries.
  auto hits = episodic_search(s, vec_of(1), 3, 0.5f);
  ASSERT_TRUE(hits.ok());
  std::set<MemoryId> got;
  for (const auto& h : *hits) got.insert(h.memory_id);
  // A score equal to the minimum passes. NaN passes too, because it does not compare as lower than
  // 0.5.
  EXPECT_EQ(got, (std::set<MemoryId>{episodic_test_id(2), episodic_test_id(3)}));
  // With NaN as the minimum no score compares as lower, so nothing is filtered out.
  auto nan_min = episodic_search(s, vec_of(1), 3, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(nan_min.ok());
  EXPECT_EQ(nan_min->size(), 3u);
  // Asking for zero hits is a valid request with an empty answer, not an error.
  auto none = episodic_search(s, vec_of(1), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(EpisodicTest, SearchFallsBackToTheMostRecentlyAccessedEntries) {
  // Entry 1 is saved in the list; 2, 3 and 4 only have their vectors saved,
  // so after a reopen the three nearest keys name no entry.
  {
    auto s = must_open();
    clock_->set_micros(100);
    insert(s, 1);
    ASSERT_TRUE(save_episodic_index(s).ok());
    for (uint32_t i = 2; i <= 4; ++i) {
      // All three get vec_of(40), exactly the later query's position, while entry 1 lies far away
      // at vec_of(1).
      Status st = episodic_insert(s, episodic_test_id(i), 0.5f, vec_of(40), payload_of(i));
      ASSERT_TRUE(st.ok());
    }
    // Only the graph is saved here, so the files disagree on purpose: the graph knows four keys
    // and the entry list one id.
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
  }
  auto s = must_open();
  ASSERT_EQ(s.entry_count(), 1u);
  clock_->set_micros(500);
  auto hits = episodic_search(s, vec_of(40), 1);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].memory_id, episodic_test_id(1));
  // A hit found through the fallback has its access time refreshed like any other, here from 100
  // to 500.
  EXPECT_EQ(s.entries()[0].last_accessed, 500);
}

TEST_F(EpisodicTest, RecencyOrderFollowsAccessTimesAndHitsRefreshThem) {
  // Saved entries without a saved vector index: every search ends on the recency list.
  {
    auto s = must_open();
    for (uint32_t i = 1; i <= 3; ++i) {
      clock_->set_micros(100 * i);
      insert(s, i);
    }
    ASSERT_TRUE(save_episodic_index(s).ok());
  }
  auto s = must_open();
  // Without a graph file the store still opens, with its three entries and an empty vector index.
  ASSERT_EQ(s.vector_index().size(), 0u);
  auto ids = [](const Result<std::vector<EpisodicHit>>& hits) {
    std::vector<MemoryId> out;
    for (const auto& h : *hits) out.push_back(h.memory_id);
    return out;
  };
  clock_->set_micros(500);
  // Entry 3 is the newest at 300. Being returned moves it to 500, so the same search made again
  // finds it again.
  auto first = episodic_search(s, vec_of(1), 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(ids(first), std::vector<MemoryId>{episodic_test_id(3)});
  EXPECT_EQ(ids(episodic_search(s, vec_of(1), 1)), std::vector<MemoryId>{episodic_test_id(3)});
  clock_->set_micros(600);
  // Entry 3 at 500 comes before entry 2 at 200, and this search then sets both to 600.
  EXPECT_EQ(ids(episodic_search(s, vec_of(1), 2)), (std::vector<MemoryId>{episodic_test_id(3), episodic_test_id(2)}));
  // 2 and 3 now share the newest time: entry order breaks the tie.
  EXPECT_EQ(ids(episodic_search(s, vec_of(1), 1)), std::vector<MemoryId>{episodic_test_id(2)});
  // A minimum no entry meets gives no hit and moves nobody's access time.
  clock_->set_micros(700);
  // The entries score 0.5, so a minimum of 2.0 leaves nothing to return.
  auto none = episodic_search(s, vec_of(1), 2, 2.0f);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Entry 1 has not been returned by any search so far, so it still carries the time of its
  // insert.
  EXPECT_EQ(s.entries()[0].last_accessed, 100);
}

TEST_F(EpisodicTest, RemoveMovesTheLastEntryAndSavesTheEntryListOnly) {
  {
    auto s = must_open();
    // Removing an unknown id succeeds with the value false; an error status is kept for real
    // failures.
    auto absent = episodic_remove(s, episodic_test_id(9));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(fs::exists(idx()));
    EXPECT_FALSE(fs::exists(hnsw())) << "removing an absent id writes nothing";

    for (uint32_t i = 1; i <= 4; ++i) insert(s, i);
    // Saved now so that there is a graph file whose identity can be compared before and after the
    // removal.
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
    struct stat before {};
    ASSERT_EQ(::stat(hnsw().c_str(), &before), 0);

    auto present = episodic_remove(s, episodic_test_id(2));
    ASSERT_TRUE(present.ok());
    EXPECT_TRUE(*present);
    ASSERT_EQ(s.entry_count(), 3u);
    // The list was 1, 2, 3, 4; the last entry fills the gap, giving 1, 4, 3. Code that holds an
    // index into the list cannot rely on it after a removal.
    EXPECT_EQ(s.entries()[1].memory_id, episodic_test_id(4));
    // The removal saved the list at once, 8 + 36 * 3 = 116 bytes, without waiting for a 32nd
    // entry.
    EXPECT_EQ(fs::file_size(idx()), 8u + 36u * 3u);
    // The graph file is not rewritten by a removal (it is replaced whole when saved).
    struct stat after {};
    ASSERT_EQ(::stat(hnsw().c_str(), &after), 0);
    // A save puts a new file in the old one's place, which would show as another inode number.
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto hits = episodic_search(s, vec_of(2), 3);
    ASSERT_TRUE(hits.ok());
    for (const auto& h : *hits) EXPECT_NE(h.memory_id, episodic_test_id(2));
  }
  // Reopened on the graph file that still holds the removed vector (as after
  // a crash): the removed memory is not found.
  auto s = must_open();
  ASSERT_EQ(s.entry_count(), 3u);
  // The query is the removed memory's own vector, the one most likely to bring it back from the
  // old graph file.
  auto hits = episodic_search(s, vec_of(2), 3);
  ASSERT_TRUE(hits.ok());
  EXPECT_FALSE(hits->empty());
  for (const auto& h : *hits) EXPECT_NE(h.memory_id, episodic_test_id(2));
}

TEST_F(EpisodicTest, AReopenedStoreFindsItsSavedEntriesAndVectors) {
  {
    auto s = must_open(1 << 20);
    for (uint32_t i = 0; i < 50; ++i) insert(s, i, 0.1f * static_cast<float>(i % 10));
    ASSERT_TRUE(save_episodic_index(s).ok());
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
  }
  auto s = must_open(1 << 20);
  ASSERT_EQ(s.entry_count(), 50u);
  // The next slot comes back with the reopened files, so the insert below goes to slot 50 and not
  // over a live payload.
  EXPECT_EQ(s.next_slot(), 50u);
  for (uint32_t i = 0; i < 50; ++i) {
    auto hits = episodic_search(s, vec_of(static_cast<float>(i)), 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].memory_id, episodic_test_id(i));
    EXPECT_EQ((*hits)[0].payload, payload_of(i));
  }
  insert(s, 1000);
  EXPECT_EQ(s.entries().back().slot, 50u);
}

TEST_F(EpisodicTest, AStoreReopenedWithoutItsLastSaveOpensWithTheSavedEntries) {
  {
    auto s = must_open(1 << 20);
    for (uint32_t i = 0; i < 40; ++i) insert(s, i);  // the list was saved at 32
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
    // Gone without saving the list again: as if the process died here.
  }
  auto s = must_open(1 << 20);
  ASSERT_EQ(s.entry_count(), 32u);
  // Entries 32 to 39 are gone from the list, but their slots stay counted, so new inserts go on at
  // 40 and not at 32.
  EXPECT_EQ(s.next_slot(), 40u) << "the header already counted the lost inserts' slots";
  for (uint32_t i = 0; i < 33; ++i) {
    auto hits = episodic_search(s, vec_of(static_cast<float>(i)), 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    // The expected payload follows from the id that was found, not from i: for i = 32 the vector
    // is in the saved graph but the entry is lost, so another memory answers. The first id byte is
    // the number itself for numbers below 256.
    EXPECT_EQ((*hits)[0].payload, payload_of((*hits)[0].memory_id.bytes[0])) << i;
  }
  insert(s, 500);
  EXPECT_EQ(s.entries().back().slot, 40u);
}

TEST_F(EpisodicTest, RemovesAndReinsertsNeverExhaustTheSlots) {
  auto s = must_open(kSmallFile, /*autogrow=*/false);
  // Each round abandons two slots: 15 slots would run out by round 8.
  for (uint32_t round = 0; round < 40; ++round) {
    // Each round takes one slot for a new id and one more for id 7 and ends with the new id
    // removed, so after 40 rounds id 7 is the only entry left.
    insert(s, 1000 + round);
    // One id inserted again and again abandons a slot every time.
    Status st = episodic_insert(s, episodic_test_id(7), 0.5f, vec_of(7), payload_of(round));
    ASSERT_TRUE(st.ok()) << "round " << round << ": " << st.error();
    auto removed = episodic_remove(s, episodic_test_id(1000 + round));
    ASSERT_TRUE(removed.ok());
    ASSERT_TRUE(*removed);
  }
  // 14 more beside id 7 fill all 15 slots exactly, which works without evicting only if each
  // abandoned slot has become available again.
  for (uint32_t i = 0; i < 14; ++i) insert(s, 200 + i);
  EXPECT_EQ(s.entry_count(), 15u);
  // Every entry still reads its own payload.
  std::set<uint32_t> slots;
  for (const auto& e : s.entries()) slots.insert(e.slot);
  EXPECT_EQ(slots.size(), 15u) << "no two entries share a slot";
  auto hits = episodic_search(s, vec_of(7), 1);
  ASSERT_TRUE(hits.ok());
  // Round 39 was the last to write id 7, so an older payload would mean that its entry pointed at
  // a stale slot.
  EXPECT_EQ((*hits)[0].payload, payload_of(39));
}

TEST_F(EpisodicTest, AnAbandonedSlotIsReusedOnlyAfterTheSavedListStopsNamingIt) {
  {
    auto s = must_open(kSmallFile, /*autogrow=*/false);
    for (uint32_t i = 0; i < 14; ++i) insert(s, i);  // slots 0..13
    // From here on the file on disk says that id 0 is in slot 0, and it keeps saying so after id 0
    // moves.
    ASSERT_TRUE(save_episodic_index(s).ok());
    Status st = episodic_insert(s, episodic_test_id(0), 0.5f, vec_of(0), to_bytes("moved"));  // slot 14
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(s.entries()[0].slot, 14u);
    // No fresh slot is left; slot 0 is free in memory but the saved list
    // still gives it to id 0, so the store saves the list before reusing it.
    insert(s, 50);
    EXPECT_EQ(s.entries().back().slot, 0u);
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
    // The process dies here, without another save.
  }
  auto s = must_open(kSmallFile, false);
  // The list saved just before slot 0 was reused holds ids 0 to 13; id 50 came after that save, so
  // only its vector survived.
  ASSERT_EQ(s.entry_count(), 14u);
  for (const auto& e : s.entries()) {
    auto hits = episodic_search(s, vec_of(static_cast<float>(e.memory_id.bytes[0])), 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].memory_id, e.memory_id);
    // The saved list has to name slot 14 for id 0. Had slot 0 been reused under the older list, id
    // 0 would now read payload-50.
    Bytes want = e.memory_id == episodic_test_id(0) ? to_bytes("moved") : payload_of(e.memory_id.bytes[0]);
    EXPECT_EQ((*hits)[0].payload, want);
  }
}

// An owner whose log covers the store turns its own saves off: no 32nd-entry
// save, none at a removal or an eviction, and an abandoned slot is handed
// out again without one. The side files are written only when asked, and
// every entry still reads its own payload.
TEST_F(EpisodicTest, WithoutItsOwnSavesTheStoreWritesItsSideFilesOnlyWhenAsked) {
  EpisodicOptions o;
  o.embedding_dim = kEntryDim;
  o.autogrow = false;
  o.clock = clock_;
  // The only option that differs in kind from the other tests: the store leaves its index and
  // graph files alone unless told to write them.
  o.saves_side_files = false;
  auto opened = open_episodic_store(data(), idx(), hnsw(), o, kSmallFile);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EpisodicStore& s = *opened;
  EXPECT_FALSE(s.entries_unsaved());
  // 15 slots: ids inserted again, removed and evicted, for many rounds.
  for (uint32_t round = 0; round < 40; ++round) {
    clock_->set_micros(1000 + round);
    // Of the 40 ids added here 14 are removed again, in rounds 0, 3 and so on to 39. The other 26
    // are more than 15 slots can hold, so evictions happen as well.
    insert(s, 1000 + round);
    ASSERT_TRUE(episodic_insert(s, episodic_test_id(7), 0.5f, vec_of(7), payload_of(round)).ok()) << round;
    if (round % 3 == 0) ASSERT_TRUE(*episodic_remove(s, episodic_test_id(1000 + round)));
  }
  // Nor at a refill's end: the owner writes its own snapshot of what it
  // refilled.
  episodic_begin_refill(s);
  insert(s, 2000);
  ASSERT_TRUE(episodic_end_refill(s).ok());
  EXPECT_FALSE(fs::exists(idx()));
  EXPECT_FALSE(fs::exists(hnsw()));
  // The flag tells the owner that the list in memory has moved on from the file, even though no
  // file was ever written.
  EXPECT_TRUE(s.entries_unsaved());
  std::set<uint32_t> slots;
  const std::vector<EpisodicIndexEntry> entries = s.entries();
  for (const auto& e : entries) {
    slots.insert(e.slot);
    // Ids here go up to 2000, too large for the single byte that other tests read, so four bytes
    // are decoded.
    const uint32_t n = load_le32(e.memory_id.bytes.data());
    const MemoryId only[] = {e.memory_id};
    // The search is given just this entry's id, so its payload is checked by itself and not
    // through whichever neighbour lies nearest.
    const EpisodicRestriction exact{nullptr, only, true};
    auto hits = episodic_search(s, vec_of(static_cast<float>(n)), 1, std::nullopt, &exact);
    ASSERT_TRUE(hits.ok() && hits->size() == 1) << n;
    EXPECT_EQ((*hits)[0].payload, n == 7 ? payload_of(39) : payload_of(n)) << n;
  }
  EXPECT_EQ(slots.size(), entries.size()) << "no two entries share a slot";

  ASSERT_TRUE(save_episodic_index(s).ok());
  EXPECT_EQ(fs::file_size(idx()), 8u + 36u * s.entry_count());
  // An explicit save is what clears the flag.
  EXPECT_FALSE(s.entries_unsaved());
  // A search moves access times only: no reason to save.
  ASSERT_TRUE(episodic_search(s, vec_of(7), 3).ok());
  EXPECT_FALSE(s.entries_unsaved());
}

TEST_F(EpisodicTest, AnEvictedSlotIsReusedOnlyAfterTheSavedListStopsNamingIt) {
  {
    auto s = must_open(kSmallFile, /*autogrow=*/false);
    for (uint32_t i = 0; i < 15; ++i) {
      // Rising times make id 0 the least recently accessed, so the victim and its slot are known
      // beforehand.
      clock_->set_micros(1000 + i);
      insert(s, i);  // slots 0..14: full
    }
    ASSERT_TRUE(save_episodic_index(s).ok());  // names 0 in slot 0
    clock_->set_micros(9000);
    insert(s, 50);  // evicts 0, the least recently accessed, and writes into its slot
    EXPECT_EQ(s.entries().back().slot, 0u);
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
    // The process dies here, without another save.
  }
  auto s = must_open(kSmallFile, false);
  for (const auto& e : s.entries()) {
    // If the older list were still on disk, it would send id 0 to slot 0, which now holds
    // payload-50.
    EXPECT_NE(e.memory_id, episodic_test_id(0)) << "the saved list still names the victim in its reused slot";
    auto hits = episodic_search(s, vec_of(static_cast<float>(e.memory_id.bytes[0])), 1);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].memory_id, e.memory_id);
    EXPECT_EQ((*hits)[0].payload, payload_of(e.memory_id.bytes[0]));
  }
}

TEST_F(EpisodicTest, DamagedVectorIndexFilesAreRefused) {
  {
    auto s = must_open();
    for (uint32_t i = 0; i < 20; ++i) insert(s, i);
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
  }
  // The bytes of a valid file; each damaged version below starts from this copy, so it carries a
  // single defect.
  Bytes good = read_all(hnsw());
  // The file itself is intact here; only the dimension asked for, 8 against 4, is different.
  auto wrong_dim = open(kSmallFile, true, std::nullopt, 8);
  ASSERT_FALSE(wrong_dim.ok());
  EXPECT_EQ(wrong_dim.error(), "vector index holds vectors of 4 floats, expected 8");

  Bytes truncated(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() - 7));
  ASSERT_TRUE(write_file_atomic(hnsw(), truncated).ok());
  EXPECT_FALSE(open().ok());

  Bytes bad_entry = good;
  // Offset 52 holds the element at which a search enters the graph; the file has 20 elements, so
  // 1000 names none.
  store_le32(bad_entry.data() + 52, 1000);  // entry point beyond the elements
  ASSERT_TRUE(write_file_atomic(hnsw(), bad_entry).ok());
  auto s = open();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "vector index is damaged: bad entry point");

  // Element 0's block follows the 96-byte header: first a word with its neighbour count, then the
  // neighbours from offset 100. The check below makes sure there is at least one, so that the
  // overwritten word is a link in use.
  Bytes bad_link = good;
  // First neighbour of element 0 at level 0: point it past the graph.
  ASSERT_GE(load_le16(bad_link.data() + 96), 1u);
  store_le32(bad_link.data() + 96 + 4, 5000);
  ASSERT_TRUE(write_file_atomic(hnsw(), bad_link).ok());
  s = open();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "vector index is damaged: bad neighbour list");

  ASSERT_TRUE(write_file_atomic(hnsw(), good).ok());
  // With the intact bytes back the store opens, so the refused opens left the other files usable.
  EXPECT_TRUE(open().ok());
}

TEST_F(EpisodicTest, ResetLeavesAnEmptyStoreOfTheSameGeometry) {
  const uint64_t length = 4194304;
  auto s = must_open(length);
  for (uint32_t i = 0; i < 10; ++i) insert(s, i);
  Status st = episodic_reset(s);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(s.entry_count(), 0u);
  EXPECT_EQ(s.next_slot(), 0u);
  EXPECT_EQ(s.vector_index().size(), 0u);
  // Opening made a file of 4194304 bytes; the reset one is only the header and whole slots, 32 +
  // 1023 * 4096 = 4190240 bytes, which is 4064 fewer.
  EXPECT_EQ(fs::file_size(data()), 4096u * 1023 + 32);
  Bytes file = read_all(data());
  EXPECT_EQ(load_le32(file.data() + 12), 1023u);
  EXPECT_EQ(load_le32(file.data() + 16), 0u);
  // Nothing of the ten old payloads may remain behind the header.
  EXPECT_TRUE(std::all_of(file.begin() + 32, file.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(read_all(idx()), Bytes(8, 0));
  EXPECT_TRUE(fs::exists(hnsw()));
  EXPECT_FALSE(fs::exists(data().string() + ".reset.placeholder"));
  insert(s, 77);
  // Slots are handed out from the start again, which fits the used count of 0 in the header.
  EXPECT_EQ(s.entries()[0].slot, 0u);
  auto hits = episodic_search(s, vec_of(77), 1);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].payload, payload_of(77));
}

TEST_F(EpisodicTest, CompactionPacksEntriesIntoTheFirstSlots) {
  auto s = must_open();
  for (uint32_t i = 0; i < 10; ++i) insert(s, i);
  // Leftovers of an earlier failed run are cleared first.
  ASSERT_TRUE(write_file_atomic(data().string() + ".compact.tmp", to_bytes("junk")).ok());
  ASSERT_TRUE(*episodic_remove(s, episodic_test_id(2)));
  ASSERT_TRUE(*episodic_remove(s, episodic_test_id(7)));
  // The two removals moved last entries into the gaps, so the order is 0, 1, 9, 3, 4, 5, 6, 8.
  // Compaction has to keep this order and not sort by id or by old slot.
  std::vector<MemoryId> order_before;
  for (const auto& e : s.entries()) order_before.push_back(e.memory_id);

  Status st = episodic_compact(s);
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_EQ(s.entry_count(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    // An entry's slot becomes its position in the list, so the eight entries take slots 0 to 7
    // with no gaps.
    EXPECT_EQ(s.entries()[i].slot, i);
    EXPECT_EQ(s.entries()[i].memory_id, order_before[i]);
  }
  // The used count falls from 10 to 8, so the next insert takes slot 8.
  EXPECT_EQ(header_field(16), 8u);
  for (const char* suffix : {".compact.tmp", ".compact.bak", ".compact.placeholder"}) {
    EXPECT_FALSE(fs::exists(data().string() + suffix)) << suffix;
  }
  for (const auto& id : order_before) {
    auto hits = episodic_search(s, vec_of(static_cast<float>(id.bytes[0])), 1);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ((*hits)[0].payload, payload_of(id.bytes[0]));
  }
  insert(s, 42);
  EXPECT_EQ(s.entries().back().slot, 8u);
  // A reopened store agrees with the packed file.
  ASSERT_TRUE(save_episodic_index(s).ok());
  ASSERT_TRUE(save_episodic_vector_index(s).ok());
  auto again = must_open();
  EXPECT_EQ(again.entries(), s.entries());
}

TEST_F(EpisodicTest, CompactingAnEmptyStoreWritesUsedZero) {
  auto s = must_open();
  insert(s, 1);
  ASSERT_TRUE(*episodic_remove(s, episodic_test_id(1)));
  ASSERT_TRUE(episodic_compact(s).ok());
  // One removed vector against no live ones is enough for compaction to rebuild the index without
  // it.
  EXPECT_EQ(s.vector_index().stored(), 0u) << "removed vectors outnumbering live ones are dropped";
  EXPECT_EQ(header_field(16), 0u);
  EXPECT_EQ(s.next_slot(), 0u);
  EXPECT_EQ(read_all(idx()), Bytes(8, 0));
}

TEST_F(EpisodicTest, AnEntryBeyondTheFileFailsCompactionAndSearchAndChangesNothing) {
  {
    auto s = must_open();
    insert(s, 1);
    ASSERT_TRUE(save_episodic_index(s).ok());
    ASSERT_TRUE(save_episodic_vector_index(s).ok());
  }
  auto entries = *load_episodic_index(idx());
  // Slot 100000 is far outside the 15 slots of this file; nothing but the entry list is wrong.
  entries.push_back({episodic_test_id(2), 100000, 5, 1.0f, 7});
  ASSERT_TRUE(write_file_atomic(idx(), encode_episodic_index(entries)).ok());
  Bytes data_before = read_all(data());
  Bytes idx_before = read_all(idx());

  // Opening succeeds all the same: the slot numbers in the list are not held against the file's
  // size until a slot is used.
  auto s = must_open();
  Status st = episodic_compact(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "slot out of bounds");
  // Compaction has to fail before it replaces anything, so both files are compared byte for byte
  // with their earlier contents.
  EXPECT_EQ(read_all(data()), data_before);
  EXPECT_EQ(read_all(idx()), idx_before);
  // The search reaches the broken entry through the recency list.
  auto hits = episodic_search(s, vec_of(1), 2, 0.9f);
  ASSERT_FALSE(hits.ok());
  EXPECT_EQ(hits.error(), "slot out of bounds");
}

TEST_F(EpisodicTest, AFailedCompactionSwapKeepsTheStoreOnItsLiveFile) {
  auto s = must_open();
  for (uint32_t i = 0; i < 5; ++i) insert(s, i);
  ASSERT_TRUE(*episodic_remove(s, episodic_test_id(1)));
  // A non-empty folder where the backup goes makes the first rename fail.
  fs::create_directories(data().string() + ".compact.bak/x");
  Status st = episodic_compact(s);
  ASSERT_FALSE(st.ok());
  // After the failed swap the store must still have the old file mapped and its old slot numbers,
  // or these payloads would not match.
  for (const auto& e : s.entries()) {
    auto hits = episodic_search(s, vec_of(static_cast<float>(e.memory_id.bytes[0])), 1);
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ((*hits)[0].payload, payload_of(e.memory_id.bytes[0]));
  }
  insert(s, 9);
  fs::remove_all(data().string() + ".compact.bak");
  EXPECT_TRUE(episodic_compact(s).ok());
  // Ids 0, 2, 3, 4 and 9 remain, packed into slots 0 to 4, so the last entry ends in slot 4.
  EXPECT_EQ(s.entries().back().slot, 4u);
}

TEST_F(EpisodicTest, AResetThatCannotMakeItsPlaceholderChangesNothing) {
  auto s = must_open();
  for (uint32_t i = 0; i < 3; ++i) insert(s, i);
  // A non-empty folder at the placeholder's path cannot be replaced by a file, so the reset fails
  // before it touches the live data.
  fs::create_directories(data().string() + ".reset.placeholder/x");
  ASSERT_FALSE(episodic_reset(s).ok());
  EXPECT_EQ(s.entry_count(), 3u);
  auto hits = episodic_search(s, vec_of(2), 1);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ((*hits)[0].payload, payload_of(2));
  fs::remove_all(data().string() + ".reset.placeholder");
  ASSERT_TRUE(episodic_reset(s).ok());
  EXPECT_EQ(s.entry_count(), 0u);
}

TEST_F(EpisodicTest, AChildKilledMidInsertLeavesAStoreThatOpensWithEverySavedEntry) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A real child process is needed, because a SIGKILL lets no destructor or closing flush run, as
  // in a crash.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    auto s = open(kSmallFile * 4);
    // The child leaves through _exit, so it neither runs gtest's shutdown nor destroys its copy of
    // the fixture, whose folder the parent still needs. Each exit code marks one failing step.
    if (!s.ok()) ::_exit(2);
    for (uint32_t i = 0;; ++i) {
      if (!episodic_insert(*s, episodic_test_id(i), 0.5f, vec_of(static_cast<float>(i)), payload_of(i)).ok()) ::_exit(4);
      // Remove now and then, so slots are abandoned and reused under the kill.
      if (i % 7 == 6 && !episodic_remove(*s, episodic_test_id(i - 3)).ok()) ::_exit(3);
      if (i % 10 == 9) {
        // Both files have to be saved before the step number is sent, since the parent takes the
        // number as proof that everything up to it is on disk.
        if (!save_episodic_index(*s).ok() || !save_episodic_vector_index(*s).ok()) ::_exit(5);
        uint32_t acked = i;
        if (::write(pipefd[1], &acked, sizeof acked) != sizeof acked) ::_exit(6);
      }
    }
  }
  ::close(pipefd[1]);
  uint32_t acked = 0;
  int reports = 0;
  // The parent waits for up to eight reports or about five seconds, so the kill lands at no fixed
  // point of the child's work.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reports < 8 && std::chrono::steady_clock::now() < deadline) {
    // The parent has closed its own write end, so if the child exits early this read returns 0 and
    // the loop ends instead of blocking.
    if (::read(pipefd[0], &acked, sizeof acked) != sizeof acked) break;
    ++reports;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ASSERT_GE(reports, 1) << "the child never saved";
  // Tells a child stopped by the signal from one that gave up by itself; in the second case the
  // exit code says at which step.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);

  auto s = open(kSmallFile * 4);
  ASSERT_TRUE(s.ok()) << s.error();
  std::set<MemoryId> present;
  for (const auto& e : s->entries()) present.insert(e.memory_id);
  // Step j inserts j, removes j - 3 when j % 7 == 6, and acknowledges a save of
  // both files when j % 10 == 9. Removals and every 32nd entry save too, so
  // the files may hold more than the acknowledged point, never less.
  for (uint32_t i = 0; i <= acked; ++i) {
    // True when id i is one that step i + 3 removes: 3, 10, 17 and so on.
    const bool removal_step = (i + 3) % 7 == 6;
    // If the removing step came after the last report, either outcome is allowed and nothing is
    // checked: with acked = 19, id 17 is removed in step 20, which may or may not have been
    // reached.
    if (removal_step && i + 3 <= acked) {
      EXPECT_EQ(present.count(episodic_test_id(i)), 0u) << i;
    } else if (!removal_step) {
      EXPECT_EQ(present.count(episodic_test_id(i)), 1u) << i;
    }
  }
  // Every entry's slot holds its own payload, and no two entries share a slot.
  Bytes file = read_all(data());
  std::set<uint32_t> slots;
  for (const auto& e : s->entries()) {
    EXPECT_TRUE(slots.insert(e.slot).second) << "slot " << e.slot << " shared";
    const uint32_t n = load_le32(e.memory_id.bytes.data());
    // A slot starts behind the 32-byte header at a multiple of 4096 and begins with a 4-byte
    // payload length, followed by the payload.
    const size_t at = 32 + size_t{e.slot} * 4096;
    // Keeps the reads below inside the buffer should an entry name a slot past the end.
    ASSERT_LE(at + 4 + e.len, file.size());
    EXPECT_EQ(load_le32(file.data() + at), e.len);
    EXPECT_EQ(Bytes(file.begin() + static_cast<ptrdiff_t>(at + 4), file.begin() + static_cast<ptrdiff_t>(at + 4 + e.len)),
              payload_of(n))
        << n;
  }
  auto hits = episodic_search(*s, vec_of(1), 5);
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_FALSE(hits->empty());
}

TEST(EpisodicOptions, TakeTheDimensionAndGrowthSwitchFromTheConfiguration) {
  BrainConfig config = default_config();
  config.embedding_dim = 384;
  config.episodic_autogrow = false;
  EpisodicOptions o = episodic_options(config);
  EXPECT_EQ(o.embedding_dim, 384u);
  EXPECT_FALSE(o.autogrow);
  // The configuration sets no clock here, so a usable one has to come from the conversion.
  EXPECT_NE(o.clock, nullptr);
}

TEST(EpisodicKey, IsBytesEightToFifteenBigEndian) {
  MemoryId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i);
  // The first eight bytes play no part, so two ids that differ only there have the same key.
  EXPECT_EQ(episodic_key(id), 0x08090A0B0C0D0E0Full);
}

TEST(EpisodicVectorIndex, GrowsPastItsInitialRoomAndUpdatesInPlace) {
  auto index = EpisodicVectorIndex::create(2);
  ASSERT_TRUE(index.ok());
  const size_t n = EpisodicVectorIndex::kInitialCapacity + 100;
  for (size_t i = 0; i < n; ++i) {
    float v[2] = {static_cast<float>(i), 0.0f};
    ASSERT_TRUE(index->add(i, v).ok()) << i;
  }
  EXPECT_EQ(index->size(), n);
  EXPECT_GE(index->capacity(), n);
  float q[2] = {1100.2f, 0.0f};
  auto keys = index->search(q, 3);
  ASSERT_TRUE(keys.ok());
  // Distances from 1100.2 are 0.2 for 1100, 0.8 for 1101 and 1.2 for 1099.
  EXPECT_EQ(*keys, (std::vector<uint64_t>{1100, 1101, 1099}));

  float moved[2] = {5000.0f, 0.0f};
  ASSERT_TRUE(index->add(1100, moved).ok());
  EXPECT_EQ(index->stored(), n) << "a present key is replaced, not added";
  index->remove(1101);
  index->remove(1101);
  index->remove(999999);
  // Removing 1101 twice counts once and the unknown key not at all, so one element fewer is live.
  EXPECT_EQ(index->size(), n - 1);
  keys = index->search(q, 2);
  ASSERT_TRUE(keys.ok());
  // 1100 moved away to 5000 and 1101 is removed, so 1099 at 1.2 and 1102 at 1.8 are next.
  EXPECT_EQ(*keys, (std::vector<uint64_t>{1099, 1102}));
  ASSERT_TRUE(index->add(1101, q).ok());
  EXPECT_TRUE(index->contains(1101)) << "adding a removed key brings it back";

  index->remove(7);
  auto slimmer = index->without_removed();
  ASSERT_TRUE(slimmer.ok());
  // Only key 7 is dropped, because 1101 was added again before the copy was made.
  EXPECT_EQ(slimmer->stored(), n - 1);
  EXPECT_FALSE(slimmer->contains(7));
  EXPECT_TRUE(slimmer->contains(1101));
}

// Runs of bulk adds double the room; trimming it keeps every vector (removed
// ones stay removed) and the index grows again on the next add.
TEST(EpisodicVectorIndex, ShrinkToFitKeepsEveryVectorFindable) {
  auto index = EpisodicVectorIndex::create(2);
  ASSERT_TRUE(index.ok());
  std::vector<std::array<float, 2>> vectors;
  const size_t n = 2 * EpisodicVectorIndex::kInitialCapacity + 300;
  // Column i % 97 and row i / 97 give each i its own grid point at least 1 from any other, so the
  // nearest vector to each one is itself.
  for (size_t i = 0; i < n; ++i) vectors.push_back({static_cast<float>(i % 97), static_cast<float>(i / 97)});
  for (size_t from = 0; from < n; from += 700) {
    std::vector<EpisodicVectorIndex::Item> run;
    for (size_t i = from; i < std::min(n, from + 700); ++i) run.push_back({i, vectors[i]});
    ASSERT_TRUE(index->add_many(run).ok());
  }
  index->remove(5);
  // Growing leaves spare room above the number stored; without it the trim below would have
  // nothing to give back.
  ASSERT_GT(index->capacity(), n);
  const size_t bytes = index->memory_bytes();
  ASSERT_TRUE(index->shrink_to_fit().ok());
  // The removed element 5 still takes up a place, so the room shrinks to n and not to n - 1.
  EXPECT_EQ(index->capacity(), n);
  EXPECT_LT(index->memory_bytes(), bytes);
  for (size_t i = 0; i < n; ++i) {
    auto nearest = index->search(vectors[i], 1);
    ASSERT_TRUE(nearest.ok());
    if (i == 5) {
      EXPECT_FALSE(index->contains(5));
      continue;
    }
    ASSERT_EQ(*nearest, std::vector<uint64_t>{i}) << i;
  }
  const std::array<float, 2> beyond = {1000.0f, 1000.0f};
  ASSERT_TRUE(index->add(n, beyond).ok());
  EXPECT_EQ(*index->search(beyond, 1), std::vector<uint64_t>{n});
  // The trimmed index was exactly full, so this one add had to enlarge it.
  EXPECT_GT(index->capacity(), n);

  auto small = EpisodicVectorIndex::create(2);
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(small->shrink_to_fit().ok());
  EXPECT_EQ(small->capacity(), EpisodicVectorIndex::kInitialCapacity) << "never below the initial room";
}

TEST(EpisodicVectorIndex, SaveAndLoadKeepRemovalsAndRefuseOtherDimensions) {
  TempDir dir;
  auto path = dir.path() / "v.hnsw";
  auto index = EpisodicVectorIndex::create(3);
  ASSERT_TRUE(index.ok());
  for (uint64_t i = 0; i < 100; ++i) {
    float v[3] = {static_cast<float>(i), 1.0f, 2.0f};
    ASSERT_TRUE(index->add(i, v).ok());
  }
  index->remove(10);
  index->remove(11);
  ASSERT_TRUE(index->save(path).ok());
  // No temporary file may be left beside the saved one.
  EXPECT_FALSE(fs::exists(dir.path() / "v.hnsw.tmp"));
  auto loaded = EpisodicVectorIndex::load(path, 3);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->size(), 98u) << "removals are counted afresh after a load";
  EXPECT_FALSE(loaded->contains(10));
  float q[3] = {10.0f, 1.0f, 2.0f};
  auto keys = loaded->search(q, 1);
  ASSERT_TRUE(keys.ok());
  // The query sits on removed key 10, with 11 removed as well; the closest live keys are 9, at
  // distance 1, and 12, at distance 2.
  EXPECT_TRUE((*keys)[0] == 9 || (*keys)[0] == 12);
  auto wrong = EpisodicVectorIndex::load(path, 4);
  ASSERT_FALSE(wrong.ok());
  auto missing = EpisodicVectorIndex::load(dir.path() / "none", 3);
  EXPECT_FALSE(missing.ok());
}

// A checkpoint streams the graph's file in chunks: with nothing changing
// meanwhile its bytes are the ones the library's own save writes for the
// same graph, whatever the chunks' size, and the file loads through the
// usual checks into a graph that answers as the original does.
TEST(EpisodicVectorIndex, AStreamedFileEqualsTheSaveAndLoads) {
  constexpr size_t kCopyDim = 8;
  // Level-0 links (count word, then 2M neighbours), the vector, the label.
  constexpr size_t kElementBytes = 4 + 2 * EpisodicVectorIndex::kM * 4 + kCopyDim * 4 + 8;
  // upper_levels says whether the case is expected to have links above level 0, so a case cannot
  // pass without the part it is meant to cover. A chunk size of 1 is smaller than any element.
  struct Case {
    const char* name;
    size_t count;
    std::vector<uint64_t> removed;
    size_t chunk_bytes;
    bool upper_levels;
  };
  const std::vector<Case> cases = {
      {"an empty graph", 0, {}, 1 << 20, false},
      {"one element", 1, {}, 1, false},
      {"elements with upper levels, grown past the first room", 1500, {}, 1 << 20, true},
      {"removed elements, in chunks of a few elements", 300, {0, 150, 299}, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto index = EpisodicVectorIndex::create(kCopyDim);
    ASSERT_TRUE(index.ok());
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> vectors(c.count, std::vector<float>(kCopyDim));
    for (size_t i = 0; i < c.count; ++i) {
      for (float& x : vectors[i]) x = normal(rng);
      ASSERT_TRUE(index->add(i, vectors[i]).ok());
    }
    for (uint64_t key : c.removed) index->remove(key);
    const fs::path saved = dir.path() / "saved.hnsw";
    ASSERT_TRUE(index->save(saved).ok());
    const Bytes reference = read_all(saved);
    // With level 0 alone a file is the 96-byte header plus, for each element, its block and one
    // 4-byte word. Anything longer holds upper-level links.
    EXPECT_EQ(reference.size() > 96 + c.count * (kElementBytes + 4), c.upper_levels);

    const Bytes streamed = streamed_graph_file(*index, c.chunk_bytes);
    EXPECT_EQ(streamed, reference);

    const fs::path copied = dir.path() / "streamed.hnsw";
    ASSERT_TRUE(write_file_atomic(copied, streamed).ok());
    auto loaded = EpisodicVectorIndex::load(copied, kCopyDim);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // The removal marks travel in the streamed bytes, so a loaded graph counts 297 live elements
    // in the last case.
    EXPECT_EQ(loaded->size(), c.count - c.removed.size());
    for (size_t i = 0; i < c.count; i += 7) {
      auto want = index->search(vectors[i], 5);
      auto got = loaded->search(vectors[i], 5);
      ASSERT_TRUE(want.ok() && got.ok());
      // The whole result lists are compared, order included, so a link lost in the stream could
      // show even when the nearest element is still found.
      EXPECT_EQ(*got, *want) << i;
    }
  }
}

// A refill saves nothing until its end (neither at the 32nd entry nor at a
// remove), then saves both files once, and the store behaves as before.
TEST_F(EpisodicTest, ARefillSavesOnceAtItsEnd) {
  {
    auto s = must_open(1 << 20);
    episodic_begin_refill(s);
    // 70 inserts pass both 32 and 64 entries, each of which would save the list outside a refill.
    for (uint32_t i = 0; i < 70; ++i) insert(s, i);
    auto removed = episodic_remove(s, episodic_test_id(3));
    ASSERT_TRUE(removed.ok() && *removed);
    EXPECT_FALSE(fs::exists(idx()));
    EXPECT_FALSE(fs::exists(hnsw()));
    ASSERT_TRUE(episodic_end_refill(s).ok());
    // 70 inserts less one removal leave 69 entries, and the list holds them all although 69 is no
    // multiple of 32.
    EXPECT_EQ(fs::file_size(idx()), 8u + 36u * 69u);
    EXPECT_TRUE(fs::exists(hnsw()));
    // The removed id's slot stays counted, so this is 70 where the list has 69.
    EXPECT_EQ(header_field(16), 70u);  // used, as flushed with the mapping
    // After the refill, the 32-entry rule holds again.
    for (uint32_t i = 70; i < 97; ++i) insert(s, i);
    // 27 inserts raise the entries from 69 to 96, a multiple of 32, so the last of them saves the
    // list: 8 + 36 * 96 = 3464 bytes.
    EXPECT_EQ(fs::file_size(idx()), 8u + 36u * 96u);
  }
  auto s = must_open(1 << 20);
  // The store is reopened without a final save, so these 96 entries come from the save that the
  // last insert made.
  ASSERT_EQ(s.entry_count(), 96u);
  auto hits = episodic_search(s, vec_of(42.0f), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].payload, payload_of(42));
}
