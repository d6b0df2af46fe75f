#include "mas/read/exact_scan.hpp"

#include <algorithm>
#include <cmath>

#include "mas/cosine.hpp"
#include "mas/engine.hpp"
#include "mas/read/batched_read.hpp"
#include "mas/text.hpp"
#include "mas/write/word_upkeep.hpp"

namespace brain_core {
namespace {

// Memories read per hold by the scan: their vectors' shared buffers are taken under it.
constexpr size_t kExactScanBatch = 128;
// Buckets walked per hold by a whole-map snapshot (about as many records),
// in steps after each of which the hold ends when another thread waits.
constexpr size_t kSnapshotBuckets = 4096;
constexpr size_t kSnapshotStep = 64;
// A walk restarted this often (the map kept growing under it) ends in one hold.
constexpr int kSnapshotRestarts = 3;

struct Scored {
  MemoryId id;
  size_t position;  // in the snapshot's order
  float similarity, importance, emotion, recency, final_score;
};

// Highest score first (NaN last), then the snapshot's order: the order of a stable sort.
bool ranks_before(const Scored& a, const Scored& b) {
  if (score_before(a.final_score, b.final_score)) return true;
  if (score_before(b.final_score, a.final_score)) return false;
  return a.position < b.position;
}

// What the score needs of a record, copied under the records lock.
struct ScanInput {
  MemoryId id;
  size_t position;
  float importance, emotion, recency;
  float floor_base;  // with_category_floor applied to 0: the floor or 0
  float bonus;
  bool has_floor;
};

// Whether each copied vector stands in for a missing embedding, as recall
// judges it (cosine_counts): the word index's mark, or, for a memory the
// index has not seen yet (a store not finished), its text and tags, copied
// in one short hold and judged with no lock held.
std::vector<bool> stand_in_vectors(MasEngine& engine, const std::vector<ScanInput>& batch,
                                   const std::vector<SharedEmbedding>& vectors) {
  std::vector<bool> stands_in(batch.size(), false);
  std::vector<size_t> unseen;
  engine.words.read([&](const WordIndex& words) {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (auto entry = words.entry(batch[i].id, {})) {
        stands_in[i] = entry->stand_in_vector;
      } else {
        unseen.push_back(i);
      }
    }
  });
  if (unseen.empty()) return stands_in;
  struct Text {
    Bytes content;
    std::vector<std::string> tags;
  };
  std::vector<Text> texts(unseen.size());
  {
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    for (size_t j = 0; j < unseen.size(); ++j) {
      const MemoryId& id = batch[unseen[j]].id;
      if (auto r = records->find(id); r != records->end()) texts[j].tags = r->second.tags;
      if (auto c = contents->find(id); c != contents->end()) texts[j].content = c->second;
    }
  }
  for (size_t j = 0; j < unseen.size(); ++j) {
    stands_in[unseen[j]] = is_stand_in_vector(texts[j].content, texts[j].tags, vectors[unseen[j]].span());
  }
  return stands_in;
}

}  // namespace

std::vector<MemoryId> snapshot_all_record_ids(RecordsPart& records) {
  for (int attempt = 0; attempt < kSnapshotRestarts; ++attempt) {
    size_t buckets = 0, size = 0;
    {
      auto map = records.lock_quietly();
      buckets = map->bucket_count();
      size = map->size();
    }
    // Room reserved with no lock held (and some for stores meanwhile), so the
    // holds below rarely allocate.
    std::vector<MemoryId> ids;
    ids.reserve(size + size / 16 + 64);
    const auto keep = [&](const MemoryId& id, const MemoryRecord&) { ids.push_back(id); };
    bool refiled = false;
    for (size_t from = 0; from < buckets;) {
      auto map = records.lock_quietly();
      if (map->bucket_count() != buckets) {
        refiled = true;
        break;
      }
      // A thread waiting for the map gets it after the current step.
      const size_t to = std::min(buckets, from + kSnapshotBuckets);
      while (from < to) {
        const size_t step_end = std::min(to, from + kSnapshotStep);
        map->for_each_in_buckets(from, step_end, keep);
        from = step_end;
        if (records.has_waiters()) break;
      }
    }
    if (!refiled) return ids;
  }
  auto map = records.lock_quietly();
  std::vector<MemoryId> ids;
  ids.reserve(map->size());
  map->for_each_in_buckets(0, map->bucket_count(), [&](const MemoryId& id, const MemoryRecord&) { ids.push_back(id); });
  return ids;
}

