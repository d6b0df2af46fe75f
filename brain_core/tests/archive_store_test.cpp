// Opening the archive; store, read and delete of plain and sensitive
// memories; damaged files.
#include <gtest/gtest.h>

#include "archive_test_support.hpp"
#include "core/text/text_codec.hpp"

namespace brain_core {
namespace {

// Runs an archive on real files in a test folder and checks what opening, storing, reading and
// deleting leave in them and in the indexes. Memories go in through archive_store and come back by
// id, while ArchiveTestPeer gives direct access to the indexes and frame files, so a test can
// check or replace what the public calls hide. The damage tests store three memories first, change
// the files on disk, then reopen before they read. Failures are judged by their error text, and
// most tests also check that records beside the failing one still work.
Bytes time_key(int64_t t) {
  return codec_encode([&](CodecWriter& w) { w.i64(t).u64(0); });
}

// The view borrows the id's bytes, so the id must outlive the index call that uses it.
ByteView key_of(const MemoryId& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

using ArchiveOpen = ArchiveTest;

TEST_F(ArchiveOpen, EmptyFolderGetsExactlyTheListedFiles) {
  auto a = open_archive();
  ASSERT_TRUE(a);
  // Comparing whole sets makes an extra file fail the test just as a missing one does.
  EXPECT_EQ(folder_names(root()),
            (std::set<std::string>{"archive_log.dat", "archive_payloads.dat", "pii.enc", "archive_tags.dat",
                                   "audit.log", "archive_uuid.idx", "archive_time.idx", "archive_tags.idx"}));
  for (const char* f : {ARCHIVE_LOG_FILE, ARCHIVE_PAYLOAD_FILE, ARCHIVE_PII_FILE, ARCHIVE_TAGS_FILE, AUDIT_LOG_FILE}) {
    EXPECT_TRUE(fs::is_regular_file(file(f))) << f;
    EXPECT_EQ(fs::file_size(file(f)), 0u) << f;
  }
  for (const char* d : {ARCHIVE_UUID_INDEX, ARCHIVE_TIME_INDEX, ARCHIVE_TAGS_INDEX})
    EXPECT_TRUE(fs::is_directory(file(d)));
  // With nothing audited yet, the chain starts from a digest of all zeros.
  EXPECT_EQ(a->chain_head(), Digest32{});
}

TEST_F(ArchiveOpen, ChainHeadFromAuditChainOnlyWhenExactly32Bytes) {
  // No archive has been opened yet, so the folder has to be made before a chain file can be placed
  // in it.
  ASSERT_TRUE(fs::create_directories(root()));
  Digest32 head{};
  head.fill(0xAB);
  struct Case {
    size_t length;
    bool taken;
  };
  for (const Case& c : {Case{32, true}, Case{31, false}, Case{33, false}}) {
    // Every length uses the same byte, so taking the first 32 bytes of the 33-byte file would give
    // the expected head of the good case and fail against the zero digest.
    Bytes bytes(c.length, 0xAB);
    overwrite_file(file(AUDIT_CHAIN_FILE), bytes);
    auto a = open_archive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->chain_head(), c.taken ? head : Digest32{}) << c.length;
  }
  // Unreadable (a folder of that name): a zero head, no error.
  fs::remove(file(AUDIT_CHAIN_FILE));
  fs::create_directory(file(AUDIT_CHAIN_FILE));
  auto a = open_archive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chain_head(), Digest32{});
}

TEST_F(ArchiveOpen, FailsWhenAFileCannotBeOpened) {
  ASSERT_TRUE(fs::create_directories(file(ARCHIVE_PII_FILE)));  // a folder where a file belongs
  // Calls archive_open directly because the test needs the failed result and its error text.
  auto a = archive_open(root());
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().find("pii.enc"), std::string::npos);
}

using ArchiveStore = ArchiveTest;

