// archive_tags.dat: for each tag, the list of memory ids that carry it.
//
// An entry (little-endian):
//   4  T, the byte length of the tag
//   T  the tag's UTF-8 bytes
//   4  L, the byte length of the id list; L = 8 + 16 x count
//   L  the id list in the record encoding (u64 count, then 16 raw bytes per id)
// The offset of an entry is the position of its first length word. An entry
// is never changed.
//
// A tag's list is its first entry, which the tag's key in archive_tags.idx
// (SHA-256 of the tag) points at, followed by the entries added to it since:
// each has the key SHA-256 of the tag followed by its own offset (8 bytes,
// big-endian, so the added entries of a tag sort in file order), whose value
// is the offset again. An add appends an entry with the new ids only, so a
// store costs the bytes of its own ids whatever the list's length. To keep
// the entries read for a list few, an add first takes in the newest added
// entries no longer than what it writes (their ids are written again in the
// new entry, and their keys deleted): the added entries then shrink from the
// oldest to the newest, at most about log2 of the added ids of them, and an
// id is written again at most that many times. When the added ids would
// outnumber the first entry's, the list is written whole as a new first entry
// instead: that write follows at least as many added ids as it writes, so it
// too costs a bounded number of bytes per id.
//
// A rewrite (of the list, or of added entries into one) writes its entry and
// its key first and deletes the replaced keys after: a rewrite stopped between
// the two leaves ids listed twice, which a reader lists once and the next
// change writes whole.
//
// Removals. A removal (a delete of the archive) does not rewrite the list: it
// writes the removal key SHA-256 of the tag followed by the 16 id bytes, whose
// value is the offset of the entry the id leaves (8 bytes, as a tag key's).
// Each entry of a list counts less the ids whose removal keys name it; a
// removal key that names no entry of the list (left behind when a rewrite was
// interrupted before its removal keys were deleted) applies to nothing. Every
// rewrite of entries leaves their removals out and then deletes their keys.
// An id has one removal key a tag: the removal of an id that was added again
// after its key took it out of an entry the list still has writes the list
// whole (a second key would replace the first, and the id would come back
// from that entry). A list is folded (rewritten without its removed ids)
// when the removed ids would outnumber the ids left: a rewrite then follows
// at least as many removals as it writes ids, so a removal costs a bounded
// number of bytes whatever the list's length, and reading a list never costs
// more than twice its live ids. A removed id counts as 16 dead bytes of its
// entry. The entries' layout is unchanged; a reader that knows only the first
// entry's key sees the list as it was when it was last written whole.
//
// A change reads the list whole (current_tag_list) unless the archive keeps
// it in memory (Archive::TagMembers, tag_members.cpp): it then writes the same
// entries and keys without reading any of it.
//
// Compaction. The entries a rewrite replaces are dead bytes. When the dead
// bytes exceed the live ones (and a floor,
// ARCHIVE_TAG_COMPACTION_MIN_DEAD_BYTES), the file is rewritten with only the
// lists the index points at, each less its removed ids. Only the archive
// reads these offsets, so the index can be rebuilt from the new file: each
// tag's key is the SHA-256 of the tag written in its entry.
//   1. archive_tags.compact.tmp gets each tag's list as one entry (ordered by
//      the old offsets of their first entries, removals folded in) and is
//      synced.
//   2. The empty marker archive_tags.reindex is created and the folder synced:
//      from now on the file may be the new one while the index is old.
//   3. archive_tags.dat is closed, the temporary renamed over it, the folder
//      synced (before any index entry can point into the new file).
//   4. The index is rebuilt from the new file (every added-entry and removal
//      key deleted: the new file holds one entry per tag and none of the
//      removed ids) and flushed; the marker is removed.
// Four disk syncs per compaction: hence the floor on the dead bytes.
// At open, a marker beside a temporary means the rename never happened (both
// are removed and the old file and index stand); a marker alone means the new
// file is in place and the index is rebuilt before any tag operation.
#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "archive/archive.hpp"
#include "core/file_io.hpp"
#include "core/kv_index.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompactTmpFile = "archive_tags.compact.tmp";
constexpr const char* kReindexMarkerFile = "archive_tags.reindex";
constexpr size_t kTagLengthWordSize = 4;
constexpr size_t kWriteChunk = 1u << 20;
// Keys of the tag index deleted in one write.
constexpr size_t kKeysPerRemoval = 16384;
// Bytes an id takes in an entry's list.
constexpr uint64_t kListedIdSize = 16;
constexpr size_t kTagKeySize = Digest32{}.size();
constexpr size_t kAddedKeySize = kTagKeySize + 8;
constexpr size_t kRemovalKeySize = kTagKeySize + MemoryId{}.bytes.size();

