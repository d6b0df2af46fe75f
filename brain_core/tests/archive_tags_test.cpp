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
    auto ids = archived_tag_list(a, *it);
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

// Keys of the tag index of one length: 40 bytes for added entries, 48 for removals.
size_t index_keys(Archive& a, size_t length) {
  size_t n = 0;
  EXPECT_TRUE(ArchiveTestPeer::tags_index(a)
                  .scan_prefix({}, [&](ByteView key, ByteView) {
                    n += key.size() == length;
                    return true;
                  })
                  .ok());
  return n;
}
constexpr size_t kAddedKey = 40;
constexpr size_t kRemovalKey = 48;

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
  // Each list's ids once, and the tag and length words of each of its entries.
  const size_t entries = tags_.size() + index_keys(*a, kAddedKey);
  EXPECT_EQ(usage->live_bytes, [&] {
    uint64_t live = 0;
    for (const std::string& t : tags_) live += t.size() + 16 * ids.size();
    return live + 16 * entries;
  }() + [&] {
    // The tags' own bytes in their added entries.
    uint64_t extra = 0;
    for (const std::string& t : tags_) {
      const Digest32 key = sha256_digest(as_bytes(t));
      (void)ArchiveTestPeer::tags_index(*a).scan_prefix(ByteView(key.data(), key.size()), [&](ByteView k, ByteView) {
        extra += k.size() == kAddedKey ? t.size() : 0;
        return true;
      });
    }
    return extra;
  }());
  // Reading a list takes a few entries, not one per store.
  EXPECT_LE(entries, tags_.size() * 10);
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

// A store appends its own ids to each of its tags' lists, not the whole list
// again: without compaction the file holds a bounded number of bytes per
// stored id (an id is written again only by the few rewrites that keep a
// list's entries few), where rewriting each list at every store made it grow
// with the square of the list.
TEST_F(ArchiveTags, WithoutCompactionAStoreWritesABoundedNumberOfBytes) {
  auto a = open_with_floor(~uint64_t{0});
  std::vector<MemoryId> ids;
  constexpr int kStores = 1000;
  for (int i = 0; i < kStores; ++i) {
    ArchivedMemory m = make_memory("m", tags_);
    ids.push_back(m.id);
    ASSERT_TRUE(a->archive_store(m).ok());
  }
  auto usage = a->tag_file_usage();
  ASSERT_TRUE(usage.ok());
  // 16 bytes an id, written at most about log2(1000) = 10 times, and an
  // entry's tag and length words for each write: at most a few hundred bytes
  // a store and tag (the whole list at every store: some 8 KB on average).
  EXPECT_LE(usage->file_bytes, uint64_t{tags_.size()} * kStores * (16 * 14 + 40));
  EXPECT_LE(index_keys(*a, kAddedKey), tags_.size() * 10);
  expect_lists(*a, ids);
  a.reset();
  a = open_with_floor(~uint64_t{0});
  expect_lists(*a, ids);
}

// Adds of every size in turn: single stores, batches, an id stored again,
// across reopens: each list is every id once, in the order first stored, and
// a compaction writes each list as one entry that reads the same.
TEST_F(ArchiveTags, AddsOfAnySizeKeepEachListInStoreOrder) {
  auto a = open_with_floor(~uint64_t{0});
  std::vector<MemoryId> ids;
  std::vector<ArchivedMemory> all;
  const std::vector<size_t> batches = {1, 1, 1, 5, 1, 40, 2, 2, 1, 1, 1, 100, 3, 1, 7, 1, 1, 1, 1, 260, 1};
  for (size_t b = 0; b < batches.size(); ++b) {
    std::vector<ArchivedMemory> batch;
    for (size_t i = 0; i < batches[b]; ++i) {
      batch.push_back(make_memory("m", tags_));
      ids.push_back(batch.back().id);
      all.push_back(batch.back());
    }
    if (b % 3 == 2) batch.push_back(all[b]);  // stored again: a new version, listed once
    ASSERT_TRUE(batch.size() == 1 ? a->archive_store(batch.front()).ok() : a->archive_store_many(batch).ok());
    expect_lists(*a, ids);
    if (b % 5 == 4) {
      a.reset();
      a = open_with_floor(~uint64_t{0});
      expect_lists(*a, ids);
    }
  }
  const uint64_t live = a->tag_file_usage()->live_bytes;
  ASSERT_TRUE(ArchiveTestPeer::compact_tag_file(*a).ok());
  expect_lists(*a, ids);
  EXPECT_EQ(index_keys(*a, kAddedKey), 0u);
  const TagFileUsage compacted = *a->tag_file_usage();
  EXPECT_EQ(compacted.live_bytes, compacted.file_bytes);
  EXPECT_LE(compacted.file_bytes, live);
  a.reset();
  a = open_with_floor(~uint64_t{0});
  expect_lists(*a, ids);
}

