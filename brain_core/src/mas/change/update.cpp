// Update as a new version: the changes are read and the new version is built
// without any lock held; both log records are appended in one write and the
// versions linked under one hold of the log; then the maps and the tiers
// receive the new version.
#include "mas/change/update.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include "database/memory_index.hpp"
#include "emotion_engine/analysis.hpp"
#include "mas/change/forget.hpp"
#include "mas/cosine.hpp"
#include "mas/engine.hpp"
#include "mas/read/history.hpp"
#include "mas/text.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas/write/word_upkeep.hpp"
#include "semantic/embedding_fit.hpp"
#include "semantic/hash_embedding.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core {
namespace {

constexpr EdgeType kVersionEdge = 1;
constexpr float kVersionEdgeStrength = 1.0f;
constexpr uint8_t kPrimaryEmotionCodes = 8;

// ---------------------------------------------------------------------------
// Reading the changes

const JsonValue* member(const JsonValue& object, std::string_view name) {
  const JsonValue* found = nullptr;
  for (const JsonMember& m : object.members) {
    if (m.name == name) found = &m.value;  // the last of repeated names
  }
  return found;
}

enum class IntegerKind { kNonNegative, kNegative, kNotInteger };

// A number written without fraction or exponent, saturated at the 64-bit
// unsigned maximum ("-0" is zero).
IntegerKind read_integer(const JsonValue& v, uint64_t& out) {
  if (v.kind != JsonValue::Kind::kNumber || !v.integral) return IntegerKind::kNotInteger;
  std::string_view digits = v.text;
  if (!digits.empty() && digits.front() == '-') {
    if (digits.find_first_not_of("-0") != std::string_view::npos) return IntegerKind::kNegative;
    out = 0;
    return IntegerKind::kNonNegative;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) out = std::numeric_limits<uint64_t>::max();
  else if (ec != std::errc() || end != digits.data() + digits.size()) return IntegerKind::kNotInteger;
  return IntegerKind::kNonNegative;
}

std::optional<uint64_t> non_negative_integer(const JsonValue& v) {
  uint64_t n = 0;
  if (read_integer(v, n) != IntegerKind::kNonNegative) return std::nullopt;
  return n;
}

std::optional<float> number_as_f32(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::kNumber) return std::nullopt;
  // strtod saturates to an infinity where the value leaves the range.
  return static_cast<float>(std::strtod(v.text.c_str(), nullptr));
}

Result<Bytes> read_content(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::kString) return Bytes(v.text.begin(), v.text.end());
  if (!v.is_array()) return fail("content must be string or byte array");
  Bytes bytes;
  bytes.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    std::optional<uint64_t> n = non_negative_integer(item);
    if (!n) return fail("content byte array must contain integers");
    if (*n > 255) return fail("content byte array values must be 0..255");
    bytes.push_back(static_cast<uint8_t>(*n));
  }
  return bytes;
}

Result<std::vector<float>> read_embedding(const JsonValue& v) {
  if (!v.is_array()) return fail("embedding must be an array");
  std::vector<float> out;
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    std::optional<float> f = number_as_f32(item);
    if (!f) return fail("embedding must contain numbers");
    out.push_back(*f);
  }
  // A number beyond the f32 range arrives as an infinity, and finite values
  // can still have an infinite norm; either in a tier poisons every distance
  // computed against it, for every user.
  if (auto fault = embedding_fault(out)) return fail(std::string(*fault));
  return out;
}