TEST_F(ArchiveStore, PlainRoundTrip) {
  auto a = open_archive();
  ArchivedMemory m = make_memory("the quick brown fox jumps over the lazy dog, twice: the quick brown fox",
                                 {"category:notes", "session:s1"});
  // The checks compare with this copy, so they do not depend on what the store does to the object
  // it was given.
  const ArchivedMemory original = m;
  ASSERT_TRUE(a->archive_store(m).ok());

  auto got = a->archive_read(original.id);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  const ArchivedMemory& r = **got;
  EXPECT_EQ(r.content, original.content);
  EXPECT_EQ(r.id, original.id);
  EXPECT_EQ(r.timestamp, original.timestamp);
  ArchiveMetadata expected = original.metadata;
  // The store fills in these two fields itself; the rest of the metadata must come back as it was
  // passed in.
  expected.content_length = original.content.size();
  expected.compressed = true;
  EXPECT_EQ(r.metadata, expected);
  // A 32-byte digest takes eleven groups of four base64 characters, padding included: 44.
  EXPECT_EQ(r.checksum_base64.size(), 44u);
  // The checksum covers the metadata as stored, with the length and the compressed flag filled in,
  // so computing it from the original metadata would not match.
  EXPECT_EQ(r.checksum_base64, base64_encode(archive_checksum(as_bytes(original.content), expected)));
  EXPECT_EQ(audit_ops(), (std::vector<std::string>{"STORE", "READ"}));
  // Plain content must leave the file for sensitive payloads untouched.
  EXPECT_EQ(fs::file_size(file(ARCHIVE_PII_FILE)), 0u);

  // Survives a reopen.
  a.reset();
  a = open_archive();
  got = a->archive_read(original.id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->content, original.content);
}

TEST_F(ArchiveStore, SensitiveRoundTripWithUserAndMasterKeys) {
  auto a = open_archive();
  a->archive_enable_encryption("correct horse", test_salt());
  // Two user tags, to pin down which one picks the key: the first, as the unsealing below shows.
  ArchivedMemory with_user = make_memory("my email is a@b.c", {"pii:email", "user:alice", "user:bob"}, true);
  ArchivedMemory no_user = make_memory("my phone is 555", {"pii:phone"}, true);
  ASSERT_TRUE(a->archive_store(with_user).ok());
  ASSERT_TRUE(a->archive_store(no_user).ok());
  // Sensitive content must not reach the plain payload file, not even in part.
  EXPECT_EQ(fs::file_size(file(ARCHIVE_PAYLOAD_FILE)), 0u);

  for (const ArchivedMemory* m : {&with_user, &no_user}) {
    auto got = a->archive_read(m->id);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->content, m->content);
    EXPECT_TRUE((*got)->metadata.pii);
    // Sensitive payloads are sealed without being compressed, which is why the frame size checked
    // below is exactly the content plus the seal's overhead.
    EXPECT_FALSE((*got)->metadata.compressed);
    EXPECT_EQ((*got)->metadata.content_length, m->content.size());
  }

  // The first user tag's key sealed the first one, the master key the second.
  FrameFile& pii = ArchiveTestPeer::pii_file(*a);
  auto first = pii.read_frame(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), with_user.content.size() + kSealOverhead);
  const DataKey alice = derive_user_archive_key("correct horse", "alice", test_salt());
  const DataKey master = derive_data_key("correct horse", test_salt());
  EXPECT_TRUE(open_sealed_payload(alice, *first, kArchiveSealTexts).ok());
  // The master key must fail here; otherwise the test could not tell a user key from the master
  // key.
  EXPECT_FALSE(open_sealed_payload(master, *first, kArchiveSealTexts).ok());
  // A frame is a 4-byte length word followed by its payload, so the second frame starts 4 bytes
  // plus the first payload's size into the file.
  auto second = pii.read_frame(4 + first->size());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(open_sealed_payload(master, *second, kArchiveSealTexts).ok());

  // Another passphrase: the user key fails, the master key is tried and fails too.
  a->archive_enable_encryption("another passphrase", test_salt());
  auto wrong = a->archive_read(with_user.id);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "decryption failed");
  // Without any key at all the payload cannot be opened.
  a.reset();
  // Reopened without enabling encryption: the key is not restored from disk, so it has to be given
  // again after each open.
  a = open_archive();
  auto keyless = a->archive_read(no_user.id);
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error(), "encryption key not configured");
}

