// The log writer: record bytes, sealing, size limits, the flush rule,
// rotation into kept segments, and what failed writes, flushes and renames do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/digest.hpp"
#include "security/key_derivation.hpp"
#include "wal/wal_group_commit.hpp"
#include "wal/wal_segments.hpp"
#include "wal_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every byte of the key is `fill`, so a test can build the same key a second time to reopen or
// unseal what it wrote.
DataKey test_key(uint8_t fill) {
  std::array<uint8_t, kDataKeySize> k;
  k.fill(fill);
  return DataKey(k);
}

// A file layer that counts flushes and can be told to fail one operation.
class ScriptedFiles : public WalFileLayer {
 public:
  // Counts the call before deciding its outcome, so failed writes count too. With
  // fail_append_after_bytes at 0 or more, it leaves a real partial write on the file and reports
  // an error, as a full disk would.
  Status append(File& f, std::span<const struct iovec> parts) override {
    ++appends;
    if (fail_append_after_bytes >= 0) {
      // Write only the first bytes of the record, then report the failure.
      size_t left = static_cast<size_t>(fail_append_after_bytes);
      Bytes part;
      for (const auto& v : parts) {
        // Takes bytes from the parts in order until `left` is used up; from then on n is 0 and
        // later parts add nothing. The cut may therefore fall inside any part.
        const size_t n = std::min(left, v.iov_len);
        part.insert(part.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + n);
        left -= n;
      }
      Status ignored = f.append(part);
      (void)ignored;
      // The failure fires once: the next append goes through to the real file, which lets a test
      // check that the log carries on.
      fail_append_after_bytes = -1;
      return fail("write " + f.path().string() + ": No space left on device");
    }
    return f.append(parts);
  }
  // The count rises even when the flush is made to fail, so an unchanged `syncs` proves that no
  // flush was attempted at all.
  Status datasync(File& f) override {
    ++syncs;
    if (fail_sync) return fail("fdatasync " + f.path().string() + ": Input/output error");
    return f.datasync();
  }
  Status start_writeback(File& f, uint64_t offset, uint64_t length) override {
    // The range is noted before the failure is reported, so working and failing runs can be
    // checked against the same list.
    writebacks.emplace_back(offset, length);
    if (fail_writeback) return fail("sync_file_range " + f.path().string() + ": Input/output error");
    return f.start_writeback(offset, length);
  }
  Status rename_new(const fs::path& from, const fs::path& to) override {
    // Counts down, so a value of 1 fails a single rename and lets the retry reach the real one.
    if (fail_renames > 0) {
      --fail_renames;
      return fail("rename " + from.string() + ": Read-only file system");
    }
    return WalFileLayer::rename_new(from, to);
  }

  int appends = 0;
  int syncs = 0;
  std::vector<std::pair<uint64_t, uint64_t>> writebacks;  // offset, length
  // Stays in force until the test clears it, unlike the append failure, which resets itself.
  bool fail_sync = false;
  bool fail_writeback = false;
  int fail_renames = 0;
  // How many bytes of the next append reach the file before it fails. 0 fails without writing a
  // byte, so -1 is what means no failure.
  int64_t fail_append_after_bytes = -1;
};

// Adds a scripted file layer to the log fixture. The test and the log share that object, so a test
// can switch failures on and read the counters while the log is open.
class WalWriterTest : public WalFixture {
 protected:
  std::shared_ptr<ScriptedFiles> files_ = std::make_shared<ScriptedFiles>();

  // A log keeps the file layer that `files_` pointed to when its options were built, so a test
  // that replaces `files_` must do so before calling this. The clock is left unset here because
  // open_log puts the manual one in.
  WalOptions scripted(uint64_t max_bytes = kWalDefaultMaxBytes) {
    WalOptions o;
    o.max_bytes = max_bytes;
    o.files = files_;
    return o;
  }
  // Replays the log from its front and returns the put and forget ids in order. A replay error is
  // recorded without ending the test, and the ids seen up to then are still returned.
  std::vector<MemoryId> replayed_ids(WriteAheadLog& log) {
    RecordingVisitor v;
    WalStatus s = wal_replay_front(log, v);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return v.ids();
  }
};

