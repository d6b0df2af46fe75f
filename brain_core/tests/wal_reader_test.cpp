// Reading the log back: the table of damaged logs, hard errors that leave the
// file as it was, quarantine of cut bytes, damaged segments, the verifier's
// memory, and what the replays hand to their visitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "security/key_derivation.hpp"
#include "wal/wal_segments.hpp"
#include "wal_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Starts each test with an unencrypted log of three good records. Tests damage a copy of
// original_, write it back and reopen the log, or remove the file and build another one.
class WalReaderTest : public WalFixture {
 protected:
  // Three store records; `starts_` holds their offsets and the end.
  void SetUp() override {
    auto log = open_log();
    // Four offsets come back for three records, so starts_[i + 1] is both the end of record i and
    // the start of the next.
    starts_ = append_stores(*log, 3);
    original_ = wal_file_bytes(log_path());
  }

  uint64_t last_start() const { return starts_[2]; }
  // What lies between two starts is the frame plus the payload. The frame takes 140 bytes: 136
  // ahead of the payload and 4 for the CRC after it.
  uint64_t last_payload_len() const { return starts_[3] - starts_[2] - kWalFrameOverhead; }

  // Opens the log and replays it (front).
  struct Outcome {
    WalStatus status;
    std::vector<MemoryId> ids;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  // The capture is set up before the log is opened, so messages given while opening count too.
  // Opening anew makes the replay start from the bytes the test has just written.
  Outcome replay_front() {
    WalLogCapture logs;
    auto log = open_log();
    RecordingVisitor v;
    WalStatus s = wal_replay_front(*log, v);
    return Outcome{std::move(s), v.ids(), logs.at("warning"), logs.at("error")};
  }