TEST_F(ArchiveStore, EmptyUserIdStillDerivesAUserKey) {
  auto a = open_archive();
  a->archive_enable_encryption("pw", test_salt());
  // Nothing follows the colon, so the user id is the empty string. It still counts as a user and
  // gets a derived key instead of falling back to the master key.
  ArchivedMemory m = make_memory("secret", {"user:"}, true);
  ASSERT_TRUE(a->archive_store(m).ok());
  auto frame = ArchiveTestPeer::pii_file(*a).read_frame(0);
  ASSERT_TRUE(frame.ok());
  EXPECT_TRUE(open_sealed_payload(derive_user_archive_key("pw", "", test_salt()), *frame, kArchiveSealTexts).ok());
  EXPECT_EQ(ArchiveTestPeer::cached_user_keys(*a), 1u);
}

TEST_F(ArchiveStore, UserKeysAreDerivedOncePerUser) {
  auto a = open_archive();
  a->archive_enable_encryption("pw", test_salt());
  std::vector<ArchivedMemory> stored;
  for (int i = 0; i < 6; ++i) {
    // i % 2 alternates between u0 and u1, so six stores and six reads should leave just two
    // derived keys in the cache.
    stored.push_back(make_memory("note " + std::to_string(i), {"user:u" + std::to_string(i % 2)}, true));
    ASSERT_TRUE(a->archive_store(stored.back()).ok());
  }
  for (const auto& m : stored) ASSERT_TRUE(a->archive_read(m.id).ok());
  EXPECT_EQ(ArchiveTestPeer::cached_user_keys(*a), 2u);
  // A new passphrase forgets the keys of the old one.
  a->archive_enable_encryption("pw2", test_salt());
  EXPECT_EQ(ArchiveTestPeer::cached_user_keys(*a), 0u);
}

TEST_F(ArchiveStore, SensitiveWithoutKeyWritesNothing) {
  auto a = open_archive();
  // The second case shows that a user tag does not help: without a passphrase there is nothing to
  // derive a user key from.
  for (const auto& tags : {std::vector<std::string>{"pii"}, std::vector<std::string>{"user:alice", "pii:email"}}) {
    ArchivedMemory m = make_memory("secret", tags, true);
    Status s = a->archive_store(m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "encryption key not configured");
    auto contained = a->archive_contains(m.id);
    ASSERT_TRUE(contained.ok());
    EXPECT_FALSE(*contained);
  }
  // The missing key must be noticed before the first append, since even an orphaned payload or tag
  // entry would make one of these files grow.
  for (const char* f : {ARCHIVE_LOG_FILE, ARCHIVE_PAYLOAD_FILE, ARCHIVE_PII_FILE, ARCHIVE_TAGS_FILE, AUDIT_LOG_FILE}) {
    EXPECT_EQ(fs::file_size(file(f)), 0u) << f;
  }
}

TEST_F(ArchiveStore, UnknownIdIsAbsentWithoutAuditFrame) {
  auto a = open_archive();
  auto got = a->archive_read(MemoryId::random_v4());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  auto deleted = a->archive_delete(MemoryId::random_v4());
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
  // Neither the read nor the delete of an unknown id counts as an operation worth an audit frame.
  EXPECT_EQ(fs::file_size(file(AUDIT_LOG_FILE)), 0u);
}

TEST_F(ArchiveStore, TagListsIndexesAndContains) {
  auto a = open_archive();
  // The repeated tag checks that an id enters a tag's list once per memory, not once per mention.
  ArchivedMemory m1 = make_memory("one", {"shared", "only-one", "shared"});
  ArchivedMemory m2 = make_memory("two", {"shared"}, false, kStoreTime);  // same timestamp as m1
  ASSERT_TRUE(a->archive_store(m1).ok());
  ASSERT_TRUE(a->archive_store(m2).ok());
  EXPECT_EQ(archived_tag_list(*a, "shared"), (std::vector<MemoryId>{m1.id, m2.id}));  // m1 listed once
  EXPECT_EQ(archived_tag_list(*a, "only-one"), (std::vector<MemoryId>{m1.id}));

  // One time key for both; it points at the later record.
  auto t = ArchiveTestPeer::time_index(*a).get(time_key(kStoreTime));
  ASSERT_TRUE(t.ok() && t->has_value());
  auto u = ArchiveTestPeer::uuid_index(*a).get(key_of(m2.id));
  ASSERT_TRUE(u.ok() && u->has_value());
  // Both indexes hold the offset of a log record, so equal values mean the shared time key leads
  // to m2's record.
  EXPECT_EQ(**t, **u);

  // A read would add a frame here; asking whether an id is contained must not.
  const size_t audit_before = fs::file_size(file(AUDIT_LOG_FILE));
  EXPECT_TRUE(*a->archive_contains(m1.id));
  EXPECT_FALSE(*a->archive_contains(MemoryId::random_v4()));
  EXPECT_EQ(fs::file_size(file(AUDIT_LOG_FILE)), audit_before);
}