// A rewrite that stopped after writing its entry and before deleting the
// keys it replaced leaves ids in two entries: the list reads each once, and
// the next change writes the list whole, leaving no repeated entry behind.
TEST_F(ArchiveTags, ARewriteStoppedBeforeItsKeysWereDeletedListsEachIdOnce) {
  auto a = open_with_floor(~uint64_t{0});
  std::vector<MemoryId> ids;
  auto store = [&] {
    ArchivedMemory m = make_memory("m", tags_);
    ids.push_back(m.id);
    ASSERT_TRUE(a->archive_store(m).ok());
  };
  for (int i = 0; i < 12; ++i) store();
  // The added keys before a store that takes some added entries into its own.
  KvIndex& index = ArchiveTestPeer::tags_index(*a);
  auto added_keys = [&] {
    std::vector<std::pair<Bytes, Bytes>> keys;
    EXPECT_TRUE(index
                    .scan_prefix({}, [&](ByteView k, ByteView v) {
                      if (k.size() == kAddedKey) keys.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
                      return true;
                    })
                    .ok());
    return keys;
  };
  std::vector<std::pair<Bytes, Bytes>> before;
  for (int tries = 0; tries < 64; ++tries) {
    before = added_keys();
    store();
    // A store that replaced an added entry deleted its key.
    const auto after = added_keys();
    const bool replaced = std::any_of(before.begin(), before.end(), [&](const auto& kv) {
      return std::find(after.begin(), after.end(), kv) == after.end();
    });
    if (replaced) break;
    before.clear();
  }
  ASSERT_FALSE(before.empty()) << "no store took an added entry into its own";
  for (const auto& [k, v] : before) ASSERT_TRUE(index.insert(k, v).ok());
  expect_lists(*a, ids);
  a.reset();
  a = open_with_floor(~uint64_t{0});
  expect_lists(*a, ids);
  // The next store writes each list whole: no added entry is left.
  store();
  expect_lists(*a, ids);
  EXPECT_EQ(index_keys(*a, kAddedKey), 0u);
  // A delete of an id listed twice takes it out of the list, not out of one entry.
  for (const auto& [k, v] : before) ASSERT_TRUE(ArchiveTestPeer::tags_index(*a).insert(k, v).ok());
  auto twice = a->archive_read_tag_list(*decode_index_offset(before.front().second));
  ASSERT_TRUE(twice.ok() && !twice->empty());
  const MemoryId gone = twice->front();
  ASSERT_TRUE(*a->archive_delete(gone));
  std::erase(ids, gone);
  expect_lists(*a, ids);
  a.reset();
  a = open_with_floor(~uint64_t{0});
  expect_lists(*a, ids);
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

size_t removal_keys(Archive& a) { return index_keys(a, kRemovalKey); }

// A delete leaves archive_tags.dat alone (it writes a removal key) until the
// removed ids of a list would outnumber those left; the list is then written
// again without them, so the file grows by a bounded number of bytes per
// delete whatever the list's length. Through every sequence the lists are the
// stored ids less the deleted ones: after each step, after a reopen, and
// after a compaction, which folds the removals into the lists it writes and
// deletes their keys. Each sequence runs with its lists read whole at every
// change, kept in memory, and kept one at a time (each change drops the other
// list, which the next change reads again).
TEST_F(ArchiveTags, DeletesKeepTheFileAndTheListsStayRightThroughReopenAndCompaction) {
  enum class Op { kStore, kDelete, kCompact };
  struct Step {
    Op op;
    size_t i = 0;  // the memory stored (again) or deleted
  };
  auto deletes = [](size_t from, size_t to) {
    std::vector<Step> steps;
    for (size_t i = from; i < to; ++i) steps.push_back({Op::kDelete, i});
    return steps;
  };
  auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Step compact{Op::kCompact};
  struct Case {
    const char* name;
    size_t stored;
    std::vector<Step> steps;
    uint64_t most_growth_per_delete;  // bytes of archive_tags.dat, both tags together
  };
  const std::vector<Case> cases = {
      {"one of many", 40, {{Op::kDelete, 17}}, 0},
      {"a few of many", 40, deletes(0, 10), 0},
      {"most of a list: it is written again on the way", 40, deletes(5, 38), 2 * (16 + 40)},
      {"every id: the list goes", 6, deletes(0, 6), 2 * (16 + 40)},
      {"the same id twice", 5, {{Op::kDelete, 3}, {Op::kDelete, 3}}, 0},
      {"deleted, then stored again",
       8,
       {{Op::kDelete, 2}, {Op::kDelete, 5}, {Op::kStore, 2}, {Op::kDelete, 6}, {Op::kStore, 5}},
       2 * 16 * 9},
      // The id's removal key names its first entry, which the list keeps:
      // the second removal writes the list whole.
      {"deleted, stored again, deleted again",
       8,
       {{Op::kDelete, 2}, {Op::kStore, 2}, {Op::kDelete, 2}, {Op::kStore, 2}},
       2 * 16 * 9},
      {"deletes, a compaction, more deletes and stores",
       40,
       then(then(then(deletes(0, 5), {compact}), deletes(5, 12)), {{Op::kStore, 3}, compact, {Op::kDelete, 20}}),
       ~uint64_t{0}},
      {"most of a list with compactions between",
       24,
       then(then(then(then(deletes(0, 6), {compact}), deletes(6, 18)), {compact}), deletes(18, 24)),
       ~uint64_t{0}},
  };
  struct Mode {
    const char* name;
    size_t min_ids;
    bool one_at_a_time;
  };
  const std::vector<Mode> modes = {
      {"read whole", ~size_t{0}, false},
      {"kept", 1, false},
      {"kept one at a time", 1, true},
  };
  const std::vector<std::string> tags = {"common", "user:x"};
  size_t case_number = 0;
  for (const Mode& mode : modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      const fs::path folder = dir_.path() / ("case-" + std::to_string(case_number++));
      auto open_uncompacted = [&] {
        ArchiveOptions o;
        o.tag_compaction_min_dead_bytes = ~uint64_t{0};
        o.clock = clock_;
        o.tag_members_min_ids = mode.min_ids;
        // One list fits, with some of its removal keys; two lists do not.
        if (mode.one_at_a_time) o.tag_members_max_ids = c.stored * 3 / 2;
        auto opened = archive_open(folder, o);
        EXPECT_TRUE(opened.ok()) << opened.error();
        return opened.ok() ? std::move(*opened) : nullptr;
      };
      auto a = open_uncompacted();
      ASSERT_TRUE(a);
      std::vector<ArchivedMemory> memories;
      for (size_t i = 0; i < c.stored; ++i) memories.push_back(make_memory("memory " + std::to_string(i), tags));
      ASSERT_TRUE(a->archive_store_many(memories).ok());
      std::vector<MemoryId> expected;
      for (const ArchivedMemory& m : memories) expected.push_back(m.id);
      auto expect_lists_now = [&](Archive& archive) {
        for (const std::string& t : tags) {
          auto held = list(archive, t);
          if (expected.empty()) {
            EXPECT_FALSE(held.has_value()) << t;
            continue;
          }
          ASSERT_TRUE(held.has_value()) << t;
          std::vector<MemoryId> got = *held, want = expected;
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
          EXPECT_EQ(got, want) << t;
        }
      };
      const uint64_t file_before = a->tag_file_usage()->file_bytes;
      size_t deleted = 0;
      for (const Step& step : c.steps) {
        const MemoryId id = memories[step.i].id;
        if (step.op == Op::kStore) {
          ASSERT_TRUE(a->archive_store(memories[step.i]).ok());
          expected.push_back(id);
        } else if (step.op == Op::kDelete) {
          const bool listed = std::find(expected.begin(), expected.end(), id) != expected.end();
          auto removed = a->archive_delete(id);
          ASSERT_TRUE(removed.ok()) << removed.error();
          EXPECT_EQ(*removed, listed);
          std::erase(expected, id);
          ++deleted;
        } else {
          ASSERT_TRUE(ArchiveTestPeer::compact_tag_file(*a).ok());
        }
        expect_lists_now(*a);
      }
      if (c.most_growth_per_delete != ~uint64_t{0}) {
        const uint64_t grown = a->tag_file_usage()->file_bytes - file_before;
        EXPECT_LE(grown, c.most_growth_per_delete * deleted);
      }
      // Live bytes as counted along the way and as counted afresh agree.
      const uint64_t live = a->tag_file_usage()->live_bytes;

      a.reset();
      a = open_uncompacted();
      expect_lists_now(*a);
      EXPECT_EQ(a->tag_file_usage()->live_bytes, live);

      ASSERT_TRUE(ArchiveTestPeer::compact_tag_file(*a).ok());
      expect_lists_now(*a);
      EXPECT_EQ(removal_keys(*a), 0u);
      const TagFileUsage compacted = *a->tag_file_usage();
      EXPECT_EQ(compacted.live_bytes, compacted.file_bytes);
      // One entry a list: its tag, its two length words, its count and its ids;
      // the list's added entries were live bytes too, less their ids removed.
      uint64_t one_entry_each = 0;
      for (const std::string& t : tags) one_entry_each += expected.empty() ? 0 : 16 + t.size() + 16 * expected.size();
      EXPECT_EQ(compacted.live_bytes, one_entry_each);
      EXPECT_LE(compacted.live_bytes, live);
      a.reset();
      a = open_uncompacted();
      expect_lists_now(*a);
    }
  }
}