  std::vector<fs::path> quarantine_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      // A match on the start of the name, so a leftover temporary file of a quarantine would be
      // counted as well. Directory order is unspecified; tests that look inside a file first check
      // that there is exactly one.
      if (e.path().filename().string().rfind("brain.wal.cut-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  std::vector<uint64_t> starts_;
  Bytes original_;
};

// The warning a reader gives when the file ends `kept` bytes into the last record.
std::string torn_warning(uint64_t s, uint64_t kept, uint64_t payload_len) {
  auto w = [](const char* what, uint64_t at) {
    return std::string("WAL ") + what + " at offset " + std::to_string(at) + " - truncating tail";
  };
  // The bounds follow the frame: payload length at 0, header length at 4, header at 8, payload at
  // 136, CRC after it. The warning names the start of the first field that is incomplete. With 5
  // bytes kept, the payload length is whole and the header length is not, so the offset is s + 4.
  if (kept < 4) return w("truncated payload length", s);
  if (kept < 8) return w("truncated header length", s + 4);
  if (kept < 136) return w("truncated header bytes", s + 8);
  if (kept < 136 + payload_len) return w("truncated payload bytes", s + 136);
  // One case is left: the payload is whole and 0 to 3 bytes of the CRC are there.
  return w("truncated CRC", s + 136 + payload_len);
}

TEST_F(WalReaderTest, LogTruncatedAtEveryOffsetOfItsLastRecord) {
  const uint64_t s = last_start();
  const uint64_t pl = last_payload_len();
  // Stops one byte short of the whole record, which would be a valid log and not a torn one.
  for (uint64_t kept = 0; s + kept < starts_[3]; ++kept) {
    SCOPED_TRACE("bytes kept of the last record: " + std::to_string(kept));
    const Bytes torn(original_.begin(), original_.begin() + static_cast<ptrdiff_t>(s + kept));
    wal_write_bytes(log_path(), torn);
    // The offset in the name stays the same between rounds, so files from the round before have to
    // go for the count below to speak of this one.
    for (const auto& q : quarantine_files()) fs::remove(q);

    Outcome o = replay_front();
    ASSERT_TRUE(o.status.ok()) << o.status.error().message;
    EXPECT_THAT(o.ids, ElementsAre(wal_test_id(1), wal_test_id(2)));
    EXPECT_EQ(wal_file_bytes(log_path()), Bytes(original_.begin(), original_.begin() + static_cast<ptrdiff_t>(s)));
    EXPECT_THAT(o.errors, IsEmpty());
    // With nothing kept, the file ends exactly where a record ends. That is an ordinary end of
    // log, so there is no warning and nothing to save.
    if (kept == 0) {
      EXPECT_THAT(o.warnings, IsEmpty());
      EXPECT_THAT(quarantine_files(), IsEmpty());
      continue;
    }
    // One warning comes from the reader that found the tear and one from the repair that made the
    // cut.
    ASSERT_EQ(o.warnings.size(), 2u);
    EXPECT_EQ(o.warnings[0], torn_warning(s, kept, pl));
    EXPECT_THAT(o.warnings[1], HasSubstr("WAL repair cut " + std::to_string(kept) + " bytes at offset " + std::to_string(s)));
    // The cut bytes are kept, named after the offset and the clock.
    auto q = quarantine_files();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].filename().string(),
              "brain.wal.cut-" + std::to_string(s) + "-" + std::to_string(clock_->now_micros()));
    // The saved bytes begin at the record's start and not at the incomplete field, so log and
    // quarantine together make up the torn file.
    EXPECT_EQ(wal_file_bytes(q[0]), Bytes(torn.begin() + static_cast<ptrdiff_t>(s), torn.end()));
  }
}

// One damaged byte and what it should lead to. A case sets either error or warning, and the test
// branches on whether error is set.
struct FlipCase {
  const char* name;
  uint64_t offset_in_record;  // of the last record
  // Combined with the byte by exclusive or, so a bit set in the mask is flipped, not set.
  uint8_t mask;
  // Empty: a torn tail cut back to the record's start. Otherwise the hard error's text.
  std::function<std::string(uint64_t start, uint64_t payload_len)> error;
  std::function<std::string(uint64_t start, uint64_t payload_len)> warning;
};

TEST_F(WalReaderTest, FlippedByteInEachFieldOfTheLastRecord) {
  auto at = [](const char* what) {
    return [what](uint64_t s, uint64_t pl) -> std::string {
      const std::string w(what);
      // A short payload is reported where the payload starts, a CRC mismatch where the record
      // ends, after the CRC has been read: 136 + pl + 4 = 140 + pl.
      uint64_t off = w == "truncated payload bytes" ? s + 136 : s + 140 + pl;
      return "WAL " + w + " at offset " + std::to_string(off) + " - truncating tail";
    };
  };
  auto none = std::function<std::string(uint64_t, uint64_t)>();
  const uint64_t pl = last_payload_len();
  // The header length is 128, or 0x80 in its low byte. Mask 0x01 makes it 129, over the limit;
  // mask 0xC0 makes it 0x40 = 64, within the limit but not a header's size. For the shrinking
  // length, pl & -pl is the lowest set bit: 12 would give 4, leaving 12 & 11 = 8, and the CRC
  // would be looked for after 8 payload bytes.
  const std::vector<FlipCase> cases = {
      // payload_len + 256: longer than the file holds.
      {"payload_len grows past the file", 1, 0x01, none, at("truncated payload bytes")},
      // payload_len loses its lowest set bit: the CRC is read too early.
      {"payload_len shrinks", 0, static_cast<uint8_t>(pl & -pl), none, [pl](uint64_t s, uint64_t) {
         return "WAL CRC mismatch at offset " + std::to_string(s + 140 + (pl & (pl - 1))) + " - truncating tail";
       }},
      {"payload_len beyond the limit", 3, 0x80, [pl](uint64_t, uint64_t) {
         return "payload_len (" + std::to_string(pl | 0x80000000u) + ") exceeds MAX_PAYLOAD_LEN (67108864)";
       }, none},
      {"header_len beyond the limit", 4, 0x01,
       [](uint64_t, uint64_t) { return std::string("header_len (129) exceeds MAX_HEADER_LEN (128)"); }, none},
      {"header_len below 128", 4, 0xC0,
       [](uint64_t, uint64_t) { return std::string("invalid header size: expected 128, got 64"); }, none},
      {"header byte", 8 + 20, 0x04, none, at("CRC mismatch")},
      {"payload byte", 136 + 7, 0x20, none, at("CRC mismatch")},
      {"crc byte", 136 + pl + 2, 0x01, none, at("CRC mismatch")},
  };
  // Several cases need the payload length to fit in its lowest byte. Then flipping bit 0 of byte 1
  // adds 256 instead of taking it away, and the lowest set bit fits a one-byte mask at offset 0.
  ASSERT_LT(pl, 256u);
  const uint64_t s = last_start();
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = original_;
    damaged[s + c.offset_in_record] ^= c.mask;
    wal_write_bytes(log_path(), damaged);
    for (const auto& q : quarantine_files()) fs::remove(q);

    Outcome o = replay_front();
    EXPECT_THAT(o.ids, ElementsAre(wal_test_id(1), wal_test_id(2)));  // records before it are applied
    // A length that breaks the format's limits is a hard error, while a short read or a bad
    // checksum counts as a torn tail. The first must leave the file untouched, the second cuts it.
    if (c.error) {
      ASSERT_FALSE(o.status.ok());
      EXPECT_EQ(o.status.error().kind, WalErrorKind::kInvalidData);
      EXPECT_EQ(o.status.error().message, c.error(s, pl));
      EXPECT_EQ(wal_file_bytes(log_path()), damaged);  // byte for byte as it was
      EXPECT_THAT(o.warnings, IsEmpty());
      EXPECT_THAT(quarantine_files(), IsEmpty());
      // The next walk stops at the same place.
      Outcome again = replay_front();
      ASSERT_FALSE(again.status.ok());
      EXPECT_EQ(again.status.error().message, o.status.error().message);
    } else {
      ASSERT_TRUE(o.status.ok()) << o.status.error().message;
      // The number of warnings is left open; what matters is that the reader's own comes first.
      ASSERT_FALSE(o.warnings.empty());
      EXPECT_EQ(o.warnings[0], c.warning(s, pl));
      EXPECT_EQ(wal_file_bytes(log_path()), Bytes(original_.begin(), original_.begin() + static_cast<ptrdiff_t>(s)));
      ASSERT_EQ(quarantine_files().size(), 1u);
      EXPECT_EQ(wal_file_bytes(quarantine_files()[0]), Bytes(damaged.begin() + static_cast<ptrdiff_t>(s), damaged.end()));
    }
  }
}