ByteView key_view(const Digest32& key) { return ByteView(key.data(), key.size()); }

Bytes removal_key(const Digest32& key, const MemoryId& id) {
  Bytes out(key.begin(), key.end());
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  return out;
}

Bytes added_key(const Digest32& key, uint64_t offset) {
  Bytes out(key.begin(), key.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(offset >> shift));
  return out;
}

MemoryId removal_key_id(ByteView key) {
  MemoryId id;
  std::copy(key.begin() + kTagKeySize, key.end(), id.bytes.begin());
  return id;
}

// The keys of one tag, as the index holds them.
struct TagKeys {
  Digest32 key{};
  std::optional<uint64_t> first;
  std::vector<uint64_t> added;                             // in file order
  std::vector<std::pair<MemoryId, uint64_t>> removals;     // the id and the entry it names

  // Takes one key that starts with the tag's digest.
  void take(ByteView k, ByteView value) {
    const std::optional<uint64_t> offset = decode_index_offset(value);
    if (!offset) return;
    if (k.size() == kTagKeySize) {
      first = offset;
    } else if (k.size() == kAddedKeySize) {
      added.push_back(*offset);
    } else if (k.size() == kRemovalKeySize) {
      removals.emplace_back(removal_key_id(k), *offset);
    }
  }
  // The list's entries: the first, then the added ones.
  std::vector<uint64_t> offsets() const {
    std::vector<uint64_t> out;
    if (!first) return out;
    out.reserve(1 + added.size());
    out.push_back(*first);
    for (uint64_t a : added) {
      if (a != *first) out.push_back(a);
    }
    return out;
  }
  // How many removal keys name the entry at `offset`.
  size_t removed_from(uint64_t offset) const {
    return static_cast<size_t>(std::count_if(removals.begin(), removals.end(),
                                             [&](const auto& r) { return r.second == offset; }));
  }
};

// Deletes the keys in order, a batch of them at a time, reading none.
Status remove_tag_index_keys(KvIndex& index, std::span<const Bytes> keys) {
  for (size_t from = 0; from < keys.size(); from += kKeysPerRemoval) {
    Status removed = index.remove_all(keys.subspan(from, std::min(kKeysPerRemoval, keys.size() - from)));
    if (!removed.ok()) return removed;
  }
  return {};
}

// Visits the tag index in key order, each tag that has a list with its keys.
// A tag's keys all extend its digest, so they are read one after another.
Status scan_tag_lists(const KvIndex& index, const std::function<void(TagKeys)>& visit) {
  std::optional<TagKeys> tag;
  auto emit = [&] {
    if (tag && tag->first) visit(std::move(*tag));
    tag.reset();
  };
  Status scanned = index.scan_prefix({}, [&](ByteView key, ByteView value) {
    if (key.size() < kTagKeySize) return true;
    if (!tag || !std::equal(tag->key.begin(), tag->key.end(), key.begin())) {
      emit();
      tag.emplace();
      std::copy(key.begin(), key.begin() + kTagKeySize, tag->key.begin());
    }
    tag->take(key, value);
    return true;
  });
  emit();
  return scanned;
}

