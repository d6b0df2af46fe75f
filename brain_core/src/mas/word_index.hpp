// The word index: the words of every live memory, from which recall takes
// its keyword candidates and its keyword share K.
//
// A text's words are read by recall's keyword rule: the text lower-cased
// (full Unicode), split at Unicode white space, each piece cut of its
// leading and trailing characters that are neither alphabetic nor numeric,
// words under 3 bytes and the eleven stop words dropped; then each word is
// reduced to its Snowball English stem ("running" and "runs" to "run",
// "peanuts" to "peanut"). A query and a memory meet on whole stems only:
// "tea" is not held by "team" or "steak". Diacritics stay ("äpfel" is not
// "apfel"); lower-casing makes "ÄPFEL" "äpfel".
//
// Beside each memory the index keeps its user, so that a user's query walks
// that user's memories only, and two marks: its words kept out (personal
// data whose hot-buffer copy is stripped), and its vector a stand-in (the
// hash embedding of its text, which carries no meaning for similarity).
//
// The index is a plain value with no lock of its own: the engine keeps it
// behind the `words` lock (mas/word_upkeep.hpp says how it follows the
// maps). Nothing of it is written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/memory_id.hpp"

namespace brain_core {

// The keywords of an already lower-cased query: its words between Unicode
// white space, cut of leading and trailing characters that are neither
// alphabetic nor numeric, ASCII-lower-cased, without words shorter than 3
// bytes and without the stop words "and", "for", "how", "the", "who",
// "does", "from", "tell", "what", "when", "with". Text order, repeats kept.
std::vector<std::string> recall_query_keywords(std::string_view lowered);

// The Snowball English stem of a lower-cased word; a typographic apostrophe
// (U+2019) reads as "'" ("alice’s" is "alice's", stem "alic").
std::string word_stem(std::string_view word);

// The distinct stems of keywords, sorted.
std::vector<std::string> distinct_stems(std::span<const std::string> keywords);

// The distinct stems of a text's keywords (the text is lower-cased here),
// sorted.
std::vector<std::string> recall_word_stems(std::string_view text);

// A list of 32-bit numbers that keeps up to two in place (most stems are
// held by few memories) and more on the heap. Order is not kept by remove.
class NumberList {
 public:
  NumberList() noexcept : inline_{} {}
  NumberList(const NumberList&) = delete;
  NumberList& operator=(const NumberList&) = delete;
  NumberList(NumberList&& other) noexcept;
  NumberList& operator=(NumberList&& other) noexcept;
  ~NumberList();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint32_t* begin() const { return on_heap() ? heap_ : inline_; }
  const uint32_t* end() const { return begin() + size_; }
  uint32_t* begin() { return on_heap() ? heap_ : inline_; }
  uint32_t* end() { return begin() + size_; }
  void push_back(uint32_t n);
  // Removes one `n` (the last number takes its place); false when absent.
  bool remove(uint32_t n);
  size_t heap_bytes() const { return on_heap() ? cap_ * sizeof(uint32_t) : 0; }

 private:
  static constexpr uint32_t kInline = 2;
  bool on_heap() const { return cap_ > kInline; }
  // Takes other's numbers (this holds no heap block) and leaves it empty.
  void take(NumberList& other) noexcept;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  union {
    uint32_t inline_[kInline];
    uint32_t* heap_;
  };
};

// One memory found by its words: how many of the query's stems it holds.
struct WordMatch {
  MemoryId id;
  uint32_t held = 0;
};

// What recall reads of one indexed memory for a query.
struct IndexedWords {
  uint32_t held = 0;           // query stems its text holds
  bool words_kept_out = false;  // personal data: held without its words
  bool stand_in_vector = false;
};

class WordIndex {
 public:
  // Per-memory marks.
  static constexpr uint8_t kWordsKeptOut = 1;
  static constexpr uint8_t kStandInVector = 2;

  // Adds the memory (or replaces its entry) with its user, its distinct
  // stems and its marks.
  void put(const MemoryId& id, const std::optional<std::string>& user, std::span<const std::string> stems,
           uint8_t marks);
  // Removes the memory; false when it is not indexed.
  bool erase(const MemoryId& id);
  void clear();

  size_t size() const { return slot_of_.size(); }
  bool contains(const MemoryId& id) const { return slot_of_.contains(id); }

  // The stem numbers of `stems` that the index knows (the others match
  // nothing). Valid until the index changes.
  std::vector<uint32_t> stem_numbers(std::span<const std::string> stems) const;

  // The memories that hold any of the stems, those holding the most first
  // (then the later slot first); with a user, that user's memories only.
  std::vector<WordMatch> find(std::span<const uint32_t> stems, const std::optional<std::string>& user) const;

  // The memory's entry for a query's stem numbers; none when not indexed.
  std::optional<IndexedWords> entry(const MemoryId& id, std::span<const uint32_t> stems) const;

  // Bytes the index holds on the heap, its tables counted by capacity.
  size_t heap_bytes() const;

 private:
  struct Doc {
    MemoryId id;
    uint32_t user = 0;
    uint8_t marks = 0;
    NumberList stems;  // sorted stem numbers
  };
  static uint64_t user_stem_key(uint32_t stem, uint32_t user) { return (uint64_t{stem} << 32) | user; }
  uint32_t intern_stem(std::string_view stem);
  void release_stem(uint32_t stem);
  uint32_t user_number(const std::optional<std::string>& user);
  void erase_slot(uint32_t slot);

  // Stems: their texts (a deque keeps each string where it is, so the map's
  // keys can view them), numbers, and the memories of each stem.
  std::deque<std::string> stem_text_;
  boost::unordered_flat_map<std::string_view, uint32_t> stem_of_;
  std::vector<NumberList> by_stem_;
  std::vector<uint32_t> free_stems_;
  // Users by number; 0 is "no user".
  boost::unordered_flat_map<std::string, uint32_t> user_of_;
  // The memories of each (stem, user).
  boost::unordered_flat_map<uint64_t, NumberList> by_user_stem_;
  // Memories by slot.
  std::vector<Doc> docs_;
  std::vector<uint32_t> free_slots_;
  boost::unordered_flat_map<MemoryId, uint32_t, MemoryIdHash> slot_of_;
};

}  // namespace brain_core