TEST_F(WalReaderTest, BadCrcFollowedByGoodRecordsCutsThemAllButKeepsTheirBytes) {
  Bytes damaged = original_;
  // The payload starts at 136, so this is its fifth byte. The length fields stay good, and the
  // reader still finds the record's end.
  damaged[starts_[0] + 140] ^= 0xFF;  // a payload byte of the first record
  wal_write_bytes(log_path(), damaged);
  Outcome o = replay_front();
  ASSERT_TRUE(o.status.ok());
  EXPECT_THAT(o.ids, IsEmpty());
  ASSERT_FALSE(o.warnings.empty());
  // The offset in the warning is the end of the damaged record, which is where the next one
  // starts. The cut itself is made at the damaged record's start, 0.
  EXPECT_EQ(o.warnings[0], "WAL CRC mismatch at offset " + std::to_string(starts_[1]) + " - truncating tail");
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  // More than the damaged record was cut: an error, and every byte is kept.
  ASSERT_EQ(o.errors.size(), 1u);
  // The count covers the second and third records, not the damaged one. They are lost to the
  // replay although they are intact, which is why this is logged as an error and not just as a
  // warning.
  EXPECT_THAT(o.errors[0], HasSubstr("WAL repair cut " + std::to_string(starts_[3] - starts_[1]) +
                                     " bytes after the damaged record at offset 0; they may hold good records"));
  ASSERT_EQ(quarantine_files().size(), 1u);
  EXPECT_EQ(wal_file_bytes(quarantine_files()[0]), damaged);
}

TEST_F(WalReaderTest, ZeroFilledTailIsATornTail) {
  // Three zeros are too few for a length field, so they read as an ordinary short field. 4096
  // would give a payload length and a header length of 0, and without a check for a zero tail the
  // second would be a hard error.
  for (size_t zeros : {3u, 4096u}) {
    SCOPED_TRACE(zeros);
    Bytes b = original_;
    b.resize(b.size() + zeros, 0);
    wal_write_bytes(log_path(), b);
    Outcome o = replay_front();
    ASSERT_TRUE(o.status.ok()) << o.status.error().message;
    EXPECT_THAT(o.ids, ElementsAre(wal_test_id(1), wal_test_id(2), wal_test_id(3)));
    ASSERT_FALSE(o.warnings.empty());
    const std::string what = zeros < 4 ? "truncated payload length" : "zero-filled tail";
    EXPECT_EQ(o.warnings[0], "WAL " + what + " at offset " + std::to_string(starts_[3]) + " - truncating tail");
    EXPECT_EQ(wal_file_bytes(log_path()), original_);
  }
}

TEST_F(WalReaderTest, ZerosFollowedByDataAreNotATornTail) {
  Bytes b = original_;
  b.resize(b.size() + 200, 0);
  // A single nonzero byte at the end is enough to stop the zeros from counting as a tail. They are
  // then read as a frame with header length 0, which is refused, and nothing is cut.
  b.push_back(1);
  wal_write_bytes(log_path(), b);
  Outcome o = replay_front();
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message, "invalid header size: expected 128, got 0");
  EXPECT_EQ(wal_file_bytes(log_path()), b);
}