// The parts of an entry: where its tag and its list lie, and its whole size.
struct EntryShape {
  uint32_t tag_len = 0;
  uint32_t list_len = 0;
  uint64_t size() const { return 2 * kTagLengthWordSize + uint64_t{tag_len} + list_len; }
  uint64_t list_offset(uint64_t offset) const { return offset + kTagLengthWordSize + tag_len; }
};

// Reads both length words of the entry at `offset`; the entry must lie inside the file.
Result<EntryShape> entry_shape(const FrameFile& file, uint64_t offset) {
  EntryShape shape;
  auto t = file.read_length(offset);
  if (!t.ok()) return fail(std::move(t).error());
  shape.tag_len = *t;
  auto l = file.read_length(shape.list_offset(offset));
  if (!l.ok()) return fail(std::move(l).error());
  shape.list_len = *l;
  if (offset + shape.size() > file.size()) {
    return fail("unexpected end of file: " + file.path().string() + " entry at offset " + std::to_string(offset) +
                " runs past the end of the file");
  }
  return shape;
}

}  // namespace

Result<Archive::StoredTagEntry> Archive::read_tag_entry(uint64_t offset) const {
  auto shape = entry_shape(tag_file_, offset);
  if (!shape.ok()) return fail(std::move(shape).error());
  auto list = tag_file_.read_frame(shape->list_offset(offset));
  if (!list.ok()) return fail(std::move(list).error());
  auto ids = decode_id_list(*list);
  if (!ids.ok()) {
    return fail("invalid data: " + tag_file_.path().string() + " entry at offset " + std::to_string(offset) + ": " +
                ids.error().message());
  }
  return StoredTagEntry{shape->size(), std::move(*ids)};
}

Result<std::vector<MemoryId>> Archive::archive_read_tag_list(uint64_t offset) const {
  auto entry = read_tag_entry(offset);
  if (!entry.ok()) return fail(std::move(entry).error());
  return std::move(entry->ids);
}

Result<std::optional<std::vector<MemoryId>>> Archive::archive_tag_ids(std::string_view tag) {
  auto current = current_tag_list(sha256_digest(as_bytes(tag)));
  if (!current.ok()) return fail(std::move(current).error());
  if (current->parts.empty()) return std::optional<std::vector<MemoryId>>();
  return std::optional<std::vector<MemoryId>>(current->listed());
}

Result<uint64_t> Archive::archive_append_tag_list(std::string_view tag, std::span<const MemoryId> ids) {
  const Bytes list = encode_id_list(ids);
  const ByteView frames[] = {as_bytes(tag), list};
  return tag_file_.append_frames(frames);
}

Result<Archive::TagListEntry> Archive::current_tag_list(const Digest32& key) {
  Status settled = settle_tag_file();
  if (!settled.ok()) return fail(std::move(settled).error());
  TagKeys keys;
  Status scanned = tags_index_->scan_prefix(key_view(key), [&](ByteView k, ByteView v) {
    keys.take(k, v);
    return true;
  });
  if (!scanned.ok()) return fail(std::move(scanned).error());
  TagListEntry out;
  if (!keys.first) return out;
  ++tag_list_reads_;
  out.removal_keys.reserve(keys.removals.size());
  for (const auto& [id, offset] : keys.removals) out.removal_keys.insert_or_assign(id, offset);
  for (uint64_t offset : keys.offsets()) {
    auto entry = read_tag_entry(offset);
    if (!entry.ok()) return fail(std::move(entry).error());
    out.add_entry(offset, entry->size, entry->ids);
  }
  // A removal key is stale unless it takes an id out of the entry it names.
  std::unordered_set<MemoryId> applied;
  for (size_t p = 0; p < out.parts.size(); ++p) {
    const size_t end = p + 1 < out.parts.size() ? out.parts[p + 1].first : out.ids.size();
    for (size_t i = out.parts[p].first; i < end; ++i) {
      if (!out.gone[i]) continue;
      const auto r = out.removal_keys.find(out.ids[i]);
      if (r != out.removal_keys.end() && r->second == out.parts[p].offset) applied.insert(out.ids[i]);
    }
  }
  out.stale_removals = out.removal_keys.size() - applied.size();
  return out;
}

