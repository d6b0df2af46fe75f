// Per-user views and the profile-fact upsert (see views.hpp).
#include "mas/read/views.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/text/time_text.hpp"
#include "mas/record.hpp"
#include "mas/state/dedup.hpp"
#include "mas/state/store_input.hpp"
#include "mas/text.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas/write/word_upkeep.hpp"
#include "semantic/embedding_fit.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {
namespace {

inline constexpr uint8_t kMemoryTypeProfileFact = 2;
inline constexpr std::string_view kProfileTag = "profile";
inline constexpr std::string_view kProfileCategory = "profile";
inline constexpr std::string_view kProfileTagPrefix = "profile:";
inline constexpr std::string_view kCategoryTagPrefix = "category:";

bool owned_by(const MemoryRecord& r, std::string_view user_id) { return r.user_id && *r.user_id == user_id; }

// What every view shows: the user's own, live, unexpired memories.
bool visible_to(const MemoryRecord& r, std::string_view user_id, int64_t now) {
  return owned_by(r, user_id) && is_live(r) && !is_expired(r, now);
}

// Descending importance with NaN after every number: a strict weak ordering.
bool more_important(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

std::string content_text(const ContentMap& contents, const MemoryId& id) {
  auto it = contents.find(id);
  return it == contents.end() ? std::string() : bytes_to_text(it->second);
}

MemoryHighlight highlight_of(const MemoryId& id, const MemoryRecord& r, const ContentMap& contents) {
  MemoryHighlight h;
  h.content = content_text(contents, id);
  h.tags = r.tags;
  h.id = id;
  h.importance = r.importance;
  h.valence = r.valence;
  h.arousal = r.arousal;
  return h;
}

// The bytes of "<key>: <value>".
Bytes fact_content(std::string_view key, std::string_view value) {
  Bytes out;
  out.reserve(key.size() + 2 + value.size());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(':');
  out.push_back(' ');
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The user's visible memory tagged `tag`; the newest when several are (ties
// to the greater id), so the choice does not depend on the map's order.
std::optional<MemoryId> find_visible_fact(MasEngine& engine, std::string_view user_id, std::string_view tag) {
  const int64_t now = engine.clock->now_micros();
  auto records = engine.records.lock();
  std::optional<MemoryId> best;
  int64_t best_time = 0;
  for (const auto& [id, rec] : *records) {
    if (!visible_to(rec, user_id, now)) continue;
    if (std::find(rec.tags.begin(), rec.tags.end(), tag) == rec.tags.end()) continue;
    if (!best || rec.updated_at > best_time || (rec.updated_at == best_time && *best < id)) {
      best = id;
      best_time = rec.updated_at;
    }
  }
  return best;
}

// The tags of a rewritten fact: the category scope tag says "profile" (so a
// record rebuilt from the log gets the category the rewrite set), and the
// one "profile:<key>" tag comes last.
std::vector<std::string> rewritten_fact_tags(std::vector<std::string> tags, const std::string& tag) {
  remove_profile_tags(tags);
  const std::string category_tag = std::string(kCategoryTagPrefix) + std::string(kProfileCategory);
  auto scope = std::find_if(tags.begin(), tags.end(),
                            [](const std::string& t) { return t.starts_with(kCategoryTagPrefix); });
  if (scope != tags.end()) {
    *scope = category_tag;
  } else {
    tags.push_back(category_tag);
  }
  tags.push_back(tag);
  return tags;
}

struct FactRewrite {
  Bytes content;
  std::vector<float> embedding;  // fitted to the engine's dimension
  MinHashSignature signature;
  std::vector<std::string> stems;  // of the new text (recall_word_stems)
  std::optional<float> importance;
  std::optional<int64_t> ttl_days;
  std::string tag;
};

// Rewrites fact `id` if it is still visible: the update record is appended
// first, then records, contents, embeddings and the near-duplicate index
// change. The log stays held throughout, so no other logged change of the
// fact can fall between the check, the append and the maps. None: the fact
// is no longer visible and nothing changed.
Result<std::optional<MemoryId>> rewrite_fact(MasEngine& engine, const MemoryId& id, std::string_view user_id,
                                             FactRewrite rw) {
  auto log = engine.wal.lock();
  auto records = engine.records.lock();
  const int64_t now = engine.clock->now_micros();
  auto it = records->find(id);
  if (it == records->end() || !visible_to(it->second, user_id, now)) return std::optional<MemoryId>();

  MemoryRecord updated = it->second;
  updated.updated_at = now;
  if (rw.importance) updated.importance = clamp_unit(*rw.importance, 0.0f, 1.0f);
  if (rw.ttl_days) updated.ttl_days = rw.ttl_days;
  updated.category = std::string(kProfileCategory);
  updated.tags = rewritten_fact_tags(std::move(updated.tags), rw.tag);

  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(WalOp::kUpdate);
  payload.content = rw.content;
  payload.embedding = rw.embedding;
  payload.tags = updated.tags;
  if (auto appended = wal_append(**log, wal_header_of(updated, id, WalOp::kUpdate), encode_mas_wal_payload(payload));
      !appended) {
    return fail("wal append failed: " + appended.error().text());
  }

  const MemoryWords words = memory_words(engine.config, is_personal_data(engine.config, updated.tags),
                                         std::move(rw.stems), rw.content, updated.tags, rw.embedding);
  it->second = std::move(updated);
  engine.contents.lock()->insert_or_assign(id, std::move(rw.content));
  engine.embeddings.lock()->insert_or_assign(id, std::move(rw.embedding));
  engine.words.write([&](WordIndex& index) { index_live_memory(index, id, it->second, words); });
  dedup_insert(*engine.dedup.lock(), id, rw.signature);
  return std::optional<MemoryId>(id);
}

}  // namespace

std::string_view primary_emotion_label(uint8_t code) {
  static constexpr std::array<std::string_view, 8> kLabels = {"None",     "Joy",     "Sadness", "Anger",
                                                              "Fear",     "Surprise", "Disgust", "Trust"};
  return code < kLabels.size() ? kLabels[code] : kLabels[0];
}

std::vector<MemoryHighlight> mas_user_highlights(MasEngine& engine, std::string_view user_id, uint64_t limit) {
  std::vector<MemoryHighlight> out;
  if (limit == 0) return out;
  const int64_t now = engine.clock->now_micros();
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  for (const auto& [id, rec] : *records) {
    if (visible_to(rec, user_id, now)) out.push_back(highlight_of(id, rec, *contents));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MemoryHighlight& a, const MemoryHighlight& b) { return more_important(a.importance, b.importance); });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string mas_recent_summary(MasEngine& engine, std::string_view user_id, uint64_t days, uint64_t limit) {
  const int64_t now = engine.clock->now_micros();
  const int64_t span_days = static_cast<int64_t>(std::min<uint64_t>(days, std::numeric_limits<int64_t>::max()));
  const int64_t cutoff = sat_sub(now, sat_mul(span_days, kMicrosPerDay));
  std::vector<std::pair<float, std::string>> items;
  {
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    for (const auto& [id, rec] : *records) {
      if (visible_to(rec, user_id, now) && rec.created_at >= cutoff) {
        items.emplace_back(rec.importance, content_text(*contents, id));
      }
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return more_important(a.first, b.first); });
  if (items.size() > limit) items.resize(limit);
  if (items.empty()) return "No recent memories.";
  std::string out = items.front().second;
  for (size_t i = 1; i < items.size(); ++i) {
    out += " | ";
    out += items[i].second;
  }
  return out;
}

std::optional<MemoryHighlight> mas_last_strong_event(MasEngine& engine, std::string_view user_id,
                                                     float arousal_threshold) {
  const int64_t now = engine.clock->now_micros();
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  const MemoryId* best_id = nullptr;
  const MemoryRecord* best = nullptr;
  for (const auto& [id, rec] : *records) {
    // A NaN arousal (or threshold) fails the comparison and never qualifies.
    if (!visible_to(rec, user_id, now) || !(rec.arousal >= arousal_threshold)) continue;
    if (!best || rec.updated_at > best->updated_at || (rec.updated_at == best->updated_at && *best_id < id)) {
      best_id = &id;
      best = &rec;
    }
  }
  if (!best) return std::nullopt;
  return highlight_of(*best_id, *best, *contents);
}

std::optional<UserEmotionSummary> mas_user_emotion_summary(MasEngine& engine, std::string_view user_id) {
  const int64_t now = engine.clock->now_micros();
  std::array<uint64_t, 256> tally{};
  UserEmotionSummary s;
  float valence = 0.0f, arousal = 0.0f, dominance = 0.0f;
  {
    auto records = engine.records.lock();
    for (const auto& [id, rec] : *records) {
      if (!visible_to(rec, user_id, now)) continue;
      ++s.count;
      valence += rec.valence;
      arousal += rec.arousal;
      dominance += rec.dominance;
      ++tally[rec.primary_emotion];
    }
  }
  if (s.count == 0) return std::nullopt;
  // Walked in ascending code order with ">=": among equal tallies the greater code wins.
  size_t dominant = 0;
  for (size_t code = 1; code < tally.size(); ++code) {
    if (tally[code] >= tally[dominant]) dominant = code;
  }
  s.dominant_emotion = std::string(primary_emotion_label(static_cast<uint8_t>(dominant)));
  const float n = static_cast<float>(s.count);
  s.mean_valence = valence / n;
  s.mean_arousal = arousal / n;
  s.mean_dominance = dominance / n;
  return s;
}

namespace {

PortableProfileMemory export_item(const MemoryId& id, const MemoryRecord& rec, const Bytes& content,
                                  std::string created_at) {
  PortableProfileMemory m;
  m.id = id.to_string();
  m.content = bytes_to_text(content);
  m.tags = rec.tags;
  m.created_at = std::move(created_at);
  m.category = rec.category;
  m.importance = rec.importance;
  m.valence = rec.valence;
  m.arousal = rec.arousal;
  m.access_count = rec.access_count;
  return m;
}

}  // namespace

UserExportReader::UserExportReader(MasEngine& engine, std::string_view user_id, size_t batch_size)
    : engine_(&engine), reader_(engine, {}) {
  const BatchedReadOptions options{.batch_size = batch_size, .contents = true, .embeddings = false};
  const std::string user(user_id);
  const int64_t now = engine.clock->now_micros();
  // Only the sort keys are kept from this walk: the texts are read in the second.
  std::vector<std::pair<int64_t, MemoryId>> keys;
  BatchedReader::of_user(engine, user_id, options)
      .read_all([&](const MemoryId& id, const MemoryRecord& rec, const Bytes* content, const SharedEmbedding*) {
        if (content == nullptr || !visible_to(rec, user, now)) return;
        if (!micros_to_rfc3339(rec.created_at)) return;
        keys.emplace_back(rec.created_at, id);
      });
  // Ids break ties, so the order does not hang on the map's.
  std::sort(keys.begin(), keys.end());

  head_.user_id = user;
  head_.stats.total_memories = keys.size();
  if (!keys.empty()) {
    head_.stats.earliest_memory = micros_to_rfc3339(keys.front().first);
    head_.stats.latest_memory = micros_to_rfc3339(keys.back().first);
  }
  // The wall clock is far inside the writable range; an absurd clock leaves the text empty.
  head_.exported_at = micros_to_rfc3339(now).value_or(std::string());

  std::vector<MemoryId> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(key.second);
  keys = {};
  reader_ = BatchedReader(engine, std::move(order), options);
}

bool UserExportReader::next(std::vector<PortableProfileMemory>& out) {
  const int64_t now = engine_->clock->now_micros();
  const std::string& user = head_.user_id;
  return reader_.next([&](const MemoryId& id, const MemoryRecord& rec, const Bytes* content,
                          const SharedEmbedding*) {
    // Superseded since the first walk still counts: it was live when the export began.
    if (content == nullptr || !owned_by(rec, user) || is_expired(rec, now)) return;
    std::optional<std::string> created = micros_to_rfc3339(rec.created_at);
    if (!created) return;
    out.push_back(export_item(id, rec, *content, std::move(*created)));
  });
}

std::vector<PortableProfileMemory> collect_user_export_items(MasEngine& engine, std::string_view user_id) {
  UserExportReader reader(engine, user_id);
  std::vector<PortableProfileMemory> out;
  out.reserve(reader.head().stats.total_memories);
  while (reader.next(out)) {
  }
  return out;
}

PortableUserProfile mas_export_user_profile(MasEngine& engine, std::string_view user_id) {
  UserExportReader reader(engine, user_id);
  PortableUserProfile p = reader.head();
  p.memories.reserve(p.stats.total_memories);
  while (reader.next(p.memories)) {
  }
  // The whole document is at hand: its stats describe the memories it lists,
  // also when one was forgotten during the walk.
  p.stats.total_memories = p.memories.size();
  p.stats.earliest_memory.reset();
  p.stats.latest_memory.reset();
  if (!p.memories.empty()) {
    p.stats.earliest_memory = p.memories.front().created_at;
    p.stats.latest_memory = p.memories.back().created_at;
  }
  return p;
}

Result<ProfileFactResult> mas_upsert_profile_fact(MasEngine& engine, std::string_view user_id, std::string_view key,
                                                  std::string_view value, std::optional<float> importance,
                                                  std::optional<int64_t> ttl_days, std::vector<float> embedding) {
  std::string tag = std::string(kProfileTagPrefix) + std::string(key);
  Bytes content = fact_content(key, value);

  if (std::optional<MemoryId> found = find_visible_fact(engine, user_id, tag)) {
    FactRewrite rw;
    rw.signature = dedup_signature(*engine.dedup.lock(), bytes_to_text(content));
    rw.content = content;
    rw.stems = recall_word_stems(bytes_to_text(content));
    rw.embedding = embedding.size() == engine.config.embedding_dim
                       ? embedding
                       : resize_embedding(embedding, engine.config.embedding_dim);
    rw.importance = importance;
    rw.ttl_days = ttl_days;
    rw.tag = tag;
    // Rewrites from the maps one at a time, and after the fact's own durable
    // writes (a store still being written would land its old copy last).
    std::lock_guard<std::mutex> serial(engine.tier_rewrite_mutex);
    engine.in_flight.wait_idle(*found);
    // Open from the append until the tiers hold the rewrite (a checkpoint waits).
    const LoggedChange change(engine.logged_changes);
    auto rewritten = rewrite_fact(engine, *found, user_id, std::move(rw));
    if (!rewritten) return fail(rewritten.error());
    if (*rewritten) {
      // The vector tiers take the new vector and text under the fact's id,
      // as a replay of its update record does.
      const MemoryId ids[] = {**rewritten};
      (void)write_copies_from_maps(engine, kTierEpisodic, ids);
      (void)write_copies_from_maps(engine, kTierSemantic, ids);
      return ProfileFactResult{**rewritten, false};
    }
    // Forgotten or replaced since the search: the fact is stored afresh.
  }

  MemoryInput in;
  in.content = std::move(content);
  in.embedding = std::move(embedding);
  in.tags = {std::string(kProfileTag), std::move(tag)};
  in.user_id = std::string(user_id);
  in.category = std::string(kProfileCategory);
  in.importance = importance;
  in.ttl_days = ttl_days;
  in.memory_type = kMemoryTypeProfileFact;
  in.pinned = true;
  in.link_recent = true;
  in.modality = kModalityText;
  auto stored = mas_store(engine, std::move(in));
  if (!stored) return fail(stored.error());
  return ProfileFactResult{*stored, true};
}

}  // namespace brain_core