TEST_F(WalReaderTest, GarbageAfterTheLastRecord) {
  Bytes b = original_;
  // Three bytes are less than a length field, so their values do not matter.
  for (uint8_t x : {0x11, 0x22, 0x33}) b.push_back(x);
  wal_write_bytes(log_path(), b);
  Outcome o = replay_front();
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.ids.size(), 3u);
  ASSERT_FALSE(o.warnings.empty());
  EXPECT_EQ(o.warnings[0], "WAL truncated payload length at offset " + std::to_string(starts_[3]) + " - truncating tail");
  EXPECT_EQ(wal_file_bytes(log_path()), original_);
}

TEST_F(WalReaderTest, OversizedPayloadLengthStopsEveryReaderWithoutChangingTheFile) {
  Bytes b = original_;
  // Low byte first, these are 0x04000001 = 67108865, one more than the limit.
  for (uint8_t x : {0x01, 0x00, 0x00, 0x04}) b.push_back(x);  // 0x4000001
  // The header length would read as 0xAAAAAAAA, which is over its limit too. The message about
  // payload_len therefore shows that the payload length is checked first.
  for (int i = 0; i < 200; ++i) b.push_back(0xAA);
  wal_write_bytes(log_path(), b);
  auto log = open_log();
  const std::string expected = "payload_len (67108865) exceeds MAX_PAYLOAD_LEN (67108864)";
  WalStatus scan = wal_scan_repair(*log);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message, expected);
  RecordingVisitor v;
  WalStatus full = wal_replay(*log, v);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, expected);
  // The records ahead of the bad length have already reached the visitor when the error is
  // returned, so a caller must be ready for a failed replay that was partly applied.
  EXPECT_EQ(v.ids().size(), 3u);
  EXPECT_EQ(wal_file_bytes(log_path()), b);
}

TEST_F(WalReaderTest, QuarantineThatCannotBeWrittenLeavesTheLogAsItWas) {
  Bytes b = original_;
  // Takes away half of the last record's CRC, which makes a torn tail that would normally be cut.
  b.resize(b.size() - 2);
  wal_write_bytes(log_path(), b);
  // Something already sits where the quarantine's temporary file would go.
  fs::create_directory(dir_.path() / ("brain.wal.cut-" + std::to_string(starts_[2]) + "-" +
                                      std::to_string(clock_->now_micros()) + ".tmp"));
  Outcome o = replay_front();
  // The bytes are saved before the cut, and a failed save stops the repair. Cutting first would
  // lose them with no copy left.
  ASSERT_FALSE(o.status.ok());
  EXPECT_THAT(o.status.error().message, HasSubstr("the bytes to cut could not be saved"));
  EXPECT_EQ(wal_file_bytes(log_path()), b);
}

TEST_F(WalReaderTest, PayloadThatDoesNotOpenIsMarkedAndCutsNothing) {
  // The fixture's log was written without a key, so it is removed and a sealed one is built in its
  // place.
  fs::remove(log_path());
  std::array<uint8_t, kDataKeySize> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  {
    WalOptions o;
    o.key = DataKey(k1);
    // Lives in its own block so that the writing log is closed before the file is read and opened
    // with the other key.
    auto log = open_log(std::move(o));
    append_stores(*log, 2);
  }
  const Bytes sealed = wal_file_bytes(log_path());
  WalOptions o;
  o.key = DataKey(k2);
  auto log = open_log(std::move(o));
  RecordingVisitor v;
  WalStatus s = wal_replay(*log, v);
  // The frame and its CRC are intact; it is the opening of the payload that fails. This must not
  // be taken for a torn tail, or starting with the wrong key would cut the whole log away.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "wal decrypt failed");
  EXPECT_EQ(s.error().kind, WalErrorKind::kInvalidData);
  EXPECT_TRUE(s.error().payload_does_not_open);
  EXPECT_THAT(v.events, IsEmpty());  // stopped at the first record
  EXPECT_EQ(wal_file_bytes(log_path()), sealed);

  // The verifying scan finds it first, so a rebuild can stop before resetting anything.
  WalStatus scan = wal_scan_repair(*log);
  // The scan opens payloads too and does not stop at checksums, so it meets the same error as the
  // replay without calling a visitor.
  ASSERT_FALSE(scan.ok());
  EXPECT_TRUE(scan.error().payload_does_not_open);

  // The right key reads both records back.
  WalOptions right;
  // Reading both records with the first key shows that the two failed attempts did no harm to the
  // file.
  right.key = DataKey(k1);
  auto good = open_log(std::move(right));
  RecordingVisitor v2;
  ASSERT_TRUE(wal_replay_front(*good, v2).ok());
  EXPECT_THAT(v2.ids(), ElementsAre(wal_test_id(1), wal_test_id(2)));
  EXPECT_EQ(v2.events[1].payload, wal_test_store_payload(2));
}