// The 150 bytes are a 4-byte payload length, a 4-byte header length, 128 header bytes, 10 payload
// bytes and a 4-byte checksum.
TEST_F(WalWriterTest, TenBytePayloadMakesA150ByteRecord) {
  auto log = open_log();
  const WalHeader h = wal_test_header(1);
  ASSERT_TRUE(wal_append(*log, h, to_bytes("0123456789")).ok());
  const Bytes b = wal_file_bytes(log_path());
  ASSERT_EQ(b.size(), 150u);
  // Both length words are little-endian: 0x0A is the 10-byte payload, 0x80 the 128-byte header.
  EXPECT_THAT(Bytes(b.begin(), b.begin() + 8), ElementsAre(0x0A, 0, 0, 0, 0x80, 0, 0, 0));
  const WalHeaderBytes hb = wal_header_serialize(h);
  EXPECT_EQ(std::memcmp(b.data() + 8, hb.data(), 128), 0);
  EXPECT_EQ(std::memcmp(b.data() + 136, "0123456789", 10), 0);
  // The checksum covers everything before it, the length words included: 8 + 128 + 10 = 146 bytes.
  EXPECT_EQ(load_le32(b.data() + 146), crc32(ByteView(b.data(), 146)));
  EXPECT_EQ(log->size(), 150u);
}

// 140 bytes is the fixed cost of a record: 8 for the lengths, 128 for the header, 4 for the
// checksum. With no payload the checksum follows the header directly, at offset 136.
TEST_F(WalWriterTest, EmptyPayloadMakesA140ByteRecord) {
  auto log = open_log();
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), {}).ok());
  const Bytes b = wal_file_bytes(log_path());
  ASSERT_EQ(b.size(), 140u);
  EXPECT_EQ(load_le32(b.data()), 0u);
  EXPECT_EQ(load_le32(b.data() + 136), crc32(ByteView(b.data(), 136)));
}

TEST_F(WalWriterTest, SealedPayloadIs28BytesLongerAndOpensWithTheKey) {
  WalOptions o;
  o.key = test_key(7);
  auto log = open_log(std::move(o));
  ASSERT_TRUE(log->sealed());
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), to_bytes("0123456789")).ok());
  const Bytes b = wal_file_bytes(log_path());
  ASSERT_EQ(b.size(), 178u);
  // The length word holds the sealed size, 10 + 28 = 38, so a reader can step over the record
  // without the key. The whole record is 8 + 128 + 38 + 4 = 178 bytes.
  EXPECT_EQ(load_le32(b.data()), 38u);
  // The checksum is taken over the sealed bytes as stored, so damage can be found without
  // unsealing.
  EXPECT_EQ(load_le32(b.data() + 174), crc32(ByteView(b.data(), 174)));
  auto plain = open_sealed_payload(test_key(7), ByteView(b.data() + 136, 38), kWalSealTexts);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, to_bytes("0123456789"));
}

// The limit applies to the payload as stored. The same MAX_PAYLOAD_LEN bytes fit a plain log but
// not a sealed one, where sealing adds 28 bytes.
TEST_F(WalWriterTest, PayloadLimitCountsTheSealingOverhead) {
  auto plain_log = open_log();
  Bytes big(MAX_PAYLOAD_LEN + 1, 0x5A);
  WalStatus s = wal_append(*plain_log, wal_test_header(1), big);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, WalErrorKind::kInvalidInput);
  EXPECT_EQ(s.error().message, "payload exceeds maximum allowed size");
  // The size is checked before anything is written, so a refused append leaves the file empty.
  EXPECT_EQ(wal_file_bytes(log_path()).size(), 0u);

  WalOptions o;
  o.key = test_key(1);
  auto sealed = wal_open(dir_.path() / "sealed.wal", std::move(o));
  ASSERT_TRUE(sealed.ok());
  const ByteView exact(big.data(), MAX_PAYLOAD_LEN);
  s = wal_append(**sealed, wal_test_header(1), exact);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "payload exceeds maximum allowed size");
  EXPECT_EQ(wal_file_bytes(dir_.path() / "sealed.wal").size(), 0u);

  // A payload of exactly the limit is accepted, and the earlier refusal has not stopped this log
  // from taking appends.
  ASSERT_TRUE(wal_append(*plain_log, wal_test_header(1), exact).ok());
  EXPECT_EQ(plain_log->size(), MAX_PAYLOAD_LEN + 140);
}

