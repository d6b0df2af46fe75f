/*
 * Derives what the word index holds for a memory: its word stems, or a mark that they were kept
 * out, plus a mark when its vector is merely a hash embedding of its text. Those results depend on
 * settings and on rules in code, so `word_shape` condenses both into comparable values and
 * `word_shape_difference` names the first mismatch between a saved set and the current one.
 * `index_live_memory` hands the finished words to the index.
 */
#include "mas/state/memory_words.hpp"

#include "core/digest.hpp"
#include "mas/state/store_input.hpp"
#include "mas/text.hpp"
#include "semantic/hash_embedding.hpp"

namespace brain_core {
namespace {

constexpr std::string_view kFactTagPrefix = "profile:";

std::string_view text_of(ByteView content) {
  return std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
}

uint32_t crc_of(uint32_t crc, std::string_view text) {
  return crc32_update(crc, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

WordShape word_shape(const BrainConfig& config) {
  // Fingerprints the rule by its behaviour: each sample adds "1" or "0" to a checksum, computed
  // once per process. Editing or reordering the samples can change the value too, and saved shapes
  // would then stop matching.
  static const uint32_t personal_tags = [] {
    // The tag rule's answers for tags on either side of it.
    uint32_t crc = crc32_init();
    for (const char* tag : {"pii", "pii:passport", "pii:", "piix", "PII", "personal", "private"}) {
      crc = crc_of(crc, has_pii_tag({tag}) ? "1" : "0");
    }
    return crc;
  }();
  static const uint32_t stand_in = [] {
    uint32_t crc = crc_of(crc32_init(), kFactTagPrefix);
    const std::vector<float> probe = hash_embedding("a lighthouse keeper's stand-in", 16);
    // Covers the raw float bytes, so even a tiny numeric change in the embedding counts as a
    // difference, as does a new tag prefix.
    return crc32_update(crc, ByteView(reinterpret_cast<const uint8_t*>(probe.data()), probe.size() * sizeof(float)));
  }();
  WordShape shape;
  shape.pii_strip_l0 = config.pii_strip_l0;
  // Records only that a key or passphrase is set; swapping one for another leaves the shape equal.
  shape.personal_data = config.archive_key.has_value() || config.archive_passphrase.has_value();
  shape.encrypt_all = config.encrypt_all;
  shape.personal_tags = personal_tags;
  shape.keywords = word_rules().keywords;
  shape.stemmer = word_rules().stemmer;
  shape.stand_in = stand_in;
  return shape;
}

// An empty result means the shapes match. Otherwise only the first difference is told, such as
// "encrypt_all was off, it is on".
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
    // The tag "profile:city" gives the prefix "city: ", so for the content "city: Oslo" the vector
    // is compared with the embedding of "Oslo".
    const std::string prefix = tag.substr(kFactTagPrefix.size()) + ": ";
    if (text.starts_with(prefix) && is_hash_embedding_of(vector, text.substr(prefix.size()))) return true;
  }
  return false;
}

MemoryWords memory_words(const BrainConfig& config, bool personal, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector) {
  std::vector<std::string> stems;
  // Stemming is skipped for stripped content because the overload below would discard the stems
  // anyway.
  if (!strips_content(config, ContentTier::kHot, personal)) stems = recall_word_stems(bytes_to_text(content));
  return memory_words(config, personal, std::move(stems), content, tags, vector);
}

MemoryWords memory_words(const BrainConfig& config, bool personal, std::vector<std::string> stems, ByteView content,
                         const std::vector<std::string>& tags, std::span<const float> vector) {
  MemoryWords words;
  // Tested here again since callers may pass ready-made stems; for stripped content these are
  // dropped and the mark stands in their place.
  if (strips_content(config, ContentTier::kHot, personal)) {
    words.marks |= WordIndex::kWordsKeptOut;
  } else {
    words.stems = std::move(stems);
  }
  if (is_stand_in_vector(content, tags, vector)) words.marks |= WordIndex::kStandInVector;
  return words;
}

void index_live_memory(WordIndex& index, const MemoryId& id, const MemoryRecord& record, const MemoryWords& words) {
  // A record that is not live leaves the index untouched; an entry already there is not removed.
  if (!is_live(record)) return;
  index.put(id, record.user_id, words.stems, words.marks);
}

}  // namespace brain_core
