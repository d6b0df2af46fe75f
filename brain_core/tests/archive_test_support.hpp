// Fixtures shared by the archive tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/audit_log.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/kv_index.hpp"
#include "test_support.hpp"

namespace brain_core {

namespace fs = std::filesystem;

// Reaches the archive's open files and indexes, which its folders' locks keep
// away from a second opener.
struct ArchiveTestPeer {
  // The accessors return references to the archive's own members and dereference its index
  // pointers unchecked, so the archive must be open and must outlive the reference.
  static KvIndex& uuid_index(Archive& a) { return *a.uuid_index_; }
  static KvIndex& time_index(Archive& a) { return *a.time_index_; }
  static KvIndex& tags_index(Archive& a) { return *a.tags_index_; }
  static FrameFile& log_file(Archive& a) { return a.log_file_; }
  static FrameFile& payload_file(Archive& a) { return a.payload_file_; }
  static FrameFile& pii_file(Archive& a) { return a.pii_file_; }
  static FrameFile& tag_file(Archive& a) { return a.tag_file_; }
  static FrameFile& audit_file(Archive& a) { return a.audit_file_; }
  static size_t cached_user_keys(const Archive& a) { return a.user_keys_.size(); }
  static Status compact_tag_file(Archive& a) { return a.compact_tag_file(); }
  // Tag lists read whole from archive_tags.dat since the archive was opened.
  static uint64_t tag_list_reads(const Archive& a) { return a.tag_list_reads_; }
  static size_t kept_tag_lists(const Archive& a) { return a.tag_members_.kept_lists(); }
  static size_t kept_tag_weight(const Archive& a) { return a.tag_members_.kept_weight(); }
};

inline constexpr int64_t kStoreTime = 1'600'000'000'000'000;

// Byte i is seed + 13 * i cut to eight bits, so seed 7 starts 7, 20, 33. Two different seeds
// differ in every byte, which gives a test a second salt that matches nowhere.
inline InstallationSalt test_salt(uint8_t seed = 7) {
  InstallationSalt s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed + 13 * i);
  return s;
}

// Both ids are random, so two calls with the same content give different memories. Keep the
// returned object to compare with; a second call cannot rebuild it.
inline ArchivedMemory make_memory(std::string content, std::vector<std::string> tags = {}, bool pii = false,
                                  int64_t timestamp = kStoreTime) {
  ArchivedMemory m;
  m.content = std::move(content);
  m.id = MemoryId::random_v4();
  m.timestamp = timestamp;
  m.metadata.importance = 0.75f;
  // These three fractions have exact binary forms, so a float round trip leaves them equal under
  // ==.
  m.metadata.valence = -0.25f;
  m.metadata.arousal = 0.5f;
  m.metadata.memory_type = 1;
  m.metadata.modality = 2;
  m.metadata.primary_emotion = 3;
  // Five less than the timestamp, so a reader that mixes up the two times gets a visibly different
  // value.
  m.metadata.created_at = timestamp - 5;
  m.metadata.tags = std::move(tags);
  m.metadata.pii = pii;
  m.metadata.version = 2;
  m.metadata.previous_version_id = MemoryId::random_v4();
  return m;
}

inline Bytes file_contents(const fs::path& p) {
  auto r = read_file(p);
  // A failed read marks the test as failed but does not stop it: the caller goes on with empty
  // bytes.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Bytes{};
}

inline void overwrite_file(const fs::path& p, ByteView data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The ids the tag's list holds (its entry less the ids removed since);
// nothing when the tag has no list.
inline std::optional<std::vector<MemoryId>> archived_tag_list(Archive& a, const std::string& tag) {
  auto ids = a.archive_tag_ids(tag);
  EXPECT_TRUE(ids.ok()) << ids.error();
  // Both a failed call and a missing list come back as nullopt; the failed call has also failed
  // the test by then. An empty list is a vector without ids.
  return ids.ok() ? *ids : std::nullopt;
}

// Changes one byte of a file in place (its bits inverted).
inline void flip_byte(const fs::path& p, uint64_t offset) {
  Bytes b = file_contents(p);
  // The assertion leaves this helper, not the calling test, and the file is then unchanged. An
  // empty file has no valid offset.
  ASSERT_LT(offset, b.size());
  // Inverting always changes the byte, 0x0F to 0xF0 for example, and a second flip at the same
  // offset restores it.
  b[offset] = static_cast<uint8_t>(~b[offset]);
  overwrite_file(p, b);
}

// Takes the direct entries without descending into subfolders. The set hides the iteration order,
// which the library leaves unspecified.
inline std::set<std::string> folder_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every frame of an audit log, parsed in order (the chain is not checked).
inline std::vector<AuditFrame> audit_frames(const Bytes& log) {
  std::vector<AuditFrame> frames;
  size_t pos = 0;
  while (pos < log.size()) {
    auto f = parse_audit_frame(ByteView(log).subspan(pos));
    EXPECT_TRUE(f.ok()) << f.error();
    // Without a parsed size the start of the next frame is unknown, so the frames before the bad
    // one are returned.
    if (!f.ok()) break;
    pos += f->size;
    frames.push_back(*f);
  }
  return frames;
}

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "archive"; }
  fs::path file(const char* name) const { return root() / name; }

  // Any clock the caller put in the options is replaced by the fixture's. A failed open fails the
  // test and returns null.
  std::unique_ptr<Archive> open_archive(ArchiveOptions options = {}) {
    options.clock = clock_;
    auto a = archive_open(root(), options);
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Reads the log from disk, so the result is what has reached the file, oldest frame first.
  std::vector<std::string> audit_ops() {
    std::vector<std::string> ops;
    for (const AuditFrame& f : audit_frames(file_contents(file(AUDIT_LOG_FILE)))) ops.push_back(f.entry.op);
    return ops;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000'000);
};

}  // namespace brain_core
