// What the word index (mas/state/word_index.hpp) keeps of one memory: its
// entry, worked out from its text, tags and vector (`memory_words`), and what
// shapes every entry besides the memories themselves (`WordShape`), which the
// saved index records. How the index follows the engine's maps is
// mas/write/word_upkeep.hpp's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "mas/record.hpp"
#include "mas/state/word_index.hpp"

namespace brain_core {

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

}  // namespace brain_core
