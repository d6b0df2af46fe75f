/*
 * Keeps engine.words in step with the record, content and embedding maps. Single entries are added
 * or erased through one write on the index. The bulk paths first gather pointers to the live
 * memories under the three map locks, then work out their words in parallel, and last fill an
 * index on the calling thread. Map locks are taken in the order records, contents, embeddings, and
 * the index's own lock comes after them.
 */
#include "mas/write/word_upkeep.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "mas/engine.hpp"
#include "mas/state/store_input.hpp"

namespace brain_core {
namespace {

// Memories whose entries are worked out per task of the rebuild.
constexpr size_t kRebuildGrain = 256;

// A memory of the maps whose entry is worked out.
struct Live {
  MemoryId id;
  // The three pointers lead into the locked maps, so a Live may be used only while the locks it
  // was gathered under are held.
  const MemoryRecord* record;
  const Bytes* content;
  const SharedEmbedding* vector;
  MemoryWords words;
};

// Works out each one's entry side by side. Isolated: a thread waiting here
// holds the maps, and must not take on a task that would lock them again.
void work_out_words(const BrainConfig& config, std::vector<Live>& live) {
  tbb::this_task_arena::isolate([&] {
    // A range of 256 or fewer is not split, so a small batch runs as one task. Each task writes
    // only the words of its own elements, which is why the vector needs no lock.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, live.size(), kRebuildGrain), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        Live& m = live[i];
        // A memory without an embedding is still indexed, with an empty vector.
        const std::span<const float> vector = m.vector != nullptr ? m.vector->span() : std::span<const float>();
        m.words = memory_words(config, is_personal_data(config, m.record->tags), *m.content, m.record->tags, vector);
      }
    });
  });
}

}  // namespace

void index_memory_if_live(MasEngine& engine, const MemoryId& id, const MemoryWords& words) {
  auto records = engine.records.lock();
  auto it = records->find(id);
  if (it == records->end()) return;
  engine.words.write([&](WordIndex& index) { index_live_memory(index, id, it->second, words); });
}

void unindex_memory(MasEngine& engine, const MemoryId& id) {
  engine.words.write([&](WordIndex& words) { words.erase(id); });
}

size_t rebuild_word_index(MasEngine& engine) {
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  auto embeddings = engine.embeddings.lock();
  std::vector<Live> live;
  // The number of texts is an upper bound, since memories that are not live are skipped.
  live.reserve(contents->size());
  for (const auto& [id, content] : *contents) {
    auto r = records->find(id);
    if (r == records->end() || !is_live(r->second)) continue;
    auto e = embeddings->find(id);
    live.push_back(Live{id, &r->second, &content, e != embeddings->end() ? &e->second : nullptr, {}});
  }
  work_out_words(engine.config, live);
  WordIndex index;
  index.reserve(live.size());
  for (const Live& m : live) index_live_memory(index, m.id, *m.record, m.words);
  // Read before the swap, because afterwards `index` holds the old entries. Those are freed when
  // it goes out of scope, outside the write on engine.words.
  const size_t held = index.size();
  engine.words.write([&](WordIndex& words) { std::swap(words, index); });
  return held;
}

void reindex_memories(MasEngine& engine, WordIndex& index, std::span<const MemoryId> ids) {
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  auto embeddings = engine.embeddings.lock();
  std::vector<Live> live;
  for (const MemoryId& id : ids) {
    auto r = records->find(id);
    auto c = contents->find(id);
    // An id that no longer qualifies loses its old entry here, so the caller may pass changed and
    // forgotten memories in one list.
    if (r == records->end() || !is_live(r->second) || c == contents->end()) {
      index.erase(id);
      continue;
    }
    auto e = embeddings->find(id);
    live.push_back(Live{id, &r->second, &c->second, e != embeddings->end() ? &e->second : nullptr, {}});
  }
  work_out_words(engine.config, live);
  for (const Live& m : live) index.put(m.id, m.record->user_id, m.words.stems, m.words.marks);
}

}  // namespace brain_core
