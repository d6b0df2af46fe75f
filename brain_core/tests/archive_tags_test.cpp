// archive_tags.dat stays close to its live size, and its compaction survives
// an interruption at any step.
#include <gtest/gtest.h>

#include "archive_test_support.hpp"

namespace brain_core {
namespace {

// Writes a compacted tag file by hand: the current entries in another order,
// so that every offset changes.
Bytes compacted_copy(Archive& a, const std::vector<std::string>& tags) {
  Bytes out;
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    const Digest32 key = sha256_digest(as_bytes(*it));
    auto v = ArchiveTestPeer::tags_index(a).get(ByteView(key.data(), key.size()));
    auto ids = a.archive_read_tag_list(*decode_index_offset(**v));
    CodecWriter w;
    const Bytes list = encode_id_list(*ids);
    w.u32(static_cast<uint32_t>(it->size())).raw(as_bytes(*it)).u32(static_cast<uint32_t>(list.size())).raw(list);
    const Bytes entry = std::move(w).take();
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

class ArchiveTags : public ArchiveTest {
 protected:
  static constexpr uint64_t kFloor = 32 * 1024;
  const std::vector<std::string> tags_ = {"user:alice", "category:work", "session:s1"};

  std::unique_ptr<Archive> open_with_floor(uint64_t floor = kFloor) {
    ArchiveOptions o;
    o.tag_compaction_min_dead_bytes = floor;
    return open_archive(o);
  }

  std::optional<std::vector<MemoryId>> list(Archive& a, const std::string& tag) { return archived_tag_list(a, tag); }

  void expect_lists(Archive& a, const std::vector<MemoryId>& ids) {
    for (const std::string& t : tags_) EXPECT_EQ(list(a, t), ids) << t;
  }

  // Stores 20 memories with the common tags, never compacting; returns their
  // ids and, in `compacted`, what a compaction of the tag file would write.
  std::vector<MemoryId> fill_uncompacted(Bytes* compacted) {
    std::vector<MemoryId> ids;
    auto a = open_with_floor(~uint64_t{0});
    for (int i = 0; i < 20; ++i) {
      ArchivedMemory m = make_memory("m", tags_);
      ids.push_back(m.id);
      EXPECT_TRUE(a->archive_store(m).ok());
    }
    *compacted = compacted_copy(*a, tags_);
    return ids;
  }
};

// Many stores at once rewrite each tag's list once, in store order, with an
// id given twice listed once; every memory reads back, is in the id index,
// and has its "STORE" frame; the tag file grows by one entry per tag.
TEST_F(ArchiveTags, ABatchOfStoresRewritesEachTagListOnce) {
  auto a = open_with_floor(~uint64_t{0});
  std::vector<ArchivedMemory> batch;
  std::vector<MemoryId> ids;
  for (int i = 0; i < 12; ++i) {
    batch.push_back(make_memory("batch " + std::to_string(i), tags_));
    ids.push_back(batch.back().id);
  }
  batch.push_back(make_memory("odd one", {"user:alice", "only:me"}));
  batch.push_back(batch.front());  // the first again: a new version, listed once
  const uint64_t tag_file_before = a->tag_file_usage()->file_bytes;
  ASSERT_TRUE(a->archive_store_many(batch).ok());
  std::vector<MemoryId> with_odd = ids;
  with_odd.push_back(batch[12].id);
  EXPECT_EQ(list(*a, "user:alice"), with_odd);
  EXPECT_EQ(list(*a, "category:work"), ids);
  EXPECT_EQ(list(*a, "only:me"), std::vector<MemoryId>{batch[12].id});
  // One entry per tag: the id lists of 13, 12, 12 and 1 ids and their names.
  const uint64_t grown = a->tag_file_usage()->file_bytes - tag_file_before;
  EXPECT_LT(grown, 2u * 16u * (13u + 12u + 12u + 1u) + 200u);
  for (const ArchivedMemory& m : batch) {
    EXPECT_TRUE(*a->archive_contains(m.id));
    auto back = a->archive_read(m.id);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->content, m.content);
  }
  a->audit_chain_flush();
  auto check = audit_verify_chain(root());
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check->frames, 2u * batch.size());  // a STORE and a READ each
}

TEST_F(ArchiveTags, CommonTagsStayWithinASmallMultipleOfTheLiveSize) {
  auto a = open_with_floor();
  std::vector<MemoryId> ids;
  uint64_t uncompacted = 0;  // what the file would hold without compaction
  for (int i = 0; i < 200; ++i) {
    ArchivedMemory m = make_memory("memory " + std::to_string(i), tags_);
    ids.push_back(m.id);
    ASSERT_TRUE(a->archive_store(m).ok());
    for (const std::string& t : tags_) uncompacted += 8 + t.size() + 8 + 16 * ids.size();
    auto usage = a->tag_file_usage();
    ASSERT_TRUE(usage.ok()) << usage.error();
    // Dead bytes never exceed both the live bytes and the floor by more than
    // the entries one store writes.
    const uint64_t one_store = 3 * (8 + 16 + 8 + 16 * ids.size());
    EXPECT_LE(usage->file_bytes, 2 * usage->live_bytes + kFloor + one_store) << i;
  }
  auto usage = a->tag_file_usage();
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->live_bytes, [&] {
    uint64_t live = 0;
    for (const std::string& t : tags_) live += 8 + t.size() + 8 + 16 * ids.size();
    return live;
  }());
  EXPECT_LT(usage->file_bytes * 10, uncompacted);
  expect_lists(*a, ids);
  EXPECT_FALSE(fs::exists(file("archive_tags.compact.tmp")));
  EXPECT_FALSE(fs::exists(file("archive_tags.reindex")));

