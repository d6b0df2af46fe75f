/*
 * Answers reads of one memory's versions and of its graph relations. Lookups by id first follow
 * the superseded links to the newest version; a history then walks back through the
 * previous-version links, taking from the archive what the maps no longer hold. Related memories
 * come from the graph and are then filtered against the records. Each helper takes a single part's
 * lock and returns a copy, so no two locks are held together and the pieces of one reply may come
 * from different moments.
 */
#include "mas/read/history.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "graph/graph_walk.hpp"
#include "mas/engine.hpp"

namespace brain_core {
namespace {

// Score of a related memory that the activation spread gave no value.
constexpr float kNoActivationScore = 0.5f;
constexpr float kArchiveDominance = 0.5f;

// The archive's copy of `id`: none when it has none or cannot be read.
std::optional<ArchivedMemory> read_archived(MasEngine& engine, const MemoryId& id) {
  // The lock is held through the read itself, so callers should hold no map lock when they come
  // here.
  auto archive = engine.archive.lock();
  if (!*archive) return std::nullopt;
  Result<std::optional<ArchivedMemory>> read = (*archive)->archive_read(id);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Bytes copy_content(MasEngine& engine, const MemoryId& id) {
  auto contents = engine.contents.lock();
  auto it = contents->find(id);
  return it == contents->end() ? Bytes{} : it->second;
}

// Unlike copy_content, tells a missing entry from an empty text, which lets the history turn to
// the archive only when there is no entry.
std::optional<Bytes> find_content(MasEngine& engine, const MemoryId& id) {
  auto contents = engine.contents.lock();
  auto it = contents->find(id);
  if (it == contents->end()) return std::nullopt;
  return it->second;
}

std::vector<float> copy_embedding(MasEngine& engine, const MemoryId& id) {
  auto embeddings = engine.embeddings.lock();
  auto it = embeddings->find(id);
  return it == embeddings->end() ? std::vector<float>{} : std::vector<float>(it->second);
}

std::optional<MemoryRecord> copy_record(MasEngine& engine, const MemoryId& id) {
  auto records = engine.records.lock();
  auto it = records->find(id);
  if (it == records->end()) return std::nullopt;
  return it->second;
}

}  // namespace

MemoryId resolve_latest_version(RecordsPart& records_part, const MemoryId& id) {
  auto records = records_part.lock();
  std::unordered_set<MemoryId> visited;
  MemoryId current = id;
  // The visited set ends a cycle: with A superseded by B and B by A, a lookup of A returns A. An
  // id without a record is returned as it is, even one reached through a link, so callers must
  // handle a missing record.
  while (visited.insert(current).second && !records->empty()) {
    auto it = records->find(current);
    if (it == records->end() || !it->second.superseded_by) break;
    current = *it->second.superseded_by;
  }
  return current;
}

Result<RecallHit> mas_get_memory(MasEngine& engine, const MemoryId& id) {
  const MemoryId latest = resolve_latest_version(engine.records, id);
  std::optional<MemoryRecord> record = copy_record(engine, latest);
  if (!record || is_tombstone(*record)) return fail("memory not found");
  Bytes content = copy_content(engine, latest);
  std::vector<float> embedding = copy_embedding(engine, latest);
  return make_recall_hit(std::move(*record), std::move(content), std::move(embedding), {}, latest, 1.0f);
}

// Builds a record from the archive's metadata. The archiving time serves as both last update and
// last access, and the next review falls one day after it; fields not assigned here keep their
// defaults.
MemoryRecord record_from_archive(const ArchivedMemory& archived) {
  const ArchiveMetadata& meta = archived.metadata;
  MemoryRecord r;
  r.tags = meta.tags;
  r.created_at = meta.created_at;
  r.updated_at = archived.timestamp;
  r.last_accessed_at = archived.timestamp;
  r.next_review_at = sat_add(archived.timestamp, kMicrosPerDay);
  r.valence = meta.valence;
  r.arousal = meta.arousal;
  r.importance = meta.importance;
  r.dominance = kArchiveDominance;
  r.version = meta.version;
  r.previous_version_id = meta.previous_version_id;
  r.memory_type = meta.memory_type;
  r.modality = meta.modality;
  r.primary_emotion = meta.primary_emotion;
  r.aux_code = kAuxCodeFromArchive;
  r.layer = kTierArchive;
  return r;
}

Result<std::vector<RecallHit>> mas_memory_history(MasEngine& engine, const MemoryId& id) {
  std::vector<RecallHit> chain;
  std::unordered_set<MemoryId> visited;
  std::optional<MemoryId> current = resolve_latest_version(engine.records, id);
  // Goes from newest to oldest; a link back to a version already listed ends the walk instead of
  // looping.
  while (current && visited.insert(*current).second) {
    const MemoryId version = *current;
    // The archive is read only after the map lock is released: its disk
    // reads never hold up the stores and recalls waiting on the records.
    std::optional<ArchivedMemory> archived;
    std::optional<MemoryRecord> record = copy_record(engine, version);
    bool rebuilt = false;
    if (!record) {
      archived = read_archived(engine, version);
      // A version found in neither place fails the whole call, so a caller never gets a chain with
      // a silent gap.
      if (!archived) return fail("memory not found");
      record = record_from_archive(*archived);
      rebuilt = true;
    }
    std::optional<Bytes> content = find_content(engine, version);
    if (!content) {
      // Reuses the copy read for the record, if there is one. When the archive has nothing either,
      // the version is still listed, with empty content.
      if (!archived) archived = read_archived(engine, version);
      content = archived ? Bytes(archived->content.begin(), archived->content.end()) : Bytes{};
    }
    std::vector<float> embedding = copy_embedding(engine, version);
    // Must come before the record is moved into the hit below.
    current = record->previous_version_id;
    RecallHit hit =
        make_recall_hit(std::move(*record), std::move(*content), std::move(embedding), {}, version, 1.0f);
    // Replaces whatever make_recall_hit set for a record rebuilt from the archive with no doubt at
    // all.
    if (rebuilt) {
      hit.doubt_score = 0.0f;
      hit.low_confidence = false;
    }
    chain.push_back(std::move(hit));
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<std::pair<MemoryId, float>> mas_related_memories(MasEngine& engine, const MemoryId& id, size_t depth,
                                                             const std::optional<std::string>& user_id) {
  std::vector<MemoryId> neighbours;
  std::vector<MemoryId> reached;
  std::unordered_map<MemoryId, float> activation;
  {
    auto graph = engine.graph.lock();
    GraphStore& store = **graph;
    neighbours = store.graph_neighbours(id);
    // Depths 0 and 1 both mean the direct neighbours, and the spread below likewise runs at least
    // one step.
    reached = depth <= 1 ? neighbours : traverse(store, id, depth);
    const MemoryId seed[] = {id};
    activation = spread_activation(store, seed, std::max<size_t>(depth, 1));
  }
  std::vector<std::pair<MemoryId, float>> related;
  std::unordered_set<MemoryId> taken;
  {
    auto records = engine.records.lock();
    auto take = [&](const MemoryId& other) {
      if (other == id || taken.contains(other)) return;
      auto rec = records->find(other);
      // A graph id with no record passes when no user is given; with a user it is dropped, as its
      // owner can't be checked.
      if (rec != records->end() && !is_live(rec->second)) return;
      if (user_id.has_value() && (rec == records->end() || rec->second.user_id != user_id)) return;
      taken.insert(other);
      auto a = activation.find(other);
      related.emplace_back(other, a == activation.end() ? kNoActivationScore : a->second);
    };
    // Neighbours go first, and the stable sort keeps them ahead of farther memories with an equal
    // score. An id in both lists is taken once.
    for (const MemoryId& other : neighbours) take(other);
    for (const MemoryId& other : reached) take(other);
  }
  // Highest first; a score that is not a number goes after every number.
  std::stable_sort(related.begin(), related.end(), [](const auto& a, const auto& b) {
    // Plain comparison would make NaN tie with every number, which is not a valid ordering for the
    // sort. Scores 0.5, NaN, 0.9 come out as 0.9, 0.5, NaN.
    if (std::isnan(a.second)) return false;
    if (std::isnan(b.second)) return true;
    return a.second > b.second;
  });
  return related;
}

}  // namespace brain_core
