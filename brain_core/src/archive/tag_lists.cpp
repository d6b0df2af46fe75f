// archive_tags.dat: for each tag, the list of memory ids that carry it.
//
// An entry (little-endian):
//   4  T, the byte length of the tag
//   T  the tag's UTF-8 bytes
//   4  L, the byte length of the id list; L = 8 + 16 x count
//   L  the id list in the record encoding (u64 count, then 16 raw bytes per id)
// The offset of an entry is the position of its first length word. An entry
// is never changed: changing a tag's list appends a new entry and points the
// tag's key in archive_tags.idx (SHA-256 of the tag) at it, so the earlier
// entry is dead.
//
// Removals. A removal (a delete of the archive) does not rewrite the list: it
// writes the removal key SHA-256 of the tag followed by the 16 id bytes, whose
// value is the offset of the entry the id leaves (8 bytes, as a tag key's).
// A tag's list is its entry less the ids whose removal keys name that entry;
// a removal key that names another offset (left behind when a rewrite was
// interrupted before its removal keys were deleted) applies to nothing. Every
// rewrite of a list (an add, the fold below) leaves its removals out and then
// deletes their keys. A list is folded (rewritten without its removed ids)
// when the removed ids would outnumber the ids left: a rewrite then follows
// at least as many removals as it writes ids, so a removal costs a bounded
// number of bytes whatever the list's length, and reading a list never costs
// more than twice its live ids. A removed id counts as 16 dead bytes of its
// entry. The file's layout is unchanged: a reader that knows no removal keys
// reads every entry, and sees the removed ids still listed.
//
// Compaction. Every add to a tag rewrites its whole list, so a common tag
// ("user:..." with thousands of memories) would make the file grow with the
// square of its list. When the dead bytes exceed the live ones (and a floor,
// ARCHIVE_TAG_COMPACTION_MIN_DEAD_BYTES), the file is rewritten with only the
// entries the index points at, each less its removed ids. Only the archive
// reads these offsets, so the index can be rebuilt from the new file: each
// tag's key is the SHA-256 of the tag written in its entry.
//   1. archive_tags.compact.tmp gets the live entries (ordered by their old
//      offsets, removals folded in) and is synced.
//   2. The empty marker archive_tags.reindex is created and the folder synced:
//      from now on the file may be the new one while the index is old.
//   3. archive_tags.dat is closed, the temporary renamed over it, the folder
//      synced (before any index entry can point into the new file).
//   4. The index is rebuilt from the new file (every removal key deleted: the
//      new file holds none of their ids) and flushed; the marker is removed.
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
#include "kv_index.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompactTmpFile = "archive_tags.compact.tmp";
constexpr const char* kReindexMarkerFile = "archive_tags.reindex";
constexpr size_t kTagLengthWordSize = 4;
constexpr size_t kWriteChunk = 1u << 20;
// Bytes an id takes in an entry's list.
constexpr uint64_t kListedIdSize = 16;
constexpr size_t kTagKeySize = Digest32{}.size();
constexpr size_t kRemovalKeySize = kTagKeySize + MemoryId{}.bytes.size();

ByteView key_view(const Digest32& key) { return ByteView(key.data(), key.size()); }

Bytes removal_key(const Digest32& key, const MemoryId& id) {
  Bytes out(key.begin(), key.end());
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  return out;
}

MemoryId removal_key_id(ByteView key) {
  MemoryId id;
  std::copy(key.begin() + kTagKeySize, key.end(), id.bytes.begin());
  return id;
}