TEST_F(WalReaderTest, SealedPayloadTooShortToOpen) {
  std::array<uint8_t, kDataKeySize> k{};
  WalOptions o;
  o.key = DataKey(k);
  fs::remove(log_path());
  {
    auto plain = open_log();
    // Written by a log without a key, so 11 plain bytes reach the file under a good CRC. The log
    // opened below has a key and treats them as a sealed payload.
    ASSERT_TRUE(wal_append(*plain, wal_test_header(1), Bytes(11, 0)).ok());
  }
  auto log = open_log(std::move(o));
  WalStatus s = wal_scan_repair(*log);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "wal payload too short");
  // Marked in the same way as a payload sealed with another key, so callers can handle both by one
  // flag.
  EXPECT_TRUE(s.error().payload_does_not_open);
}

TEST_F(WalReaderTest, EmptyLogReadsAsNothing) {
  fs::remove(log_path());
  WalLogCapture logs;
  auto log = open_log();
  RecordingVisitor v;
  EXPECT_TRUE(wal_scan_repair(*log).ok());
  EXPECT_TRUE(wal_replay_front(*log, v).ok());
  EXPECT_TRUE(wal_replay(*log, v).ok());
  EXPECT_THAT(v.events, IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  // Neither the scan nor the two replays write anything to an empty log, and the file is there
  // afterwards with length 0.
  EXPECT_EQ(fs::file_size(log_path()), 0u);
}

TEST_F(WalReaderTest, VerifierReadsOnlyWhatWasAppendedSinceItsLastScan) {
  auto log = open_log();
  // Makes the first three records the verified prefix that the later scans build on.
  ASSERT_TRUE(wal_scan_repair(*log).ok());
  append_ok(*log, wal_test_header(4), wal_test_store_payload(4));

  // Damage inside the verified prefix goes unseen by the next probe (it is not
  // read again)...
  auto rw = File::open(log_path(), O_RDWR);
  // A second handle, so the bytes change without the log knowing of it.
  ASSERT_TRUE(rw.ok());
  const uint8_t bad = 0xFF;
  ASSERT_TRUE(rw->pwrite_all(starts_[0] + 140, ByteView(&bad, 1)).ok());
  EXPECT_TRUE(wal_scan_repair(*log).ok());
  // Records 3 and 4 take the same space, so the length of the third stands in for that of the
  // fourth. The full size shows that nothing was cut.
  EXPECT_EQ(fs::file_size(log_path()), starts_[3] + (starts_[3] - starts_[2]));

  // ...while damage in appended bytes is found.
  append_ok(*log, wal_test_header(5), wal_test_store_payload(5));
  // The scan before this has moved the verified prefix past the fourth record, so the fifth is the
  // part still to be read.
  const uint64_t fifth = starts_[3] + (starts_[3] - starts_[2]);
  ASSERT_TRUE(rw->pwrite_all(fifth + 140, ByteView(&bad, 1)).ok());
  WalLogCapture logs;
  EXPECT_TRUE(wal_scan_repair(*log).ok());
  ASSERT_FALSE(logs.at("warning").empty());
  EXPECT_THAT(logs.at("warning")[0], HasSubstr("WAL CRC mismatch"));
  // The cut falls at the fifth record. The damage at the first stays in the file, still unseen.
  EXPECT_EQ(fs::file_size(log_path()), fifth);

  // A file shorter than the verified prefix is verified from its start again.
  ASSERT_TRUE(rw->truncate(starts_[1]).ok());
  EXPECT_TRUE(wal_scan_repair(*log).ok());
  EXPECT_EQ(fs::file_size(log_path()), 0u);  // the damaged first record is found and cut
}

TEST_F(WalReaderTest, SegmentsAreVerifiedOnce) {
  fs::remove(log_path());
  WalOptions o;
  // Two of these records reach the limit and one does not. The third segment is there right after
  // the sixth append, so a full file is turned over by the append that fills it, not by the next
  // one.
  o.max_bytes = 400;
  auto log = open_log(std::move(o));
  append_stores(*log, 6);  // three segments of two records
  ASSERT_TRUE(fs::exists(wal_segment_path(log_path(), 3)));
  ASSERT_TRUE(wal_scan_repair(*log).ok());
  // A segment that changed is read again; one that did not is not.
  const Bytes seg1 = wal_file_bytes(wal_segment_path(log_path(), 1));
  Bytes seg1_damaged = seg1;
  // A payload byte of the first record: 136 + 14.
  seg1_damaged[150] ^= 1;
  auto rw = File::open(wal_segment_path(log_path(), 1), O_RDWR);
  ASSERT_TRUE(rw.ok());
  // Rewritten at the same length. Size is what tells a changed segment here, so this damage goes
  // unread until the file grows below.
  ASSERT_TRUE(rw->pwrite_all(0, seg1_damaged).ok());
  WalLogCapture quiet;
  EXPECT_TRUE(wal_scan_repair(*log).ok());
  EXPECT_THAT(quiet.at("error"), IsEmpty());
  ASSERT_TRUE(rw->pwrite_all(seg1.size(), to_bytes("x")).ok());  // its size changes
  EXPECT_TRUE(wal_scan_repair(*log).ok());
  // The capture spans both scans and the first one logged no error, so this one comes from the
  // scan after the size change.
  EXPECT_EQ(quiet.at("error").size(), 1u);
}

TEST_F(WalReaderTest, DamagedSegmentIsReportedSkippedAndKept) {
  fs::remove(log_path());
  WalOptions o;
  o.max_bytes = 400;
  auto log = open_log(std::move(o));
  auto starts = append_stores(*log, 5);  // segments {1,2}, {3,4}; live {5}
  const fs::path seg1 = wal_segment_path(log_path(), 1);
  Bytes damaged = wal_file_bytes(seg1);
  // The last byte before the second record, so the lengths stay good and the checksum alone fails.
  damaged[starts[1] - starts[0] - 1] ^= 1;  // the first record's CRC
  wal_write_bytes(seg1, damaged);

  WalLogCapture logs;
  RecordingVisitor v;
  ASSERT_TRUE(wal_replay_front(*log, v).ok());
  // Record 2 is missing although it is intact, because the rest of a segment is skipped from the
  // damaged record on. The walk then goes on with the next segment and the live file.
  EXPECT_THAT(v.ids(), ElementsAre(wal_test_id(3), wal_test_id(4), wal_test_id(5)));
  ASSERT_EQ(logs.at("error").size(), 1u);
  EXPECT_EQ(logs.at("error")[0], "WAL segment " + seg1.string() + " is damaged: CRC mismatch at offset " +
                                     std::to_string(starts[1] - starts[0]) + "; its last " +
                                     std::to_string(damaged.size()) + " bytes, from offset 0, are skipped and the file is left as it is");
  // Unlike a damaged live file, a segment is neither cut nor quarantined, and the replay still
  // succeeds.
  EXPECT_EQ(wal_file_bytes(seg1), damaged);
  EXPECT_THAT(logs.at("warning"), IsEmpty());
}

TEST_F(WalReaderTest, HardErrorInASegmentNamesTheSegment) {
  fs::remove(log_path());
  WalOptions o;
  o.max_bytes = 400;
  auto log = open_log(std::move(o));
  append_stores(*log, 3);
  const fs::path seg1 = wal_segment_path(log_path(), 1);
  Bytes damaged = wal_file_bytes(seg1);
  // The low byte of the header length goes from 128 to 64. A bad length in a segment is not
  // skipped like a bad CRC: the scan fails, with the segment's path put in front of the message.
  damaged[4] = 64;
  wal_write_bytes(seg1, damaged);
  WalStatus s = wal_scan_repair(*log);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "WAL segment " + seg1.string() + ": invalid header size: expected 128, got 64");
}

