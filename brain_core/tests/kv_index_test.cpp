#include "core/kv_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "child_process.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Bytes b(std::string_view s) { return to_bytes(s); }
std::optional<Bytes> some(std::string_view s) { return b(s); }

std::unique_ptr<KvIndex> open_ok(const fs::path& p) {
  auto r = KvIndex::open(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(KvIndex, InsertAndRemoveReturnTheValueTheyReplace) {
  TempDir dir;
  auto idx = open_ok(dir.path() / "a.idx");
  ASSERT_TRUE(idx);
  const Bytes key = {0x00, 0x01, 0x00, 0xff};  // binary keys with zero bytes

  auto first = idx->insert(key, b("one"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, std::nullopt);
  auto second = idx->insert(key, b("two"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, some("one"));
  EXPECT_EQ(*idx->get(key), some("two"));

  auto empty = idx->insert(b("k2"), Bytes{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*idx->get(b("k2")), Bytes{});  // an empty value is present, not absent

  auto removed = idx->remove(key);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, some("two"));
  auto again = idx->remove(key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(*idx->get(key), std::nullopt);
}

// A caller that puts a key it wrongly believes new loses nothing: the key is
// replaced as insert replaces it, and insert and put see each other's writes.
TEST(KvIndex, PutSetsTheValueWithoutReportingTheOldOne) {
  TempDir dir;
  auto idx = open_ok(dir.path() / "p.idx");
  ASSERT_TRUE(idx);
  const Bytes key = {0x00, 0x07, 0x00};

  ASSERT_TRUE(idx->put(key, b("fresh")).ok());
  EXPECT_EQ(*idx->get(key), some("fresh"));
  ASSERT_TRUE(idx->put(key, b("again")).ok());
  EXPECT_EQ(*idx->get(key), some("again"));
  EXPECT_EQ(*idx->insert(key, b("inserted")), some("again"));
  ASSERT_TRUE(idx->put(key, Bytes{}).ok());
  EXPECT_EQ(*idx->remove(key), Bytes{});
  EXPECT_EQ(*idx->get(key), std::nullopt);
}

// Keys removed together go, absent ones among them, the others stay, and a
// reopen finds the index as they left it; a closed index refuses the removal.
TEST(KvIndex, RemoveAllDeletesTheKeysGivenAndNoOther) {
  TempDir dir;
  auto idx = open_ok(dir.path() / "r.idx");
  ASSERT_TRUE(idx);
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(idx->put(b(k), b(k)).ok());
  const std::vector<Bytes> gone = {b("a"), b("c"), b("never there")};
  ASSERT_TRUE(idx->remove_all(gone).ok());
  ASSERT_TRUE(idx->remove_all({}).ok());
  auto expect_left = [&](KvIndex& index) {
    for (const char* k : {"a", "c", "never there"}) EXPECT_EQ(*index.get(b(k)), std::nullopt) << k;
    for (const char* k : {"b", "d"}) EXPECT_EQ(*index.get(b(k)), some(k)) << k;
  };
  expect_left(*idx);
  idx.reset();
  idx = open_ok(dir.path() / "r.idx");
  ASSERT_TRUE(idx);
  expect_left(*idx);
  ASSERT_TRUE(idx->close().ok());
  EXPECT_FALSE(idx->remove_all(gone).ok());
}

TEST(KvIndex, ReopenKeepsDataWithAndWithoutExplicitClose) {
  TempDir dir;
  const fs::path p = dir.path() / "nested" / "deeper" / "x.idx";  // parents are created
  {
    auto idx = open_ok(p);
    ASSERT_TRUE(idx);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(idx->insert(b("key" + std::to_string(i)), b(std::to_string(i))).ok());
    ASSERT_TRUE(idx->remove(b("key7")).ok());
    ASSERT_TRUE(idx->flush().ok());
    ASSERT_TRUE(idx->close().ok());
  }
  {
    auto idx = open_ok(p);
    ASSERT_TRUE(idx);
    EXPECT_EQ(*idx->get(b("key0")), some("0"));
    EXPECT_EQ(*idx->get(b("key499")), some("499"));
    EXPECT_EQ(*idx->get(b("key7")), std::nullopt);
    ASSERT_TRUE(idx->insert(b("late"), b("v")).ok());
    // destroyed without close or flush
  }
  auto idx = open_ok(p);
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx->get(b("late")), some("v"));
}

TEST(KvIndex, PrefixScanIsOrderedAndStoppable) {
  TempDir dir;
  auto idx = open_ok(dir.path() / "s.idx");
  ASSERT_TRUE(idx);
  for (auto k : {"b2", "a1", "b1", "b10", "c", "b"}) ASSERT_TRUE(idx->insert(b(k), b(std::string("v") + k)).ok());

  std::vector<std::string> seen;
  auto collect = [&](ByteView k, ByteView v) {
    seen.emplace_back(as_chars(k));
    EXPECT_EQ(std::string(as_chars(v)), "v" + seen.back());
    return true;
  };
  ASSERT_TRUE(idx->scan_prefix(b("b"), collect).ok());
  EXPECT_THAT(seen, ::testing::ElementsAre("b", "b1", "b10", "b2"));

  seen.clear();
  ASSERT_TRUE(idx->scan_prefix({}, collect).ok());
  EXPECT_THAT(seen, ::testing::ElementsAre("a1", "b", "b1", "b10", "b2", "c"));

  seen.clear();
  ASSERT_TRUE(idx->scan_prefix({}, [&](ByteView k, ByteView) {
                   seen.emplace_back(as_chars(k));
                   return seen.size() < 2;
                 }).ok());
  EXPECT_EQ(seen.size(), 2u);

  seen.clear();
  ASSERT_TRUE(idx->scan_prefix(b("zz"), collect).ok());
  EXPECT_TRUE(seen.empty());
}

TEST(KvIndex, BadFoldersGiveClearErrors) {
  TempDir dir;
  const fs::path file = dir.path() / "plain_file";
  std::ofstream(file) << "not an index";
  const fs::path held = dir.path() / "held.idx";
  auto holder = open_ok(held);
  ASSERT_TRUE(holder);
  const fs::path damaged = dir.path() / "damaged.idx";
  {
    auto idx = open_ok(damaged);
    ASSERT_TRUE(idx);
  }
  std::ofstream(damaged / "CURRENT", std::ios::trunc) << "MANIFEST-999999\n";

  struct Case {
    fs::path path;
    const char* expect;
  };
  for (const Case& c : {Case{file, "not a folder"}, Case{file / "sub.idx", ""}, Case{held, "lock"},
                        Case{damaged, ""}}) {
    auto r = KvIndex::open(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error(), HasSubstr("open key-value index " + c.path.string() + ": "));
    EXPECT_THAT(r.error(), HasSubstr(c.expect));
  }
}

TEST(KvIndex, ClosedIndexRefusesWorkAndItsFolderCanMove) {
  TempDir dir;
  const fs::path p = dir.path() / "m.idx";
  auto idx = open_ok(p);
  ASSERT_TRUE(idx);
  ASSERT_TRUE(idx->insert(b("k"), b("v")).ok());
  ASSERT_TRUE(idx->close().ok());
  ASSERT_TRUE(idx->close().ok());
  EXPECT_THAT(idx->get(b("k")).error(), HasSubstr("closed"));
  EXPECT_THAT(idx->insert(b("k"), b("w")).error(), HasSubstr("closed"));
  EXPECT_THAT(idx->put(b("k"), b("w")).error(), HasSubstr("closed"));
  EXPECT_THAT(idx->remove(b("k")).error(), HasSubstr("closed"));
  EXPECT_THAT(idx->flush().error(), HasSubstr("closed"));

  const fs::path moved = dir.path() / "moved.idx";
  fs::rename(p, moved);
  auto again = open_ok(moved);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->get(b("k")), some("v"));
}

TEST(KvIndex, ManyOpenIndexesInOneProcess) {
  TempDir dir;
  constexpr int kCount = 8;
  std::vector<std::unique_ptr<KvIndex>> all;
  for (int i = 0; i < kCount; ++i) {
    all.push_back(open_ok(dir.path() / ("i" + std::to_string(i) + ".idx")));
    ASSERT_TRUE(all.back());
    ASSERT_TRUE(all.back()->insert(b("id"), b(std::to_string(i))).ok());
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(*all[i]->get(b("id")), some(std::to_string(i)));
}

// The buffers themselves are freed by a background thread (engine_bench's
// memory breakdown shows it); what must hold at once is that nothing is lost.
TEST(KvIndex, ReleasingWriteBuffersKeepsEveryEntry) {
  TempDir dir;
  auto kept = open_ok(dir.path() / "kept.idx");
  auto closed = open_ok(dir.path() / "closed.idx");
  ASSERT_TRUE(kept && closed);
  ASSERT_TRUE(closed->insert(b("x"), b("y")).ok());
  ASSERT_TRUE(closed->close().ok());  // a closed index is passed over
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(kept->insert(b("key" + std::to_string(i)), b(std::to_string(i))).ok());
  ASSERT_TRUE(kept->remove(b("key7")).ok());

  Status released = kv_index_release_write_buffers();
  ASSERT_TRUE(released.ok()) << released.error();
  EXPECT_EQ(*kept->get(b("key4999")), some("4999"));
  EXPECT_EQ(*kept->get(b("key7")), std::nullopt);  // the removal was written too
  ASSERT_TRUE(kept->insert(b("late"), b("v")).ok());

  kept.reset();  // destroyed without close or flush
  auto reopened = open_ok(dir.path() / "kept.idx");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->get(b("key0")), some("0"));
  EXPECT_EQ(*reopened->get(b("key4999")), some("4999"));
  EXPECT_EQ(*reopened->get(b("key7")), std::nullopt);
  EXPECT_EQ(*reopened->get(b("late")), some("v"));
}

// Lookups into an index whose keys are in its table files read no filter or
// index block once the index is open: its files' blocks were read when they
// were opened. Held in the shared cache instead, the same lookups read them
// from the files (the counters count both ways).
TEST(KvIndex, LookupsReadNoFilterOrIndexBlockWhenTheyAreHeldWithTheTables) {
  struct Case {
    KvIndexBlocks blocks;
    bool misses;
  };
  for (const Case& c : {Case{KvIndexBlocks::kWithTables, false}, Case{KvIndexBlocks::kInSharedCache, true}}) {
    SCOPED_TRACE(c.misses ? "in the shared cache" : "with the tables");
    TempDir dir;
    const fs::path p = dir.path() / "m.idx";
    constexpr int kKeys = 3000;
    {
      auto idx = open_ok(p);
      ASSERT_TRUE(idx);
      for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(idx->put(b("key" + std::to_string(i)), b("v")).ok());
      ASSERT_TRUE(kv_index_release_write_buffers().ok());  // the keys go to a table file
      ASSERT_TRUE(idx->close().ok());
    }
    const KvIndexBlockMisses before = kv_index_block_misses();
    auto r = KvIndex::open(p, c.blocks);
    ASSERT_TRUE(r.ok()) << r.error();
    for (int i = 0; i < kKeys; i += 7) {
      EXPECT_EQ(*(*r)->get(b("key" + std::to_string(i))), some("v"));
      EXPECT_EQ(*(*r)->get(b("absent" + std::to_string(i))), std::nullopt);
    }
    const KvIndexBlockMisses after = kv_index_block_misses();
    EXPECT_EQ(after.filter > before.filter, c.misses);
    EXPECT_EQ(after.index > before.index, c.misses);
    EXPECT_GT(after.table_opens, before.table_opens);
  }
}

// The misses are counted by store (the index folder's name): the lookups of
// one index show under its name only, and stay counted after it is closed,
// so a store's figures run on across the reopenings of its index.
TEST(KvIndex, BlockMissesAreCountedByStoreAcrossReopenings) {
  TempDir dir;
  const fs::path looked = dir.path() / "looked_up.idx";
  const fs::path idle = dir.path() / "idle.idx";
  {
    auto idx = open_ok(looked);
    ASSERT_TRUE(idx);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(idx->put(b("key" + std::to_string(i)), b("v")).ok());
    ASSERT_TRUE(kv_index_release_write_buffers().ok());
  }
  auto other = open_ok(idle);
  ASSERT_TRUE(other);
  const auto before = kv_index_block_misses_by_store();
  {
    auto r = KvIndex::open(looked, KvIndexBlocks::kInSharedCache);
    ASSERT_TRUE(r.ok()) << r.error();
    for (int i = 0; i < 3000; i += 7) EXPECT_EQ(*(*r)->get(b("absent" + std::to_string(i))), std::nullopt);
  }
  const auto after = kv_index_block_misses_by_store();
  ASSERT_TRUE(after.count("looked_up.idx"));
  ASSERT_TRUE(after.count("idle.idx"));
  EXPECT_GT(after.at("looked_up.idx").filter, before.at("looked_up.idx").filter);
  EXPECT_EQ(after.at("idle.idx").filter, before.at("idle.idx").filter);
  EXPECT_EQ(after.at("idle.idx").index, before.at("idle.idx").index);
}

// The filter and index blocks held with the tables are counted in the memory
// of the indexes, and grow with the keys.
TEST(KvIndex, MemoryCountsTheBlocksHeldWithTheTables) {
  TempDir dir;
  auto idx = open_ok(dir.path() / "t.idx");
  ASSERT_TRUE(idx);
  const size_t before = kv_index_memory().table_readers;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(idx->put(b("key" + std::to_string(i)), b("v")).ok());
  ASSERT_TRUE(kv_index_release_write_buffers().ok());
  // A filter of 10 bits a key, for at least its 20,000 keys.
  EXPECT_GE(kv_index_memory().table_readers, before + 20000 * 10 / 8);
}

// Child of the crash test: inserts and puts keys forever, acknowledging each.
TEST(KvIndexCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  auto idx = KvIndex::open(fs::path(dir) / "crash.idx");
  if (!idx.ok()) std::_Exit(2);
  for (uint64_t i = 0;; ++i) {
    std::string k = "key" + std::to_string(i);
    const Bytes value = b("value" + std::to_string(i));
    const bool written = i % 2 == 0 ? (*idx)->insert(b(k), value).ok() : (*idx)->put(b(k), value).ok();
    if (!written) std::_Exit(2);
    child_ack(k);
  }
}

TEST(KvIndexCrash, EveryAcknowledgedWriteSurvivesSigkill) {
  TempDir dir;
  std::vector<std::string> acked;
  {
    ChildProcess child("KvIndexCrash.DISABLED_Writer", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(300));
    child.kill_and_wait();
    acked = child.acks();
  }
  ASSERT_GE(acked.size(), 300u);
  auto idx = open_ok(dir.path() / "crash.idx");
  ASSERT_TRUE(idx);
  for (const std::string& k : acked) {
    auto v = idx->get(b(k));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, some("value" + k.substr(3))) << k;
  }
}

}  // namespace
}  // namespace brain_core