Result<Archive::TagListEntry*> Archive::tag_list_to_change(const Digest32& key, TagListEntry& scratch) {
  // A pending reindex moves the kept lists' entries before they are used.
  Status settled = settle_tag_file();
  if (!settled.ok()) return fail(std::move(settled).error());
  if (TagListEntry* kept = tag_members_.find(key)) return kept;
  auto read = current_tag_list(key);
  if (!read.ok()) return fail(std::move(read).error());
  scratch = std::move(*read);
  if (TagListEntry* kept = tag_members_.keep(key, std::move(scratch))) return kept;
  return &scratch;
}

void Archive::tag_list_changed(const Digest32& key, const Status& change) {
  if (change.ok()) {
    tag_members_.changed(key);
  } else {
    tag_members_.drop(key);
  }
}

Status Archive::put_tag_list(const Digest32& key, std::string_view tag, TagListEntry& list,
                             std::span<const MemoryId> ids) {
  auto offset = archive_append_tag_list(tag, ids);
  if (!offset.ok()) return fail(std::move(offset).error());
  const uint64_t size = tag_file_.size() - *offset;
  Status put = tags_index_->put(key_view(key), encode_index_offset(*offset));
  if (!put.ok()) return put;
  if (tag_live_bytes_) {
    const uint64_t replaced = std::min(list.live_size(), *tag_live_bytes_);
    *tag_live_bytes_ = *tag_live_bytes_ - replaced + size;
  }
  const bool cleared = list.parts.empty() || clear_tag_keys(key, list, 0);
  list.rewrite(*offset, size, ids);
  if (!cleared) tag_members_.drop(key);
  maybe_compact_tag_file();
  return {};
}

Status Archive::add_tag_ids(const Digest32& key, std::string_view tag, TagListEntry& list,
                            std::span<const MemoryId> ids) {
  size_t added_live = 0;
  for (size_t i = 1; i < list.parts.size(); ++i) added_live += list.parts[i].live;
  if (list.repeated || added_live + ids.size() > list.parts.front().live) {
    std::vector<MemoryId> whole = list.listed();
    whole.insert(whole.end(), ids.begin(), ids.end());
    return put_tag_list(key, tag, list, whole);
  }
  // The newest added entries no longer than what is written go into it.
  size_t from = list.parts.size();
  size_t count = ids.size();
  while (from > 1 && list.parts[from - 1].live <= count) count += list.parts[--from].live;
  std::vector<MemoryId> entry_ids;
  entry_ids.reserve(count);
  if (from < list.parts.size()) {
    // Their ids lie after the kept entries' ones, in list order.
    for (size_t i = list.parts[from].first; i < list.ids.size(); ++i) {
      if (!list.gone[i]) entry_ids.push_back(list.ids[i]);
    }
  }
  entry_ids.insert(entry_ids.end(), ids.begin(), ids.end());
  auto offset = archive_append_tag_list(tag, entry_ids);
  if (!offset.ok()) return fail(std::move(offset).error());
  const uint64_t size = tag_file_.size() - *offset;
  Status put = tags_index_->put(added_key(key, *offset), encode_index_offset(*offset));
  if (!put.ok()) return put;
  if (tag_live_bytes_) {
    uint64_t replaced = 0;
    for (size_t i = from; i < list.parts.size(); ++i) {
      const TagListEntry::Part& p = list.parts[i];
      replaced += p.size - std::min(p.size, kListedIdSize * p.removed);
    }
    *tag_live_bytes_ = *tag_live_bytes_ - std::min(replaced, *tag_live_bytes_) + size;
  }
  const bool cleared = clear_tag_keys(key, list, from);
  list.replace_entries_from(from, *offset, size, entry_ids);
  if (!cleared) tag_members_.drop(key);
  maybe_compact_tag_file();
  return {};
}