// A walk from a position: it reads from a record's start only, delivers the
// records from there on (across segments), and refuses any other position
// without reading or changing a byte.
TEST_F(WalReaderTest, AWalkFromAPositionStartsOnlyAtARecordAndChangesNothingWhenItDoesNot) {
  fs::remove(log_path());
  WalOptions o;
  o.max_bytes = 400;
  auto log = open_log(std::move(o));
  append_stores(*log, 5);  // segments {1,2}, {3,4}; live {5}
  auto numbers = wal_list_segments(log_path());
  ASSERT_TRUE(numbers.ok());
  ASSERT_EQ(numbers->size(), 2u);
  // In a position, the live file goes by the number after the last segment's, here 2 + 1.
  const uint64_t live = 3;
  // Each record's position, from a whole walk.
  std::vector<WalPosition> starts, ends;
  ASSERT_TRUE(wal_walk(*log, WalWalk::kEveryRecord, [&](const WalRecordView& r) {
                uint64_t n = live;
                // Looks the record's file up among the segments; n keeps the live number if none
                // matches.
                for (const WalSegment& seg : *numbers) n = seg.path == r.file ? seg.number : n;
                starts.push_back(WalPosition{n, r.offset});
                ends.push_back(WalPosition{n, r.end});
              }).ok());
  ASSERT_EQ(starts.size(), 5u);
  // A refused case leaves delivered empty, so the same comparison also checks that no record was
  // handed out before the refusal.
  struct Case {
    const char* name;
    WalPosition from;
    std::vector<MemoryId> delivered;  // none expected when refused
    bool refused = false;
  };
  // A record's end is as good a position as the next one's start, and the live file's end is
  // accepted with nothing to deliver. Refused are positions within a record, past the end, or in a
  // segment the log lacks.
  const std::vector<Case> cases = {
      {"the end of a segment's first record", ends[0], {wal_test_id(2), wal_test_id(3), wal_test_id(4), wal_test_id(5)}},
      {"a segment's start", starts[2], {wal_test_id(3), wal_test_id(4), wal_test_id(5)}},
      {"a record of the live file", starts[4], {wal_test_id(5)}},
      {"the live file's end", ends[4], {}},
      {"inside a segment's record", WalPosition{starts[0].segment, starts[0].offset + 1}, {}, true},
      {"inside the live file's record", WalPosition{live, starts[4].offset + 9}, {}, true},
      {"past the live file's end", WalPosition{live, ends[4].offset + 10}, {}, true},
      {"a segment the log does not have", WalPosition{9, 0}, {}, true},
  };
  const Bytes live_bytes = wal_file_bytes(log_path());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<MemoryId> got;
    WalWalkFrom walked = wal_walk_from(*log, k.from, [&](const WalRecordView& r) { got.push_back(r.header.memory_id); });
    // The flag tells a bad starting position apart from other failures, and the status fails along
    // with it.
    EXPECT_EQ(walked.not_a_boundary, k.refused);
    EXPECT_EQ(walked.status.ok(), !k.refused);
    EXPECT_EQ(got, k.delivered);
    EXPECT_EQ(wal_file_bytes(log_path()), live_bytes);
  }
  // A torn tail after the position is cut as a whole walk cuts it.
  Bytes torn = live_bytes;
  // Three bytes, too few for a length field, so the walk finds a torn tail right after record 5.
  torn.insert(torn.end(), {1, 2, 3});
  wal_write_bytes(log_path(), torn);
  WalLogCapture logs;
  std::vector<MemoryId> got;
  WalWalkFrom walked = wal_walk_from(*log, starts[4], [&](const WalRecordView& r) { got.push_back(r.header.memory_id); });
  EXPECT_TRUE(walked.status.ok());
  EXPECT_THAT(got, ElementsAre(wal_test_id(5)));
  EXPECT_EQ(wal_file_bytes(log_path()), live_bytes);
  // The one file comes from this walk; the refused positions above left none behind.
  EXPECT_EQ(quarantine_files().size(), 1u);
}