float exact_cosine(std::span<const float> q, std::span<const float> m) {
  const CosineSums s = cosine_sums(q, m);
  if (s.aa == 0.0f || s.bb == 0.0f) return 0.0f;
  const float distance = 1.0f - s.dot / (std::sqrt(s.aa) * std::sqrt(s.bb));
  const float cosine = 1.0f - distance;
  // A stored vector whose norm overflows (written before requests were
  // checked for it) gives NaN, which the final score's cap would turn into 1.
  return std::isfinite(cosine) ? cosine : 0.0f;
}

std::vector<ExplainEntry> mas_exact_search(MasEngine& engine, const RecallQuery& query) {
  const int64_t now = engine.clock->now_micros();
  const bool query_counts = query_vector_counts(query);
  // The emotion engine may run a model: never under a map lock.
  const std::optional<QueryEmotion> emotion = query_emotion(engine.emotion_engine, query.text);

  // Each batch copies what the score needs (the vector included) under its
  // holds; the arithmetic runs after, with no lock held.
  std::vector<Scored> scored;
  std::vector<ScanInput> batch;
  std::vector<SharedEmbedding> vectors;  // buffers shared with the map: no copy of the floats
  size_t position = 0;
  const int64_t expiry_now = engine.clock->now_micros();
  const BatchedReadOptions options{.batch_size = kExactScanBatch, .contents = false, .embeddings = true};
  BatchedReader reader = query.user_id ? BatchedReader::of_user(engine, *query.user_id, options)
                                       : BatchedReader(engine, snapshot_all_record_ids(engine.records), options);
  const BatchedReadVisitor copy = [&](const MemoryId& id, const MemoryRecord& r, const Bytes*,
                                      const SharedEmbedding* vector) {
    const size_t at = position++;
    if (vector == nullptr || !is_live(r) || is_expired(r, expiry_now)) return;
    if (query.user_id.has_value() && r.user_id != query.user_id) return;
    const float floor = with_category_floor(r, 0.0f);
    vectors.push_back(*vector);
    batch.push_back(ScanInput{id, at, r.importance, emotional_closeness(emotion, r), recency_factor(r, now), floor,
                              access_bonus(r), floor > 0.0f});
  };
  for (;;) {
    batch.clear();
    vectors.clear();
    if (!reader.next(copy)) break;
    const std::vector<bool> stands_in =
        query_counts ? stand_in_vectors(engine, batch, vectors) : std::vector<bool>(batch.size(), false);
    for (size_t i = 0; i < batch.size(); ++i) {
      const ScanInput& in = batch[i];
      const bool counts = cosine_counts(query_counts, vectors[i].span(), stands_in[i]);
      Scored s{in.id, in.position, counts ? exact_cosine(query.embedding, vectors[i].span()) : 0.0f, in.importance,
               in.emotion, in.recency, 0.0f};
      float base = 0.4f * s.similarity + 0.3f * in.importance + 0.2f * in.emotion + 0.1f * in.recency;
      if (in.has_floor) base = std::fmax(base, in.floor_base);
      s.final_score = std::fmin(1.0f, base + in.bonus);
      scored.push_back(s);
    }
  }
  const size_t keep = std::min(query.k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), ranks_before);
  std::vector<ExplainEntry> entries;
  entries.reserve(keep);
  auto contents = engine.contents.lock();
  for (size_t i = 0; i < keep; ++i) {
    const Scored& s = scored[i];
    auto text = contents->find(s.id);
    entries.push_back(ExplainEntry{text == contents->end() ? std::string() : bytes_to_text(text->second), s.id,
                                   s.similarity, s.importance, s.emotion, s.recency, s.final_score});
  }
  return entries;
}

}  // namespace brain_core
