/*
 * Holds the reads and the draining of the episodic tail, a list of memories with their vectors
 * that is shared as an immutable snapshot behind a lock. Readers copy the snapshot's pointer and
 * then search or list it without the lock. The writer copies chunks from the front into the
 * episodic store and publishes a shorter list after each, while the drop publishes an empty one;
 * both hold tier_rewrite_mutex.
 */
#include "mas/write/episodic_tail.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "mas/change/forget.hpp"
#include "mas/engine.hpp"
#include "mas/record.hpp"
#include "mas/write/tier_copies.hpp"

namespace brain_core {
namespace {

// Squared L2 over eight running sums, so the loop keeps several lanes busy.
float tail_squared_l2(std::span<const float> a, std::span<const float> b) {
  // With 11 floats, the blocks cover indexes 0 to 7 and the tail loop below adds 8 to 10. `b` must
  // be at least as long as `a`, since only `a` sets the bounds.
  float sums[8] = {};
  const size_t n = a.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      sums[j] += d * d;
    }
  }
  float total = 0.0f;
  for (; i < n; ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
  for (float s : sums) total += s;
  return total;
}

}  // namespace

// The lock lasts only for the pointer's copy; the caller's snapshot stays valid and unchanged when
// a newer list replaces it.
std::shared_ptr<const EpisodicTailVectors> episodic_tail_now(EpisodicTailPart& tail) { return *tail.lock(); }

boost::unordered_flat_set<MemoryId, MemoryIdHash> episodic_tail_ids(EpisodicTailPart& tail) {
  boost::unordered_flat_set<MemoryId, MemoryIdHash> ids;
  for (const EpisodicTailVector& v : *episodic_tail_now(tail)) ids.insert(v.id);
  return ids;
}

std::vector<MemoryId> episodic_tail_nearest(const EpisodicTailVectors& tail, std::span<const float> query, size_t k,
                                            const std::function<bool(const MemoryId&)>& admits) {
  std::vector<std::pair<float, MemoryId>> measured;
  if (k == 0) return {};
  for (const EpisodicTailVector& v : tail) {
    // The size check also keeps the distance loop within the stored vector.
    if (v.vector.size() != query.size() || (admits && !admits(v.id))) continue;
    measured.emplace_back(tail_squared_l2(query, v.vector.span()), v.id);
  }
  const size_t kept = std::min(k, measured.size());
  // Pairs order by distance, then by id, so equal distances give a stable result.
  std::partial_sort(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(kept), measured.end());
  std::vector<MemoryId> out;
  out.reserve(kept);
  for (size_t i = 0; i < kept; ++i) out.push_back(measured[i].second);
  return out;
}

size_t mas_write_episodic_tail(MasEngine& engine, const std::function<bool()>& stop) {
  size_t written = 0;
  // The mutex is released at the end of each round, so other tier rewrites can run between chunks.
  while (!stop || !stop()) {
    std::lock_guard<std::mutex> serial(engine.tier_rewrite_mutex);
    // Only a holder of tier_rewrite_mutex takes memories out of the tail, so
    // its front stays what is read here until the chunk leaves it.
    const std::shared_ptr<const EpisodicTailVectors> tail = episodic_tail_now(engine.episodic_tail);
    if (tail->empty()) break;
    const size_t n = std::min(kEpisodicTailChunk, tail->size());
    std::vector<MemoryId> chunk;
    chunk.reserve(n);
    for (size_t i = 0; i < n; ++i) chunk.push_back((*tail)[i].id);
    // Before the maps are read: a forget that finds the writes in flight
    // waits for them and purges after.
    const TierWritesInFlight in_flight = TierWritesInFlight::begin(engine, chunk);
    std::vector<PersistJob> jobs;
    {
      auto records = engine.records.lock();
      for (size_t i = 0; i < n; ++i) {
        const EpisodicTailVector& v = (*tail)[i];
        auto r = records->find(v.id);
        // A forgotten memory is not written, yet it leaves the tail and counts in the result.
        if (r == records->end() || is_tombstone(r->second)) continue;
        PersistJob& job = jobs.emplace_back();
        job.id = v.id;
        job.content = v.content;
        job.embedding = v.vector;
        job.importance = v.emotion_score;
        job.personal = v.personal;
      }
    }
    (void)write_episodic_copies(engine, jobs);
    // A new list, not an erase in place, because readers may still hold the old one. It is
    // published after the write, so no memory leaves the tail before its copy was attempted.
    auto rest = std::make_shared<EpisodicTailVectors>(tail->begin() + static_cast<std::ptrdiff_t>(n), tail->end());
    *engine.episodic_tail.lock() = std::move(rest);
    written += n;
  }
  return written;
}

void mas_drop_episodic_tail(MasEngine& engine) {
  // Waits out a chunk in progress, whose remaining list would otherwise overwrite the empty one.
  std::lock_guard<std::mutex> serial(engine.tier_rewrite_mutex);
  *engine.episodic_tail.lock() = std::make_shared<const EpisodicTailVectors>();
}

}  // namespace brain_core
