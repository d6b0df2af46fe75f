#include "mas/record.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace brain_core {

std::optional<std::string_view> recall_source_name(uint8_t code) {
  switch (code) {
    case kTierHotBuffer: return "hot_buffer";
    case kTierEpisodic: return "episodic";
    case kTierSemantic: return "semantic";
    case kTierGraph: return "graph";
    default: return std::nullopt;
  }
}

std::optional<int64_t> expiry_time(const MemoryRecord& r) {
  if (is_pinned(r) || !r.ttl_days || *r.ttl_days <= 0) return std::nullopt;
  return sat_add(r.created_at, sat_mul(*r.ttl_days, kMicrosPerDay));
}

bool is_expired(const MemoryRecord& r, int64_t now) {
  const std::optional<int64_t> end = expiry_time(r);
  return end.has_value() && now > *end;
}

std::optional<std::string> first_tag_value(const std::vector<std::string>& tags, std::string_view prefix) {
  for (const std::string& tag : tags) {
    if (std::string_view(tag).starts_with(prefix)) return tag.substr(prefix.size());
  }
  return std::nullopt;
}

void scope_from_tags(MemoryRecord& r) {
  r.user_id = first_tag_value(r.tags, "user:");
  r.category = first_tag_value(r.tags, "category:");
  r.session_id = first_tag_value(r.tags, "session:");
}

MemoryRecord placeholder_record(int64_t now, uint8_t tier) {
  MemoryRecord r;
  r.created_at = now;
  r.updated_at = now;
  r.last_accessed_at = now;
  r.next_review_at = sat_add(now, kMicrosPerDay);
  r.layer = tier;
  return r;
}

size_t live_record_count(const RecordMap& records) {
  return static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const auto& entry) { return is_live(entry.second); }));
}

RecallHit make_recall_hit(MemoryRecord record, Bytes content, std::vector<float> embedding,
                          std::vector<uint8_t> sources, const MemoryId& id, float score) {
  RecallHit hit;
  hit.doubt_score = record.prune_score;
  hit.low_confidence = hit.doubt_score > kLowConfidenceDoubt;
  hit.record = std::move(record);
  hit.content = std::move(content);
  hit.embedding = std::move(embedding);
  hit.sources = std::move(sources);
  hit.id = id;
  hit.score = score;
  return hit;
}

}  // namespace brain_core
