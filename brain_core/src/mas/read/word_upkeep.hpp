// How the engine's word index (mas/read/word_index.hpp) follows its maps.
//
// The index holds every live memory that has a text in the contents map:
// every start reads it as the checkpoints saved it and works out again the
// entries of the memories the log's tail changed, or else builds it from
// the maps (a whole-log replay and a snapshot both restore them); and each
// operation that changes a memory's text or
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
//
// A memory's entry is a function of what the maps hold of it (its record's
// liveness, user and tags, its text and its vector) and of the shape below:
// so an index saved at a log position and the maps' records after it give
// the index a build from the maps gives (mas/startup/word_snapshot.hpp).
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

// What shapes every entry besides the memories themselves: the switches
// that keep personal data's words out, the rule that tells personal data by
// its tags, the keyword rule and the stemmer (word_rules), and the rule that
// tells a stand-in vector. Digests are CRC-32s of each rule's fixed probes.
struct WordShape {
  bool pii_strip_l0 = false;
  bool personal_data = false;  // an archive key or passphrase is set: personal data exists
  bool encrypt_all = false;    // every memory is personal data
  uint32_t personal_tags = 0;
  uint32_t keywords = 0;
  uint32_t stemmer = 0;
  uint32_t stand_in = 0;
  bool operator==(const WordShape&) const = default;
};
WordShape word_shape(const BrainConfig& config);
// How `saved` differs from `now`, first difference first ("pii_strip_l0 was
// on, it is off"); empty when it does not.
std::string word_shape_difference(const WordShape& saved, const WordShape& now);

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

// Gives each of `ids` in `index` the entry the maps give it now (none when
// its record is not live or it has no text), as rebuild_word_index would;
// the maps are held throughout and the texts read side by side.
void reindex_memories(MasEngine& engine, WordIndex& index, std::span<const MemoryId> ids);

}  // namespace brain_core
