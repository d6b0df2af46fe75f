// The store: one MemoryInput becomes a new memory, or the id of a memory that
// already stands for it. The log append comes before every change of the
// engine's state, so a failed append leaves no trace.
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/random.hpp"
#include "emotion_engine/analysis.hpp"
#include "hot_buffer.hpp"
#include "mas/engine.hpp"
#include "mas/record.hpp"
#include "mas/text.hpp"
#include "mas/words.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas/write/word_upkeep.hpp"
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

// The relation nouns the text mentions without naming them, in order.
std::vector<std::string> unnamed_relations(const std::string& text) {
  std::vector<std::string> nouns;
  const std::vector<WordToken> tokens = tokenize_words(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<std::string> noun = relation_noun(tokens[i].lower);
    if (noun && !name_after_marker(tokens, i)) nouns.push_back(std::move(*noun));
  }
  return nouns;
}

bool mentions_relation(const std::string& text) { return !unnamed_relations(text).empty(); }

// A memory of the same user naming the relation this text mentions without
// naming it ("my dog is ill" after "my dog named Rex").
std::optional<MemoryId> related_memory(MasEngine& engine, const std::string& text, const std::string& user) {
  for (const std::string& noun : unnamed_relations(text)) {
    if (auto found = find_named_relation(engine.records, engine.contents, noun, user)) return found->second;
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
    engine.words.write([&](WordIndex& words) { words.erase(r.id); });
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

void mas_sign_input(MemoryInput& input) {
  input.text_signature = minhash_signature(kDedupPermutations, bytes_to_text(input.content));
}

Result<MemoryId> mas_store_allow_duplicates(MasEngine& engine, MemoryInput input) {
  return mas_remember(engine, std::move(input), true);
}

namespace {

// One store on its way: what its checks found, then its new memory's record
// and log payloads, ready for the log.
struct PreparedStore {
  int64_t started = 0;
  MemoryInput input;
  std::string text;
  std::vector<float> embedding;
  MinHashSignature signature;
  // Its signature's band hashes, worked out ahead by a batch for its check
  // against its stores not logged yet and for the insert into the index
  // (empty for a store on its own: the insert works them out).
  std::vector<uint64_t> bands;
  // The text's stems, worked out with the text; then its word-index entry.
  std::vector<std::string> stems;
  MemoryWords words;
  std::optional<WalIdempotencyKey> key_record;
  MemoryId id;
  // Worked out ahead (a batch does it side by side), else by prepare_records.
  std::optional<EmotionAnalysis> analysis;
  int64_t now = 0;
  std::vector<std::string> tags;
  std::optional<MemoryId> related;
  bool personal = false;
  MemoryRecord record;
  WalHeader header;
  Bytes payload;
  std::optional<Bytes> link;
  bool evicted = false;
};

PreparedStore begin_store(MasEngine& engine, MemoryInput input) {
  PreparedStore s;
  s.started = engine.clock->monotonic_nanos();
  s.text = bytes_to_text(input.content);
  const size_t dim = engine.config.embedding_dim;
  s.embedding = input.embedding.size() == dim ? input.embedding : resize_embedding(input.embedding, dim);
  s.input = std::move(input);
  s.stems = recall_word_stems(s.text);
  if (s.input.text_signature.size() == kDedupPermutations) s.signature = std::move(s.input.text_signature);
  s.input.text_signature.clear();
  return s;
}

// The checks before a store: the memory limit (counting `unlogged` stores of
// the caller's batch that are not in the maps yet), the idempotency key and
// the near-duplicate check. An answer ends the store (an earlier memory's id,
// or a failure); none lets it go ahead.
std::optional<Result<MemoryId>> check_store(MasEngine& engine, PreparedStore& s, bool allow_duplicates,
                                            size_t unlogged) {
  const BrainConfig& config = engine.config;
  if (config.memory_limit && *config.memory_limit != 0) {
    auto records = engine.records.lock();
    // The maintained count is never too low; recount only when it says no.
    size_t live = records->live_count() + unlogged;
    if (live >= *config.memory_limit) live = records->recount_live() + unlogged;
    records.unlock();
    if (live >= *config.memory_limit) {
      mas_record_error(engine.metrics, kMemoryLimitError, kMemoryLimitRoute);
      return Result<MemoryId>(fail(std::string(kMemoryLimitError)));
    }
  }

  // Keys belong to users: a key recorded for another user's memory is a miss.
  // The key is recorded for this store only when no live record of it names
  // another user's memory.
  if (s.input.idempotency_key) {
    const IdempotencyProbe probe =
        idempotency_find(engine.idempotency, *s.input.idempotency_key, other_users_memory(engine, s.input.user_id));
    if (probe.id) return Result<MemoryId>(*probe.id);
    if (!probe.held_by_other) {
      s.key_record = WalIdempotencyKey{*s.input.idempotency_key,
                                       sat_add(engine.clock->now_secs(), kIdempotencyTtlSecs)};
    }
  }

  // One signature per store: the check and the insert share it (a batch
  // computed its stores' signatures beforehand).
  if (s.signature.empty()) s.signature = minhash_signature(kDedupPermutations, s.text);
  if (!allow_duplicates) {
    NearDuplicateParts parts{engine.dedup, engine.records, engine.embeddings, engine.recent_ids};
    // The batch's unlogged stores would be the ring's newest ids.
    const size_t ring_room = kRecentIdsCapacity - std::min(unlogged, kRecentIdsCapacity);
    if (auto dup = find_near_duplicate(parts, s.signature, s.embedding, s.input.user_id, s.input.session_id,
                                       *engine.clock, ring_room)) {
      return Result<MemoryId>(*dup);
    }
  }
  return std::nullopt;
}

// The emotion of a store's text with the caller's overrides: its input alone
// decides it.
EmotionAnalysis analyse_store(const MasEngine& engine, const PreparedStore& s) {
  const MemoryInput& input = s.input;
  EmotionAnalysis analysis =
      context_infer_emotion(input.context) ? emotion_analyze(engine.emotion_engine, s.text) : neutral_analysis();
  if (input.importance) analysis.intensity = clamp_unit(*input.importance, 0.0f, 1.0f);
  if (input.valence) analysis.valence = clamp_unit(*input.valence, -1.0f, 1.0f);
  if (input.arousal) analysis.arousal = clamp_unit(*input.arousal, 0.0f, 1.0f);
  return analysis;
}

// The new memory: its id, emotion, record and log payloads.
void prepare_records(MasEngine& engine, PreparedStore& s) {
  const BrainConfig& config = engine.config;
  const MemoryInput& input = s.input;
  s.id = MemoryId::random_v4();
  if (!s.analysis) s.analysis = analyse_store(engine, s);
  const EmotionAnalysis& analysis = *s.analysis;

  s.now = engine.clock->now_micros();
  const int64_t created = input.created_at.value_or(s.now);
  s.tags = input.tags;
  add_scope_tags(s.tags, input.user_id, input.category, input.session_id);

  if (input.user_id) s.related = related_memory(engine, s.text, *input.user_id);
  s.personal = is_personal_data(config, s.tags);
  s.words = memory_words(config, s.personal, std::move(s.stems), input.content, s.tags, s.embedding);

  MemoryRecord& record = s.record;
  record.ttl_days = input.ttl_days ? input.ttl_days : config.memory_ttl_days;
  record.tags = s.tags;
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

  s.header = wal_header_of(record, s.id, WalOp::kStore);
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(WalOp::kStore);
  payload.content = input.content;
  payload.embedding = s.embedding;
  payload.tags = s.tags;
  // The key travels with the store's record, so it is as durable as the store.
  payload.idempotency = s.key_record;
  s.payload = encode_mas_wal_payload(payload);
  // The link to the related memory is logged as an association right after
  // the store, in the same write, so the start-up rebuild of the graph keeps
  // it (personal data gets no graph edges, so none is logged for it).
  if (s.related && *s.related != s.id && !s.personal) {
    s.link = encode_mas_wal_payload(related_link_payload(s.id, *s.related));
  }
}

// The log records of the stores, each store's link right after it, with one
// write: all of them or none.
WalStatus append_stores(MasEngine& engine, std::span<const PreparedStore> stores) {
  std::vector<WalRecordInput> records;
  records.reserve(stores.size() * 2);
  for (const PreparedStore& s : stores) {
    records.push_back({s.header, s.payload});
    if (s.link) records.push_back({wal_header_of(s.record, s.id, WalOp::kAssociate), *s.link});
  }
  // The log's one serial point: stores arriving together share one write.
  return engine.wal_groups.append(records, [&engine](auto groups) {
    return wal_write_prepared(**engine.wal.lock(), groups);
  });
}

// Whether a logged store marks its user's older facts as replaced by it.
bool supersedes_facts(const PreparedStore& s, bool allow_duplicates) {
  const MemoryInput& input = s.input;
  return !allow_duplicates && input.user_id && input.category && supersedes_older_facts(*input.category);
}

// The durable writes of a logged store (its embedding moves into the job).
PersistJob persist_job_of(const MasEngine& engine, PreparedStore& s) {
  const MemoryInput& input = s.input;
  PersistJob job = vector_copy_job(s.id, s.record, input.content, std::move(s.embedding), s.personal);
  job.tags = s.tags;
  job.user_id = input.user_id;
  job.category = input.category;
  job.session_id = input.session_id;
  job.link_recent = input.link_recent;
  job.related = s.related;
  return job;
}

// Logged stores enter the hot buffer and the maps, in order, each part's
// lock taken once for all of them; their durable writes are appended to
// `jobs`. Whatever allocates or reads a whole text is done before the locks,
// so stores of batches applied side by side wait little for each other.
// A store that replaces older facts comes alone (see apply_stores).
void apply_run(MasEngine& engine, std::span<PreparedStore> run, bool allow_duplicates, std::vector<PersistJob>& jobs) {
  const BrainConfig& config = engine.config;
  {
    std::vector<PreparedHotEntry> hot;
    hot.reserve(run.size());
    for (const PreparedStore& s : run) {
      const ByteView content = tier_content(config, ContentTier::kHot, s.personal, s.input.content);
      hot.push_back(prepare_hot_entry(s.header, Bytes(content.begin(), content.end())));
    }
    {
      auto buffer = engine.hot_buffer.lock();
      for (size_t k = 0; k < run.size(); ++k) {
        auto inserted = hot_buffer_insert(*buffer, hot[k]);
        run[k].evicted = inserted && *inserted;
      }
    }
    // The entries the inserts replaced are freed here, outside the lock.
  }

  if (run.size() == 1 && supersedes_facts(run[0], allow_duplicates)) {
    PreparedStore& s = run[0];
    supersede_older_facts(engine, s.text, s.embedding, *s.input.user_id, *s.input.category, s.id, s.now);
  }
  const size_t first = jobs.size();
  for (PreparedStore& s : run) jobs.push_back(persist_job_of(engine, s));

  // A memory's writes count as in flight before anyone can see it, so a
  // forget that finds it waits for them; its record, text and embedding
  // appear together, so no forget sees a record whose text is still to come
  // (a tombstone holds neither).
  for (const PreparedStore& s : run) engine.in_flight.begin(s.id);
  {
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    auto embeddings = engine.embeddings.lock();
    engine.words.write([&](WordIndex& words) {
      for (size_t k = 0; k < run.size(); ++k) {
        PreparedStore& s = run[k];
        auto [record, added] = records->insert_or_assign(s.id, std::move(s.record));
        contents->insert_or_assign(s.id, std::move(s.input.content));
        embeddings->insert_or_assign(s.id, jobs[first + k].embedding);
        index_live_memory(words, s.id, record->second, s.words);
      }
    });
  }
  for (const PreparedStore& s : run) mas_test_point(engine, MasTestPoint::kStoreVisible, s.id);
  {
    auto model = engine.self_model.lock();
    for (const PreparedStore& s : run) {
      self_model_integrate_memory(*model, s.analysis->valence, s.analysis->arousal, s.analysis->intensity, s.tags,
                                  *engine.clock);
    }
  }
  {
    auto dedup = engine.dedup.lock();
    for (const PreparedStore& s : run) {
      // A batch worked out the band hashes beforehand.
      if (s.bands.size() == dedup->num_bands()) {
        dedup_insert_bands(*dedup, s.id, s.bands);
      } else {
        dedup_insert(*dedup, s.id, s.signature);
      }
    }
  }
  {
    auto recent = engine.recent_ids.lock();
    for (const PreparedStore& s : run) recent->push_back(s.id);
    while (recent->size() > kRecentIdsCapacity) recent->pop_front();
  }
  // A key answers from memory at once; its row is written with the durable
  // writes (by this memory's job when no other writer is on its way).
  for (size_t k = 0; k < run.size(); ++k) {
    const PreparedStore& s = run[k];
    if (!s.key_record) continue;
    jobs[first + k].write_keys = idempotency_remember(engine.idempotency, s.key_record->key, s.id,
                                                      s.key_record->expires_at, s.input.user_id);
  }
}

// Logged stores enter the engine in input order; their durable writes, one
// job each. A store that replaces older facts is applied alone, between the
// runs before and after it: its search for the facts it replaces must find
// the earlier stores and none of the later ones.
std::vector<PersistJob> apply_stores(MasEngine& engine, std::span<PreparedStore> stores, bool allow_duplicates) {
  std::vector<PersistJob> jobs;
  jobs.reserve(stores.size());
  size_t begin = 0;
  while (begin < stores.size()) {
    size_t end = begin + 1;
    if (!supersedes_facts(stores[begin], allow_duplicates)) {
      while (end < stores.size() && !supersedes_facts(stores[end], allow_duplicates)) ++end;
    }
    apply_run(engine, stores.subspan(begin, end - begin), allow_duplicates, jobs);
    begin = end;
  }
  return jobs;
}

// The stores' statistics and their announcements, once their writes are
// queued (`pending`: the backlog count they raised it to).
void finish_stores(MasEngine& engine, std::span<PreparedStore> stores, uint64_t pending) {
  for (size_t k = 0; k < stores.size(); ++k) {
    if (engine.stores_since_checkpoint.fetch_add(1) + 1 == kCheckpointEveryStores) engine.checkpoint_trigger.notify();
  }
  {
    auto metrics = engine.metrics.lock();
    const int64_t now = engine.clock->monotonic_nanos();
    for (const PreparedStore& s : stores) metrics->record_store(elapsed_ms(s.started, now), s.evicted);
    // The count these stores raised it to: the peak sees every job, even one
    // the writer has already ended (the count shown is today's: a batch that
    // ended meanwhile has lowered it).
    metrics->record_backlog(pending, engine.pending_writes.load());
  }
  // Last, so a receiver that reacts finds the memories in place; the tags
  // are copied only when someone listens.
  if (!engine.change_events.has_receivers()) return;
  for (const PreparedStore& s : stores) (void)engine.change_events.send(MemoryStoredEvent{s.tags, s.id});
}

// Whether a store must see the batch's unlogged stores in the maps first,
// as it would had each been stored on its own: the idempotency key reads
// those with the same key, the related-memory lookup the user's own.
//
// The near-duplicate check finds the answer a store on its own would get
// while none of them could change it; checked beside the logged memories
// (with the ring's room they would take given up), an unlogged store
// changes nothing unless it is in the store's scope and either passes the
// embedding test (it could be the answer) or, for a store without a user,
// shares a band (it could push a candidate out of the strongest ones).
bool sees_unlogged(const PreparedStore& s, std::span<const PreparedStore> unlogged, bool allow_duplicates) {
  if (unlogged.empty()) return false;
  const std::optional<std::string>& user = s.input.user_id;
  const bool relation = user && mentions_relation(s.text);
  auto shares_band = [&](const PreparedStore& u) {
    for (size_t b = 0; b < s.bands.size() && b < u.bands.size(); ++b) {
      if (s.bands[b] == u.bands[b]) return true;
    }
    return false;
  };
  for (const PreparedStore& u : unlogged) {
    if (s.input.idempotency_key && u.input.idempotency_key == s.input.idempotency_key) return true;
    if (relation && u.input.user_id == user) return true;
    if (allow_duplicates || !in_scope(u.input.user_id, u.input.session_id, user, s.input.session_id)) continue;
    if (near_duplicate_embedding(u.embedding, s.embedding)) return true;
    if (!user && shares_band(u)) return true;
  }
  return false;
}

}  // namespace

Result<MemoryId> mas_remember(MasEngine& engine, MemoryInput input, bool allow_duplicates) {
  PreparedStore s = begin_store(engine, std::move(input));
  if (auto answered = check_store(engine, s, allow_duplicates, 0)) return std::move(*answered);
  // A full backlog of durable writes is waited out here, before this store
  // adds to it, on the caller's thread and with no engine lock held.
  persist_wait_for_room(engine);
  // Open from the append until the durable writes are queued and in flight
  // (a checkpoint waits for them).
  const LoggedChange change(engine.logged_changes);
  prepare_records(engine, s);
  // The log first: a failed append leaves no trace anywhere.
  if (const WalStatus appended = append_stores(engine, std::span(&s, 1)); !appended) {
    return fail("wal append failed: " + appended.error().text());
  }
  std::vector<PersistJob> jobs = apply_stores(engine, std::span(&s, 1), allow_duplicates);
  finish_stores(engine, std::span(&s, 1), queue_persist_memories(engine, jobs));
  return s.id;
}

std::vector<Result<MemoryId>> mas_store_many(MasEngine& engine, std::vector<MemoryInput> inputs,
                                             bool allow_duplicates, const StoreAnswered& answered) {
  std::vector<std::optional<Result<MemoryId>>> answers(inputs.size());
  // Results are announced in input order as soon as they are final: a
  // logged store once its chunk is in the log and the maps, an answer of the
  // checks (which names only logged memories) at once.
  size_t announced = 0;
  auto announce_ready = [&] {
    for (; announced < answers.size() && answers[announced]; ++announced) {
      if (answered) answered(announced, *answers[announced]);
    }
  };
  std::vector<PreparedStore> unlogged;
  std::vector<size_t> slots;
  // Logs the stores waiting for the log with one append and queues their
  // durable writes as one batch, in input order.
  auto log_unlogged = [&] {
    if (unlogged.empty()) return;
    persist_wait_for_room(engine);
    {
      const LoggedChange change(engine.logged_changes);
      if (const WalStatus appended = append_stores(engine, unlogged); !appended) {
        for (size_t slot : slots) answers[slot] = fail("wal append failed: " + appended.error().text());
      } else {
        std::vector<PersistJob> jobs = apply_stores(engine, unlogged, allow_duplicates);
        finish_stores(engine, unlogged, queue_persist_memories(engine, jobs));
        for (size_t k = 0; k < unlogged.size(); ++k) answers[slots[k]] = unlogged[k].id;
      }
    }
    unlogged.clear();
    slots.clear();
    // Outside the logged change, so a receiver that is slow to take its
    // answer never holds a checkpoint back.
    announce_ready();
  };
  // What a store's own input alone decides (its text, fitted vector, text
  // signature and emotion) reads nothing an earlier store changes, so a
  // batch works it out side by side (the emotion even of a store the checks
  // will answer: they rarely do, and the worker's serial loop is the cost);
  // the checks and changes that must see the earlier stores run below in
  // input order. Isolated: a waiting caller never takes
  // on a durable-write job.
  std::vector<PreparedStore> begun(inputs.size());
  size_t num_bands = 0, rows_per_band = 0;
  {
    auto dedup = engine.dedup.lock();
    num_bands = dedup->num_bands();
    rows_per_band = dedup->rows_per_band();
  }
  engine.store_arena.execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, inputs.size(), 4), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
          begun[i] = begin_store(engine, std::move(inputs[i]));
          if (begun[i].signature.empty()) begun[i].signature = minhash_signature(kDedupPermutations, begun[i].text);
          if (num_bands != 0) {
            begun[i].bands.resize(num_bands);
            dedup_band_hashes(rows_per_band, begun[i].signature, begun[i].bands);
          }
          begun[i].analysis = analyse_store(engine, begun[i]);
        }
      });
    });
  });
  for (size_t i = 0; i < begun.size(); ++i) {
    PreparedStore s = std::move(begun[i]);
    // Its own time starts at its turn, as a store on its own would count it.
    s.started = engine.clock->monotonic_nanos();
    if (unlogged.size() == kStoreManyChunk || sees_unlogged(s, unlogged, allow_duplicates)) log_unlogged();
    if (auto answered_early = check_store(engine, s, allow_duplicates, unlogged.size())) {
      answers[i] = std::move(*answered_early);
      announce_ready();
      continue;
    }
    prepare_records(engine, s);
    unlogged.push_back(std::move(s));
    slots.push_back(i);
  }
  log_unlogged();
  std::vector<Result<MemoryId>> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(std::move(*a));
  return out;
}

}  // namespace brain_core
