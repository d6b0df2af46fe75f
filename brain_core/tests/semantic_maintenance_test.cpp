/*
 * Checks that compaction and reset rewrite the store's folder without losing stored content or
 * bringing back removed content. The tests change the store, run semantic_compact or
 * semantic_reset, and compare what the store still reads with what lies on disk: payload records,
 * index entries, backups and the state file. Backup names end in the time of the fixture's clock,
 * which moves only when a test advances it, so they can be predicted exactly. An index is counted
 * only after the store holding it open is closed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/kv_index.hpp"
#include "semantic_test_support.hpp"

namespace brain_core {
namespace {

using ::testing::ElementsAre;

class SemanticMaintenanceTest : public SemanticFixture {
 protected:
  void SetUp() override { open(); }

  // Names in the store folder, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keeps the order of names(), so of two backups with the same time the .dat one comes before the
  // .idx one.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const std::string& n : names()) {
      if (n.find(".bak_") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  // Names a backup only while the clock still shows the time of its compaction; a test that
  // advances the clock has to keep the earlier value.
  std::string t() const { return std::to_string(clock_->now_micros()); }

  // The records of a payload file: their lengths, in order.
  std::vector<uint32_t> record_lengths(const std::filesystem::path& path) {
    const Bytes raw = *read_file(path);
    std::vector<uint32_t> out;
    // A record is a 4-byte little-endian length followed by that many bytes: records of 5 and 7
    // bytes start at 0 and 9, and the walk ends at 20. The lengths are taken as written, so a last
    // record cut short would still be listed.
    for (size_t at = 0; at + 4 <= raw.size();) {
      const uint32_t n = load_le32(raw.data() + at);
      out.push_back(n);
      at += 4 + n;
    }
    return out;
  }

  // How many entries an index folder holds (the store must not have it open).
  size_t index_entries(const std::filesystem::path& path) {
    auto kv = KvIndex::open(path);
    EXPECT_TRUE(kv.ok());
    size_t n = 0;
    // The empty prefix matches every key; the callback counts the entry and returns true to go on
    // to the next.
    EXPECT_TRUE((*kv)->scan_prefix({}, [&](ByteView, ByteView) { return ++n, true; }).ok());
    return n;
  }
};

TEST_F(SemanticMaintenanceTest, CompactionKeepsOnlyTheContentOfStoredIds) {
  insert_range(0, 1);
  insert_range(1, 2, semantic_test_meta(0.1f, 0, 0, 10));  // will be pruned
  insert_range(2, 3);                                      // will be deleted
  ASSERT_TRUE(store().semantic_delete(semantic_test_id(2)).ok());
  ASSERT_EQ(store().semantic_prune_weak(100), 1u);
  const SemanticPersist before = store().state();
  // The entries are unchanged; the save records the compacted file's length.
  auto entries_as_before = [&] {
    SemanticPersist now = store().state();
    EXPECT_EQ(now.payload_log_bytes, std::filesystem::file_size(file("semantic_payloads.dat")));
    // Levelled in the copy, since compaction shortens the payload file; the comparison below then
    // covers the rest of the state.
    now.payload_log_bytes = before.payload_log_bytes;
    EXPECT_EQ(now, before);
  };

  ASSERT_TRUE(store().semantic_compact().ok());
  entries_as_before();
  EXPECT_EQ(read_text(semantic_test_id(0)), semantic_test_text(0));
  EXPECT_EQ(read_text(semantic_test_id(1)), std::nullopt);
  EXPECT_EQ(read_text(semantic_test_id(2)), std::nullopt);
  EXPECT_THAT(record_lengths(file("semantic_payloads.dat")), ElementsAre(semantic_test_text(0).size()));
  EXPECT_THAT(backups(), ElementsAre("semantic_payloads.dat.bak_" + t(), "semantic_payloads.idx.bak_" + t()));
  // Deleting and pruning leave the payload file's records in place, so the file moved aside still
  // has all three.
  EXPECT_EQ(record_lengths(file("semantic_payloads.dat.bak_" + t())).size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(file("semantic_state.bin")));
  // No work files remain.
  for (const std::string& n : names()) EXPECT_EQ(n.find("dummy"), std::string::npos) << n;
  EXPECT_FALSE(std::filesystem::exists(file("semantic_payloads.compact.dat")));

  // Closes the index so that index_entries can open it. The reopened store then has only the state
  // file the compaction wrote, as the test saves none itself.
  store_.reset();
  EXPECT_EQ(index_entries(file("semantic_payloads.idx")), 1u);
  reopen();
  entries_as_before();
  EXPECT_EQ(read_text(semantic_test_id(0)), semantic_test_text(0));
}

TEST_F(SemanticMaintenanceTest, KeyedCompactionTwiceStillReadsEveryContent) {
  open(kDim, semantic_test_key(4));
  insert_range(0, 70);
  const Bytes first_file = *read_file(file("semantic_payloads.dat"));
  ASSERT_TRUE(store().semantic_compact().ok());
  // Gives the second compaction its own backup names, hence the four backups expected below.
  clock_->advance_micros(5);
  ASSERT_TRUE(store().semantic_compact().ok());
  for (uint64_t n = 0; n < 70; ++n) EXPECT_EQ(read_text(semantic_test_id(n)), semantic_test_text(n));
  // Sealed again with fresh nonces, the same size.
  const Bytes now = *read_file(file("semantic_payloads.dat"));
  EXPECT_EQ(now.size(), first_file.size());
  EXPECT_NE(now, first_file);
  EXPECT_EQ(backups().size(), 4u);
  // New content after compaction goes to the compacted file.
  insert_range(70, 71);
  EXPECT_EQ(read_text(semantic_test_id(70)), semantic_test_text(70));
}

TEST_F(SemanticMaintenanceTest, CompactingAnEmptyStoreStillWritesBackupsAndState) {
  ASSERT_TRUE(store().semantic_compact().ok());
  EXPECT_EQ(std::filesystem::file_size(file("semantic_payloads.dat")), 0u);
  EXPECT_THAT(backups(), ElementsAre("semantic_payloads.dat.bak_" + t(), "semantic_payloads.idx.bak_" + t()));
  EXPECT_TRUE(std::filesystem::exists(file("semantic_state.bin")));
  store_.reset();
  EXPECT_EQ(index_entries(file("semantic_payloads.idx")), 0u);
}

TEST_F(SemanticMaintenanceTest, APayloadFileDeletedBehindTheStoresBackHasNoBackup) {
  insert_range(0, 3);
  std::filesystem::remove(file("semantic_payloads.dat"));
  ASSERT_TRUE(store().semantic_compact().ok());
  // With no payload file at its path there is nothing to move aside, so only the index is backed
  // up.
  EXPECT_THAT(backups(), ElementsAre("semantic_payloads.idx.bak_" + t()));
  // The store read the contents through its open handle.
  EXPECT_EQ(read_text(semantic_test_id(2)), semantic_test_text(2));
}

TEST_F(SemanticMaintenanceTest, OnlyTheNewestThreeBackupPairsAreKept) {
  insert_range(0, 2);
  std::vector<std::string> times;
  for (int i = 0; i < 4; ++i) {
    // The clock moves by 1000, 2000, 3000 and 4000, so the four compactions get distinct times;
    // the pair of the first, times[0], is the one dropped.
    clock_->advance_micros(1000 * (i + 1));
    times.push_back(t());
    ASSERT_TRUE(store().semantic_compact().ok());
  }
  std::vector<std::string> expected;
  for (size_t i = 1; i < 4; ++i) {
    expected.push_back("semantic_payloads.dat.bak_" + times[i]);
    expected.push_back("semantic_payloads.idx.bak_" + times[i]);
  }
  // The names were added as .dat and .idx pairs, while backups() returns them sorted by name.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backups(), expected);
}

TEST_F(SemanticMaintenanceTest, AFailedSwapPutsThePreviousFilesBackAndTheStoreKeepsWorking) {
  insert_range(0, 5);
  ASSERT_TRUE(store().semantic_delete(semantic_test_id(4)).ok());
  // A folder in the way of the index backup: the live index cannot be moved
  // aside, so the compacted index cannot be moved in.
  std::filesystem::create_directories(file("semantic_payloads.idx.bak_" + t()) / "occupied");
  const Bytes live_before = *read_file(file("semantic_payloads.dat"));

  Status s = store().semantic_compact();
  ASSERT_FALSE(s.ok());
  // The payload file is back byte for byte, still with the record of the deleted id 4.
  EXPECT_EQ(*read_file(file("semantic_payloads.dat")), live_before);
  for (uint64_t n = 0; n < 4; ++n) EXPECT_EQ(read_text(semantic_test_id(n)), semantic_test_text(n));
  insert_range(5, 6);
  EXPECT_EQ(read_text(semantic_test_id(5)), semantic_test_text(5));
  ASSERT_TRUE(store().semantic_save_state().ok());

  // A new time gives a backup name that the blocking folder does not occupy.
  clock_->advance_micros(1);
  ASSERT_TRUE(store().semantic_compact().ok());
  for (uint64_t n : {0u, 3u, 5u}) EXPECT_EQ(read_text(semantic_test_id(n)), semantic_test_text(n));
  // Ids 0 to 3 and 5 remain, one record each; the record of id 4 is gone at last.
  EXPECT_EQ(record_lengths(file("semantic_payloads.dat")).size(), 5u);
}

TEST_F(SemanticMaintenanceTest, ALeftoverCompactedIndexLeaksNothingIntoTheNextCompaction) {
  insert_range(0, 3);
  ASSERT_TRUE(store().semantic_delete(semantic_test_id(1)).ok());
  {
    // An interrupted run left an index that still names the deleted id.
    auto kv = KvIndex::open(file("semantic_payloads.compact.idx"));
    ASSERT_TRUE(kv.ok());
    const MemoryId id = semantic_test_id(1);
    const uint8_t zero[8] = {};
    ASSERT_TRUE((*kv)->insert(ByteView(id.bytes.data(), 16), ByteView(zero, 8)).ok());
  }
  ASSERT_TRUE(store().semantic_compact().ok());
  EXPECT_EQ(read_text(semantic_test_id(1)), std::nullopt);
  EXPECT_EQ(read_text(semantic_test_id(2)), semantic_test_text(2));
}

TEST_F(SemanticMaintenanceTest, ResetEmptiesEverythingButTheKey) {
  open(kDim, semantic_test_key(3));
  // 70 entries are past the 64 at which the index trains, so the checks below show that reset
  // drops the training too.
  insert_range(0, 70);
  ASSERT_TRUE(store().semantic_save_state().ok());
  ASSERT_TRUE(store().semantic_reset().ok());

  EXPECT_EQ(store().size(), 0u);
  EXPECT_FALSE(store().trained());
  EXPECT_EQ(store().state().index, semantic_empty_index(kDim));
  EXPECT_EQ(read_text(semantic_test_id(5)), std::nullopt);
  EXPECT_TRUE(store().semantic_search(semantic_test_vector(5, kDim), 5).empty());
  EXPECT_FALSE(std::filesystem::exists(file("semantic_state.bin")));
  EXPECT_EQ(std::filesystem::file_size(file("semantic_payloads.dat")), 0u);
  // Neither the state file nor a backup is left, only the new payload file and index.
  EXPECT_THAT(names(), ElementsAre("semantic_payloads.dat", "semantic_payloads.idx"));

  // Still sealed with the same key.
  insert_range(100, 101);
  EXPECT_EQ(read_text(semantic_test_id(100)), semantic_test_text(100));
  EXPECT_TRUE(store().has_key());
  ASSERT_TRUE(store().semantic_save_state().ok());
  EXPECT_TRUE(std::filesystem::exists(file("semantic_state.bin")));
}

TEST_F(SemanticMaintenanceTest, ResetRecreatesAMissingFolder) {
  insert_range(0, 2);
  // The open index may still be writing into its folder while it goes.
  for (int attempt = 0; attempt < 100 && std::filesystem::exists(folder()); ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
  }
  ASSERT_FALSE(std::filesystem::exists(folder()));
  ASSERT_TRUE(store().semantic_reset().ok());
  // Reset makes the folder and both payload files again, but no state file, which waits for the
  // next save.
  EXPECT_THAT(names(), ElementsAre("semantic_payloads.dat", "semantic_payloads.idx"));
  insert_range(0, 1);
  EXPECT_EQ(read_text(semantic_test_id(0)), semantic_test_text(0));
  ASSERT_TRUE(store().semantic_reset().ok());  // over an empty store too
}

}  // namespace
}  // namespace brain_core