// A list of at least tag_members_min_ids ids is read whole once, by the first
// change that needs it, and then kept: the deletes and stores after it read
// none of it, and what they write reads back as the stored ids less the
// deleted ones, before and after a reopen. A shorter list is read at every
// change.
TEST_F(ArchiveTags, DeletesFromALongListReadNoneOfIt) {
  ArchiveOptions o;
  o.tag_compaction_min_dead_bytes = ~uint64_t{0};
  o.tag_members_min_ids = 16;
  auto a = open_archive(o);
  const std::vector<std::string> long_tags = {"user:alice", "session:s1"};
  std::vector<ArchivedMemory> memories;
  for (int i = 0; i < 64; ++i) {
    std::vector<std::string> tags = long_tags;
    if (i < 4) tags.push_back("short");
    memories.push_back(make_memory("m" + std::to_string(i), tags));
  }
  ASSERT_TRUE(a->archive_store_many(memories).ok());
  std::vector<MemoryId> expected;
  for (const ArchivedMemory& m : memories) expected.push_back(m.id);
  auto reads = [&] { return ArchiveTestPeer::tag_list_reads(*a); };

  // The first delete reads each of its three lists and keeps the two long ones.
  uint64_t before = reads();
  ASSERT_TRUE(*a->archive_delete(expected[0]));
  EXPECT_EQ(reads() - before, 3u);
  EXPECT_EQ(ArchiveTestPeer::kept_tag_lists(*a), 2u);
  // Deletes of long lists alone read nothing; one also in the short list reads it.
  before = reads();
  for (size_t i = 1; i < 24; ++i) ASSERT_TRUE(*a->archive_delete(expected[i]));
  EXPECT_EQ(reads() - before, 3u);  // memories 1 to 3 carry "short"
  // Stores into the kept lists read nothing either.
  before = reads();
  for (int i = 0; i < 5; ++i) {
    ArchivedMemory m = make_memory("more " + std::to_string(i), long_tags);
    expected.push_back(m.id);
    ASSERT_TRUE(a->archive_store(m).ok());
  }
  ASSERT_TRUE(*a->archive_delete(expected.back()));
  expected.pop_back();
  EXPECT_EQ(reads(), before);
  expected.erase(expected.begin(), expected.begin() + 24);

  for (const std::string& t : long_tags) EXPECT_EQ(list(*a, t), expected) << t;
  EXPECT_FALSE(list(*a, "short").has_value());
  a.reset();
  a = open_archive(o);
  for (const std::string& t : long_tags) EXPECT_EQ(list(*a, t), expected) << t;
}

