// Store, read and delete of archived memories, and the choice of their keys.
//
// A store writes, in this order: the payload frame, the record frame, the
// time index entry, the tag lists, the id index entry, the "STORE" audit
// frame. Each step runs only when the ones before succeeded and nothing is
// rolled back, so a failed store can leave a payload without a record, or a
// record without its index entries; a read always follows the id index to the
// latest complete record, and a memory without its id index entry counts as
// not archived (a rebuild archives it again). Many stores at once run each
// step for all of them before the next, so each tag's list is rewritten once.
//
// Time index key: the record's timestamp as i64 little-endian, then 8 zero
// bytes (so the index order is not time order, and two records with the same
// timestamp share one key; the later store wins).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "archive/archive.hpp"
#include "core/kv_index.hpp"
#include "core/text/text_codec.hpp"

namespace brain_core {

namespace {

ByteView id_key(const MemoryId& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

Bytes time_key(int64_t timestamp) {
  return codec_encode([&](CodecWriter& w) { w.i64(timestamp).u64(0); });
}

}  // namespace

const DataKey& Archive::user_key(std::string_view user_id) {
  auto it = user_keys_.find(user_id);
  if (it != user_keys_.end()) return it->second;
  if (user_keys_.size() >= ARCHIVE_USER_KEY_CACHE_CAPACITY) user_keys_.clear();
  return user_keys_.emplace(std::string(user_id), derive_user_archive_key(*passphrase_, user_id, *salt_)).first->second;
}

Result<const DataKey*> Archive::sealing_key(std::span<const std::string> tags) {
  const std::optional<std::string_view> user = archive_user_id(tags);
  if (user && passphrase_ && salt_) return &user_key(*user);
  if (master_key_) return &*master_key_;
  return fail("encryption key not configured");
}

Result<Bytes> Archive::archive_decrypt_payload(ByteView sealed, std::span<const std::string> tags) {
  const std::optional<std::string_view> user = archive_user_id(tags);
  if (user && passphrase_ && salt_) {
    auto opened = open_sealed_payload(user_key(*user), sealed, kArchiveSealTexts);
    if (opened.ok()) return opened;
    // A payload sealed before per-user keys existed opens with the master key.
  }
  if (master_key_) return open_sealed_payload(*master_key_, sealed, kArchiveSealTexts);
  return fail("encryption key not configured");
}

Result<Bytes> Archive::archive_read_blob(const FrameFile& file, uint64_t offset) const {
  return file.read_frame(offset);
}

Result<ArchiveRecord> Archive::archive_read_record(uint64_t log_offset) const {
  auto frame = log_file_.read_frame(log_offset);
  if (!frame.ok()) return fail(std::move(frame).error());
  auto record = decode_archive_record(*frame);
  if (!record.ok()) {
    return fail("invalid data: " + log_file_.path().string() + " record at offset " + std::to_string(log_offset) +
                ": " + record.error().message());
  }
  return std::move(*record);
}

Result<std::optional<uint64_t>> Archive::indexed_log_offset(const MemoryId& id) const {
  auto value = uuid_index_->get(id_key(id));
  if (!value.ok()) return fail(std::move(value).error());
  if (!value->has_value()) return std::optional<uint64_t>();
  const std::optional<uint64_t> offset = decode_index_offset(**value);
  if (!offset) return fail("invalid offset length");
  return offset;
}

Result<bool> Archive::archive_contains(const MemoryId& id) const {
  auto value = uuid_index_->get(id_key(id));
  if (!value.ok()) return fail(std::move(value).error());
  return value->has_value();
}

Result<Archive::AppendedRecord> Archive::append_record(ArchivedMemory memory) {
  const ByteView content = as_bytes(memory.content);
  ArchiveMetadata metadata = std::move(memory.metadata);

  // Payload: sealed for a sensitive memory, otherwise one zstd frame (or the
  // raw content when compression fails).
  std::optional<Bytes> encoded;
  bool compressed = false;
  FrameFile* target = &payload_file_;
  if (metadata.pii) {
    auto key = sealing_key(metadata.tags);
    if (!key.ok()) return fail(std::move(key).error());
    auto sealed = seal_payload(**key, content, kArchiveSealTexts);
    if (!sealed.ok()) return fail(std::move(sealed).error());
    encoded = std::move(*sealed);
    target = &pii_file_;
  } else {
    encoded = zstd_.compress(content, ARCHIVE_ZSTD_LEVEL);
    compressed = encoded.has_value();
  }
  const ByteView payload = encoded ? ByteView(*encoded) : content;
  auto payload_offset = target->append_frame(payload);
  if (!payload_offset.ok()) return fail(std::move(payload_offset).error());

  metadata.content_length = content.size();
  metadata.compressed = compressed;
  ArchiveRecord record;
  record.uuid = memory.id;
  record.timestamp = memory.timestamp;
  record.payload_offset = *payload_offset;
  record.payload_len = static_cast<uint32_t>(payload.size());  // append_frame refused anything larger
  record.pii = metadata.pii;
  record.checksum = archive_checksum(content, metadata);
  record.metadata = std::move(metadata);
  auto log_offset = log_file_.append_frame(encode_archive_record(record));
  if (!log_offset.ok()) return fail(std::move(log_offset).error());

  AppendedRecord appended{record.uuid, record.timestamp, encode_index_offset(*log_offset),
                          std::move(record.metadata.tags)};
  // A second record of the same microsecond takes the key over.
  Status put = time_index_->put(time_key(appended.timestamp), appended.offset_value);
  if (!put.ok()) return fail(std::move(put).error());
  return appended;
}

Status Archive::archive_store(ArchivedMemory memory) {
  std::vector<ArchivedMemory> one;
  one.push_back(std::move(memory));
  return archive_store_many(std::move(one));
}

Status Archive::archive_store_many(std::vector<ArchivedMemory> memories) {
  Status first_failure;
  auto failed = [&](Status s) {
    if (first_failure.ok()) first_failure = std::move(s);
  };
  std::vector<AppendedRecord> appended;
  appended.reserve(memories.size());
  for (ArchivedMemory& memory : memories) {
    auto record = append_record(std::move(memory));
    if (record.ok()) {
      appended.push_back(std::move(*record));
    } else {
      failed(fail(std::move(record).error()));
    }
  }
  // Each tag's list is rewritten once for all of its new ids, not once per
  // memory (a list is appended whole at every change).
  std::map<std::string, std::vector<MemoryId>, std::less<>> by_tag;
  for (const AppendedRecord& r : appended) {
    for (const std::string& tag : r.tags) by_tag[tag].push_back(r.id);
  }
  std::set<MemoryId> untagged;  // a memory whose tag list failed gets no id index entry
  for (const auto& [tag, ids] : by_tag) {
    if (Status s = add_to_tag(tag, ids); !s.ok()) {
      untagged.insert(ids.begin(), ids.end());
      failed(std::move(s));
    }
  }
  for (const AppendedRecord& r : appended) {
    if (untagged.count(r.id) != 0) continue;
    // The id index entry last: until it is written the memory counts as not
    // archived, so a rebuild archives it again (a tag list keeps an id once).
    Status put = uuid_index_->put(id_key(r.id), r.offset_value);
    if (!put.ok()) {
      failed(std::move(put));
      continue;
    }
    if (Status s = audit_append("STORE", r.id, static_cast<uint64_t>(r.timestamp)); !s.ok()) failed(std::move(s));
  }
  return first_failure;
}

Result<std::optional<ArchivedMemory>> Archive::archive_read(const MemoryId& id) {
  auto offset = indexed_log_offset(id);
  if (!offset.ok()) return fail(std::move(offset).error());
  if (!offset->has_value()) return std::optional<ArchivedMemory>();
  auto record = archive_read_record(**offset);
  if (!record.ok()) return fail(std::move(record).error());

  // The payload frame's own length word counts; the record's payload_len is not consulted.
  auto payload = archive_read_blob(record->pii ? pii_file_ : payload_file_, record->payload_offset);
  if (!payload.ok()) return fail(std::move(payload).error());
  if (record->pii) {
    payload = archive_decrypt_payload(*payload, record->metadata.tags);
    if (!payload.ok()) return fail(std::move(payload).error());
  }
  if (record->metadata.compressed) {
    // Never more output than the record says the content holds.
    payload = zstd_.decompress(*payload, record->metadata.content_length);
    if (!payload.ok()) return fail(std::move(payload).error());
  }
  const Digest32 checksum = archive_checksum(*payload, record->metadata);
  if (!constant_time_equal(checksum, record->checksum)) return fail("Archive checksum mismatch");

  Status audited = audit_append("READ", record->uuid, static_cast<uint64_t>(options_.clock->now_micros()));
  if (!audited.ok()) return fail(std::move(audited).error());

  ArchivedMemory out;
  out.content.assign(as_chars(*payload));
  out.metadata = std::move(record->metadata);
  out.checksum_base64 = base64_encode(record->checksum);
  out.id = record->uuid;
  out.timestamp = record->timestamp;
  return std::optional<ArchivedMemory>(std::move(out));
}

Result<bool> Archive::archive_delete(const MemoryId& id) {
  auto offset = indexed_log_offset(id);
  if (!offset.ok()) return fail(std::move(offset).error());
  if (!offset->has_value()) return false;
  auto record = archive_read_record(**offset);
  if (!record.ok()) return fail(std::move(record).error());

  for (const std::string& tag : record->metadata.tags) {
    Status s = remove_from_tag(tag, id);
    if (!s.ok()) return fail(std::move(s).error());
  }
  if (record->pii) {
    Status s = pii_file_.write_length(record->payload_offset, 0);
    if (!s.ok()) return fail(std::move(s).error());
  }
  auto removed = uuid_index_->remove(id_key(id));
  if (!removed.ok()) return fail(std::move(removed).error());
  Status audited = audit_append("DELETE", id, static_cast<uint64_t>(options_.clock->now_micros()));
  if (!audited.ok()) return fail(std::move(audited).error());
  return true;
}

Status Archive::add_to_tag(std::string_view tag, std::span<const MemoryId> added) {
  const Digest32 key = sha256_digest(as_bytes(tag));
  TagListEntry scratch;
  auto list = tag_list_to_change(key, scratch);
  if (!list.ok()) return fail(std::move(list).error());
  std::unordered_set<MemoryId> taken;
  std::vector<MemoryId> ids;
  for (const MemoryId& id : added) {
    if (!(*list)->at.contains(id) && taken.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return {};
  Status s = (*list)->parts.empty() ? put_tag_list(key, tag, **list, ids) : add_tag_ids(key, tag, **list, ids);
  tag_list_changed(key, s);
  return s;
}

Status Archive::remove_from_tag(std::string_view tag, const MemoryId& id) {
  const Digest32 key = sha256_digest(as_bytes(tag));
  TagListEntry scratch;
  auto list = tag_list_to_change(key, scratch);
  if (!list.ok()) return fail(std::move(list).error());
  if (!(*list)->at.contains(id)) return {};
  Status s = (*list)->count() == 1 ? drop_tag_list(key, **list) : remove_tag_id(key, tag, **list, id);
  tag_list_changed(key, s);
  return s;
}

}  // namespace brain_core
