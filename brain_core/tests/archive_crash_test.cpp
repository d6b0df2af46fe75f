// A process killed while it stores memories loses none that it acknowledged,
// and the audit chain stays verifiable.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "archive_test_support.hpp"
#include "child_process.hpp"

namespace brain_core {
namespace {

constexpr const char* kPassphrase = "crash passphrase";
constexpr uint64_t kChildTagFloor = 64 * 1024;
// Short enough that the child's lists are kept in memory after their first delete.
constexpr size_t kChildKeptListIds = 8;

// Content, tags and sensitivity of the n-th memory a child stores.
std::string content_of(uint64_t n) { return "memory number " + std::to_string(n) + " " + std::string(n % 200, 'x'); }

ArchivedMemory nth_memory(uint64_t n) {
  const bool sensitive = n % 3 == 0;
  // Sensitive memories belong to one user: every user costs a key derivation.
  std::vector<std::string> tags = {"user:u" + std::to_string(sensitive ? 0 : n % 2),
                                   "category:c" + std::to_string(n % 5), "session:shared"};
  if (sensitive) tags.push_back("pii:email");
  ArchivedMemory m = make_memory(content_of(n), tags, sensitive, kStoreTime + static_cast<int64_t>(n));
  return m;
}

std::unique_ptr<Archive> open_for_crash(const fs::path& root) {
  ArchiveOptions o;
  o.tag_compaction_min_dead_bytes = kChildTagFloor;
  o.tag_members_min_ids = kChildKeptListIds;
  auto a = archive_open(root, o);
  if (!a.ok()) return nullptr;
  (*a)->archive_enable_encryption(kPassphrase, test_salt());
  return std::move(*a);
}

// Memory n is deleted after memory n + 3 is stored, when n % 4 == 2.
bool deleted_later(uint64_t n) { return n % 4 == 2; }

// The child: stores memories without end, acknowledging "<n> <id>" after each
// store returns, now and then reads one of its own, and deletes some of them,
// acknowledging "<n> <id> deleted" after the delete returns.
TEST(ArchiveCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto a = open_for_crash(fs::path(dir) / "archive");
  ASSERT_TRUE(a);
  std::vector<MemoryId> ids;
  for (uint64_t n = 0;; ++n) {
    ArchivedMemory m = nth_memory(n);
    const MemoryId id = m.id;
    if (!a->archive_store(std::move(m)).ok()) std::_Exit(2);
    child_ack(std::to_string(n) + " " + id.to_string());
    ids.push_back(id);
    if (n % 7 == 0 && !a->archive_read(id).ok()) std::_Exit(3);
    if (n >= 3 && deleted_later(n - 3)) {
      auto deleted = a->archive_delete(ids[n - 3]);
      if (!deleted.ok() || !*deleted) std::_Exit(4);
      child_ack(std::to_string(n - 3) + " " + ids[n - 3].to_string() + " deleted");
    }
  }
}

TEST(ArchiveCrash, KilledWriterLosesNoAcknowledgedMemory) {
  TempDir dir;
  const fs::path root = dir.path() / "archive";
  std::vector<std::pair<uint64_t, MemoryId>> acked;
  std::set<uint64_t> deleted;
  {
    ChildProcess child("ArchiveCrash.DISABLED_Writer", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(60));
    child.kill_and_wait();
    for (const std::string& line : child.acks()) {
      std::istringstream in(line);
      uint64_t n = 0;
      std::string id_text, what;
      in >> n >> id_text >> what;
      auto id = MemoryId::parse(id_text);
      ASSERT_TRUE(id.ok()) << line;
      if (what == "deleted") {
        deleted.insert(n);
      } else {
        acked.emplace_back(n, *id);
      }
    }
  }
  ASSERT_FALSE(deleted.empty());
  auto a = open_for_crash(root);
  ASSERT_TRUE(a);
  // Each tag's list as the reopened archive reads it.
  std::map<std::string, std::set<MemoryId>> lists;
  auto listed = [&](const std::string& tag, const MemoryId& id) {
    if (!lists.contains(tag)) {
      auto ids = archived_tag_list(*a, tag);
      lists[tag] = ids ? std::set<MemoryId>(ids->begin(), ids->end()) : std::set<MemoryId>();
    }
    return lists[tag].contains(id);
  };
  for (const auto& [n, id] : acked) {
    const std::vector<std::string> tags = nth_memory(n).metadata.tags;
    if (deleted.contains(n)) {
      auto got = a->archive_read(id);
      ASSERT_TRUE(got.ok()) << "memory " << n << ": " << got.error();
      EXPECT_FALSE(got->has_value()) << "memory " << n;
      for (const std::string& t : tags) EXPECT_FALSE(listed(t, id)) << "memory " << n << " in " << t;
      continue;
    }
    // A delete the child had begun may have run part way.
    if (deleted_later(n)) continue;
    for (const std::string& t : tags) EXPECT_TRUE(listed(t, id)) << "memory " << n << " in " << t;
    auto got = a->archive_read(id);
    ASSERT_TRUE(got.ok()) << "memory " << n << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << "memory " << n;
    EXPECT_EQ((*got)->content, content_of(n));
    EXPECT_EQ((*got)->metadata.pii, n % 3 == 0);
  }
  // The archive goes on where the killed process stopped.
  ArchivedMemory after = nth_memory(1000);
  ASSERT_TRUE(a->archive_store(after).ok());
  ASSERT_TRUE(*a->archive_delete(acked.front().second));
  EXPECT_EQ((*a->archive_read(after.id))->content, content_of(1000));
  a.reset();
  auto check = audit_verify_chain(root);
  EXPECT_TRUE(check.ok()) << check.error();
}

}  // namespace
}  // namespace brain_core
