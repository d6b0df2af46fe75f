// The maps snapshot file's records read back: many of them, decoded in runs
// side by side, come back as written and in order, and a damaged one
// anywhere refuses the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "mas/snapshot/maps_snapshot_file.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// More than two runs of records decoded side by side, the last one short.
constexpr size_t kRecords = 10'000;

MemoryId id_of(size_t i) {
  MemoryId id;
  for (size_t b = 0; b < 8; ++b) id.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  id.bytes[15] = 0x5a;
  return id;
}

// Records whose fields differ in length from one to the next, so that every
// run starts at its own place in a record's layout.
MemoryRecord record_of(size_t i) {
  MemoryRecord r;
  r.tags = {"user:u" + std::to_string(i % 7), std::string(i % 13, 'x')};
  if (i % 3 != 0) r.user_id = "u" + std::to_string(i % 7);
  if (i % 5 == 0) r.category = "café";
  if (i % 4 == 1) r.session_id = std::string(i % 40, 's');
  if (i % 2 == 0) r.ttl_days = static_cast<int64_t>(i);
  if (i % 9 == 0) r.superseded_by = id_of(i + 1);
  if (i % 11 == 0) r.previous_version_id = id_of(i - 1);
  r.created_at = static_cast<int64_t>(i) * 1000;
  r.importance = static_cast<float>(i % 100) / 100.0f;
  r.version = static_cast<uint32_t>(i % 3 + 1);
  r.flags = static_cast<uint16_t>(i % 4);
  r.layer = static_cast<uint8_t>(i % 5);
  return r;
}

class MapsSnapshotFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    maps_file::Writer w;
    const fs::path path = dir_.path() / "brain.maps.snap";
    ASSERT_TRUE(w.open(path));
    ASSERT_TRUE(w.header(WalPosition{1, 64}, maps_file::DedupShape{4, 2, 2}));
    ASSERT_TRUE(w.records_count(kRecords));
    for (size_t i = 0; i < kRecords; ++i) {
      starts_.push_back(w.written());
      ASSERT_TRUE(w.record(id_of(i), record_of(i)));
    }
    ASSERT_TRUE(w.dedup_count(0));
    ASSERT_TRUE(w.keys({}));
    ASSERT_TRUE(w.finish().ok());
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    file_ = std::move(*bytes);
  }
 protected:
  TempDir dir_;
  Bytes file_;
  std::vector<uint64_t> starts_;  // where each record begins in the file
};

TEST_F(MapsSnapshotFileTest, ManyRecordsComeBackAsWrittenInOrder) {
  auto parsed = maps_file::parse(file_);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->record_count, kRecords);
  EXPECT_GT(parsed->records.size(), 2u);
  size_t i = 0;
  for (const maps_file::RecordList& run : parsed->records) {
    for (const auto& [id, r] : run) {
      ASSERT_LT(i, kRecords);
      EXPECT_EQ(id, id_of(i)) << i;
      EXPECT_EQ(r, record_of(i)) << i;
      ++i;
    }
  }
  EXPECT_EQ(i, kRecords);

  // Walked without decoding: each record seen with its own bytes, in order.
  std::vector<uint64_t> seen;
  std::vector<MemoryId> ids;
  auto walked = maps_file::parse(file_, /*decode_records=*/false, [&](const MemoryId& id, ByteView whole) -> Status {
    seen.push_back(static_cast<uint64_t>(whole.data() - file_.data()));
    ids.push_back(id);
    return {};
  });
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_TRUE(walked->records.empty());
  EXPECT_EQ(seen, starts_);
  ASSERT_EQ(ids.size(), kRecords);
  EXPECT_EQ(ids.back(), id_of(kRecords - 1));
}

TEST_F(MapsSnapshotFileTest, ADamagedRecordInAnyRunRefusesTheFile) {
  // The first tag's first byte of record i: after the 16-byte id, the time
  // to live (1 byte, 9 when present), the tags' count and the tag's length.
  auto first_tag_byte = [&](size_t i) { return starts_[i] + 16 + (i % 2 == 0 ? 9 : 1) + 8 + 8; };
  // Record i's option tag of its time to live.
  auto ttl_tag = [&](size_t i) { return starts_[i] + 16; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      // The walk steps over texts; only the decoding of the record's run
      // finds them damaged.
      {"a text not UTF-8 in the first run", [&](Bytes& f) { f[first_tag_byte(17)] = 0xff; }},
      {"a text not UTF-8 in a middle run", [&](Bytes& f) { f[first_tag_byte(5000)] = 0xff; }},
      {"a text not UTF-8 in the last record", [&](Bytes& f) { f[first_tag_byte(kRecords - 1)] = 0xff; }},
      {"an option tag of 2", [&](Bytes& f) { f[ttl_tag(8193)] = 2; }},
      {"a tag list longer than the file", [&](Bytes& f) {
         const uint64_t at = starts_[4096] + 16 + 9;
         for (size_t b = 0; b < 8; ++b) f[at + b] = 0x7f;
       }},
  };
  for (const Case& c : cases) {
    Bytes damaged = file_;
    c.damage(damaged);
    auto parsed = maps_file::parse(damaged);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().find("maps snapshot damaged"), std::string::npos) << c.name << ": " << parsed.error();
  }
}

}  // namespace
}  // namespace brain_core
