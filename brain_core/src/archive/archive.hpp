// The archive: the memory engine's cold, append-only copy of its memories.
//
// One folder holds, for every archived memory, its content (compressed with
// zstd, or sealed with AES-256-GCM when the memory is sensitive), one record
// with its metadata and a SHA-256 checksum, and entries in three key-value
// indexes (by memory id, by time, by tag). Every successful store, read and
// delete also appends a frame to a hash-chained audit log (audit_log.hpp).
//
// Files of the folder (layouts at the top of the files that write them):
//   archive_log.dat        frames of encoded ArchiveRecords (archive_records.cpp)
//   archive_payloads.dat   frames of non-sensitive payloads: one zstd frame, or the raw content
//   pii.enc                frames of sealed payloads (security/key_derivation.hpp)
//   archive_tags.dat       tag entries: a tag and the ids that carry it (tag_lists.cpp)
//   archive_uuid.idx/      memory id -> log offset of its latest record
//   archive_time.idx/      record time key -> log offset; written, never read
//   archive_tags.idx/      SHA-256 of a tag -> offset of its first tag entry,
//                          SHA-256 of a tag + an entry offset -> an entry added to its list,
//                          SHA-256 of a tag + a memory id -> offset of the entry the id
//                          left since it was written (tag_lists.cpp)
//   audit.log, audit.chain the audit frames and the current chain head (audit_log.cpp)
// and short-lived work files: audit.tmp, the reset placeholders (archive.cpp)
// and the tag file's compaction files (tag_lists.cpp).
//
// Sensitive memories are sealed with the key of their user (the first
// "user:" tag) when encryption is enabled, else with the master key; a
// sensitive memory without a usable key is never stored. Per-user keys are
// derived once per user and kept in memory (Argon2id is slow).
//
// Durability: every write reaches the operating system before the call
// returns (the indexes write their own logs), so an acknowledged operation
// survives a killed process; nothing is synced to disk, except that a
// compacted tag file is synced before it replaces the live one. A failed write
// is cut back off its file; nothing is rolled back across files.
//
// The archive has no lock: its owner serialises every call (the engine keeps
// it behind one mutex). Failures are returned as texts; the exact texts
// callers may see: "encryption key not configured", "encryption failed",
// "invalid encrypted payload", "decryption failed", "Archive checksum
// mismatch", "invalid offset length".
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_records.hpp"
#include "archive/frame_file.hpp"
#include "archive/zstd_codec.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "security/key_derivation.hpp"

namespace spdlog {
class logger;
}