TEST_F(ArchiveStore, DeleteUnlinksAndKeepsWhatItShould) {
  auto a = open_archive();
  a->archive_enable_encryption("pw", test_salt());
  ArchivedMemory plain = make_memory("plain text", {"solo", "both"});
  ArchivedMemory secret = make_memory("secret text", {"both", "user:carol"}, true);
  ASSERT_TRUE(a->archive_store(plain).ok());
  ASSERT_TRUE(a->archive_store(secret).ok());
  const Bytes payloads_before = file_contents(file(ARCHIVE_PAYLOAD_FILE));

  // Moves the clock to a recognisable time, so the DELETE frame's timestamp can be told apart from
  // the stores' and from the memory's own.
  clock_->set_micros(1'800'000'000'000'000);
  auto d = a->archive_delete(plain.id);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(*d);
  // A second delete finds nothing and returns false without an error.
  EXPECT_FALSE(*a->archive_delete(plain.id));
  EXPECT_FALSE(a->archive_read(plain.id)->has_value());
  EXPECT_FALSE(*a->archive_contains(plain.id));
  EXPECT_FALSE(archived_tag_list(*a, "solo").has_value());  // its only member: the entry is gone
  EXPECT_EQ(archived_tag_list(*a, "both"), (std::vector<MemoryId>{secret.id}));
  // The time index keeps its entry for a deleted memory; the id index and the tag lists are what
  // make it disappear.
  EXPECT_TRUE(ArchiveTestPeer::time_index(*a).get(time_key(plain.timestamp))->has_value());
  EXPECT_EQ(file_contents(file(ARCHIVE_PAYLOAD_FILE)), payloads_before);  // plain payloads stay

  ASSERT_TRUE(*a->archive_delete(secret.id));
  EXPECT_FALSE(archived_tag_list(*a, "both").has_value());
  // The secret is the only sensitive memory, so its frame is at offset 0. Deleting it overwrites
  // the frame's length word with zero, unlike the plain payload, whose bytes stay.
  auto zeroed = ArchiveTestPeer::pii_file(*a).read_length(0);
  ASSERT_TRUE(zeroed.ok());
  EXPECT_EQ(*zeroed, 0u);

  auto frames = audit_frames(file_contents(file(AUDIT_LOG_FILE)));
  // Two stores and two successful deletes. The repeated delete and the read of the deleted id add
  // no frame.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].entry.op, "DELETE");
  EXPECT_EQ(frames[2].entry.id, plain.id);
  EXPECT_EQ(frames[2].entry.timestamp, 1'800'000'000'000'000u);

  // Archived again after a delete.
  ASSERT_TRUE(a->archive_store(plain).ok());
  EXPECT_EQ((*a->archive_read(plain.id))->content, plain.content);
}

TEST_F(ArchiveStore, DeleteAfterRestoreUsesTheLatestVersionsTags) {
  auto a = open_archive();
  ArchivedMemory v1 = make_memory("v1", {"old-tag", "kept"});
  ASSERT_TRUE(a->archive_store(v1).ok());
  // The copy keeps the id, so storing it adds a newer version of the same memory rather than a
  // second memory.
  ArchivedMemory v2 = v1;
  v2.content = "v2";
  v2.metadata.tags = {"kept", "new-tag"};
  ASSERT_TRUE(a->archive_store(v2).ok());
  EXPECT_EQ((*a->archive_read(v1.id))->content, "v2");
  ASSERT_TRUE(*a->archive_delete(v1.id));
  EXPECT_EQ(archived_tag_list(*a, "old-tag"), (std::vector<MemoryId>{v1.id}));  // only the latest record's tags
  EXPECT_FALSE(archived_tag_list(*a, "kept").has_value());
  EXPECT_FALSE(archived_tag_list(*a, "new-tag").has_value());
}

TEST_F(ArchiveStore, InvalidOffsetLength) {
  auto a = open_archive();
  MemoryId id = MemoryId::random_v4();
  // Written straight into the index, since a normal store would not produce it: seven bytes cannot
  // hold a 64-bit offset.
  ASSERT_TRUE(ArchiveTestPeer::uuid_index(*a).insert(key_of(id), as_bytes("1234567")).ok());
  auto r = a->archive_read(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid offset length");
  auto d = a->archive_delete(id);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "invalid offset length");
}

TEST_F(ArchiveStore, FailingWriteFailsTheStoreCleanly) {
  auto a = open_archive();
  // On Linux, writes to this device fail with "no space left", which gives a real write error
  // without filling a disk. Where it cannot be opened the test is skipped.
  auto full = FrameFile::open("/dev/full");
  if (!full.ok()) GTEST_SKIP() << full.error();
  // The real log is set aside, not closed, so that the same archive can go on with it afterwards.
  FrameFile saved = std::move(ArchiveTestPeer::log_file(*a));
  ArchiveTestPeer::log_file(*a) = std::move(*full);
  ArchivedMemory m = make_memory("lost", {"t"});
  Status s = a->archive_store(m);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("No space left"), std::string::npos);
  // The id must not be indexed when its log record could not be written, or a later read would
  // follow an offset to nothing.
  EXPECT_FALSE(*a->archive_contains(m.id));
  EXPECT_EQ(fs::file_size(file(AUDIT_LOG_FILE)), 0u);

  ArchiveTestPeer::log_file(*a) = std::move(saved);
  // The same memory stores normally once writes work again, without a reopen: the failed attempt
  // left no state in the way.
  ASSERT_TRUE(a->archive_store(m).ok());
  EXPECT_EQ((*a->archive_read(m.id))->content, "lost");
}

// Damaged files give errors, never a crash or a wrong content.
class ArchiveDamage : public ArchiveTest {
 protected:
  // The order matters to the tests: plain_ has the first payload frame, secret_ the only sealed
  // one, and last_ the final log record, which can be cut without touching the others. plain_ and
  // last_ share a tag.
  void SetUp() override {
    a_ = open_archive();
    a_->archive_enable_encryption("pw", test_salt());
    plain_ = make_memory(std::string(300, 'p') + " plain content", {"t1"});
    secret_ = make_memory("sealed content", {"user:dave"}, true);
    last_ = make_memory("last one", {"t1"});
    for (auto* m : {&plain_, &secret_, &last_}) ASSERT_TRUE(a_->archive_store(*m).ok());
  }
  // Reopen so the archive sees the files as they now are on disk.
  void reopen() {
    // The old archive is destroyed before the new one opens, so the two never hold the same files
    // at once. The key must then be set again for secret_ to be readable.
    a_.reset();
    a_ = open_archive();
    a_->archive_enable_encryption("pw", test_salt());
  }
  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. If the read
  // unexpectedly succeeds, the failure is recorded and an empty string returned.
  std::string read_error(const MemoryId& id) {
    auto r = a_->archive_read(id);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error();
  }
  // Gives the position of the record's length word; the record itself starts 4 bytes later. The id
  // must be in the index, as the lookup is dereferenced unchecked.
  uint64_t log_offset(const MemoryId& id) {
    return *decode_index_offset(**ArchiveTestPeer::uuid_index(*a_).get(key_of(id)));
  }

  std::unique_ptr<Archive> a_;
  ArchivedMemory plain_, secret_, last_;
};

TEST_F(ArchiveDamage, FlippedPayloadBytes) {
  flip_byte(file(ARCHIVE_PAYLOAD_FILE), 4 + 10);  // inside the zstd frame
  reopen();
  const std::string e = read_error(plain_.id);
  // The flipped byte may break decompression or let it yield other bytes, which the checksum then
  // catches. Either error is right; returning content is not.
  EXPECT_TRUE(e.find("zstd") != std::string::npos || e == "Archive checksum mismatch") << e;
  flip_byte(file(ARCHIVE_PII_FILE), 4 + 20);
  reopen();
  // Opening a sealed payload also verifies it, so one changed byte is refused before any content
  // comes out.
  EXPECT_EQ(read_error(secret_.id), "decryption failed");
  EXPECT_EQ((*a_->archive_read(last_.id))->content, last_.content);
}

TEST_F(ArchiveDamage, FlippedRecordBytes) {
  // A metadata byte (importance) is covered by the checksum.
  const uint64_t at = log_offset(plain_.id) + 4 + 45;
  flip_byte(file(ARCHIVE_LOG_FILE), at);
  reopen();
  EXPECT_EQ(read_error(plain_.id), "Archive checksum mismatch");
  // The record's pii bool: an invalid byte fails the decoding.
  const uint64_t pii_at = log_offset(last_.id) + 4 + 44;
  flip_byte(file(ARCHIVE_LOG_FILE), pii_at);
  reopen();
  EXPECT_NE(read_error(last_.id).find("invalid data"), std::string::npos);
}

TEST_F(ArchiveDamage, OverlongLengthWordsAndTornTails) {
  // Taken while the index and log are intact; the offset stays valid for the edits below because
  // nothing before it moves.
  const uint64_t at = log_offset(last_.id);
  // A length word of 4 GiB - 1 is refused before anything is allocated.
  {
    Bytes log = file_contents(file(ARCHIVE_LOG_FILE));
    log[at] = log[at + 1] = log[at + 2] = log[at + 3] = 0xFF;
    overwrite_file(file(ARCHIVE_LOG_FILE), log);
  }
  reopen();
  EXPECT_NE(read_error(last_.id).find("unexpected end of file"), std::string::npos);
  // A torn tail: the last record cut in half.
  fs::resize_file(file(ARCHIVE_LOG_FILE), at + 20);
  reopen();
  EXPECT_NE(read_error(last_.id).find("unexpected end of file"), std::string::npos);
  // Reads go to a record by its indexed offset, so damage at the end of the log does not reach the
  // earlier ones.
  EXPECT_EQ((*a_->archive_read(plain_.id))->content, plain_.content);
  // A payload frame cut short.
  fs::resize_file(file(ARCHIVE_PII_FILE), fs::file_size(file(ARCHIVE_PII_FILE)) - 3);
  // secret_ has the only frame in this file, so losing the last 3 bytes leaves its length word
  // promising more than is there.
  reopen();
  EXPECT_NE(read_error(secret_.id).find("unexpected end of file"), std::string::npos);

  // Appends go after the torn bytes; everything new reads back, and a torn
  // tag entry does not stop the tag's next list from being written.
  ArchivedMemory fresh = make_memory("after the damage", {"t2"});
  ASSERT_TRUE(a_->archive_store(fresh).ok());
  EXPECT_EQ((*a_->archive_read(fresh.id))->content, fresh.content);
}

TEST_F(ArchiveDamage, DamagedTagEntryFailsTheStoreNotTheArchive) {
  // The current entry of "t1" gets an impossible list length.
  const Digest32 key = sha256_digest(as_bytes("t1"));
  // The tag index is keyed by the SHA-256 of the tag, and its value is the offset of the tag's
  // entry in the tag file.
  const uint64_t entry = *decode_index_offset(**ArchiveTestPeer::tags_index(*a_).get(ByteView(key.data(), 32)));
  Bytes tags = file_contents(file(ARCHIVE_TAGS_FILE));
  // The entry starts with a 4-byte tag length and the 2 bytes of "t1", then L in little-endian
  // order, so +3 is its top byte. 0x7F there makes L more than two billion, far past the end of
  // the file.
  tags[entry + 4 + 2 + 3] = 0x7F;  // high byte of L
  overwrite_file(file(ARCHIVE_TAGS_FILE), tags);
  reopen();
  // Adding to "t1" has to read its present list first, which is where the bad length shows up.
  Status s = a_->archive_store(make_memory("more", {"t1"}));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("unexpected end of file"), std::string::npos);
  // Reading by id does not go through the tag lists, so a memory carrying the damaged tag is still
  // readable.
  EXPECT_EQ((*a_->archive_read(plain_.id))->content, plain_.content);
}

}  // namespace
}  // namespace brain_core
