/*
 * Derives the word-index entry of a memory, its stems and marks, from its content, tags and
 * vector, and keeps the engine's index in step with the memory maps. Entries come out of
 * memory_words and are put under the record's user id only while that record is live. The bulk
 * paths lock records, contents and embeddings in that order and hold them while entries are worked
 * out in parallel. A word shape condenses the settings and text rules the entries depend on, so
 * two of them can be compared field by field.
 */
#include "mas/read/word_upkeep.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/digest.hpp"
#include "mas/engine.hpp"
#include "mas/text.hpp"
#include "mas/write/store_input.hpp"
#include "semantic/hash_embedding.hpp"

namespace brain_core {
namespace {

constexpr std::string_view kFactTagPrefix = "profile:";

// Memories whose entries are worked out per task of the rebuild.
constexpr size_t kRebuildGrain = 256;

// Borrows the bytes without copying, so the view lasts only as long as the content does.
std::string_view text_of(ByteView content) {
  return std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
}

uint32_t crc_of(uint32_t crc, std::string_view text) {
  return crc32_update(crc, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A memory of the maps whose entry is worked out.
struct Live {
  MemoryId id;
  // These pointers reach into the locked maps; they hold only while the locks are kept and the
  // maps stay unchanged.
  const MemoryRecord* record;
  const Bytes* content;
  const SharedEmbedding* vector;
  MemoryWords words;
};

// Works out each one's entry side by side. Isolated: a thread waiting here
// holds the maps, and must not take on a task that would lock them again.
void work_out_words(const BrainConfig& config, std::vector<Live>& live) {
  tbb::this_task_arena::isolate([&] {
    // Each task writes only the words of its own indices, so the results need no lock. A range of
    // 256 or fewer is not split further.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, live.size(), kRebuildGrain), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        Live& m = live[i];
        const std::span<const float> vector = m.vector != nullptr ? m.vector->span() : std::span<const float>();
        m.words = memory_words(config, is_personal_data(config, m.record->tags), *m.content, m.record->tags, vector);
      }
    });
  });
}

}  // namespace

WordShape word_shape(const BrainConfig& config) {
  // Computed once, on the first call, from what has_pii_tag answers rather than from a version
  // number: a changed answer for one of these tags changes the checksum.
  static const uint32_t personal_tags = [] {
    // The tag rule's answers for tags on either side of it.
    uint32_t crc = crc32_init();
    for (const char* tag : {"pii", "pii:passport", "pii:", "piix", "PII", "personal", "private"}) {
      crc = crc_of(crc, has_pii_tag({tag}) ? "1" : "0");
    }
    return crc;
  }();
  // Covers the tag prefix and the exact float bits of one sample embedding, so even a small
  // numeric change in hash_embedding shows.
  static const uint32_t stand_in = [] {
    uint32_t crc = crc_of(crc32_init(), kFactTagPrefix);
    const std::vector<float> probe = hash_embedding("a lighthouse keeper's stand-in", 16);
    return crc32_update(crc, ByteView(reinterpret_cast<const uint8_t*>(probe.data()), probe.size() * sizeof(float)));
  }();
  WordShape shape;
  shape.pii_strip_l0 = config.pii_strip_l0;
  // Only the presence of a key or passphrase counts; replacing one key with another leaves the
  // shape equal.
  shape.personal_data = config.archive_key.has_value() || config.archive_passphrase.has_value();
  shape.encrypt_all = config.encrypt_all;
  shape.personal_tags = personal_tags;
  shape.keywords = word_rules().keywords;
  shape.stemmer = word_rules().stemmer;
  shape.stand_in = stand_in;
  return shape;
}

// Reports the first difference in field order, and an empty string when the shapes agree. With
// pii_strip_l0 saved as false and now true, the text is "pii_strip_l0 was off, it is on".
std::string word_shape_difference(const WordShape& saved, const WordShape& now) {
  auto on = [](bool b) { return b ? "on" : "off"; };
  auto flag = [&](const char* name, bool was, bool is) {
    return std::string(name) + " was " + on(was) + ", it is " + on(is);
  };
  if (saved.pii_strip_l0 != now.pii_strip_l0) return flag("pii_strip_l0", saved.pii_strip_l0, now.pii_strip_l0);
  if (saved.personal_data != now.personal_data) {
    return flag("personal data (an archive key or passphrase)", saved.personal_data, now.personal_data);
  }
  if (saved.encrypt_all != now.encrypt_all) return flag("encrypt_all", saved.encrypt_all, now.encrypt_all);
  if (saved.personal_tags != now.personal_tags) return "the personal-data tags are told otherwise";
  if (saved.keywords != now.keywords) return "the stop words or the shortest keyword differ";
  if (saved.stemmer != now.stemmer) return "the stemmer stems otherwise";
  if (saved.stand_in != now.stand_in) return "the stand-in vectors are told otherwise";
  return {};
}