namespace brain_core {

class KvIndex;

inline constexpr const char* ARCHIVE_LOG_FILE = "archive_log.dat";
inline constexpr const char* ARCHIVE_PAYLOAD_FILE = "archive_payloads.dat";
inline constexpr const char* ARCHIVE_PII_FILE = "pii.enc";
inline constexpr const char* ARCHIVE_TAGS_FILE = "archive_tags.dat";
inline constexpr const char* ARCHIVE_UUID_INDEX = "archive_uuid.idx";
inline constexpr const char* ARCHIVE_TIME_INDEX = "archive_time.idx";
inline constexpr const char* ARCHIVE_TAGS_INDEX = "archive_tags.idx";
inline constexpr const char* AUDIT_LOG_FILE = "audit.log";
inline constexpr const char* AUDIT_CHAIN_FILE = "audit.chain";
inline constexpr const char* AUDIT_TMP_FILE = "audit.tmp";

// zstd level of non-sensitive payloads.
inline constexpr int ARCHIVE_ZSTD_LEVEL = 3;
// archive_tags.dat is rewritten when its dead bytes exceed its live bytes and
// at least this many bytes. A rewrite costs four disk syncs; without the floor
// a file dominated by one long list would be rewritten at every other store.
inline constexpr uint64_t ARCHIVE_TAG_COMPACTION_MIN_DEAD_BYTES = 4u << 20;
// A tag list of at least this many ids is kept in memory (Archive::TagMembers)
// once a change has read it, so its next changes read none of it again; a
// shorter list costs little to read.
inline constexpr size_t ARCHIVE_TAG_MEMBERS_MIN_IDS = 1024;
// Ids and removal keys the kept lists hold in all (some 50 bytes each):
// beyond it the lists changed longest ago are dropped whole.
inline constexpr size_t ARCHIVE_TAG_MEMBERS_MAX_IDS = size_t{1} << 20;
// Per-user keys kept in memory at most; the cache starts over when full.
inline constexpr size_t ARCHIVE_USER_KEY_CACHE_CAPACITY = 4096;

// audit.chain is saved at the first frame after this long (monotonic) since
// its last save, or once this many frames wait unsaved, and at close; the
// open catches up with the frames after the saved head (audit_log.cpp), whose
// look-back window is well above the frame bound.
inline constexpr int64_t ARCHIVE_CHAIN_SAVE_INTERVAL_NANOS = 100'000'000;
inline constexpr uint32_t ARCHIVE_CHAIN_SAVE_MAX_FRAMES = 1024;

struct ArchiveOptions {
  std::shared_ptr<Clock> clock = system_clock();
  uint64_t tag_compaction_min_dead_bytes = ARCHIVE_TAG_COMPACTION_MIN_DEAD_BYTES;
  int64_t chain_save_interval_nanos = ARCHIVE_CHAIN_SAVE_INTERVAL_NANOS;
  size_t tag_members_min_ids = ARCHIVE_TAG_MEMBERS_MIN_IDS;
  size_t tag_members_max_ids = ARCHIVE_TAG_MEMBERS_MAX_IDS;
};

// How much of archive_tags.dat the current tag entries take.
struct TagFileUsage {
  uint64_t live_bytes = 0;
  uint64_t file_bytes = 0;
};

class Archive;

// Opens the archive in `root`, creating the folder, the files and the indexes
// when missing (never truncating). audit.chain is not created by opening.
Result<std::unique_ptr<Archive>> archive_open(const std::filesystem::path& root, ArchiveOptions options = {});

class Archive {
 public:
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Derives the master key from the passphrase and the salt, and keeps both
  // for per-user keys (forgetting per-user keys derived before). Costs one
  // Argon2id derivation.
  void archive_enable_encryption(std::string passphrase, const InstallationSalt& salt);
  bool has_master_key() const { return master_key_.has_value(); }

  // Replaces every file and index with an empty one (the audit chain starts
  // from zero again); the archive stays usable and keeps its keys. No open
  // handle ever refers to a file or index folder while it is deleted: each is
  // first switched to a placeholder.
  Status archive_reset();

  // Archives a memory: payload, record, id and time index entries, tag lists,
  // then a "STORE" audit frame carrying the memory's timestamp. Storing an id
  // again archives a new version and repoints the id index to it.
  Status archive_store(ArchivedMemory memory);
  // archive_store for many memories, each step for all of them before the
  // next: every tag's list is rewritten once for the batch. A memory whose
  // step fails is left as a single store would leave it; the others go on.
  // Returns the first failure.
  Status archive_store_many(std::vector<ArchivedMemory> memories);
  // The memory's latest record and content, verified against its checksum,
  // then a "READ" audit frame; nothing (and no audit frame) for an id that is
  // not archived.
  Result<std::optional<ArchivedMemory>> archive_read(const MemoryId& id);
  // Unlinks the id from its tags' lists and the id index, makes a sealed
  // payload unreadable (its length word becomes 0), then a "DELETE" audit
  // frame; false for an id that is not archived. Records, the time index
  // entry and non-sensitive payloads stay in their files.
  Result<bool> archive_delete(const MemoryId& id);
  // Whether the id index holds the id (one index lookup, no audit frame):
  // what a rebuild asks before it archives a memory again.
  Result<bool> archive_contains(const MemoryId& id) const;

