// The audit log and its chain; reset of the whole archive.
#include <gtest/gtest.h>

#include "archive_test_support.hpp"
#include "core/digest.hpp"

namespace brain_core {
namespace {

using ArchiveAudit = ArchiveTest;

Digest32 chain_file(const fs::path& p) {
  Bytes b = file_contents(p);
  Digest32 d{};
  EXPECT_EQ(b.size(), 32u);
  if (b.size() == 32) std::copy(b.begin(), b.end(), d.begin());
  return d;
}

TEST_F(ArchiveAudit, FirstFrameByteForByte) {
  auto a = open_archive();
  ArchivedMemory m = make_memory("x", {}, false, /*timestamp=*/-5);  // a time before the epoch
  ASSERT_TRUE(a->archive_store(m).ok());

  const Bytes log = file_contents(file(AUDIT_LOG_FILE));
  ASSERT_EQ(log.size(), 93u);
  EXPECT_EQ((Bytes{log.begin(), log.begin() + 8}), (Bytes{0x54, 0x44, 0x55, 0x41, 49, 0, 0, 0}));
  const ByteView entry = ByteView(log).subspan(8, 49);
  AuditEntry expected{static_cast<uint64_t>(int64_t{-5}), "STORE", m.id, 0};
  const uint32_t crc = crc32(encode_audit_entry(expected));
  expected.checksum = crc;
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), encode_audit_entry(expected).begin()));
  // The checksum after the entry equals the one inside it: the CRC of the
  // entry with its last four bytes zeroed.
  Bytes zeroed(entry.begin(), entry.end());
  std::fill(zeroed.end() - 4, zeroed.end(), 0);
  EXPECT_EQ(crc32(zeroed), crc);
  const Bytes crc_bytes(log.begin() + 57, log.begin() + 61);
  EXPECT_EQ(crc_bytes, (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));

  Bytes chained(32, 0);
  chained.insert(chained.end(), entry.begin(), entry.end());
  chained.insert(chained.end(), crc_bytes.begin(), crc_bytes.end());
  const Digest32 head = sha256(chained);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), log.begin() + 61));
  EXPECT_EQ(a->chain_head(), head);
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), head);
  EXPECT_FALSE(fs::exists(file(AUDIT_TMP_FILE)));
}

TEST_F(ArchiveAudit, FrameSizesAndTimes) {
  auto a = open_archive();
  ArchivedMemory m = make_memory("content", {"t"}, false, /*timestamp=*/1000);
  ASSERT_TRUE(a->archive_store(m).ok());
  clock_->set_micros(2000);
  ASSERT_TRUE(a->archive_read(m.id).ok());
  clock_->set_micros(3000);
  ASSERT_TRUE(a->archive_delete(m.id).ok());
  const Bytes log = file_contents(file(AUDIT_LOG_FILE));
  EXPECT_EQ(log.size(), 93u + 92u + 94u);
  auto frames = audit_frames(log);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].entry.timestamp, 1000u);
  EXPECT_EQ(frames[1].entry.timestamp, 2000u);
  EXPECT_EQ(frames[2].entry.timestamp, 3000u);
  a->audit_chain_flush();  // audit.chain is saved in batches
  auto check = audit_verify_chain(root());
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check->frames, 3u);
  EXPECT_EQ(check->head, a->chain_head());
}

TEST_F(ArchiveAudit, VerificationFindsAnyChangedByte) {
  {
    auto a = open_archive();
    for (int i = 0; i < 4; ++i) {
      ArchivedMemory m = make_memory("m" + std::to_string(i), {"t"});
      ASSERT_TRUE(a->archive_store(m).ok());
      ASSERT_TRUE(a->archive_read(m.id).ok());
    }
  }
  ASSERT_TRUE(audit_verify_chain(root()).ok());
  const Bytes good = file_contents(file(AUDIT_LOG_FILE));
  // Every byte of the log counts: magic, length, entry, checksum and head.
  for (uint64_t at = 0; at < good.size(); at += 7) {
    flip_byte(file(AUDIT_LOG_FILE), at);
    auto check = audit_verify_chain(root());
    EXPECT_FALSE(check.ok()) << "byte " << at;
    overwrite_file(file(AUDIT_LOG_FILE), good);
  }
  // A torn last frame, a removed frame, a changed audit.chain.
  fs::resize_file(file(AUDIT_LOG_FILE), good.size() - 10);
  auto torn = audit_verify_chain(root());
  ASSERT_FALSE(torn.ok());
  EXPECT_NE(torn.error().find("torn frame"), std::string::npos) << torn.error();
  Bytes cut(good.begin(), good.begin() + 93);
  cut.insert(cut.end(), good.begin() + 93 + 92, good.end());
  overwrite_file(file(AUDIT_LOG_FILE), cut);
  EXPECT_FALSE(audit_verify_chain(root()).ok());
  overwrite_file(file(AUDIT_LOG_FILE), good);
  flip_byte(file(AUDIT_CHAIN_FILE), 0);
  EXPECT_FALSE(audit_verify_chain(root()).ok());
}