  // Deletes find the moved entries; a reopen sees the same lists.
  ASSERT_TRUE(*a->archive_delete(ids.front()));
  ids.erase(ids.begin());
  expect_lists(*a, ids);
  a.reset();
  a = open_with_floor();
  expect_lists(*a, ids);
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(a->archive_read(ids[i]).ok());
}

TEST_F(ArchiveTags, WithoutCompactionTheFileGrowsWithTheSquare) {
  // The reference the previous test is measured against.
  auto a = open_with_floor(~uint64_t{0});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a->archive_store(make_memory("m", tags_)).ok());
  auto usage = a->tag_file_usage();
  ASSERT_TRUE(usage.ok());
  EXPECT_GT(usage->file_bytes, 20 * usage->live_bytes);
}

TEST_F(ArchiveTags, InterruptedAfterTheRenameTheIndexIsRebuiltAtOpen) {
  Bytes compacted;
  const std::vector<MemoryId> ids = fill_uncompacted(&compacted);
  // The state a compaction leaves when it stops after step 3.
  overwrite_file(file(ARCHIVE_TAGS_FILE), compacted);
  overwrite_file(file("archive_tags.reindex"), {});
  auto a = open_with_floor(~uint64_t{0});
  expect_lists(*a, ids);
  EXPECT_FALSE(fs::exists(file("archive_tags.reindex")));
  auto usage = a->tag_file_usage();
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->live_bytes, usage->file_bytes);
  ASSERT_TRUE(*a->archive_delete(ids[3]));
  std::vector<MemoryId> rest = ids;
  rest.erase(rest.begin() + 3);
  expect_lists(*a, rest);
}

TEST_F(ArchiveTags, InterruptedBeforeTheRenameTheOldFileStands) {
  Bytes compacted;
  const std::vector<MemoryId> ids = fill_uncompacted(&compacted);
  const Bytes before = file_contents(file(ARCHIVE_TAGS_FILE));
  // Stopped after step 2: the temporary and the marker, the old file in place.
  overwrite_file(file("archive_tags.compact.tmp"), compacted);
  overwrite_file(file("archive_tags.reindex"), {});
  auto a = open_with_floor(~uint64_t{0});
  EXPECT_FALSE(fs::exists(file("archive_tags.compact.tmp")));
  EXPECT_FALSE(fs::exists(file("archive_tags.reindex")));
  EXPECT_EQ(file_contents(file(ARCHIVE_TAGS_FILE)), before);
  expect_lists(*a, ids);
}

}  // namespace
}  // namespace brain_core
