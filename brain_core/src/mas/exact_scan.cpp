/*
 * Answers a recall by brute force, without a vector index: it walks the records map, scores each
 * live, unexpired record of the asked user that has an embedding, and returns the best `k` with
 * the parts of their scores. Three map locks are held from the walk until the entries are built,
 * because the scored items point at keys inside the records map.
 */
#include "mas/exact_scan.hpp"

#include <algorithm>
#include <cmath>

#include "mas/engine.hpp"
#include "mas/text.hpp"

namespace brain_core {
namespace {

struct Scored {
  const MemoryId* id;
  size_t position;  // in the records map's order
  float similarity, importance, emotion, recency, final_score;
};

// Highest score first (NaN last), then the map's order: the order of a stable sort.
bool ranks_before(const Scored& a, const Scored& b) {
  // Neither score before the other means a tie, which the position settles; `partial_sort` alone
  // does not keep equal items in order.
  if (score_before(a.final_score, b.final_score)) return true;
  if (score_before(b.final_score, a.final_score)) return false;
  return a.position < b.position;
}

}  // namespace

// Compares only the shorter length. For {3,4} and {4,3}: 24 / (5 * 5) = 0.96.
float exact_cosine(std::span<const float> q, std::span<const float> m) {
  const size_t n = std::min(q.size(), m.size());
  if (n == 0) return 0.0f;
  float dot = 0.0f, qq = 0.0f, mm = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += q[i] * m[i];
    qq += q[i] * q[i];
    mm += m[i] * m[i];
  }
  if (qq == 0.0f || mm == 0.0f) return 0.0f;
  const float distance = 1.0f - dot / (std::sqrt(qq) * std::sqrt(mm));
  // Not the same as returning the quotient: the two subtractions round, so simplifying them can
  // change the last bits.
  return 1.0f - distance;
}

std::vector<ExplainEntry> mas_exact_search(MasEngine& engine, const RecallQuery& query) {
  const int64_t now = engine.clock->now_micros();
  // The emotion engine may run a model: never under the three map locks.
  const std::optional<QueryEmotion> emotion = query_emotion(engine.emotion_engine, query.text);

  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  auto embeddings = engine.embeddings.lock();
  // Read again once the locks are held, so a record that expired while the emotion engine ran is
  // left out.
  const int64_t expiry_now = engine.clock->now_micros();
  std::vector<Scored> scored;
  if (!embeddings->empty()) {
    size_t position = 0;
    for (const auto& [id, r] : *records) {
      const size_t at = position++;
      if (!is_live(r) || is_expired(r, expiry_now)) continue;
      if (query.user_id.has_value() && r.user_id != query.user_id) continue;
      auto vector = embeddings->find(id);
      if (vector == embeddings->end()) continue;
      Scored s{&id, at, exact_cosine(query.embedding, vector->second), r.importance, emotional_closeness(emotion, r),
               recency_factor(r, now), 0.0f};
      // With similarity 0.8, importance 0.5, emotion 0.5 and recency 1.0 the weighted sum is 0.32
      // + 0.15 + 0.1 + 0.1 = 0.67.
      const float base = with_category_floor(r, 0.4f * s.similarity + 0.3f * r.importance + 0.2f * s.emotion +
                                                    0.1f * s.recency);
      s.final_score = std::fmin(1.0f, base + access_bonus(r));
      scored.push_back(s);
    }
  }
  const size_t keep = std::min(query.k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), ranks_before);
  std::vector<ExplainEntry> entries;
  entries.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Scored& s = scored[i];
    auto text = contents->find(*s.id);
    // A record without stored content is still returned, with empty text.
    entries.push_back(ExplainEntry{text == contents->end() ? std::string() : bytes_to_text(text->second), *s.id,
                                   s.similarity, s.importance, s.emotion, s.recency, s.final_score});
  }
  return entries;
}

}  // namespace brain_core