// A change of a kept list whose write fails drops the list: the file and the
// index hold the list as it was, and the next change reads it again.
TEST_F(ArchiveTags, AFailedWriteDropsTheKeptListAndLosesNothing) {
  ArchiveOptions o;
  o.tag_compaction_min_dead_bytes = ~uint64_t{0};
  o.tag_members_min_ids = 1;
  auto a = open_archive(o);
  std::vector<MemoryId> expected;
  std::vector<ArchivedMemory> memories;
  for (int i = 0; i < 10; ++i) memories.push_back(make_memory("m" + std::to_string(i), {"common"}));
  ASSERT_TRUE(a->archive_store_many(memories).ok());
  for (const ArchivedMemory& m : memories) expected.push_back(m.id);
  ASSERT_TRUE(*a->archive_delete(expected.front()));
  expected.erase(expected.begin());
  ASSERT_EQ(ArchiveTestPeer::kept_tag_lists(*a), 1u);

  // Removal keys go to the index; the delete that folds the list writes the tag file.
  auto full = FrameFile::open("/dev/full");
  if (!full.ok()) GTEST_SKIP() << full.error();
  FrameFile saved = std::move(ArchiveTestPeer::tag_file(*a));
  ArchiveTestPeer::tag_file(*a) = std::move(*full);
  std::optional<MemoryId> failed;
  while (!failed && expected.size() > 1) {
    auto removed = a->archive_delete(expected.front());
    if (!removed.ok()) {
      EXPECT_NE(removed.error().find("No space left"), std::string::npos) << removed.error();
      failed = expected.front();
      break;
    }
    expected.erase(expected.begin());
  }
  ArchiveTestPeer::tag_file(*a) = std::move(saved);
  ASSERT_TRUE(failed.has_value()) << "no delete wrote the tag file";
  EXPECT_EQ(ArchiveTestPeer::kept_tag_lists(*a), 0u);
  EXPECT_TRUE(*a->archive_contains(*failed));
  EXPECT_EQ(list(*a, "common"), expected);

  const uint64_t before = ArchiveTestPeer::tag_list_reads(*a);
  ASSERT_TRUE(*a->archive_delete(*failed));
  EXPECT_EQ(ArchiveTestPeer::tag_list_reads(*a), before + 1);
  expected.erase(expected.begin());
  EXPECT_EQ(list(*a, "common"), expected);
  a.reset();
  a = open_archive(o);
  EXPECT_EQ(list(*a, "common"), expected);
}

