// Archive records, id lists, the checksum, zstd payloads and frame files.
#include <gtest/gtest.h>

#include <string>

#include "archive/archive_records.hpp"
#include "archive/frame_file.hpp"
#include "archive/zstd_codec.hpp"
#include "archive_test_support.hpp"
#include "core/digest.hpp"

namespace brain_core {
namespace {

// Builds the record that the size, round-trip and strictness tests encode. The previous version id
// is cleared on request, so both forms of that optional field can be tested. The pii flag is set
// in the record and in its metadata because each holds its own copy, and content_length 7 matches
// the text "content". The negative timestamp makes the round trip cover signed times.
ArchiveRecord sample_record(std::vector<std::string> tags, bool with_previous) {
  ArchivedMemory m = make_memory("content", std::move(tags));
  if (!with_previous) m.metadata.previous_version_id.reset();
  ArchiveRecord r;
  r.uuid = m.id;
  r.timestamp = -42;
  r.payload_offset = 1234567;
  r.payload_len = 99;
  r.pii = true;
  r.metadata = m.metadata;
  r.metadata.pii = true;
  r.metadata.content_length = 7;
  r.checksum = sha256(as_bytes("x"));
  return r;
}

TEST(ArchiveRecords, SizesAndRoundTrip) {
  struct Case {
    std::vector<std::string> tags;
    bool previous;
  };
  for (const Case& c : {Case{{}, false}, Case{{"user:alice", "pii:email", ""}, true}, Case{{"x"}, false}}) {
    ArchiveRecord r = sample_record(c.tags, c.previous);
    size_t tag_bytes = 0;
    // Each tag is stored as an 8-byte length and its bytes, so an empty tag still costs 8. The
    // second case gives 18 + 17 + 8 = 43 bytes.
    for (const auto& t : c.tags) tag_bytes += 8 + t.size();
    // A present previous version id adds 24 bytes: an 8-byte length and the 16 id bytes. With its
    // 43 tag bytes, the second case comes to 67 above the fixed size.
    const size_t meta_size = kArchiveMetadataFixedSize + tag_bytes + (c.previous ? 24 : 0);
    const Bytes meta = encode_archive_metadata(r.metadata);
    const Bytes rec = encode_archive_record(r);
    EXPECT_EQ(meta.size(), meta_size);
    EXPECT_EQ(rec.size(), kArchiveRecordFixedSize + meta_size);
    // uuid as a UUID value: u64 16 first.
    EXPECT_EQ(rec[0], 16);
    EXPECT_TRUE(std::equal(r.uuid.bytes.begin(), r.uuid.bytes.end(), rec.begin() + 8));

    auto back = decode_archive_record(rec);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
    auto meta_back = decode_archive_metadata(meta);
    ASSERT_TRUE(meta_back.ok());
    EXPECT_EQ(*meta_back, r.metadata);
  }
}

TEST(ArchiveRecords, StrictBoolsAndTruncation) {
  const Bytes rec = encode_archive_record(sample_record({"a"}, false));
  // The record's pii byte sits after uuid (24), timestamp (8), offset (8) and length (4).
  Bytes bad = rec;
  // Offset 44 is 24 + 8 + 8 + 4. The decoder accepts only 0 or 1 there and hands back the
  // offending byte in the error's value.
  bad[44] = 2;
  auto r = decode_archive_record(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DecodeFailure::kInvalidBool);
  EXPECT_EQ(r.error().value, 2u);

  auto cut = decode_archive_record(ByteView(rec).first(rec.size() - 1));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, DecodeFailure::kEndOfInput);
}

TEST(ArchiveRecords, IdListAndChecksum) {
  std::vector<MemoryId> ids = {MemoryId::random_v4(), MemoryId::random_v4(), MemoryId::random_v4()};
  const Bytes list = encode_id_list(ids);
  // An 8-byte count comes first, then 16 raw bytes per id with no length of their own: 8 + 48 = 56
  // for three ids.
  EXPECT_EQ(list.size(), 8 + 16 * ids.size());
  auto back = decode_id_list(list);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ids);
  // A count far beyond the bytes present fails without reserving for it.
  Bytes huge = list;
  huge[5] = 0x01;  // count 2^40 + 3
  EXPECT_FALSE(decode_id_list(huge).ok());

  ArchiveMetadata m = make_memory("c", {"t"}).metadata;
  Bytes joined = to_bytes("hello");
  const Bytes meta = encode_archive_metadata(m);
  joined.insert(joined.end(), meta.begin(), meta.end());
  // The checksum covers the content followed directly by the encoded metadata, with no separator.
  // A change to the metadata encoding therefore changes the checksum of the same memory.
  EXPECT_EQ(archive_checksum(as_bytes("hello"), m), sha256(joined));
}

