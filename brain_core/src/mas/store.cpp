// The store: one MemoryInput becomes a new memory, or the id of a memory that
// already stands for it. The log append comes before every change of the
// engine's state, so a failed append leaves no trace.
#include <chrono>
#include <set>

#include "core/random.hpp"
#include "emotion_engine/analysis.hpp"
#include "hot_buffer.hpp"
#include "mas/engine.hpp"
#include "mas/record.hpp"
#include "mas/text.hpp"
#include "mas/words.hpp"
#include "semantic/embedding_fit.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {
namespace {

// Cosine from which an older fact of the same user and category is replaced.
constexpr float kSupersedeCosine = 0.8f;

// Neutral analysis for a store whose context turns inference off.
EmotionAnalysis neutral_analysis() {
  EmotionAnalysis a;
  a.valence = 0.0f;
  a.arousal = 0.0f;
  a.dominance = 0.5f;
  a.intensity = 0.0f;
  a.confidence = 1.0f;
  return a;
}

}  // namespace

// The hot buffer keeps an entry's whole log header.
HotHeader hot_header_of(const WalHeader& header) { return header; }

namespace {

// A memory of the same user naming the relation this text mentions without
// naming it ("my dog is ill" after "my dog named Rex").
std::optional<MemoryId> related_memory(MasEngine& engine, const std::string& text, const std::string& user) {
  const std::vector<WordToken> tokens = tokenize_words(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<std::string> noun = relation_noun(tokens[i].lower);
    if (!noun || name_after_marker(tokens, i)) continue;
    if (auto found = find_named_relation(engine.records, engine.contents, *noun, user)) return found->second;
  }
  return std::nullopt;
}

// Marks the user's older facts of this category that the new memory replaces
// as superseded by it: shared keywords, or a similar embedding. Only the
// user's own records are visited (the records map indexes them by user).
//
// The mark is logged before it is made: each replaced fact is logged again as
// an update under its own id with the superseded bit set, so a restart does
// not bring it back as live. A fact whose record cannot be logged stays live.
void supersede_older_facts(MasEngine& engine, const std::string& text, const std::vector<float>& embedding,
                           const std::string& user, const std::string& category, const MemoryId& new_id,
                           int64_t now) {
  std::set<std::string> fresh;
  extract_store_keywords(text, fresh);
  const size_t needed = supersede_keyword_overlap(category);
  struct Replaced {
    MemoryId id;
    MemoryRecord record;
    Bytes content;
    std::vector<float> embedding;
  };
  std::vector<Replaced> collected;
  {
    // Held together in the engine's one lock order: records, contents, embeddings.
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    auto embeddings = engine.embeddings.lock();
    records->for_each_of_user(user, [&](const MemoryId& id, const MemoryRecord& rec) {
      if (rec.category != category || is_tombstone(rec)) return;
      auto e = embeddings->find(id);
      bool similar = false;
      if (e != embeddings->end()) {
        std::optional<float> cos = embedding_cosine(e->second, embedding);
        similar = cos && *cos >= kSupersedeCosine;
      }
      bool keywords = false;
      auto c = contents->find(id);
      if (c != contents->end()) {
        std::set<std::string> old;
        extract_store_keywords(bytes_to_text(c->second), old);
        size_t overlap = 0;
        for (const std::string& w : old) overlap += fresh.count(w);
        keywords = overlap >= needed;
      }
      if (!similar && !keywords) return;
      collected.push_back(Replaced{id, rec, c != contents->end() ? c->second : Bytes{},
                                   e != embeddings->end() ? std::vector<float>(e->second) : std::vector<float>{}});
    });
  }
  if (collected.empty()) return;
  mas_test_point(engine, MasTestPoint::kSupersedeCollected, new_id);
  // Under the log's hold the records show every forget and update already
  // logged. A fact forgotten since it was collected is skipped: its record
  // here would follow the forget in the log and bring it back at a restart.
  // So is one that an update superseded meanwhile: its chain stays the update's.
  auto log = engine.wal.lock();
  for (Replaced& r : collected) {
    {
      auto records = engine.records.lock();
      auto it = records->find(r.id);
      if (it == records->end() || is_tombstone(it->second) || it->second.superseded_by != r.record.superseded_by) {
        continue;
      }
    }
    r.record.flags |= kFlagSuperseded;
    r.record.updated_at = now;
    MasWalPayloadV2 payload;
    payload.op = static_cast<uint32_t>(WalOp::kUpdate);
    payload.content = std::move(r.content);
    payload.embedding = std::move(r.embedding);
    payload.tags = r.record.tags;
    if (!wal_append(**log, wal_header_of(r.record, r.id, WalOp::kUpdate), encode_mas_wal_payload(payload))) continue;
    auto records = engine.records.lock();
    auto it = records->find(r.id);
    if (it == records->end()) continue;
    records->set_flags(it->second, it->second.flags | kFlagSuperseded);
    it->second.superseded_by = new_id;
    it->second.updated_at = now;
  }
}

// The association record of a store's link to its related memory.
MasWalPayloadV2 related_link_payload(const MemoryId& id, const MemoryId& related) {
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(WalOp::kAssociate);
  payload.from_id = id;
  payload.to_id = related;
  payload.edge_type = edge_type_byte(kRelatedMemoryEdge);
  payload.strength = kRelatedMemoryStrength;
  return payload;
}

// Whether a memory recorded for an idempotency key belongs to someone other
// than `user` (no user on both sides counts as the same owner). A memory the
// engine does not know is not another user's.
ForeignMemoryCheck other_users_memory(MasEngine& engine, const std::optional<std::string>& user) {
  return [&engine, &user](const MemoryId& id) {
    auto records = engine.records.lock();
    auto it = records->find(id);
    return it != records->end() && it->second.user_id != user;
  };
}

}  // namespace