TEST_F(WalWriterTest, FlushesAfterOneSecondOrOneMebibyte) {
  auto log = open_log(scripted());
  const Bytes small(100, 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wal_append(*log, wal_test_header(1), small).ok());
  // One microsecond short of a second since the open. The sixth record brings the unsynced total
  // to 6 * 240 = 1,440 bytes, so neither condition for a flush is met.
  clock_->advance_micros(999'999);
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), small).ok());
  EXPECT_EQ(files_->syncs, 0);  // within one second of the open, far below 1 MiB
  // Now exactly one second has passed, which is enough: the next append flushes, and its own bytes
  // are included, since nothing is left unsynced.
  clock_->advance_micros(1);
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), small).ok());
  EXPECT_EQ(files_->syncs, 1);
  EXPECT_EQ(log->unsynced(), 0u);

  // 1 MiB unsynced flushes without any time passing.
  const Bytes quarter(262'144 - 140, 2);
  // Each of these records is exactly 262,144 bytes with its 140 bytes of framing. Three make
  // 786,432, still under 1 MiB; the fourth makes 1,048,576 and flushes, so reaching the limit is
  // enough.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wal_append(*log, wal_test_header(1), quarter).ok());
  EXPECT_EQ(files_->syncs, 1);
  EXPECT_EQ(log->unsynced(), 3u * 262'144);
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), quarter).ok());
  EXPECT_EQ(files_->syncs, 2);
}

// Between flushes, writeback of what was appended starts once 256 KiB have
// gathered: the ranges follow each other from the last flush, none at the
// append that flushes. A failed start changes nothing the caller sees.
TEST_F(WalWriterTest, WritebackStartsEveryQuarterMebibyteBetweenFlushesAndItsFailureIsHarmless) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  const Bytes payload(100'000, 3);
  // Two records (200,280 bytes) stay below 256 KiB and three (300,420) pass it, so a start is due
  // at every third record. Ten records make 1,001,400 bytes, eleven make 1,101,540, which passes 1
  // MiB.
  const uint64_t record = 100'000 + 140;
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing starts" : "working starts");
    TempDir dir;
    // A fresh layer for each round, set before scripted() copies the pointer, so that counts and
    // ranges from the first round do not carry over.
    files_ = std::make_shared<ScriptedFiles>();
    files_->fail_writeback = failing;
    auto opened = wal_open(dir.path() / "wb.wal", scripted());
    ASSERT_TRUE(opened.ok());
    WriteAheadLog& log = **opened;
    // Eleven records cross 1 MiB: the eleventh flushes.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(wal_append(log, wal_test_header(1), payload).ok()) << i;
    EXPECT_EQ(files_->syncs, 1);
    // Starts come at the third, sixth and ninth records. The tenth and eleventh gather 200,280
    // bytes, too few for another start, and the flush then covers them.
    EXPECT_EQ(files_->writebacks, (Ranges{{0, 3 * record}, {3 * record, 3 * record}, {6 * record, 3 * record}}));
    // After the flush the count starts again from its end.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wal_append(log, wal_test_header(1), payload).ok()) << i;
    ASSERT_EQ(files_->writebacks.size(), 4u);
    // The new range begins at the flushed end, 11 * 100,140 = 1,101,540, and not at the end of the
    // last writeback range.
    EXPECT_EQ(files_->writebacks.back(), std::make_pair(11 * record, 3 * record));
    EXPECT_EQ(log.size(), 14 * record);
    EXPECT_FALSE(log.poisoned());
    EXPECT_EQ(wal_file_bytes(dir.path() / "wb.wal").size(), 14 * record);
  }
}

TEST_F(WalWriterTest, SyncOnDemandFlushesOnlyWhatIsUnsyncedAndAFailurePoisons) {
  auto log = open_log(scripted());
  ASSERT_TRUE(wal_sync(*log).ok());
  EXPECT_EQ(files_->syncs, 0);  // nothing unsynced: no flush
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), to_bytes("a")).ok());
  EXPECT_GT(log->unsynced(), 0u);
  ASSERT_TRUE(wal_sync(*log).ok());
  EXPECT_EQ(files_->syncs, 1);
  EXPECT_EQ(log->unsynced(), 0u);

  // A record has to be waiting here: with nothing unsynced wal_sync makes no flush, and the
  // scripted failure would never be reached.
  ASSERT_TRUE(wal_append(*log, wal_test_header(2), to_bytes("b")).ok());
  files_->fail_sync = true;
  ASSERT_FALSE(wal_sync(*log).ok());
  EXPECT_TRUE(log->poisoned());
  files_->fail_sync = false;
  EXPECT_FALSE(wal_sync(*log).ok());  // a failed sync is never retried and trusted
}