// Visits the tag index in key order, each tag's entry offset with the ids
// removed from that very entry (removal keys of an earlier offset left out).
Status scan_tag_lists(const KvIndex& index,
                      const std::function<void(const Digest32&, uint64_t, std::vector<MemoryId>)>& visit) {
  std::optional<std::pair<Digest32, uint64_t>> tag;
  std::vector<MemoryId> removed;
  auto emit = [&] {
    if (tag) visit(tag->first, tag->second, std::move(removed));
    tag.reset();
    removed.clear();
  };
  Status scanned = index.scan_prefix({}, [&](ByteView key, ByteView value) {
    const std::optional<uint64_t> offset = decode_index_offset(value);
    if (key.size() == kTagKeySize) {
      // A tag's own key sorts before its removal keys, which extend it.
      emit();
      if (offset) {
        Digest32 k;
        std::copy(key.begin(), key.end(), k.begin());
        tag.emplace(k, *offset);
      }
    } else if (key.size() == kRemovalKeySize && tag && offset == tag->second &&
               std::equal(tag->first.begin(), tag->first.end(), key.begin())) {
      removed.push_back(removal_key_id(key));
    }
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

Result<Archive::TagListEntry> Archive::read_tag_entry(uint64_t offset) const {
  auto shape = entry_shape(tag_file_, offset);
  if (!shape.ok()) return fail(std::move(shape).error());
  auto list = tag_file_.read_frame(shape->list_offset(offset));
  if (!list.ok()) return fail(std::move(list).error());
  auto ids = decode_id_list(*list);
  if (!ids.ok()) {
    return fail("invalid data: " + tag_file_.path().string() + " entry at offset " + std::to_string(offset) + ": " +
                ids.error().message());
  }
  return TagListEntry{offset, shape->size(), std::move(*ids)};
}

Result<std::vector<MemoryId>> Archive::archive_read_tag_list(uint64_t offset) const {
  auto entry = read_tag_entry(offset);
  if (!entry.ok()) return fail(std::move(entry).error());
  return std::move(entry->ids);
}

uint64_t Archive::TagListEntry::live_size() const { return size - std::min(size, kListedIdSize * removed); }

Result<std::optional<std::vector<MemoryId>>> Archive::archive_tag_ids(std::string_view tag) {
  auto current = current_tag_list(sha256_digest(as_bytes(tag)));
  if (!current.ok()) return fail(std::move(current).error());
  if (!current->has_value()) return std::optional<std::vector<MemoryId>>();
  return std::optional<std::vector<MemoryId>>(std::move((*current)->ids));
}

Result<uint64_t> Archive::archive_append_tag_list(std::string_view tag, std::span<const MemoryId> ids) {
  const Bytes list = encode_id_list(ids);
  const ByteView frames[] = {as_bytes(tag), list};
  return tag_file_.append_frames(frames);
}

Result<std::optional<Archive::TagListEntry>> Archive::current_tag_list(const Digest32& key) {
  Status settled = settle_tag_file();
  if (!settled.ok()) return fail(std::move(settled).error());
  auto value = tags_index_->get(key_view(key));
  if (!value.ok()) return fail(std::move(value).error());
  if (!value->has_value()) return std::optional<TagListEntry>();
  const std::optional<uint64_t> offset = decode_index_offset(**value);
  if (!offset) return std::optional<TagListEntry>();
  auto entry = read_tag_entry(*offset);
  if (!entry.ok()) return fail(std::move(entry).error());
  std::unordered_set<MemoryId> removed;
  Status scanned = tags_index_->scan_prefix(key_view(key), [&](ByteView k, ByteView v) {
    if (k.size() != kRemovalKeySize) return true;
    const MemoryId id = removal_key_id(k);
    entry->removal_keys.push_back(id);
    if (decode_index_offset(v) == offset) removed.insert(id);
    return true;
  });
  if (!scanned.ok()) return fail(std::move(scanned).error());
  if (!removed.empty()) {
    const size_t listed = entry->ids.size();
    std::erase_if(entry->ids, [&](const MemoryId& id) { return removed.contains(id); });
    entry->removed = listed - entry->ids.size();
  }
  return std::optional<TagListEntry>(std::move(*entry));
}

Status Archive::put_tag_list(const Digest32& key, std::string_view tag, const std::optional<TagListEntry>& old,
                             std::span<const MemoryId> ids) {
  auto offset = archive_append_tag_list(tag, ids);
  if (!offset.ok()) return fail(std::move(offset).error());
  const uint64_t size = tag_file_.size() - *offset;
  auto put = tags_index_->insert(key_view(key), encode_index_offset(*offset));
  if (!put.ok()) return fail(std::move(put).error());
  if (tag_live_bytes_) {
    const uint64_t replaced = old ? std::min(old->live_size(), *tag_live_bytes_) : 0;
    *tag_live_bytes_ = *tag_live_bytes_ - replaced + size;
  }
  if (old) clear_tag_removals(key, *old);
  maybe_compact_tag_file();
  return {};
}

Status Archive::drop_tag_list(const Digest32& key, const TagListEntry& old) {
  auto removed = tags_index_->remove(key_view(key));
  if (!removed.ok()) return fail(std::move(removed).error());
  if (tag_live_bytes_) *tag_live_bytes_ -= std::min(old.live_size(), *tag_live_bytes_);
  clear_tag_removals(key, old);
  maybe_compact_tag_file();
  return {};
}

Status Archive::remove_tag_id(const Digest32& key, std::string_view tag, const TagListEntry& current,
                              const MemoryId& id) {
  if (current.removed + 1 > current.ids.size() - 1) {
    std::vector<MemoryId> rest;
    rest.reserve(current.ids.size() - 1);
    std::copy_if(current.ids.begin(), current.ids.end(), std::back_inserter(rest),
                 [&](const MemoryId& x) { return x != id; });
    return put_tag_list(key, tag, current, rest);
  }
  auto put = tags_index_->insert(removal_key(key, id), encode_index_offset(current.offset));
  if (!put.ok()) return fail(std::move(put).error());
  if (tag_live_bytes_) *tag_live_bytes_ -= std::min(kListedIdSize, *tag_live_bytes_);
  maybe_compact_tag_file();
  return {};
}

void Archive::clear_tag_removals(const Digest32& key, const TagListEntry& old) {
  // Once the list is rewritten or gone they apply to nothing; a key left by a
  // failure here is deleted by the tag's next rewrite or the next compaction.
  for (const MemoryId& id : old.removal_keys) {
    auto removed = tags_index_->remove(removal_key(key, id));
    if (!removed.ok()) {
      log_->warn("archive tag removal key not deleted: {}", removed.error());
      return;
    }
  }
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
    auto put = tags_index_->insert(key_view(sha256_digest(tag)), encode_index_offset(offset));
    if (!put.ok()) return fail(std::move(put).error());
    offset += shape->size();
  }
  // The compacted file holds none of the removed ids.
  std::vector<Bytes> removals;
  Status scanned = tags_index_->scan_prefix({}, [&](ByteView key, ByteView) {
    if (key.size() == kRemovalKeySize) removals.emplace_back(key.begin(), key.end());
    return true;
  });
  if (!scanned.ok()) return scanned;
  for (const Bytes& key : removals) {
    auto removed = tags_index_->remove(key);
    if (!removed.ok()) return fail(std::move(removed).error());
  }
  Status flushed = tags_index_->flush();
  if (!flushed.ok()) return flushed;
  tag_live_bytes_ = tag_file_.size();
  return {};
}

Status Archive::count_live_tag_bytes() {
  Status settled = settle_tag_file();
  if (!settled.ok()) return settled;
  std::vector<std::pair<uint64_t, size_t>> lists;  // entry offset, ids removed from it
  Status scanned = scan_tag_lists(*tags_index_, [&](const Digest32&, uint64_t offset, std::vector<MemoryId> removed) {
    lists.emplace_back(offset, removed.size());
  });
  if (!scanned.ok()) return scanned;
  uint64_t live = 0;
  for (const auto& [offset, removed] : lists) {
    // An entry that cannot be read holds nothing live.
    auto shape = entry_shape(tag_file_, offset);
    if (shape.ok()) live += shape->size() - std::min(shape->size(), kListedIdSize * removed);
  }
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

  struct LiveList {
    uint64_t offset;
    Digest32 key;
    std::vector<MemoryId> removed;
  };
  std::vector<LiveList> entries;
  Status scanned = scan_tag_lists(*tags_index_, [&](const Digest32& key, uint64_t offset, std::vector<MemoryId> removed) {
    entries.push_back(LiveList{offset, key, std::move(removed)});
  });
  if (!scanned.ok()) return scanned;
  std::sort(entries.begin(), entries.end(), [](const LiveList& a, const LiveList& b) { return a.offset < b.offset; });

  // The live entries, in the order of their old offsets, into the temporary.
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
    for (const auto& [offset, key, removed] : entries) {
      auto shape = entry_shape(tag_file_, offset);
      if (!shape.ok()) return fail(std::move(shape).error());
      tag.resize(shape->tag_len);
      Status s = tag_file_.read_exact(offset + kTagLengthWordSize, tag.data(), tag.size());
      if (!s.ok()) return s;
      // The rebuilt index finds an entry under the digest of the tag it holds.
      if (sha256_digest(tag) != key) {
        return fail(tag_file_.path().string() + ": entry at offset " + std::to_string(offset) +
                    " does not hold the tag its index key names");
      }
      if (removed.empty()) {
        const size_t at = buf.size();
        buf.resize(at + shape->size());
        s = tag_file_.read_exact(offset, buf.data() + at, shape->size());
        if (!s.ok()) return s;
      } else {
        auto entry = read_tag_entry(offset);
        if (!entry.ok()) return fail(std::move(entry).error());
        const std::unordered_set<MemoryId> gone(removed.begin(), removed.end());
        std::erase_if(entry->ids, [&](const MemoryId& id) { return gone.contains(id); });
        // Laid out as archive_append_tag_list lays an entry out.
        s = drain();
        if (!s.ok()) return s;
        const Bytes list = encode_id_list(entry->ids);
        const ByteView frames[] = {tag, list};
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
}

}  // namespace brain_core