  // The record of the archive_log.dat frame at `log_offset`.
  Result<ArchiveRecord> archive_read_record(uint64_t log_offset) const;
  // The id list of the archive_tags.dat entry at `offset`, as written.
  Result<std::vector<MemoryId>> archive_read_tag_list(uint64_t offset) const;
  // The ids the tag's list holds now (its entry less the ids removed from it
  // since); nothing when the tag has no list.
  Result<std::optional<std::vector<MemoryId>>> archive_tag_ids(std::string_view tag);
  // Appends a tag entry; returns its offset. Does not touch the tag index.
  Result<uint64_t> archive_append_tag_list(std::string_view tag, std::span<const MemoryId> ids);

  // Appends one audit frame and advances the chain head (audit_log.cpp).
  Status audit_append(std::string_view op, const MemoryId& id, uint64_t time_micros);
  // Replaces audit.chain with the current head through audit.tmp; failures
  // are dropped (audit.chain then keeps an older head).
  void audit_chain_save();
  // Saves audit.chain when frames were appended since its last save (the
  // durable writes call it when they run out of work; the destructor too).
  void audit_chain_flush();
  // Frames appended since audit.chain was last saved.
  uint32_t audit_unsaved_frames() const { return unsaved_frames_; }
  const Digest32& chain_head() const { return chain_head_; }

  // Live and total bytes of archive_tags.dat (counts the live entries when
  // they have not been counted yet).
  Result<TagFileUsage> tag_file_usage();

 private:
  friend Result<std::unique_ptr<Archive>> archive_open(const std::filesystem::path& root, ArchiveOptions options);
  friend struct ArchiveTestPeer;
  friend struct ArchiveSlots;

  // A tag's current list in archive_tags.dat: its first entry and the
  // entries added to it since, each less the ids removed from it. Read whole
  // by current_tag_list; a change brings it up to date with what it wrote,
  // so that a list TagMembers keeps is never read again.
  struct TagListEntry {
    struct Part {
      uint64_t offset = 0;
      uint64_t size = 0;
      size_t first = 0;    // the position of its first id in `ids`
      size_t live = 0;     // its ids the list holds
      size_t removed = 0;  // ids its removal keys take out of it
    };
    // The first entry, then the added ones in file order; none when the tag has no list.
    std::vector<Part> parts;
    // Every id of every entry, entry after entry as written; `gone` marks
    // those the list does not hold (removed, or listed by an earlier entry).
    std::vector<MemoryId> ids;
    std::vector<bool> gone;
    // The position in `ids` of each id the list holds.
    boost::unordered_flat_map<MemoryId, size_t, MemoryIdHash> at;
    // Every removal key of the tag (its id and the entry it names), whether it
    // applies to an entry of the list or to an earlier one (left by an
    // interrupted rewrite: it applies to nothing); `stale_removals` of them do not.
    boost::unordered_flat_map<MemoryId, uint64_t, MemoryIdHash> removal_keys;
    size_t stale_removals = 0;
    // An id listed by two entries: a rewrite stopped before it deleted the
    // keys of the entries it replaced. The next change writes the list whole.
    bool repeated = false;

    // The ids the list holds.
    size_t count() const { return at.size(); }
    // The ids the list holds, in list order.
    std::vector<MemoryId> listed() const;
    // The index of the part that holds the id at `position`.
    size_t part_at(size_t position) const;
    bool names_entry(uint64_t offset) const;
    size_t removed() const;
    // The bytes of the file the list holds live: its entries less their removed ids.
    uint64_t live_size() const;
    // The ids whose removal keys name none of the first `kept_parts` entries.
    std::vector<MemoryId> removals_leaving(size_t kept_parts) const;
    // Appends an entry as written; an id the list holds already, or that a
    // removal key takes out of this entry, is not listed from it.
    void add_entry(uint64_t offset, uint64_t size, std::span<const MemoryId> entry_ids);
    // The list after a rewrite into one new entry, every other key deleted.
    void rewrite(uint64_t offset, uint64_t size, std::span<const MemoryId> entry_ids);
    // The list after an add that replaced the entries from `from` on with
    // one new entry and deleted their keys and the stale removal keys.
    void replace_entries_from(size_t from, uint64_t offset, uint64_t size, std::span<const MemoryId> entry_ids);
    // The list after the removal key of the listed `id`.
    void remove(const MemoryId& id);
    // The weight TagMembers counts: ids and removal keys.
    size_t weight() const { return ids.size() + removal_keys.size(); }
  };