bool is_stand_in_vector(ByteView content, const std::vector<std::string>& tags, std::span<const float> vector) {
  if (vector.empty()) return false;
  const std::string_view text = text_of(content);
  if (is_hash_embedding_of(vector, text)) return true;
  // A profile fact's vector is the hash embedding of its value alone.
  for (const std::string& tag : tags) {
    if (!tag.starts_with(kFactTagPrefix)) continue;
    // For tag "profile:city" and content "city: Oslo" the prefix is "city: ", and the vector is
    // compared with the hash embedding of "Oslo".
    const std::string prefix = tag.substr(kFactTagPrefix.size()) + ": ";
    if (text.starts_with(prefix) && is_hash_embedding_of(vector, text.substr(prefix.size()))) return true;
  }
  return false;
}

MemoryWords memory_words(const BrainConfig& config, bool personal, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector) {
  std::vector<std::string> stems;
  // Stemming is skipped where the other overload would throw the stems away.
  if (!strips_content(config, ContentTier::kHot, personal)) stems = recall_word_stems(bytes_to_text(content));
  return memory_words(config, personal, std::move(stems), content, tags, vector);
}

MemoryWords memory_words(const BrainConfig& config, bool personal, std::vector<std::string> stems, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector) {
  MemoryWords words;
  // Decided here again, so stems handed in by a caller are dropped too when the hot tier must not
  // hold the text.
  if (strips_content(config, ContentTier::kHot, personal)) {
    words.marks |= WordIndex::kWordsKeptOut;
  } else {
    words.stems = std::move(stems);
  }
  // Independent of the branch above: an entry can carry both marks.
  if (is_stand_in_vector(content, tags, vector)) words.marks |= WordIndex::kStandInVector;
  return words;
}

// A record that is not live leaves the index untouched, including an entry already there; removing
// one is up to unindex_memory or reindex_memories.
void index_live_memory(WordIndex& index, const MemoryId& id, const MemoryRecord& record, const MemoryWords& words) {
  if (!is_live(record)) return;
  index.put(id, record.user_id, words.stems, words.marks);
}

void index_memory_if_live(MasEngine& engine, const MemoryId& id, const MemoryWords& words) {
  auto records = engine.records.lock();
  auto it = records->find(id);
  if (it == records->end()) return;
  // The records lock is still held here, so the record cannot stop being live between the check
  // and the put.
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
  live.reserve(contents->size());
  // Walking the contents means a record without content gets no entry; a missing embedding only
  // leaves the vector null.
  for (const auto& [id, content] : *contents) {
    auto r = records->find(id);
    if (r == records->end() || !is_live(r->second)) continue;
    auto e = embeddings->find(id);
    live.push_back(Live{id, &r->second, &content, e != embeddings->end() ? &e->second : nullptr, {}});
  }
  work_out_words(engine.config, live);
  // Built aside and swapped in whole, so the index in use is replaced in one short write.
  WordIndex index;
  index.reserve(live.size());
  for (const Live& m : live) index_live_memory(index, m.id, *m.record, m.words);
  // Read before the swap, since afterwards this variable holds the old entries.
  const size_t held = index.size();
  engine.words.write([&](WordIndex& words) { std::swap(words, index); });
  return held;
}

// Works on the index handed in, not on engine.words. An id that is gone, not live or without
// content is erased instead of refreshed.
void reindex_memories(MasEngine& engine, WordIndex& index, std::span<const MemoryId> ids) {
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  auto embeddings = engine.embeddings.lock();
  std::vector<Live> live;
  for (const MemoryId& id : ids) {
    auto r = records->find(id);
    auto c = contents->find(id);
    if (r == records->end() || !is_live(r->second) || c == contents->end()) {
      index.erase(id);
      continue;
    }
    auto e = embeddings->find(id);
    live.push_back(Live{id, &r->second, &c->second, e != embeddings->end() ? &e->second : nullptr, {}});
  }
  work_out_words(engine.config, live);
  // Needs no second live check: the records were filtered above under the same locks.
  for (const Live& m : live) index.put(m.id, m.record->user_id, m.words.stems, m.words.marks);
}

}  // namespace brain_core