TEST_F(WalWriterTest, RotationKeepsNumberedSegments) {
  auto log = open_log(scripted(1'048'576));
  const Bytes payload(60, 3);  // 200-byte records
  // 5,242 records of 200 bytes make 1,048,400, which is 176 below the limit, so the log has not
  // rotated yet.
  for (int i = 1; i <= 5242; ++i) ASSERT_TRUE(wal_append(*log, wal_test_header(1), payload).ok());
  EXPECT_EQ(log->size(), 1'048'400u);
  EXPECT_FALSE(fs::exists(wal_segment_path(log_path(), 1)));
  ASSERT_TRUE(wal_append(*log, wal_test_header(2), payload).ok());  // size 1,048,600: crosses the limit
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  const fs::path first = dir_.path() / "brain.walold.000001";
  ASSERT_TRUE(fs::exists(first));
  EXPECT_EQ(fs::file_size(first), 1'048'600u);  // the record that crossed the limit stays in the segment

  // The same count again, 5,242 + 1, fills and rotates the second segment. The append after it
  // starts a new live file.
  for (int i = 1; i <= 5243; ++i) ASSERT_TRUE(wal_append(*log, wal_test_header(3), payload).ok());
  EXPECT_TRUE(fs::exists(dir_.path() / "brain.walold.000002"));
  EXPECT_TRUE(fs::exists(first));  // nothing is ever deleted
  ASSERT_TRUE(wal_append(*log, wal_test_header(4), payload).ok());
  EXPECT_EQ(fs::file_size(log_path()), 200u);

  // Readers walk both segments, then the live file, in append order.
  std::vector<MemoryId> ids = replayed_ids(*log);
  ASSERT_EQ(ids.size(), 2u * 5243 + 1);
  // Index 5241 is the last record before the crossing one, 5242 is the crossing record that ends
  // the first segment, and 5243 is the first record of the second segment.
  EXPECT_EQ(ids[5241], wal_test_id(1));
  EXPECT_EQ(ids[5242], wal_test_id(2));
  EXPECT_EQ(ids[5243], wal_test_id(3));
  EXPECT_EQ(ids.back(), wal_test_id(4));
}

TEST(WalSegmentNames, FollowTheLogsName) {
  // A name ending in .wal, or with no extension, gets .walold. Another extension is kept and has
  // "old" added to it.
  EXPECT_EQ(wal_rotated_base("/d/brain.wal"), fs::path("/d/brain.walold"));
  EXPECT_EQ(wal_rotated_base("/d/brain"), fs::path("/d/brain.walold"));
  EXPECT_EQ(wal_rotated_base("/d/x.log"), fs::path("/d/x.logold"));
  // An extension that is not valid UTF-8 cannot be extended as text, so the name falls back to
  // .walold.
  EXPECT_EQ(wal_rotated_base(std::string("/d/x.\xff\xfe")), fs::path("/d/x.walold"));
  EXPECT_EQ(wal_segment_path("/d/brain.wal", 42), fs::path("/d/brain.walold.000042"));
  // Six digits is the least width, not a cap: a larger number is written out in full.
  EXPECT_EQ(wal_segment_path("/d/brain.wal", 1234567), fs::path("/d/brain.walold.1234567"));
}

TEST_F(WalWriterTest, SegmentsListInNumberOrderAndIgnoreOtherFiles) {
  // Files are picked by name alone, since these are all empty. A missing number, a non-digit, a
  // further suffix or another log's name each rule a file out, and the gaps between numbers do no
  // harm.
  for (const char* name : {"brain.walold.000010", "brain.walold.000002", "brain.walold.1000000", "brain.walold",
                           "brain.walold.00000x", "brain.walold.000003.tmp", "other.walold.000001"}) {
    wal_write_bytes(dir_.path() / name, {});
  }
  auto segs = wal_list_segments(log_path());
  ASSERT_TRUE(segs.ok());
  std::vector<uint64_t> numbers;
  for (const auto& s : *segs) numbers.push_back(s.number);
  EXPECT_THAT(numbers, ElementsAre(2, 10, 1000000));
}

TEST_F(WalWriterTest, FailedRotationIsAWarningAndIsRetriedAtTheNextAppend) {
  WalLogCapture logs;
  auto log = open_log(scripted(1000));
  const Bytes payload(60, 3);
  // Five records make exactly 1,000 bytes, equal to the limit, and the log does not rotate: the
  // size has to go past the limit.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wal_append(*log, wal_test_header(1), payload).ok());
  files_->fail_renames = 1;
  // The sixth record crosses the limit; the rename fails, the append does not.
  ASSERT_TRUE(wal_append(*log, wal_test_header(2), payload).ok());
  EXPECT_EQ(fs::file_size(log_path()), 1200u);
  EXPECT_FALSE(fs::exists(wal_segment_path(log_path(), 1)));
  ASSERT_EQ(logs.at("warning").size(), 1u);
  EXPECT_THAT(logs.at("warning")[0], HasSubstr("WAL rotation failed, tried again at the next append: rename "));

  // The seventh record joins the six in the over-long live file, 7 * 200 = 1,400 bytes, and then
  // the rename succeeds. Rotation comes after the write, so the segment holds all seven.
  ASSERT_TRUE(wal_append(*log, wal_test_header(3), payload).ok());
  EXPECT_EQ(fs::file_size(wal_segment_path(log_path(), 1)), 1400u);
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  EXPECT_THAT(replayed_ids(*log), ElementsAre(wal_test_id(1), wal_test_id(1), wal_test_id(1), wal_test_id(1),
                                              wal_test_id(1), wal_test_id(2), wal_test_id(3)));
}