// Replays: what the visitor receives.

class WalReplayTest : public WalFixture {};

// The optional arguments allow a record with any of its four fields absent, which the mapping test
// needs for its defaults.
MasWalPayloadV2 associate(std::optional<MemoryId> from, std::optional<MemoryId> to, std::optional<uint8_t> type,
                          std::optional<float> strength) {
  MasWalPayloadV2 p;
  p.op = 4;
  p.from_id = from;
  p.to_id = to;
  p.edge_type = type;
  p.strength = strength;
  return p;
}

TEST_F(WalReplayTest, FrontReplayHandsStoresUpdatesAndForgetsInOrder) {
  auto log = open_log();
  append_ok(*log, wal_test_header(1, WalOp::kStore), wal_test_store_payload(1));
  MasWalPayloadV2 update = wal_test_store_payload(2);
  // A zero op in the payload defers to the header, whose kUpdate makes this a put.
  update.op = 0;  // the header's op applies
  append_ok(*log, wal_test_header(2, WalOp::kUpdate), update);
  MasWalPayloadV2 forget;
  forget.op = 3;
  forget.reason = "user request";
  append_ok(*log, wal_test_header(1, WalOp::kStore), forget);  // the payload's op wins
  append_ok(*log, wal_test_header(1, WalOp::kAssociate), associate(wal_test_id(1), wal_test_id(2), 3, 0.7f));
  MasWalPayloadV2 unknown;
  unknown.op = 9;
  // No operation has the number 9. The record is passed over without an error, and the replay goes
  // on to the next.
  append_ok(*log, wal_test_header(3), unknown);
  ASSERT_TRUE(wal_append(*log, wal_test_header(4, WalOp::kStore), to_bytes("raw text")).ok());

  RecordingVisitor v;
  ASSERT_TRUE(wal_replay_front(*log, v).ok());
  // Six records give four events: the association and the unknown op reach no visitor here.
  ASSERT_EQ(v.events.size(), 4u);
  EXPECT_EQ(v.events[0].kind, WalEvent::kPut);
  // The header arrives as it was written, not just its id.
  EXPECT_EQ(v.events[0].header, wal_test_header(1, WalOp::kStore));
  EXPECT_EQ(v.events[0].payload, wal_test_store_payload(1));
  EXPECT_EQ(v.events[1].kind, WalEvent::kPut);
  EXPECT_EQ(v.events[1].header.memory_id, wal_test_id(2));
  EXPECT_EQ(v.events[1].payload.tags, update.tags);
  EXPECT_EQ(v.events[2].kind, WalEvent::kForget);
  EXPECT_EQ(v.events[2].header.updated_at, wal_test_header(1).updated_at);
  EXPECT_EQ(v.events[2].payload.reason, std::optional<std::string>("user request"));
  EXPECT_EQ(v.events[3].kind, WalEvent::kPut);  // a raw payload is content with the header's op
  EXPECT_EQ(v.events[3].payload.content, to_bytes("raw text"));
  EXPECT_EQ(v.events[3].payload.op, 1u);
}

