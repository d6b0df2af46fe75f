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
// Beside each memory the index keeps its user, also in each posting of a
// stem, so that a user's query passes over other users' memories without
// looking them up, and two marks: its words kept out (personal
// data whose hot-buffer copy is stripped), and its vector a stand-in (the
// hash embedding of its text, which carries no meaning for similarity).
//
// The index is a plain value with no lock of its own: the engine keeps it
// behind the `words` lock (mas/write/word_upkeep.hpp says how it follows the
// maps). Checkpoints save it beside the maps' snapshot and a start reads it
// back (mas/checkpoint/word_snapshot.hpp), through the walk and the restore
// below, which keep its numbers of stems and users.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// What turns a text into stems, as digests (CRC-32): the keyword rule (its
// shortest word and its stop words), and the stemmer (its name and its stems
// of a fixed list of words, so that another version of it that stems
// otherwise differs). An index saved under other rules is not this one's.
struct WordRules {
  uint32_t keywords = 0;
  uint32_t stemmer = 0;
};
const WordRules& word_rules();

// A list of small trivially copyable values that keeps as many in place as
// fit in a pointer (most stems are held by few memories) and more on the
// heap. Order is not kept by remove.
template <class T>
class CompactList {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*));

 public:
  CompactList() noexcept : inline_{} {}
  CompactList(const CompactList&) = delete;
  CompactList& operator=(const CompactList&) = delete;
  CompactList(CompactList&& other) noexcept : inline_{} { take(other); }
  CompactList& operator=(CompactList&& other) noexcept {
    if (this == &other) return *this;
    if (on_heap()) std::free(heap_);
    take(other);
    return *this;
  }
  ~CompactList() {
    if (on_heap()) std::free(heap_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return on_heap() ? heap_ : inline_; }
  const T* end() const { return begin() + size_; }
  T* begin() { return on_heap() ? heap_ : inline_; }
  T* end() { return begin() + size_; }
  void push_back(const T& value) {
    if (size_ == cap_) grow(cap_ < 8 ? 8 : cap_ + cap_ / 2);
    begin()[size_++] = value;
  }
  // Room for `n` values in all, exactly.
  void reserve(size_t n) {
    if (n > cap_) grow(static_cast<uint32_t>(n));
  }
  // Removes the first value `matches` accepts (the last value takes its
  // place); false when none does.
  template <class Pred>
  bool remove_first(Pred matches) {
    T* first = begin();
    T* at = std::find_if(first, first + size_, matches);
    if (at == first + size_) return false;
    *at = first[size_ - 1];
    --size_;
    if (on_heap() && size_ <= kInline) {
      T* heap = heap_;
      std::copy(heap, heap + size_, inline_);
      std::free(heap);
      cap_ = kInline;
    }
    return true;
  }
  size_t heap_bytes() const { return on_heap() ? cap_ * sizeof(T) : 0; }

 private:
  static constexpr uint32_t kInline = sizeof(void*) / sizeof(T);
  bool on_heap() const { return cap_ > kInline; }
  void grow(uint32_t cap) {
    auto* grown = static_cast<T*>(std::malloc(size_t{cap} * sizeof(T)));
    if (grown == nullptr) throw std::bad_alloc();
    std::copy(begin(), end(), grown);
    if (on_heap()) std::free(heap_);
    heap_ = grown;
    cap_ = cap;
  }
  // Takes other's values (this holds no heap block) and leaves it empty.
  void take(CompactList& other) noexcept {
    size_ = other.size_;
    cap_ = other.cap_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_, inline_);
    }
    other.size_ = 0;
    other.cap_ = kInline;
  }
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  union {
    T inline_[kInline];
    T* heap_;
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
  // Room for `memories` memories, so that a build puts them without growing
  // their tables on the way (the stems' tables grow as they must: how many
  // distinct stems and (stem, user) pairs there are is not known ahead).
  void reserve(size_t memories);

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

  // Every memory in ascending id order: its id, its user's number (0: no
  // user), its marks and its stem numbers (ascending). user_texts and
  // stem_text give the numbers' texts.
  void each_memory_by_id(
      const std::function<void(const MemoryId& id, uint32_t user, uint8_t marks, std::span<const uint32_t> stems)>&
          each) const;
  // The users' texts by number; [0] (no user) is empty.
  std::vector<std::string_view> user_texts() const;
  std::string_view stem_text(uint32_t stem) const { return stem_text_[stem]; }

  // Builds the index again from the numbers the walk above gave: the stems
  // by number, the users by number less one, then each memory (once, with
  // a user number up to users.size() and ascending stem numbers below
  // stems.size()), then end_restore, which indexes them all at once. The
  // index it builds finds what the walked one found.
  void begin_restore(std::span<const std::string_view> stems, std::span<const std::string_view> users,
                     size_t memories);
  void restore_memory(const MemoryId& id, uint32_t user, uint8_t marks, std::span<const uint32_t> stems);
  // Between begin_restore and the first restore_memory: the number of a stem
  // or a user, added after the ones given when new.
  uint32_t restore_stem(std::string_view stem) { return intern_stem(stem); }
  uint32_t restore_user(std::string_view user) { return user_number(std::string(user)); }
  // Indexes the memories restored by their ids and stems, and releases the
  // stems no memory holds.
  void end_restore();

 private:
  struct Doc {
    MemoryId id;
    uint32_t user = 0;
    uint8_t marks = 0;
    CompactList<uint32_t> stems;  // sorted stem numbers
  };
  // A memory holding a stem, with its user beside it: a user's query skips
  // another user's memories without looking them up.
  struct Posting {
    uint32_t slot = 0;
    uint32_t user = 0;
  };
  uint32_t intern_stem(std::string_view stem);
  void release_stem(uint32_t stem);
  uint32_t user_number(const std::optional<std::string>& user);
  void erase_slot(uint32_t slot);

  // Stems: their texts (a deque keeps each string where it is, so the map's
  // keys can view them), numbers, and the memories holding each stem.
  std::deque<std::string> stem_text_;
  boost::unordered_flat_map<std::string_view, uint32_t> stem_of_;
  std::vector<CompactList<Posting>> by_stem_;
  std::vector<uint32_t> free_stems_;
  // Users by number; 0 is "no user".
  boost::unordered_flat_map<std::string, uint32_t> user_of_;
  // Memories by slot.
  std::vector<Doc> docs_;
  std::vector<uint32_t> free_slots_;
  boost::unordered_flat_map<MemoryId, uint32_t, MemoryIdHash> slot_of_;
};

}  // namespace brain_core
