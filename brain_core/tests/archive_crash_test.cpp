// A process killed while it stores memories loses none that it acknowledged,
// and the audit chain stays verifiable.
#include <gtest/gtest.h>

#include <sstream>

#include "archive_test_support.hpp"
#include "child_process.hpp"

namespace brain_core {
namespace {

constexpr const char* kPassphrase = "crash passphrase";
constexpr uint64_t kChildTagFloor = 64 * 1024;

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
  auto a = archive_open(root, o);
  if (!a.ok()) return nullptr;
  (*a)->archive_enable_encryption(kPassphrase, test_salt());
  return std::move(*a);
}

// The child: stores memories without end, acknowledging "<n> <id>" after each
// store returns, and now and then reads or deletes one of its own.
TEST(ArchiveCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto a = open_for_crash(fs::path(dir) / "archive");
  ASSERT_TRUE(a);
  for (uint64_t n = 0;; ++n) {
    ArchivedMemory m = nth_memory(n);
    const MemoryId id = m.id;
    if (!a->archive_store(std::move(m)).ok()) std::_Exit(2);
    child_ack(std::to_string(n) + " " + id.to_string());
    if (n % 7 == 0 && !a->archive_read(id).ok()) std::_Exit(3);
  }
}

TEST(ArchiveCrash, KilledWriterLosesNoAcknowledgedMemory) {
  TempDir dir;
  const fs::path root = dir.path() / "archive";
  std::vector<std::pair<uint64_t, MemoryId>> acked;
  {
    ChildProcess child("ArchiveCrash.DISABLED_Writer", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(60));
    child.kill_and_wait();
    for (const std::string& line : child.acks()) {
      std::istringstream in(line);
      uint64_t n = 0;
      std::string id_text;
      in >> n >> id_text;
      auto id = MemoryId::parse(id_text);
      ASSERT_TRUE(id.ok()) << line;
      acked.emplace_back(n, *id);
    }
  }
  auto a = open_for_crash(root);
  ASSERT_TRUE(a);
  for (const auto& [n, id] : acked) {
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
