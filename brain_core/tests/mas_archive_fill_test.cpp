// The archive fill of a start or a rebuild: the memories the log leaves
// alive that the archive lacks go in a batch at a time, and leave the archive
// as one store per memory leaves it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive_test_support.hpp"
#include "mas/engine.hpp"
#include "mas/startup/replay.hpp"
#include "mas_test_support.hpp"

namespace brain_core {
namespace {

// What the archive holds of one memory, and of one tag.
struct ArchivedAs {
  std::string content;
  std::vector<std::string> tags;
  int64_t timestamp = 0;
  int64_t created_at = 0;
  float importance = 0;
  bool operator==(const ArchivedAs&) const = default;
};

struct ArchiveHeld {
  std::map<MemoryId, ArchivedAs> memories;
  std::map<std::string, std::set<MemoryId>> tag_lists;
  uint64_t audit_frames = 0;
};

// The archive of `engine` as the ids and tags read back, its audit chain
// checked first (reads add frames of their own).
ArchiveHeld held_by(MasEngine& engine, const std::vector<MemoryId>& ids, const std::set<std::string>& tags) {
  ArchiveHeld out;
  auto archive = engine.archive.lock();
  (*archive)->audit_chain_flush();
  auto chain = audit_verify_chain((*archive)->root());
  EXPECT_TRUE(chain.ok()) << chain.error();
  if (chain.ok()) out.audit_frames = chain->frames;
  for (const std::string& tag : tags) {
    if (auto list = archived_tag_list(**archive, tag)) {
      out.tag_lists[tag] = std::set<MemoryId>(list->begin(), list->end());
      EXPECT_EQ(out.tag_lists[tag].size(), list->size()) << tag << " lists an id twice";
    }
  }
  for (const MemoryId& id : ids) {
    auto read = (*archive)->archive_read(id);
    EXPECT_TRUE(read.ok()) << read.error();
    if (!read.ok() || !read->has_value()) continue;
    const ArchivedMemory& m = **read;
    out.memories[id] = ArchivedAs{m.content, m.metadata.tags, m.timestamp, m.metadata.created_at, m.metadata.importance};
  }
  return out;
}

// A few hundred memories, cut into batches by count and by content bytes
// (a few long ones among them), one of them already archived, fill the
// archive exactly as one store per memory (skipping the one it holds) does:
// the same memories with the same fields, the same tag lists, a valid audit
// chain of as many frames.
TEST(MasArchiveFill, BatchesLeaveTheArchiveAsOneStorePerMemoryDoes) {
  std::vector<ArchivedMemory> memories;
  std::set<std::string> tags;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> its = {"user:u" + std::to_string(i % 7), "category:note"};
    if (i % 11 == 0) its.push_back("topic:" + std::to_string(i % 3));
    tags.insert(its.begin(), its.end());
    const std::string text = "memory " + std::to_string(i) + (i % 40 == 7 ? std::string(3000, 'x') : std::string());
    memories.push_back(make_memory(text, its, false, kStoreTime + i));
  }
  std::vector<MemoryId> ids;
  for (const ArchivedMemory& m : memories) ids.push_back(m.id);
  const size_t held_before = 5;

  auto filled = [&](bool batched) {
    TempDir dir;
    auto engine = open_engine(small_config(dir.path()));
    EXPECT_TRUE(engine);
    if (!engine) return ArchiveHeld{};
    EXPECT_TRUE((*engine->archive.lock())->archive_store(memories[held_before]));
    ArchiveCandidates candidates;
    for (const ArchivedMemory& m : memories) candidates.emplace(m.id, m);
    if (batched) {
      archive_missing(*engine, std::move(candidates), ArchiveFillBatch{64, 4096});
    } else {
      for (auto& [id, memory] : candidates) {
        auto archive = engine->archive.lock();
        if (*(*archive)->archive_contains(id)) continue;
        EXPECT_TRUE((*archive)->archive_store(std::move(memory)));
      }
    }
    return held_by(*engine, ids, tags);
  };
  const ArchiveHeld batched = filled(true);
  const ArchiveHeld one_by_one = filled(false);
  EXPECT_EQ(batched.memories.size(), memories.size());
  EXPECT_EQ(batched.memories, one_by_one.memories);
  EXPECT_EQ(batched.tag_lists, one_by_one.tag_lists);
  EXPECT_EQ(batched.tag_lists.at("category:note").size(), memories.size());
  EXPECT_EQ(batched.audit_frames, one_by_one.audit_frames);
  EXPECT_EQ(batched.audit_frames, memories.size()) << "the memory already held is stored again";
}

}  // namespace
}  // namespace brain_core
