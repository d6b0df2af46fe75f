#include "mas/write/episodic_tail_writer.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "mas/engine.hpp"
#include "mas/record.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas/write/tier_purge.hpp"

namespace brain_core {

size_t mas_write_episodic_tail(MasEngine& engine, const std::function<bool()>& stop) {
  size_t written = 0;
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
    auto rest = std::make_shared<EpisodicTailVectors>(tail->begin() + static_cast<std::ptrdiff_t>(n), tail->end());
    *engine.episodic_tail.lock() = std::move(rest);
    written += n;
  }
  return written;
}

void mas_drop_episodic_tail(MasEngine& engine) {
  std::lock_guard<std::mutex> serial(engine.tier_rewrite_mutex);
  *engine.episodic_tail.lock() = std::make_shared<const EpisodicTailVectors>();
}

}  // namespace brain_core