TEST_F(WalReplayTest, FullReplayMapsAssociateTypeAndStrength) {
  auto log = open_log();
  const MemoryId a = wal_test_id(1), b = wal_test_id(2), c = wal_test_id(3);
  // One association and the links it should give: two of them, one for each direction, or none.
  struct Case {
    MasWalPayloadV2 payload;
    std::vector<WalLink> edges;
  };
  // Types 1 to 10 map to 0 to 9, so 3 becomes 2 and 10 becomes 9; 11 and an absent type become 0.
  // Strength is clamped to the range 0 to 1, so 1.7 becomes 1.0 and -0.3 becomes 0.0, while an
  // absent one or a NaN becomes 0.5.
  const std::vector<Case> cases = {
      {associate(a, b, 3, std::nullopt), {{a, b, 2, 0.5f}, {b, a, 2, 0.5f}}},
      {associate(a, b, 11, 0.25f), {{a, b, 0, 0.25f}, {b, a, 0, 0.25f}}},
      {associate(a, b, 1, 0.25f), {{a, b, 0, 0.25f}, {b, a, 0, 0.25f}}},
      {associate(a, b, 10, 1.7f), {{a, b, 9, 1.0f}, {b, a, 9, 1.0f}}},
      {associate(a, b, 2, -0.3f), {{a, b, 1, 0.0f}, {b, a, 1, 0.0f}}},
      {associate(a, b, std::nullopt, std::nanf("")), {{a, b, 0, 0.5f}, {b, a, 0, 0.5f}}},
      {associate(std::nullopt, b, 4, 0.75f), {{c, b, 3, 0.75f}, {b, c, 3, 0.75f}}},  // source: the header's id
      {associate(a, std::nullopt, 4, 0.75f), {}},                                    // no target, no edge
  };
  // The header carries id 3, which is c, in all of these records. It shows up in the links just
  // where the payload names no source.
  for (const Case& k : cases) append_ok(*log, wal_test_header(3, WalOp::kAssociate), k.payload);

  RecordingVisitor v;
  ASSERT_TRUE(wal_replay(*log, v).ok());
  std::vector<WalLink> expected, got;
  // The expected links are joined in record order, so the comparison below also checks the order
  // of delivery and that the record without a target adds nothing.
  for (const Case& k : cases) expected.insert(expected.end(), k.edges.begin(), k.edges.end());
  for (const auto& e : v.events) {
    ASSERT_EQ(e.kind, WalEvent::kEdge);
    got.push_back(e.link);
  }
  EXPECT_EQ(got, expected);

  RecordingVisitor front;
  ASSERT_TRUE(wal_replay_front(*log, front).ok());
  EXPECT_THAT(front.events, IsEmpty());  // the front replay has no use for links
}

}  // namespace
}  // namespace brain_core