TEST_F(WalWriterTest, FailedSyncFailsThatAppendAndEveryLaterOneUntilReopened) {
  WalLogCapture logs;
  auto log = open_log(scripted());
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), to_bytes("a")).ok());
  files_->fail_sync = true;
  // Makes a flush due, so the next append is the one that meets the failing sync.
  clock_->advance_secs(1);
  WalStatus s = wal_append(*log, wal_test_header(2), to_bytes("b"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "fdatasync " + log_path().string() + ": Input/output error");
  EXPECT_TRUE(log->poisoned());

  // The device recovers, but a sync that failed once is never trusted again.
  files_->fail_sync = false;
  const int syncs_before = files_->syncs;
  for (int i = 0; i < 3; ++i) {
    // A flush would be due by time on each round, so an unchanged sync count shows that the append
    // is turned away before it gets that far.
    clock_->advance_secs(1);
    s = wal_append(*log, wal_test_header(3), to_bytes("c"));
    ASSERT_FALSE(s.ok());
    // The refusal carries the text of the flush failure that caused it, so the cause can be read
    // from any later error.
    EXPECT_THAT(s.error().message, HasSubstr("wal refuses appends until it is opened again: fdatasync "));
  }
  EXPECT_EQ(files_->syncs, syncs_before);  // no retried sync
  // Each record is 140 + 1 bytes. The record whose flush failed stays on the file; the three
  // refused ones never reached it.
  EXPECT_EQ(fs::file_size(log_path()), 2u * 141);  // nothing written after the failure
  WalStatus probe = wal_scan_repair(*log);
  ASSERT_FALSE(probe.ok());  // the probes see it too
  EXPECT_THAT(probe.error().message, HasSubstr("refuses appends"));
  EXPECT_FALSE(logs.at("error").empty());

  log.reset();
  auto reopened = open_log(scripted());
  ASSERT_TRUE(wal_append(*reopened, wal_test_header(4), to_bytes("d")).ok());
  // Record 2 is replayed although its append reported an error: a failed flush means the record
  // may not last, not that it is absent. Callers must allow for that.
  EXPECT_THAT(replayed_ids(*reopened), ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(4)));
}

// The second record takes the log to 400 bytes, past its limit of 300. No time has passed and 1
// MiB is far off, so the flush that fails here is the one rotation makes.
TEST_F(WalWriterTest, FailedSyncDuringRotationFailsTheAppend) {
  auto log = open_log(scripted(300));
  ASSERT_TRUE(wal_append(*log, wal_test_header(1), Bytes(60, 1)).ok());
  files_->fail_sync = true;
  WalStatus s = wal_append(*log, wal_test_header(2), Bytes(60, 1));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(log->poisoned());
  // Rotation flushes before it renames, so a failed flush leaves no segment behind.
  EXPECT_FALSE(fs::exists(wal_segment_path(log_path(), 1)));
}

TEST_F(WalWriterTest, PartWrittenRecordIsCutBackSoLaterRecordsStayReadable) {
  auto log = open_log(scripted());
  append_stores(*log, 2);
  const uint64_t before = fs::file_size(log_path());
  // 70 bytes are the 8 bytes of lengths and 62 of the 128 header bytes.
  files_->fail_append_after_bytes = 70;  // the length words and part of the header reach the file
  WalStatus s = wal_append(*log, wal_test_header(9), encode_mas_wal_payload(wal_test_store_payload(9)));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, WalErrorKind::kOs);
  EXPECT_EQ(fs::file_size(log_path()), before);
  // Since the file was cut back to its old end, the log can go on; it need not refuse appends as
  // it does after a failed flush.
  EXPECT_FALSE(log->poisoned());
  append_ok(*log, wal_test_header(3), wal_test_store_payload(3));

  // The capture starts after the failed append, so it holds what the replay logs. No warning means
  // that the replay met no damaged bytes between records 2 and 3.
  WalLogCapture logs;
  EXPECT_THAT(replayed_ids(*log), ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(3)));
  EXPECT_TRUE(logs.at("warning").empty());
}