Result<std::vector<std::string>> read_tags(const JsonValue& v) {
  if (!v.is_array()) return fail("tags must be an array");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    if (item.kind != JsonValue::Kind::kString) return fail("tags must contain strings");
    out.push_back(item.text);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writing the versions


// One version as the update writes it.
struct Version {
  MemoryId id;
  MemoryRecord record;
  Bytes content;
  std::vector<float> embedding;
  bool personal = false;
};

ArchivedMemory archived_version(const Version& v, int64_t archived_at) {
  ArchivedMemory memory;
  memory.id = v.id;
  memory.timestamp = archived_at;
  memory.content.assign(v.content.begin(), v.content.end());
  memory.metadata.importance = v.record.importance;
  memory.metadata.valence = v.record.valence;
  memory.metadata.arousal = v.record.arousal;
  memory.metadata.memory_type = v.record.memory_type;
  memory.metadata.modality = v.record.modality;
  memory.metadata.primary_emotion = v.record.primary_emotion;
  memory.metadata.created_at = v.record.created_at;
  memory.metadata.tags = v.record.tags;
  memory.metadata.pii = v.personal;
  memory.metadata.version = v.record.version;
  memory.metadata.previous_version_id = v.record.previous_version_id;
  return memory;
}

Bytes update_payload(const Version& v) {
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(WalOp::kUpdate);
  payload.content = v.content;
  payload.embedding = v.embedding;
  payload.tags = v.record.tags;
  return encode_mas_wal_payload(payload);
}

// The newest version moved on while this update prepared: start over.
struct StartOver {};

// Appends both versions and links them, under one hold of the log. Starts
// over when the old version gained a successor since it was read.
Result<std::variant<MemoryId, StartOver>> commit_versions(MasEngine& engine, const Version& old_version,
                                                          Version& new_version,
                                                          const std::optional<MemoryId>& successor_seen,
                                                          int64_t now) {
  auto log = engine.wal.lock();
  {
    auto records = engine.records.lock();
    auto it = records->find(old_version.id);
    if (it == records->end()) return fail("memory not found");
    if (is_tombstone(it->second)) return fail("memory is deleted");
    if (it->second.superseded_by != successor_seen) return StartOver{};
  }
  // One write holds both records, the new version first naming the version it
  // replaces: a failed write leaves neither, and a crash that cuts the pair
  // leaves the new version alone, whose replay marks the old one superseded.
  MemoryRecord superseded = old_version.record;
  superseded.flags |= kFlagSuperseded;
  superseded.updated_at = now;
  const Bytes new_payload = update_payload(new_version);
  const Bytes old_payload = update_payload(old_version);
  const WalRecordInput pair[] = {
      {wal_header_of(new_version.record, new_version.id, WalOp::kUpdate), new_payload},
      {wal_header_of(superseded, old_version.id, WalOp::kUpdate), old_payload},
  };
  if (auto appended = wal_append_records(**log, pair); !appended) {
    return fail("wal append failed: " + appended.error().text());
  }
  auto records = engine.records.lock();
  MemoryRecord& old_record = records->try_emplace(old_version.id, std::move(superseded)).first->second;
  records->set_flags(old_record, old_record.flags | kFlagSuperseded);
  old_record.superseded_by = new_version.id;
  old_record.updated_at = now;
  engine.words.write([&](WordIndex& words) { words.erase(old_version.id); });
  records->insert_or_assign(new_version.id, new_version.record);
  return new_version.id;
}

// The maps, the state database and the tiers receive the new version; a
// vector tier's failure is noted for the next checkpoint, the others' are
// dropped (the log holds the version, a rebuild refills it).
void write_new_version(MasEngine& engine, const Version& old_version, const Version& v, const std::string& text,
                       const MemoryWords& words, int64_t now) {
  const BrainConfig& config = engine.config;
  engine.contents.lock()->insert_or_assign(v.id, v.content);
  // Unless a later update or a forget has already ended this version.
  index_memory_if_live(engine, v.id, words);
  // One buffer for the map and the episodic index.
  const SharedEmbedding embedding(v.embedding);
  engine.embeddings.lock()->insert_or_assign(v.id, embedding);
  dedup_insert(*engine.dedup.lock(), v.id, text);
  (void)index_memory_row(brain_state_db(), v.id, old_version.record.user_id, old_version.record.category,
                         old_version.record.session_id);
  {
    auto recent = engine.recent_ids.lock();
    recent->push_back(v.id);
    while (recent->size() > kRecentIdsCapacity) recent->pop_front();
  }
  {
    auto archive = engine.archive.lock();
    (void)(*archive)->archive_store(archived_version(old_version, old_version.record.updated_at));
    (void)(*archive)->archive_store(archived_version(v, now));
  }
  {
    // Lower-cased and signed before the buffer's lock; what it replaces is
    // freed after.
    const ByteView content = tier_content(config, ContentTier::kHot, v.personal, v.content);
    PreparedHotEntry hot = prepare_hot_entry(hot_header_of(wal_header_of(v.record, v.id, WalOp::kUpdate)),
                                             Bytes(content.begin(), content.end()));
    (void)hot_buffer_insert(*engine.hot_buffer.lock(), hot);
  }
  {
    // As a store's durable writes make them (a failure is noted for the
    // next checkpoint); the index keeps the map's buffer.
    const PersistJob job = vector_copy_job(v.id, v.record, v.content, embedding, v.personal);
    const std::span<const PersistJob> jobs(&job, 1);
    (void)write_semantic_copies(engine, jobs);
    (void)write_episodic_copies(engine, jobs);
  }
  // Personal data never reaches the graph, as with a store.
  if (!v.personal && !old_version.personal) {
    auto graph = engine.graph.lock();
    (*graph)->ensure_node(v.id);
    (void)(*graph)->add_edge(old_version.id, v.id, kVersionEdge, kVersionEdgeStrength);
    (void)(*graph)->add_edge(v.id, old_version.id, kVersionEdge, kVersionEdgeStrength);
  }
}

// The new version's vector: the one given; else the old one, unless that
// stood in for the old text (the hash embedding a memory stored without an
// embedding carries) and the new text or tags no longer match it. Then it
// is the new text's own stand-in: every reader (recall's similarity, the
// tiers, a replay of the log) knows a stand-in only by building it again
// from the text.
std::vector<float> new_version_vector(const MasUpdateChanges& changes, const Version& old_version,
                                      ByteView new_content, const std::vector<std::string>& new_tags, uint64_t dim) {
  if (changes.embedding) return *changes.embedding;
  const std::vector<float>& old = old_version.embedding;
  if (!is_stand_in_vector(old_version.content, old_version.record.tags, old) ||
      is_stand_in_vector(new_content, new_tags, old)) {
    return old;
  }
  return hash_embedding(as_chars(new_content), dim);
}

// One attempt: read the newest version, build the new one, commit, write.
Result<std::variant<MemoryId, StartOver>> try_update(MasEngine& engine, const MemoryId& id,
                                                     const MasUpdateChanges& changes) {
  // Open from the append until the tiers hold the versions (a checkpoint waits).
  const LoggedChange change(engine.logged_changes);
  const int64_t now = engine.clock->now_micros();
  Version old_version;
  old_version.id = resolve_latest_version(engine.records, id);
  {
    auto records = engine.records.lock();
    auto it = records->find(old_version.id);
    if (it == records->end()) return fail("memory not found");
    old_version.record = it->second;
  }
  if (auto c = engine.contents.lock(); c->count(old_version.id)) old_version.content = c->at(old_version.id);
  if (auto e = engine.embeddings.lock(); e->count(old_version.id)) old_version.embedding = e->at(old_version.id);
  const MemoryRecord& old = old_version.record;
  // Another update may have committed between the walk and the read: the
  // record read then already names a successor. Only a version chain that
  // loops back (the walk stops inside the loop) may keep one here.
  if (old.superseded_by && resolve_latest_version(engine.records, id) != old_version.id) return StartOver{};
  if (is_tombstone(old)) return fail("memory is deleted");
  old_version.personal = is_personal_data(engine.config, old.tags);

  Version v;
  v.id = MemoryId::random_v4();
  v.content = changes.content.value_or(old_version.content);
  const std::string text = bytes_to_text(v.content);
  const bool same_content = v.content == old_version.content;
  const EmotionAnalysis analysis = emotion_analyze(engine.emotion_engine, text);

  MemoryRecord& r = v.record;
  r = old;
  r.tags = changes.tags.value_or(old.tags);
  add_scope_tags(r.tags, old.user_id, old.category, old.session_id);
  r.created_at = r.updated_at = r.last_accessed_at = now;
  if (same_content) {
    r.primary_emotion = old.primary_emotion < kPrimaryEmotionCodes ? old.primary_emotion : 0;
  } else {
    r.valence = analysis.valence;
    r.arousal = analysis.arousal;
    r.dominance = analysis.dominance;
    r.primary_emotion = static_cast<uint8_t>(analysis.primary_emotion);
  }
  r.importance = changes.importance ? *changes.importance : same_content ? old.importance : analysis.intensity;
  r.version = old.version == std::numeric_limits<uint32_t>::max() ? old.version : old.version + 1;
  r.flags = changes.flags.value_or(static_cast<uint16_t>(old.flags & kClientFlagMask));
  r.superseded_by.reset();
  r.previous_version_id = old_version.id;
  if (changes.modality) r.modality = *changes.modality;
  v.embedding = new_version_vector(changes, old_version, v.content, r.tags, engine.config.embedding_dim);
  v.personal = is_personal_data(engine.config, r.tags);
  const MemoryWords words = memory_words(engine.config, v.personal, v.content, r.tags, v.embedding);

  // A forget of either version waits for these writes.
  const TierWritesInFlight in_flight = TierWritesInFlight::begin(engine, {old_version.id, v.id});
  auto committed = commit_versions(engine, old_version, v, old.superseded_by, now);
  if (!committed || std::holds_alternative<StartOver>(*committed)) return committed;
  mas_test_point(engine, MasTestPoint::kUpdateCommitted, v.id);
  write_new_version(engine, old_version, v, text, words, now);
  (void)engine.change_events.send(MemoryUpdatedEvent{v.id});
  return committed;
}

}  // namespace