std::optional<std::pair<std::string, MemoryId>> find_named_relation(RecordsPart& records_part,
                                                                    ContentsPart& contents_part,
                                                                    std::string_view noun, std::string_view user) {
  auto records = records_part.lock();
  auto contents = contents_part.lock();
  std::optional<std::pair<std::string, MemoryId>> best;
  int64_t best_time = 0;
  records->for_each_of_user(user, [&](const MemoryId& id, const MemoryRecord& rec) {
    auto c = contents->find(id);
    if (c == contents->end()) return;
    std::optional<std::string> name = named_relation_in_text(bytes_to_text(c->second), noun);
    if (!name) return;
    const int64_t t = std::max(rec.created_at, rec.updated_at);
    if (!best || t > best_time || (t == best_time && best->second < id)) {
      best = std::make_pair(std::move(*name), id);
      best_time = t;
    }
  });
  return best;
}

Result<MemoryId> mas_store(MasEngine& engine, MemoryInput input) { return mas_remember(engine, std::move(input), false); }

Result<MemoryId> mas_store_allow_duplicates(MasEngine& engine, MemoryInput input) {
  return mas_remember(engine, std::move(input), true);
}

Result<MemoryId> mas_remember(MasEngine& engine, MemoryInput input, bool allow_duplicates) {
  const BrainConfig& config = engine.config;
  const int64_t started = engine.clock->monotonic_nanos();
  const std::string text = bytes_to_text(input.content);
  std::vector<float> embedding = input.embedding.size() == config.embedding_dim
                                     ? input.embedding
                                     : resize_embedding(input.embedding, config.embedding_dim);

  if (config.memory_limit && *config.memory_limit != 0) {
    auto records = engine.records.lock();
    // The maintained count is never too low; recount only when it says no.
    size_t live = records->live_count();
    if (live >= *config.memory_limit) live = records->recount_live();
    records.unlock();
    if (live >= *config.memory_limit) {
      mas_record_error(engine.metrics, kMemoryLimitError, kMemoryLimitRoute);
      return fail(std::string(kMemoryLimitError));
    }
  }

  // Keys belong to users: a key recorded for another user's memory is a miss.
  // The key is recorded for this store only when no live record of it names
  // another user's memory.
  std::optional<WalIdempotencyKey> key_record;
  if (input.idempotency_key) {
    const IdempotencyProbe probe =
        idempotency_find(engine.idempotency, *input.idempotency_key, other_users_memory(engine, input.user_id));
    if (probe.id) return *probe.id;
    if (!probe.held_by_other) {
      key_record = WalIdempotencyKey{*input.idempotency_key,
                                     sat_add(engine.clock->now_secs(), kIdempotencyTtlSecs)};
    }
  }

  // One signature per store: the check and the insert share it.
  const MinHashSignature signature = minhash_signature(kDedupPermutations, text);
  if (!allow_duplicates) {
    NearDuplicateParts parts{engine.dedup, engine.records, engine.embeddings, engine.recent_ids};
    if (auto dup = find_near_duplicate(parts, signature, embedding, input.user_id, input.session_id, *engine.clock)) {
      return *dup;
    }
  }

  // A full backlog of durable writes is waited out here, before this store
  // adds to it, on the caller's thread and with no engine lock held.
  persist_wait_for_room(engine);

  const MemoryId id = MemoryId::random_v4();
  EmotionAnalysis analysis =
      context_infer_emotion(input.context) ? emotion_analyze(engine.emotion_engine, text) : neutral_analysis();
  if (input.importance) analysis.intensity = clamp_unit(*input.importance, 0.0f, 1.0f);
  if (input.valence) analysis.valence = clamp_unit(*input.valence, -1.0f, 1.0f);
  if (input.arousal) analysis.arousal = clamp_unit(*input.arousal, 0.0f, 1.0f);

  const int64_t now = engine.clock->now_micros();
  const int64_t created = input.created_at.value_or(now);
  std::vector<std::string> tags = input.tags;
  add_scope_tags(tags, input.user_id, input.category, input.session_id);

  std::optional<MemoryId> related;
  if (input.user_id) related = related_memory(engine, text, *input.user_id);
  const bool personal = is_personal_data(config, tags);

  MemoryRecord record;
  record.ttl_days = input.ttl_days ? input.ttl_days : config.memory_ttl_days;
  record.tags = tags;
  record.user_id = input.user_id;
  record.category = input.category;
  record.session_id = input.session_id;
  record.embedding_provider = context_embedding_provider(input.context);
  record.created_at = record.updated_at = record.last_accessed_at = created;
  record.next_review_at = sat_add(created, kMicrosPerDay);
  record.valence = analysis.valence;
  record.arousal = analysis.arousal;
  record.dominance = analysis.dominance;
  record.importance = analysis.intensity;
  record.access_count = input.access_count.value_or(0);
  record.flags = input.pinned ? kFlagPinned : 0;
  record.memory_type = input.memory_type.value_or(0);
  record.modality = input.modality;
  record.primary_emotion = static_cast<uint8_t>(analysis.primary_emotion);

  // The log first: a failed append leaves no trace anywhere.
  const WalHeader header = wal_header_of(record, id, WalOp::kStore);
  {
    MasWalPayloadV2 payload;
    payload.op = static_cast<uint32_t>(WalOp::kStore);
    payload.content = input.content;
    payload.embedding = embedding;
    payload.tags = tags;
    // The key travels with the store's record, so it is as durable as the store.
    payload.idempotency = key_record;
    const Bytes encoded = encode_mas_wal_payload(payload);
    // The link to the related memory is logged as an association right after
    // the store, in the same write, so the start-up rebuild of the graph
    // keeps it (personal data gets no graph edges, so none is logged for it).
    std::optional<Bytes> link;
    if (related && *related != id && !personal) link = encode_mas_wal_payload(related_link_payload(id, *related));
    const WalRecordInput records[] = {{header, encoded},
                                      {wal_header_of(record, id, WalOp::kAssociate), link ? ByteView(*link) : ByteView{}}};
    // The log's one serial point: stores arriving together share one write.
    const WalStatus appended =
        engine.wal_groups.append(std::span(records, link ? 2 : 1), [&engine](auto groups) {
          return wal_write_prepared(**engine.wal.lock(), groups);
        });
    if (!appended) return fail("wal append failed: " + appended.error().text());
  }

  bool evicted = false;
  {
    Bytes hot_content = (config.pii_strip_l0 && personal) ? Bytes{} : input.content;
    auto inserted = hot_buffer_insert(*engine.hot_buffer.lock(), header, std::move(hot_content));
    evicted = inserted && *inserted;
  }

  if (!allow_duplicates && input.user_id && input.category && supersedes_older_facts(*input.category)) {
    supersede_older_facts(engine, text, embedding, *input.user_id, *input.category, id, now);
  }
  PersistJob job;
  job.id = id;
  job.content = input.content;
  job.embedding = embedding;
  job.tags = tags;
  job.user_id = input.user_id;
  job.category = input.category;
  job.session_id = input.session_id;
  job.created_at = created;
  job.valence = record.valence;
  job.arousal = record.arousal;
  job.importance = record.importance;
  job.primary_emotion = record.primary_emotion;
  job.strip_l1 = config.pii_strip_l1;
  job.strip_l2 = config.pii_strip_l2;
  job.personal = personal;
  job.link_recent = input.link_recent;
  job.related = related;

  // The memory's writes count as in flight before anyone can see it, so a
  // forget that finds it waits for them; its record, text and embedding
  // appear together, so no forget sees a record whose text is still to come
  // (a tombstone holds neither).
  engine.in_flight.begin(id);
  {
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    auto embeddings = engine.embeddings.lock();
    records->insert_or_assign(id, std::move(record));
    contents->insert_or_assign(id, std::move(input.content));
    embeddings->insert_or_assign(id, job.embedding);
  }
  mas_test_point(engine, MasTestPoint::kStoreVisible, id);
  self_model_integrate_memory(*engine.self_model.lock(), analysis.valence, analysis.arousal, analysis.intensity, tags,
                              *engine.clock);
  dedup_insert(*engine.dedup.lock(), id, signature);
  {
    auto recent = engine.recent_ids.lock();
    recent->push_back(id);
    while (recent->size() > kRecentIdsCapacity) recent->pop_front();
  }
  // The key answers from memory at once; its row is written with the durable
  // writes (by this memory's job when no other writer is on its way).
  if (key_record) {
    job.write_keys = idempotency_remember(engine.idempotency, key_record->key, id, key_record->expires_at,
                                          input.user_id);
  }
  const uint64_t pending = queue_persist_memory(engine, std::move(job));
  {
    auto metrics = engine.metrics.lock();
    metrics->record_store(elapsed_ms(started, engine.clock->monotonic_nanos()), evicted);
    // The count this store raised it to: the peak sees every job, even one
    // the writer has already ended.
    metrics->record_backlog(pending);
  }
  // Last, so a receiver that reacts finds the memory in place; the tags are
  // copied only when someone listens.
  if (engine.change_events.has_receivers()) (void)engine.change_events.send(MemoryStoredEvent{tags, id});
  return id;
}

}  // namespace brain_core