Status Archive::drop_tag_list(const Digest32& key, TagListEntry& list) {
  auto removed = tags_index_->remove(key_view(key));
  if (!removed.ok()) return fail(std::move(removed).error());
  if (tag_live_bytes_) *tag_live_bytes_ -= std::min(list.live_size(), *tag_live_bytes_);
  (void)clear_tag_keys(key, list, 0);
  list = TagListEntry{};
  maybe_compact_tag_file();
  return {};
}

Status Archive::remove_tag_id(const Digest32& key, std::string_view tag, TagListEntry& list, const MemoryId& id) {
  // An id the list took in again after it was removed from an entry that is
  // still the list's: its one removal key is taken by that entry.
  const auto earlier = list.removal_keys.find(id);
  const bool removed_before = earlier != list.removal_keys.end() && list.names_entry(earlier->second);
  if (list.repeated || removed_before || list.removed() + 1 > list.count() - 1) {
    std::vector<MemoryId> rest = list.listed();
    std::erase(rest, id);
    return put_tag_list(key, tag, list, rest);
  }
  const uint64_t entry = list.parts[list.part_at(list.at.find(id)->second)].offset;
  Status put = tags_index_->put(removal_key(key, id), encode_index_offset(entry));
  if (!put.ok()) return put;
  if (tag_live_bytes_) *tag_live_bytes_ -= std::min(kListedIdSize, *tag_live_bytes_);
  list.remove(id);
  maybe_compact_tag_file();
  return {};
}

bool Archive::clear_tag_keys(const Digest32& key, const TagListEntry& old, size_t kept_parts) {
  // The added entries' keys go first: should this stop part way, a removal
  // key left still takes its id out of the entry it names. A fold deletes
  // as many removal keys as the list holds ids, so they go in a few writes
  // that read nothing.
  std::vector<Bytes> keys;
  for (size_t i = std::max<size_t>(kept_parts, 1); i < old.parts.size(); ++i) {
    keys.push_back(added_key(key, old.parts[i].offset));
  }
  // Removal keys of the rewritten entries, and those that apply to nothing.
  for (const MemoryId& id : old.removals_leaving(kept_parts)) keys.push_back(removal_key(key, id));
  Status removed = remove_tag_index_keys(*tags_index_, keys);
  if (!removed.ok()) {
    log_->warn("archive tag list keys not deleted: {}", removed.error());
    return false;
  }
  return true;
}

Status Archive::recover_tag_compaction() {
  const fs::path tmp = path_of(kCompactTmpFile);
  const fs::path marker = path_of(kReindexMarkerFile);
  if (path_exists(marker) && !path_exists(tmp)) {
    tag_reindex_pending_ = true;
    log_->warn("archive_tags.dat was compacted by a process that stopped before its index was rebuilt; rebuilding");
    return settle_tag_file();
  }
  // Without a marker, or with the temporary still there, the rename never
  // happened: the old file and index stand.
  remove_path(tmp);
  remove_path(marker);
  return {};
}

Status Archive::settle_tag_file() {
  if (!tag_file_.is_open()) {
    auto reopened = FrameFile::open(path_of(ARCHIVE_TAGS_FILE));
    if (!reopened.ok()) return fail(std::move(reopened).error());
    tag_file_ = std::move(*reopened);
  }
  if (!tag_reindex_pending_) return {};
  Status s = reindex_tag_file();
  if (!s.ok()) return s;
  tag_reindex_pending_ = false;
  // The index is flushed: should this removal be lost, the next open only rebuilds it again.
  remove_path(path_of(kReindexMarkerFile));
  return {};
}