TEST_F(ArchiveAudit, BlockedTemporaryKeepsTheOldHead) {
  auto a = open_archive();
  ASSERT_TRUE(a->archive_store(make_memory("one")).ok());
  const Digest32 saved = chain_file(file(AUDIT_CHAIN_FILE));
  fs::create_directory(file(AUDIT_TMP_FILE));
  ASSERT_TRUE(a->archive_store(make_memory("two")).ok());
  EXPECT_NE(a->chain_head(), saved);
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), saved);
}

// audit.chain is replaced at most once per interval (and when a bound of
// unsaved frames is reached), when flushed, and at close; the head in memory
// always follows every frame.
TEST_F(ArchiveAudit, TheChainFileIsSavedInBatches) {
  ArchiveOptions options;
  options.chain_save_interval_nanos = 1'000'000;
  auto a = open_archive(options);
  ASSERT_TRUE(a->archive_store(make_memory("first")).ok());
  const Digest32 after_first = a->chain_head();
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), after_first);  // nothing saved before: at once
  ASSERT_TRUE(a->archive_store(make_memory("second")).ok());
  ASSERT_TRUE(a->archive_store(make_memory("third")).ok());
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), after_first);
  EXPECT_EQ(a->audit_unsaved_frames(), 2u);

  clock_->advance_micros(1000);  // the interval has passed: the next frame saves
  ASSERT_TRUE(a->archive_store(make_memory("fourth")).ok());
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), a->chain_head());
  EXPECT_EQ(a->audit_unsaved_frames(), 0u);

  ASSERT_TRUE(a->archive_store(make_memory("fifth")).ok());
  EXPECT_NE(chain_file(file(AUDIT_CHAIN_FILE)), a->chain_head());
  a->audit_chain_flush();
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), a->chain_head());

  // The frame bound saves without the clock moving.
  for (uint32_t i = 0; i < ARCHIVE_CHAIN_SAVE_MAX_FRAMES; ++i) {
    ASSERT_TRUE(a->audit_append("READ", MemoryId::random_v4(), 1).ok());
  }
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), a->chain_head());

  ASSERT_TRUE(a->archive_store(make_memory("last")).ok());
  const Digest32 last = a->chain_head();
  a.reset();  // close saves
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), last);
  ASSERT_TRUE(audit_verify_chain(root()).ok());
}

// A process that dies after writing a frame but before replacing audit.chain
// leaves the saved head behind the log: the next open continues from the
// log's last frame, so the chain stays whole.
TEST_F(ArchiveAudit, OpenCatchesUpWithFramesTheSavedHeadMissed) {
  std::vector<ArchivedMemory> ms;
  Bytes behind;
  {
    auto a = open_archive();
    for (int i = 0; i < 5; ++i) {
      ms.push_back(make_memory("m" + std::to_string(i)));
      ASSERT_TRUE(a->archive_store(ms.back()).ok());
      if (i == 1) behind = file_contents(file(AUDIT_CHAIN_FILE));
    }
  }
  overwrite_file(file(AUDIT_CHAIN_FILE), behind);
  {
    auto a = open_archive();
    ASSERT_TRUE(a->archive_read(ms[0].id).ok());
  }
  auto check = audit_verify_chain(root());
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check->frames, 6u);

  // audit.chain missing after the very first frame: the chain starts at the log's start.
  fs::remove_all(root());
  {
    auto a = open_archive();
    ASSERT_TRUE(a->archive_store(make_memory("first")).ok());
  }
  fs::remove(file(AUDIT_CHAIN_FILE));
  {
    auto a = open_archive();
    ASSERT_TRUE(a->archive_store(make_memory("second")).ok());
  }
  ASSERT_TRUE(audit_verify_chain(root()).ok());
}