  // The tag lists of at least ArchiveOptions::tag_members_min_ids ids that a
  // change has read, kept in memory with every change brought in, at most
  // tag_members_max_ids ids and removal keys in all; beyond it, whole lists
  // go, those changed longest ago first. A list kept is exactly what
  // current_tag_list would read: any change that fails, or that leaves keys
  // it could not delete, drops it. A compaction of the tag file moves every
  // entry: its reindex points each kept list at the list's new entry, and a
  // list it does not reach is dropped.
  class TagMembers {
   public:
    TagMembers(size_t min_ids, size_t max_ids) : min_ids_(min_ids), max_ids_(max_ids) {}
    // The tag's kept list, or null.
    TagListEntry* find(const Digest32& key);
    // Keeps a list just read when it is long enough and fits in the bound
    // (dropping others); returns where it is kept, or null.
    TagListEntry* keep(const Digest32& key, TagListEntry&& list);
    // Counts the kept list of `key` again after a change: drops it when the
    // tag has no list left, then drops others (or it) until the bound holds.
    void changed(const Digest32& key);
    void drop(const Digest32& key);
    void clear();
    // The entries of every kept list were moved by a compaction.
    void mark_moved();
    // The kept list of `key` when its entries were moved, else null.
    TagListEntry* moved(const Digest32& key);
    // Drops the lists the reindex did not reach.
    void drop_moved();
    size_t kept_lists() const { return lists_.size(); }
    size_t kept_weight() const { return weight_; }

   private:
    struct Kept {
      TagListEntry list;
      size_t weight = 0;
      uint64_t used = 0;
      bool moved = false;
    };
    void fit(const Digest32* keep);
    size_t min_ids_;
    size_t max_ids_;
    std::map<Digest32, Kept> lists_;
    size_t weight_ = 0;
    uint64_t clock_ = 0;
  };

  // One entry as written.
  struct StoredTagEntry {
    uint64_t size = 0;
    std::vector<MemoryId> ids;
  };

  Archive(std::filesystem::path root, ArchiveOptions options);
  std::filesystem::path path_of(std::string_view name) const { return root_ / std::string(name); }

  // Opening and reset (archive.cpp).
  Status open_files(bool truncate);
  Status open_indexes();

  // Keys and payloads (archive_ops.cpp).
  const DataKey& user_key(std::string_view user_id);
  Result<const DataKey*> sealing_key(std::span<const std::string> tags);
  Result<Bytes> archive_decrypt_payload(ByteView sealed, std::span<const std::string> tags);
  Result<Bytes> archive_read_blob(const FrameFile& file, uint64_t offset) const;
  Result<std::optional<uint64_t>> indexed_log_offset(const MemoryId& id) const;
  // Adds the ids the tag's list lacks, with one write for them all.
  Status add_to_tag(std::string_view tag, std::span<const MemoryId> ids);
  // A store's payload and record frames and its time index entry; what the
  // later steps need of it.
  struct AppendedRecord {
    MemoryId id;
    int64_t timestamp = 0;
    Bytes offset_value;
    std::vector<std::string> tags;
  };
  Result<AppendedRecord> append_record(ArchivedMemory memory);
  Status remove_from_tag(std::string_view tag, const MemoryId& id);