Status Archive::reindex_tag_file() {
  // Every key of the index has exactly one entry in the compacted file.
  uint64_t offset = 0;
  Bytes tag;
  while (offset < tag_file_.size()) {
    auto shape = entry_shape(tag_file_, offset);
    if (!shape.ok()) return fail(std::move(shape).error());
    tag.resize(shape->tag_len);
    Status s = tag_file_.read_exact(offset + kTagLengthWordSize, tag.data(), tag.size());
    if (!s.ok()) return s;
    const Digest32 digest = sha256_digest(tag);
    Status put = tags_index_->put(key_view(digest), encode_index_offset(offset));
    if (!put.ok()) return put;
    if (TagListEntry* kept = tag_members_.moved(digest)) {
      // The compaction wrote the list as the kept one holds it, in one entry.
      if (!kept->repeated && shape->list_len == 8 + kListedIdSize * kept->count()) {
        kept->rewrite(offset, shape->size(), kept->listed());
        tag_members_.changed(digest);
      } else {
        tag_members_.drop(digest);
      }
    }
    offset += shape->size();
  }
  // The compacted file holds each list in one entry, none of its removed ids.
  std::vector<Bytes> stale;
  Status scanned = tags_index_->scan_prefix({}, [&](ByteView key, ByteView) {
    if (key.size() != kTagKeySize) stale.emplace_back(key.begin(), key.end());
    return true;
  });
  if (!scanned.ok()) return scanned;
  Status removed = remove_tag_index_keys(*tags_index_, stale);
  if (!removed.ok()) return removed;
  Status flushed = tags_index_->flush();
  if (!flushed.ok()) return flushed;
  tag_live_bytes_ = tag_file_.size();
  tag_members_.drop_moved();
  return {};
}

Status Archive::count_live_tag_bytes() {
  Status settled = settle_tag_file();
  if (!settled.ok()) return settled;
  uint64_t live = 0;
  Status scanned = scan_tag_lists(*tags_index_, [&](TagKeys keys) {
    for (uint64_t offset : keys.offsets()) {
      // An entry that cannot be read holds nothing live.
      auto shape = entry_shape(tag_file_, offset);
      if (shape.ok()) live += shape->size() - std::min(shape->size(), kListedIdSize * keys.removed_from(offset));
    }
  });
  if (!scanned.ok()) return scanned;
  tag_live_bytes_ = std::min(live, tag_file_.size());
  return {};
}

Result<TagFileUsage> Archive::tag_file_usage() {
  if (!tag_live_bytes_) {
    Status s = count_live_tag_bytes();
    if (!s.ok()) return fail(std::move(s).error());
  }
  return TagFileUsage{*tag_live_bytes_, tag_file_.size()};
}

void Archive::maybe_compact_tag_file() {
  const uint64_t file_bytes = tag_file_.size();
  // The dead bytes are at most the file's bytes.
  if (file_bytes == 0 || file_bytes < tag_compaction_floor_) return;
  auto usage = tag_file_usage();
  if (!usage.ok()) {
    log_->warn("archive_tags.dat not compacted: {}", usage.error());
    tag_compaction_floor_ = std::max<uint64_t>(tag_compaction_floor_, 2 * file_bytes);
    return;
  }
  const uint64_t dead = usage->file_bytes - usage->live_bytes;
  if (dead <= usage->live_bytes || dead < tag_compaction_floor_) return;
  Status s = compact_tag_file();
  if (!s.ok()) {
    // Tried again only once the file has grown well past this point.
    log_->warn("archive_tags.dat not compacted: {}", s.error());
    tag_compaction_floor_ = std::max<uint64_t>(tag_compaction_floor_, 2 * dead);
    return;
  }
  tag_compaction_floor_ = options_.tag_compaction_min_dead_bytes;
}

