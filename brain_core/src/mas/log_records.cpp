#include "mas/log_records.hpp"

#include <limits>

#include "core/clock.hpp"

namespace brain_core {

WalHeader wal_header_of(const MemoryRecord& record, const MemoryId& id, WalOp op) {
  WalHeader h;
  h.flags = record.flags;
  h.op = static_cast<uint32_t>(op);
  h.memory_id = id;
  h.created_at = record.created_at;
  h.updated_at = record.updated_at;
  h.memory_type = record.memory_type;
  h.modality = record.modality;
  h.primary_emotion = record.primary_emotion;
  h.valence = record.valence;
  h.arousal = record.arousal;
  h.dominance = record.dominance;
  h.importance = record.importance;
  h.importance_copy = record.importance;
  h.access_count = record.access_count;
  h.last_accessed = record.last_accessed_at;
  h.aux_value = record.aux_weight;
  h.aux_byte_a = record.aux_code;
  h.aux_byte_b = record.layer;
  h.ttl_days = record.ttl_days.value_or(0);
  if (record.previous_version_id) h.replaces = *record.previous_version_id;
  return h;
}

// A record as the log header and payload describe it; the fields the log
// does not carry keep their defaults (first review one day after now).
MemoryRecord mas_apply_wal_record(const WalHeader& h, std::vector<std::string> tags, int64_t now) {
  MemoryRecord r;
  r.tags = std::move(tags);
  scope_from_tags(r);
  r.created_at = h.created_at;
  r.updated_at = h.updated_at;
  r.last_accessed_at = h.last_accessed;
  r.next_review_at = sat_add(now, kMicrosPerDay);
  r.valence = h.valence;
  r.arousal = h.arousal;
  r.dominance = h.dominance;
  r.importance = h.importance_copy;
  r.access_count = h.access_count;
  r.aux_weight = h.aux_value;
  r.aux_code = h.aux_byte_a;
  r.layer = h.aux_byte_b;
  r.flags = h.flags;
  r.memory_type = h.memory_type;
  r.modality = h.modality;
  r.primary_emotion = h.primary_emotion;
  if (h.ttl_days != 0) r.ttl_days = h.ttl_days;
  if (!h.replaces.is_nil()) r.previous_version_id = h.replaces;
  return r;
}

std::optional<std::string> user_of_tags(const std::vector<std::string>& tags) {
  MemoryRecord r;
  r.tags = tags;
  scope_from_tags(r);
  return r.user_id;
}

void replay_put_record(RecordMap& records, const MemoryId& id, MemoryRecord record) {
  // A later record of a version keeps the links earlier records made:
  // an update logs the old version (superseded) after the new one.
  if (auto it = records.find(id); it != records.end()) {
    if (is_superseded(record)) record.superseded_by = it->second.superseded_by;
    if (!record.previous_version_id) record.previous_version_id = it->second.previous_version_id;
    record.version = it->second.version;
  }
  // A version names the one it replaces: that one is superseded by it,
  // also when the crash cut the old version's own record.
  if (record.previous_version_id && *record.previous_version_id != id) {
    if (auto old = records.find(*record.previous_version_id); old != records.end()) {
      records.set_flags(old->second, old->second.flags | kFlagSuperseded);
      old->second.superseded_by = id;
      if (old->second.version != std::numeric_limits<uint32_t>::max()) record.version = old->second.version + 1;
    }
  }
  records.insert_or_assign(id, std::move(record));
}

void replay_forget_record(RecordMap& records, const WalHeader& header, int64_t now) {
  const MemoryId& id = header.memory_id;
  if (auto it = records.find(id); it != records.end()) {
    records.set_flags(it->second, it->second.flags | kFlagDeleted);
    it->second.updated_at = header.updated_at;
  } else {
    MemoryRecord tombstone = mas_apply_wal_record(header, {}, now);
    tombstone.flags |= kFlagDeleted;
    records.emplace(id, std::move(tombstone));
  }
}

}  // namespace brain_core