Result<MasUpdateChanges> parse_update_changes(const JsonValue& changes) {
  if (!changes.is_object()) return fail("changes must be a JSON object");
  MasUpdateChanges out;
  if (const JsonValue* v = member(changes, "content")) {
    auto content = read_content(*v);
    if (!content) return fail(content.error());
    out.content = std::move(*content);
  }
  if (const JsonValue* v = member(changes, "embedding")) {
    auto embedding = read_embedding(*v);
    if (!embedding) return fail(embedding.error());
    out.embedding = std::move(*embedding);
  }
  if (const JsonValue* v = member(changes, "tags")) {
    auto tags = read_tags(*v);
    if (!tags) return fail(tags.error());
    out.tags = std::move(*tags);
  }
  if (const JsonValue* v = member(changes, "modality")) {
    std::optional<uint64_t> n = non_negative_integer(*v);
    if (!n) return fail("modality must be an integer");
    out.modality = static_cast<uint8_t>(std::min<uint64_t>(*n, 255));
  }
  if (const JsonValue* v = member(changes, "importance")) {
    std::optional<float> f = number_as_f32(*v);
    if (!f) return fail("importance must be a number");
    out.importance = clamp_unit(*f, 0.0f, 1.0f);
  }
  if (const JsonValue* v = member(changes, "flags")) {
    std::optional<uint64_t> n = non_negative_integer(*v);
    if (!n) return fail("flags must be an integer");
    out.flags = static_cast<uint16_t>(std::min<uint64_t>(*n, 65535) & kClientFlagMask);
  }
  return out;
}

Result<MemoryId> mas_update(MasEngine& engine, const MemoryId& id, const JsonValue& changes) {
  auto parsed = parse_update_changes(changes);
  if (!parsed) return fail(parsed.error());
  // Fitted as a store fits it: a vector of another length would not enter
  // the vector tiers, and the new version would drop out of vector search.
  if (parsed->embedding && parsed->embedding->size() != engine.config.embedding_dim) {
    parsed->embedding = resize_embedding(*parsed->embedding, engine.config.embedding_dim);
  }
  // Each new start follows an update that won the race, so the loop ends.
  for (;;) {
    auto attempt = try_update(engine, id, *parsed);
    if (!attempt) return fail(attempt.error());
    if (auto* new_id = std::get_if<MemoryId>(&*attempt)) return *new_id;
  }
}

}  // namespace brain_core