Status Archive::compact_tag_file() {
  const fs::path tmp = path_of(kCompactTmpFile);
  const fs::path marker = path_of(kReindexMarkerFile);
  const fs::path live = path_of(ARCHIVE_TAGS_FILE);
  remove_path(tmp);

  std::vector<TagKeys> lists;
  Status scanned = scan_tag_lists(*tags_index_, [&](TagKeys keys) { lists.push_back(std::move(keys)); });
  if (!scanned.ok()) return scanned;
  std::sort(lists.begin(), lists.end(), [](const TagKeys& a, const TagKeys& b) { return *a.first < *b.first; });

  // The live lists, in the order of their first entries' old offsets, into the temporary.
  auto write_compacted = [&]() -> Status {
    auto out = FrameFile::open(tmp, /*truncate=*/true);
    if (!out.ok()) return fail(std::move(out).error());
    Bytes buf;
    Bytes tag;
    auto drain = [&]() -> Status {
      const ByteView parts[] = {buf};
      auto written = out->append_bytes(parts);
      buf.clear();
      return written.ok() ? Status() : fail(std::move(written).error());
    };
    for (const TagKeys& keys : lists) {
      const uint64_t offset = *keys.first;
      auto shape = entry_shape(tag_file_, offset);
      if (!shape.ok()) return fail(std::move(shape).error());
      tag.resize(shape->tag_len);
      Status s = tag_file_.read_exact(offset + kTagLengthWordSize, tag.data(), tag.size());
      if (!s.ok()) return s;
      // The rebuilt index finds an entry under the digest of the tag it holds.
      if (sha256_digest(tag) != keys.key) {
        return fail(tag_file_.path().string() + ": entry at offset " + std::to_string(offset) +
                    " does not hold the tag its index key names");
      }
      if (keys.offsets().size() == 1 && keys.removed_from(offset) == 0) {
        const size_t at = buf.size();
        buf.resize(at + shape->size());
        s = tag_file_.read_exact(offset, buf.data() + at, shape->size());
        if (!s.ok()) return s;
      } else {
        auto list = current_tag_list(keys.key);
        if (!list.ok()) return fail(std::move(list).error());
        // Laid out as archive_append_tag_list lays an entry out.
        s = drain();
        if (!s.ok()) return s;
        const Bytes ids = encode_id_list(list->listed());
        const ByteView frames[] = {tag, ids};
        auto appended = out->append_frames(frames);
        if (!appended.ok()) return fail(std::move(appended).error());
      }
      if (buf.size() >= kWriteChunk) {
        s = drain();
        if (!s.ok()) return s;
      }
    }
    Status s = drain();
    if (s.ok()) s = out->sync();
    if (s.ok()) s = out->close();
    return s;
  };
  Status written = write_compacted();
  if (!written.ok()) {
    remove_path(tmp);
    return written;
  }

  // The marker must be on disk before the rename can be.
  Status s = [&]() -> Status {
    auto made = File::open(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!made.ok()) return fail(std::move(made).error());
    Status closed = made->close();
    return closed.ok() ? fsync_dir(root_) : closed;
  }();
  if (!s.ok()) {
    remove_path(tmp);
    remove_path(marker);
    return s;
  }
  (void)tag_file_.close();
  std::error_code ec;
  fs::rename(tmp, live, ec);
  if (ec) {
    remove_path(tmp);
    remove_path(marker);
    Status reopened = settle_tag_file();
    (void)reopened;
    return fail("rename " + tmp.string() + " to " + live.string() + ": " + ec.message());
  }
  // The rename must be on disk before any index entry that points into the new file.
  (void)fsync_dir(root_);
  tag_members_.mark_moved();
  tag_reindex_pending_ = true;
  tag_live_bytes_.reset();
  return settle_tag_file();
}

void Archive::reset_tag_state() {
  remove_path(path_of(kCompactTmpFile));
  remove_path(path_of(kReindexMarkerFile));
  tag_live_bytes_ = 0;
  tag_reindex_pending_ = false;
  tag_compaction_floor_ = options_.tag_compaction_min_dead_bytes;
  tag_members_.clear();
}

}  // namespace brain_core
