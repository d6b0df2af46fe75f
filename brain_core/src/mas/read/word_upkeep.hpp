// How the engine's word index (mas/read/word_index.hpp) follows its maps.
//
// The index holds every live memory that has a text in the contents map:
// every start builds it from the maps (a whole-log replay and a snapshot
// both restore them), and each operation that changes a memory's text or
// liveness changes it too: a store, an update (the new version in, the old
// one out), a superseding store, a profile-fact rewrite, a forget (expiry
// and merges forget too), a consolidation's generalised fact, a rebuild
// from the log.
//
// A memory enters the index only under the records lock, and only while its
// record is live; a change that ends its liveness removes it after setting
// the flag. So an entry never outlives its memory's liveness, whichever of
// the two runs first. What a memory's entry holds is worked out from its
// text before any lock is taken (`memory_words`).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "mas/read/word_index.hpp"
#include "mas/record.hpp"

namespace brain_core {

struct MasEngine;

// What the index keeps of one memory.
struct MemoryWords {
  std::vector<std::string> stems;  // empty when its words are kept out
  uint8_t marks = 0;               // WordIndex::kWordsKeptOut, kStandInVector
};

// Whether `vector` stands in for a missing embedding: the hash embedding of
// the text, or, for a profile fact ("<key>: <value>" tagged
// "profile:<key>"), of its value.
bool is_stand_in_vector(ByteView content, const std::vector<std::string>& tags, std::span<const float> vector);

// The entry of a memory with this text, tags and vector: its stems, unless
// it is personal data (`personal`, the store's personal-data flag) whose
// hot-buffer copy the configuration strips (`pii_strip_l0`); and whether its
// vector is a stand-in.
MemoryWords memory_words(const BrainConfig& config, bool personal, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector);
// The same with the text's stems (recall_word_stems) worked out already.
MemoryWords memory_words(const BrainConfig& config, bool personal, std::vector<std::string> stems, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector);

// Puts the memory into the index when `record` (the caller holds the
// records lock) is live.
void index_live_memory(WordIndex& index, const MemoryId& id, const MemoryRecord& record, const MemoryWords& words);

// The same, taking the records lock, then the words lock.
void index_memory_if_live(MasEngine& engine, const MemoryId& id, const MemoryWords& words);

// Removes the memory from the index (nothing when it is not there).
void unindex_memory(MasEngine& engine, const MemoryId& id);

// Builds the index anew from the maps: every live record with a text. The
// maps are held throughout (records, contents, embeddings); the texts are
// read side by side on the oneTBB pool. Returns how many memories it holds.
size_t rebuild_word_index(MasEngine& engine);

}  // namespace brain_core