TEST_F(WalWriterTest, OpenKeepsExistingRecordsAndAppendsAfterThem) {
  {
    // The inner scope closes the first log before the file is opened again.
    auto log = open_log();
    append_stores(*log, 2);
  }
  auto log = open_log();
  EXPECT_EQ(log->size(), fs::file_size(log_path()));
  append_ok(*log, wal_test_header(3), wal_test_store_payload(3));
  EXPECT_THAT(replayed_ids(*log), ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(3)));
  auto len = log->file_length();
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, log->size());
}

// Opening creates the log file but not its folder; a missing parent comes back as an
// operating-system error.
TEST_F(WalWriterTest, OpenNeedsTheParentFolder) {
  auto r = wal_open(dir_.path() / "missing" / "brain.wal", WalOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, WalErrorKind::kOs);
  EXPECT_THAT(r.error().message, HasSubstr("No such file or directory"));
}

TEST_F(WalWriterTest, OpenFromTheConfigurationTakesLimitAndKey) {
  BrainConfig config = default_config();
  // The salt file is placed in the temporary folder, so the test leaves nothing outside it.
  config.salt_path = dir_.path() / "velmorinth.salt";
  config.wal_max_bytes = 2'000'000;
  config.wal_encrypt_at_rest = true;
  config.wal_key = "correct horse";
  auto r = wal_open(log_path(), config, clock_);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)->max_bytes(), 2'000'000u);
  EXPECT_TRUE((*r)->sealed());

  config.wal_encrypt_at_rest = false;  // a key alone does not seal the log
  auto plain = wal_open(dir_.path() / "plain.wal", config, clock_);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->sealed());
}

// ---- group commit ----

// Holds a group's leader until `callers` appends are queued, so that they
// meet in one group whatever order their threads run in.
struct MeetingGate {
  explicit MeetingGate(int callers) : callers(callers) {}
  // The hooks keep a pointer to this gate, so it must outlive every append made through `groups`.
  // Installing another gate replaces both hooks.
  void install(WalGroupCommit& groups) {
    groups.test_after_queue = [this] {
      std::lock_guard<std::mutex> hold(mutex);
      ++queued;
      met.notify_all();
    };
    groups.test_before_lead = [this] {
      std::unique_lock<std::mutex> hold(mutex);
      // The count is tested under the mutex before waiting, so callers that queued earlier are not
      // missed. It is never reset, so a later leader passes straight through. If fewer than
      // `callers` appends are queued, the leader waits forever.
      met.wait(hold, [&] { return queued >= callers; });
    };
  }
  int callers;
  // Guarded by `mutex`, as the hooks run on the callers' threads.
  int queued = 0;
  std::mutex mutex;
  std::condition_variable met;
};

// Runs several callers on their own threads against one log. The gate makes them meet in one
// group, which lets the tests count writes exactly.
class WalGroupCommitTest : public WalWriterTest {
 protected:
  // Each caller appends its own store records (ids given) at the same time;
  // returns each caller's outcome.
  std::vector<WalStatus> append_together(WriteAheadLog& log, WalGroupCommit& groups,
                                         const std::vector<std::vector<uint8_t>>& callers) {
    MeetingGate gate(static_cast<int>(callers.size()));
    gate.install(groups);
    std::mutex log_mutex;
    // Writes a whole group with one call. The lock keeps two groups from writing to the log at
    // once.
    auto write = [&](std::span<const WalPreparedRecords* const> g) {
      std::lock_guard<std::mutex> hold(log_mutex);
      return wal_write_prepared(log, g);
    };
    // Sized before the threads start, and each thread fills its own slot, so the slots need no
    // lock.
    std::vector<std::optional<WalStatus>> outcomes(callers.size());
    std::vector<std::thread> threads;
    for (size_t c = 0; c < callers.size(); ++c) {
      // `c` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, c] {
        // The payloads are all encoded before the records are built and live until append returns,
        // so the records may refer to them.
        std::vector<Bytes> payloads;
        for (uint8_t n : callers[c]) payloads.push_back(encode_mas_wal_payload(wal_test_store_payload(n)));
        std::vector<WalRecordInput> records;
        for (size_t i = 0; i < payloads.size(); ++i) records.push_back({wal_test_header(callers[c][i]), payloads[i]});
        outcomes[c] = groups.append(records, write);
      });
    }
    // Joining first makes it safe to read the outcomes, and keeps the gate and the mutex alive for
    // as long as a thread can use them.
    for (auto& t : threads) t.join();
    std::vector<WalStatus> out;
    for (auto& o : outcomes) out.push_back(std::move(*o));
    return out;
  }
};