// A removal key left by a rewrite that stopped before deleting it names an
// entry that is no longer the tag's: it applies to nothing, and the tag's
// next rewrite deletes it.
TEST_F(ArchiveTags, ARemovalKeyOfAnEarlierEntryAppliesToNothing) {
  auto a = open_with_floor(~uint64_t{0});
  std::vector<MemoryId> ids;
  for (int i = 0; i < 4; ++i) {
    ArchivedMemory m = make_memory("m", tags_);
    ids.push_back(m.id);
    ASSERT_TRUE(a->archive_store(m).ok());
  }
  const Digest32 key = sha256_digest(as_bytes(std::string("user:alice")));
  Bytes stale(key.begin(), key.end());
  stale.insert(stale.end(), ids[1].bytes.begin(), ids[1].bytes.end());
  ASSERT_TRUE(ArchiveTestPeer::tags_index(*a).insert(stale, encode_index_offset(0)).ok());
  a.reset();
  a = open_with_floor(~uint64_t{0});
  expect_lists(*a, ids);
  const TagFileUsage usage = *a->tag_file_usage();
  ArchivedMemory more = make_memory("more", tags_);
  ASSERT_TRUE(a->archive_store(more).ok());
  ids.push_back(more.id);
  expect_lists(*a, ids);
  EXPECT_EQ(removal_keys(*a), 0u);
  EXPECT_GT(a->tag_file_usage()->live_bytes, usage.live_bytes);
}

}  // namespace
}  // namespace brain_core