TEST_F(ArchiveAudit, WrongLengthChainFileRestartsFromZero) {
  {
    auto a = open_archive();
    ASSERT_TRUE(a->archive_store(make_memory("one")).ok());
  }
  overwrite_file(file(AUDIT_CHAIN_FILE), Bytes(31, 1));
  auto a = open_archive();
  EXPECT_EQ(a->chain_head(), Digest32{});
  ASSERT_TRUE(a->archive_store(make_memory("two")).ok());
  // The new frame chains from zero, not from the frame before it.
  auto frames = audit_frames(file_contents(file(AUDIT_LOG_FILE)));
  ASSERT_EQ(frames.size(), 2u);
  const Bytes log = file_contents(file(AUDIT_LOG_FILE));
  auto second = parse_audit_frame(ByteView(log).subspan(93));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->head, audit_next_head(Digest32{}, second->entry_bytes, second->checksum));
}

TEST_F(ArchiveAudit, TornLogTailIsReportedNotFatal) {
  ArchivedMemory m = make_memory("kept");
  {
    auto a = open_archive();
    ASSERT_TRUE(a->archive_store(m).ok());
    ASSERT_TRUE(a->archive_read(m.id).ok());
  }
  fs::resize_file(file(AUDIT_LOG_FILE), 93 + 50);  // the READ frame cut in the middle
  auto a = open_archive();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a->archive_read(m.id))->content, "kept");
  a.reset();
  auto check = audit_verify_chain(root());
  ASSERT_FALSE(check.ok());
  EXPECT_NE(check.error().find("frame at offset 93"), std::string::npos) << check.error();
}

using ArchiveReset = ArchiveTest;

TEST_F(ArchiveReset, EmptiesEverythingAndStaysUsable) {
  auto a = open_archive();
  a->archive_enable_encryption("pw", test_salt());
  ArchivedMemory plain = make_memory("plain", {"tag-a"});
  ArchivedMemory secret = make_memory("secret", {"user:erin"}, true);
  ASSERT_TRUE(a->archive_store(plain).ok());
  ASSERT_TRUE(a->archive_store(secret).ok());
  ASSERT_TRUE(a->archive_read(plain.id).ok());

  Status s = a->archive_reset();
  ASSERT_TRUE(s.ok()) << s.error();
  for (const char* f : {ARCHIVE_LOG_FILE, ARCHIVE_PAYLOAD_FILE, ARCHIVE_PII_FILE, ARCHIVE_TAGS_FILE, AUDIT_LOG_FILE}) {
    EXPECT_EQ(fs::file_size(file(f)), 0u) << f;
  }
  EXPECT_EQ(chain_file(file(AUDIT_CHAIN_FILE)), Digest32{});
  EXPECT_EQ(a->chain_head(), Digest32{});
  EXPECT_EQ(folder_names(root()), (std::set<std::string>{"archive_log.dat", "archive_payloads.dat", "pii.enc",
                                                         "archive_tags.dat", "audit.log", "audit.chain",
                                                         "archive_uuid.idx", "archive_time.idx", "archive_tags.idx"}));
  EXPECT_FALSE(*a->archive_contains(plain.id));
  EXPECT_FALSE(a->archive_read(secret.id)->has_value());
  const Digest32 key = sha256_digest(as_bytes("tag-a"));
  EXPECT_FALSE(ArchiveTestPeer::tags_index(*a).get(ByteView(key.data(), 32))->has_value());

  // Keys survive the reset; the chain starts again from zero.
  ASSERT_TRUE(a->archive_store(secret).ok());
  EXPECT_EQ((*a->archive_read(secret.id))->content, "secret");
  a->audit_chain_flush();
  auto check = audit_verify_chain(root());
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check->frames, 2u);
}

TEST_F(ArchiveReset, LeftoverPlaceholdersAreReplaced) {
  auto a = open_archive();
  overwrite_file(file("archive.reset.dummy"), as_bytes("stale"));
  fs::create_directories(file("archive_uuid.reset.dummy.idx") / "junk");
  ASSERT_TRUE(a->archive_store(make_memory("x")).ok());
  ASSERT_TRUE(a->archive_reset().ok());
  EXPECT_FALSE(fs::exists(file("archive.reset.dummy")));
  EXPECT_FALSE(fs::exists(file("archive_uuid.reset.dummy.idx")));
}

}  // namespace
}  // namespace brain_core