TEST(ArchiveRecords, FirstUserTagNamesTheUser) {
  struct Case {
    std::vector<std::string> tags;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"category:work", "user"}, std::nullopt},
      {{"x", "user:alice", "user:bob"}, "alice"},
      {{"user:", "user:bob"}, ""},
      {{"User:alice"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = archive_user_id(c.tags);
    EXPECT_EQ(got.has_value(), c.user.has_value());
    // The check above does not stop the test on a mismatch, so both sides must hold a value before
    // they are dereferenced.
    if (got && c.user) {
      EXPECT_EQ(std::string(*got), *c.user);
    }
  }
}

TEST(ArchiveZstd, RoundTripAndOutputCap) {
  ZstdCodec z;
  const std::string text(100000, 'a');
  auto frame = z.compress(as_bytes(text), 3);
  ASSERT_TRUE(frame.has_value());
  EXPECT_LT(frame->size(), text.size() / 100);

  auto back = z.decompress(*frame, text.size());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(as_chars(*back), text);

  // A frame that holds more than the recorded length is refused, not inflated.
  auto capped = z.decompress(*frame, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().find("more than the recorded content length"), std::string::npos);
  // The recorded length must match exactly: a frame holding 100000 bytes is also refused when
  // 100001 are expected.
  auto short_frame = z.decompress(*frame, text.size() + 1);
  EXPECT_FALSE(short_frame.ok());
  // A truncated frame and garbage fail cleanly.
  EXPECT_FALSE(z.decompress(ByteView(*frame).first(frame->size() / 2), text.size()).ok());
  EXPECT_FALSE(z.decompress(as_bytes("not a zstd frame"), 16).ok());

  // Empty content still yields a frame, and it must decompress under an output cap of zero.
  auto empty = z.compress({}, 3);
  ASSERT_TRUE(empty.has_value());
  auto empty_back = z.decompress(*empty, 0);
  ASSERT_TRUE(empty_back.ok()) << empty_back.error();
  EXPECT_TRUE(empty_back->empty());
}

TEST(ArchiveFrameFile, AppendReadAndBoundedLengths) {
  TempDir dir;
  const fs::path p = dir.path() / "frames.dat";
  auto f = FrameFile::open(p);
  ASSERT_TRUE(f.ok()) << f.error();
  auto a = f->append_frame(as_bytes("alpha"));
  const ByteView pair[] = {as_bytes("b"), as_bytes("")};
  auto b = f->append_frames(pair);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 0u);
  // A frame is a 4-byte length and its payload, so "alpha" fills bytes 0 to 8. For a group, the
  // returned offset is that of its first frame.
  EXPECT_EQ(*b, 9u);
  EXPECT_EQ(f->size(), 9u + 5u + 4u);
  EXPECT_EQ(as_chars(*f->read_frame(0)), "alpha");
  EXPECT_EQ(as_chars(*f->read_frame(9)), "b");
  // The "b" frame takes 5 bytes from offset 9, which puts the empty frame at 14; its length word
  // alone brings the file to 18.
  EXPECT_TRUE(f->read_frame(14)->empty());

  // Reopening keeps the bytes and appends after them.
  ASSERT_TRUE(f->close().ok());
  f = FrameFile::open(p);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->size(), 18u);

  // A length word that runs past the end is refused before any allocation.
  ASSERT_TRUE(f->write_length(0, 0xFFFFFFFFu).ok());
  auto over = f->read_frame(0);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("unexpected end of file"), std::string::npos);
  // At 17 a single byte is left, too few for a length word, and 18 is the end of the file itself.
  EXPECT_FALSE(f->read_frame(17).ok());
  EXPECT_FALSE(f->read_frame(18).ok());
  // This offset is 2^64 - 2, where adding the 4-byte length word would wrap round to 2 and look in
  // range.
  EXPECT_FALSE(f->read_frame(~uint64_t{0} - 1).ok());
  // A length word at 16 would span bytes 16 to 19 of an 18-byte file; rewriting a length must not
  // extend the file.
  EXPECT_FALSE(f->write_length(16, 0).ok());
}

TEST(ArchiveFrameFile, FailedWriteLeavesNoPartialFrame) {
  // Every write to /dev/full fails with "No space left on device".
  auto f = FrameFile::open("/dev/full");
  if (!f.ok()) GTEST_SKIP() << f.error();
  auto r = f->append_frame(as_bytes("payload"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No space left"), std::string::npos);
  // The tracked size moves only for a frame written whole, so a failed append leaves it at zero.
  EXPECT_EQ(f->size(), 0u);
}

}  // namespace
}  // namespace brain_core