  // Tag lists and their compaction (tag_lists.cpp).
  Result<StoredTagEntry> read_tag_entry(uint64_t offset) const;
  // The tag's current list, read whole; no parts when the tag index has no
  // entry or a value that is not 8 bytes long.
  Result<TagListEntry> current_tag_list(const Digest32& key);
  // The tag's list for a change: the kept one, else read into `scratch`
  // (and kept when TagMembers takes it).
  Result<TagListEntry*> tag_list_to_change(const Digest32& key, TagListEntry& scratch);
  // After a change of the tag's list: a kept list that the change may have
  // left unlike the file goes; the others are counted again.
  void tag_list_changed(const Digest32& key, const Status& change);
  // The changes of a tag's list below bring `list` up to date with what they
  // wrote; on a failure it may be anything (tag_list_changed drops it).
  // Writes `ids` as the tag's whole list, in one new first entry.
  Status put_tag_list(const Digest32& key, std::string_view tag, TagListEntry& list, std::span<const MemoryId> ids);
  // Appends `ids` (none of them listed yet) to the tag's list in an added
  // entry, unless writing the list whole costs less (see tag_lists.cpp).
  Status add_tag_ids(const Digest32& key, std::string_view tag, TagListEntry& list, std::span<const MemoryId> ids);
  Status drop_tag_list(const Digest32& key, TagListEntry& list);
  // Records the id's removal from the entry it is read from, unless folding
  // it into a rewritten list costs less (see tag_lists.cpp).
  Status remove_tag_id(const Digest32& key, std::string_view tag, TagListEntry& list, const MemoryId& id);
  // After a rewrite or a drop that keeps only the first `kept_parts` entries
  // of `old`: deletes the keys of its other added entries and every removal
  // key that names no kept entry. A failure is logged and the kept list
  // dropped (a key left applies to nothing or repeats ids that the reader
  // lists once); false then.
  bool clear_tag_keys(const Digest32& key, const TagListEntry& old, size_t kept_parts);
  // Repairs the tag file after an interrupted compaction; runs before every
  // tag operation until it succeeds.
  Status settle_tag_file();
  Status recover_tag_compaction();
  Status count_live_tag_bytes();
  void maybe_compact_tag_file();
  Status compact_tag_file();
  Status reindex_tag_file();
  void reset_tag_state();

  // The chain head at open: audit.chain, advanced over complete frames of
  // audit.log that it does not reflect yet (audit_log.cpp).
  void load_chain_head();

  std::filesystem::path root_;
  ArchiveOptions options_;
  std::shared_ptr<spdlog::logger> log_;

  FrameFile log_file_;
  FrameFile payload_file_;
  FrameFile pii_file_;
  FrameFile tag_file_;
  FrameFile audit_file_;
  std::unique_ptr<KvIndex> uuid_index_;
  std::unique_ptr<KvIndex> time_index_;
  std::unique_ptr<KvIndex> tags_index_;
  Digest32 chain_head_{};
  uint32_t unsaved_frames_ = 0;
  std::optional<int64_t> chain_saved_at_;  // monotonic nanos of the last save

  // Encryption: set together by archive_enable_encryption.
  std::optional<std::string> passphrase_;
  std::optional<InstallationSalt> salt_;
  std::optional<DataKey> master_key_;
  std::map<std::string, DataKey, std::less<>> user_keys_;

  ZstdCodec zstd_;

  // Bytes of archive_tags.dat taken by the entries the tag index points at;
  // nothing until first counted. Invariant once counted: at most the file size.
  std::optional<uint64_t> tag_live_bytes_;
  // Dead bytes that must be exceeded before the next compaction is tried
  // (raised after a failed one, so a failing rewrite is not retried at every store).
  uint64_t tag_compaction_floor_ = 0;
  // The tag index must be rebuilt from archive_tags.dat before it is used.
  bool tag_reindex_pending_ = false;
  TagMembers tag_members_;
  // Tag lists read whole from archive_tags.dat (current_tag_list).
  uint64_t tag_list_reads_ = 0;
};

}  // namespace brain_core