TEST_F(WalGroupCommitTest, AppendsThatMeetAreWrittenInOneWriteAndReadBackWhole) {
  auto log = open_log(scripted());
  // The group commit gets the log's own key because records are prepared there, before the log's
  // write function sees them.
  WalGroupCommit groups(log->sealing_key());
  const auto outcomes = append_together(*log, groups, {{1, 2}, {3}});
  for (const WalStatus& s : outcomes) ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(files_->appends, 1);
  // Each caller's records stay together and in order.
  const std::vector<MemoryId> ids = replayed_ids(*log);
  ASSERT_EQ(ids.size(), 3u);
  // Which caller is queued first depends on the threads, so both orders are accepted; record 2
  // must directly follow record 1 in either.
  const bool first_caller_first = ids[0] == wal_test_id(1);
  EXPECT_THAT(ids, first_caller_first ? ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(3))
                                      : ElementsAre(wal_test_id(3), wal_test_id(1), wal_test_id(2)));
  EXPECT_EQ(log->size(), fs::file_size(log_path()));
}

TEST_F(WalGroupCommitTest, SealedGroupOpensWithTheLogsKey) {
  WalOptions o = scripted();
  o.key = test_key(7);
  auto log = open_log(o);
  WalGroupCommit groups(log->sealing_key());
  const auto outcomes = append_together(*log, groups, {{1}, {2}});
  for (const WalStatus& s : outcomes) ASSERT_TRUE(s.ok()) << s.error().message;
  log.reset();
  // The second open reads the sealed group back from disk with the same key, through a new file
  // layer.
  o.files = std::make_shared<ScriptedFiles>();
  auto reopened = open_log(o);
  EXPECT_THAT(replayed_ids(*reopened), ::testing::UnorderedElementsAre(wal_test_id(1), wal_test_id(2)));
}

