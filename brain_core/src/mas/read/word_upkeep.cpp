#include "mas/read/word_upkeep.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "mas/engine.hpp"
#include "mas/text.hpp"
#include "mas/write/store_input.hpp"
#include "semantic/hash_embedding.hpp"

namespace brain_core {
namespace {

constexpr std::string_view kFactTagPrefix = "profile:";

// Memories whose entries are worked out per task of the rebuild.
constexpr size_t kRebuildGrain = 256;

std::string_view text_of(ByteView content) {
  return std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
}

}  // namespace

bool is_stand_in_vector(ByteView content, const std::vector<std::string>& tags, std::span<const float> vector) {
  if (vector.empty()) return false;
  const std::string_view text = text_of(content);
  if (is_hash_embedding_of(vector, text)) return true;
  // A profile fact's vector is the hash embedding of its value alone.
  for (const std::string& tag : tags) {
    if (!tag.starts_with(kFactTagPrefix)) continue;
    const std::string prefix = tag.substr(kFactTagPrefix.size()) + ": ";
    if (text.starts_with(prefix) && is_hash_embedding_of(vector, text.substr(prefix.size()))) return true;
  }
  return false;
}

MemoryWords memory_words(const BrainConfig& config, bool personal, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector) {
  std::vector<std::string> stems;
  if (!strips_content(config, ContentTier::kHot, personal)) stems = recall_word_stems(bytes_to_text(content));
  return memory_words(config, personal, std::move(stems), content, tags, vector);
}

MemoryWords memory_words(const BrainConfig& config, bool personal, std::vector<std::string> stems, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector) {
  MemoryWords words;
  if (strips_content(config, ContentTier::kHot, personal)) {
    words.marks |= WordIndex::kWordsKeptOut;
  } else {
    words.stems = std::move(stems);
  }
  if (is_stand_in_vector(content, tags, vector)) words.marks |= WordIndex::kStandInVector;
  return words;
}

void index_live_memory(WordIndex& index, const MemoryId& id, const MemoryRecord& record, const MemoryWords& words) {
  if (!is_live(record)) return;
  index.put(id, record.user_id, words.stems, words.marks);
}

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
  struct Live {
    MemoryId id;
    const MemoryRecord* record;
    const Bytes* content;
    const SharedEmbedding* vector;
    MemoryWords words;
  };
  std::vector<Live> live;
  live.reserve(contents->size());
  for (const auto& [id, content] : *contents) {
    auto r = records->find(id);
    if (r == records->end() || !is_live(r->second)) continue;
    auto e = embeddings->find(id);
    live.push_back(Live{id, &r->second, &content, e != embeddings->end() ? &e->second : nullptr, {}});
  }
  // Isolated: a thread waiting here holds the maps, and must not take on a
  // task that would lock them again.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, live.size(), kRebuildGrain), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        Live& m = live[i];
        const std::span<const float> vector = m.vector != nullptr ? m.vector->span() : std::span<const float>();
        m.words = memory_words(engine.config, is_personal_data(engine.config, m.record->tags), *m.content,
                               m.record->tags, vector);
      }
    });
  });
  WordIndex index;
  index.reserve(live.size());
  for (const Live& m : live) index_live_memory(index, m.id, *m.record, m.words);
  const size_t held = index.size();
  engine.words.write([&](WordIndex& words) { std::swap(words, index); });
  return held;
}

}  // namespace brain_core