// A failed group write fails every caller of the group; none is acknowledged.
TEST_F(WalGroupCommitTest, FailedWriteOrFlushFailsEveryCallerOfTheGroup) {
  struct Case {
    const char* name;
    std::function<void(ScriptedFiles&, ManualClock&)> arrange;
    bool poisoned;      // the log refuses appends afterwards
    bool bytes_stay;    // the group's bytes are on the file (written, then the flush failed)
  };
  const Case cases[] = {
      {"write fails part-way through the second caller's record",
       [](ScriptedFiles& f, ManualClock&) {
         // This is the full size of the group's first record, so adding 40 puts the cut inside the
         // second. Memories 5 and 6 have texts of equal length, so it does not matter which caller
         // comes first.
         const uint64_t first = kWalFrameOverhead + encode_mas_wal_payload(wal_test_store_payload(5)).size();
         f.fail_append_after_bytes = static_cast<int64_t>(first + 40);
       },
       false, false},
      {"write fails before any byte", [](ScriptedFiles& f, ManualClock&) { f.fail_append_after_bytes = 0; }, false,
       false},
      {"flush after the write fails",
       [](ScriptedFiles& f, ManualClock& c) {
         f.fail_sync = true;
         // Makes the flush due at the group's append, so the write succeeds and then the flush
         // fails.
         c.advance_secs(1);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    files_ = std::make_shared<ScriptedFiles>();
    auto log = open_log(scripted());
    // One good record goes in before the failure is arranged, to show that cutting back the group
    // leaves earlier records alone.
    append_stores(*log, 1);
    const uint64_t before = fs::file_size(log_path());
    WalGroupCommit groups(log->sealing_key());
    c.arrange(*files_, *clock_);
    const auto outcomes = append_together(*log, groups, {{5}, {6}});
    EXPECT_EQ(files_->appends, 2);  // the first store's, then the group's one write
    for (const WalStatus& s : outcomes) EXPECT_FALSE(s.ok());
    EXPECT_EQ(log->poisoned(), c.poisoned);
    // After a failed flush the bytes stay and the log refuses appends, so the checks on cutting
    // back and going on do not apply.
    if (c.bytes_stay) continue;
    // The whole group is removed, even a first record that was written completely, because its
    // caller was told that it failed.
    EXPECT_EQ(fs::file_size(log_path()), before);
    // The log goes on: the next group is written after the first store.
    files_->fail_append_after_bytes = -1;
    // A group of one caller. The new gate's hooks replace those of the gate that ended with the
    // earlier call.
    const auto next = append_together(*log, groups, {{7}});
    ASSERT_TRUE(next[0].ok());
    EXPECT_THAT(replayed_ids(*log), ElementsAre(wal_test_id(1), wal_test_id(7)));
  }
}

TEST_F(WalGroupCommitTest, CallerWhosePayloadIsTooLargeFailsAloneAndWritesNothing) {
  auto log = open_log(scripted());
  WalGroupCommit groups(log->sealing_key());
  const Bytes huge(MAX_PAYLOAD_LEN + 1, 0);
  const WalRecordInput records[] = {{wal_test_header(1), huge}};
  bool wrote = false;
  // Would report success if it were called, so the error has to come from preparing the records,
  // before any write.
  WalStatus s = groups.append(records, [&](std::span<const WalPreparedRecords* const>) -> WalStatus {
    wrote = true;
    return {};
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, WalErrorKind::kInvalidInput);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(fs::file_size(log_path()), 0u);
}

// A group larger than one writev takes (IOV_MAX parts, three per record)
// still goes out whole.
TEST_F(WalGroupCommitTest, GroupOfMoreRecordsThanOneWritevTakesIsWrittenWhole) {
  auto log = open_log();
  constexpr int kRecords = 400;
  std::vector<Bytes> payloads;
  for (int i = 0; i < kRecords; ++i) {
    // The remainder keeps the number within a uint8_t. Ids repeat as a result, so the test counts
    // the replayed records instead of comparing ids.
    payloads.push_back(encode_mas_wal_payload(wal_test_store_payload(static_cast<uint8_t>(i % 200))));
  }
  std::vector<WalRecordInput> records;
  for (int i = 0; i < kRecords; ++i) records.push_back({wal_test_header(static_cast<uint8_t>(i % 200)), payloads[i]});
  WalStatus s = wal_append_records(*log, records);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(log->size(), fs::file_size(log_path()));
  EXPECT_EQ(replayed_ids(*log).size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(fs::file_size(log_path()), log->size());  // nothing was cut
}

// A crash part-way through a group's write leaves a torn record after the
// group's complete ones: the open cuts it back like any torn record.
TEST_F(WalGroupCommitTest, TornGroupIsCutBackAtOpen) {
  uint64_t end_of_second = 0;
  {
    auto log = open_log();
    append_stores(*log, 1);
    std::vector<Bytes> payloads;
    for (uint8_t n : {2, 3, 4}) payloads.push_back(encode_mas_wal_payload(wal_test_store_payload(n)));
    std::vector<WalPreparedRecords> units;
    for (uint8_t i = 0; i < 3; ++i) {
      const WalRecordInput one[] = {{wal_test_header(static_cast<uint8_t>(i + 2)), payloads[i]}};
      // No key is given, matching a log opened without one; each unit stands for one caller's
      // prepared records.
      auto p = wal_prepare_records(std::nullopt, one);
      ASSERT_TRUE(p.ok());
      units.push_back(std::move(p).value());
    }
    // The pointers are taken once `units` has stopped growing, since growth would move its
    // elements.
    const WalPreparedRecords* group[] = {&units[0], &units[1], &units[2]};
    const uint64_t start = log->size();
    ASSERT_TRUE(wal_write_prepared(*log, group).ok());
    // `bytes` is the size a unit takes in the file, framing included, so this is the offset where
    // the third unit begins.
    end_of_second = start + units[0].bytes + units[1].bytes;
  }
  // The crash: the third record of the group got only part of its bytes.
  Bytes bytes = wal_file_bytes(log_path());
  // Leaves 50 bytes of the third record: its 8 bytes of lengths and 42 of the 128 header bytes.
  bytes.resize(end_of_second + 50);
  wal_write_bytes(log_path(), bytes);

  WalLogCapture logs;
  auto log = open_log();
  // The group is not all or nothing after a crash: its two complete records are kept and just the
  // torn one is lost.
  EXPECT_THAT(replayed_ids(*log), ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(3)));
  EXPECT_EQ(fs::file_size(log_path()), end_of_second);
  EXPECT_FALSE(logs.at("warning").empty());
  // The new record starts where the torn one was cut off, so the replay reaches it without meeting
  // leftover bytes.
  append_ok(*log, wal_test_header(5), wal_test_store_payload(5));
  EXPECT_THAT(replayed_ids(*log), ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(3), wal_test_id(5)));
}

}  // namespace
}  // namespace brain_core
