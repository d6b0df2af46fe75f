/*
 * Reduces text to word stems and keeps an inverted index from each stem to the memories that hold
 * it. Storing a memory interns its stems as numbers and files one posting per stem; a search turns
 * the query's stems into numbers first, then counts postings per memory. Memories and stems sit in
 * numbered slots that are reused once freed, so the texts, postings, lookup maps and free lists
 * must change together. A saved index is loaded by begin_restore, then restore_memory for each
 * memory, then end_restore, and searches find nothing before that last step.
 */
#include "mas/state/word_index.hpp"

#include <libstemmer.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/digest.hpp"
#include "core/text/unicode_text.hpp"

namespace brain_core {
namespace {

// The digest in word_rules runs over these words in this order, so even reordering them changes
// it.
constexpr std::array<std::string_view, 11> kRecallStopWords = {"and",  "for",  "how",  "the",  "who", "does",
                                                               "from", "tell", "what", "when", "with"};
constexpr size_t kMinKeywordBytes = 3;

constexpr std::string_view kTypographicApostrophe = "\u2019";

constexpr const char* kStemmerName = "english";
constexpr const char* kStemmerEncoding = "UTF_8";

// Words whose stems take most of the stemmer's steps: a stemmer that stems
// one of them otherwise stems the saved index's words otherwise too.
constexpr std::array<std::string_view, 24> kStemmerProbes = {
    "running",   "generously", "happiness",  "conditional", "relational", "hopefully",
    "abilities", "electrical", "agreed",     "sky",         "dying",      "news",
    "ponies",    "caresses",   "probate",    "controlling", "alice's",    "äpfel",
    "organizer", "communism",  "adjustable", "sensibility", "feudalism",  "generalizations"};

// One Snowball English stemmer per thread: a stemmer keeps its work in
// itself, so two threads never share one.
class ThreadStemmer {
 public:
  ThreadStemmer() : stemmer_(sb_stemmer_new(kStemmerName, kStemmerEncoding)) {}
  ~ThreadStemmer() {
    if (stemmer_ != nullptr) sb_stemmer_delete(stemmer_);
  }
  // A copy would delete the same stemmer twice.
  ThreadStemmer(const ThreadStemmer&) = delete;
  ThreadStemmer& operator=(const ThreadStemmer&) = delete;

  // The stem of `word`; the word itself when the stemmer could not be made
  // or could not allocate.
  std::string stem(std::string_view word) {
    if (stemmer_ == nullptr) return std::string(word);
    const sb_symbol* out =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (out == nullptr) return std::string(word);
    // The stem lies in the stemmer's own buffer, which its next call overwrites, so it is copied
    // out here.
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_)));
  }

 private:
  sb_stemmer* stemmer_;
};

std::string straight_apostrophes(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    // The apostrophe takes three bytes in UTF-8 and its first byte never occurs inside another
    // character, so a match at any byte offset is a whole apostrophe.
    if (word.substr(i).starts_with(kTypographicApostrophe)) {
      out.push_back('\'');
      i += kTypographicApostrophe.size();
    } else {
      out.push_back(word[i++]);
    }
  }
  return out;
}

}  // namespace

// Takes text already lower-cased and keeps order and repeats: "who lives with alice?" gives
// "lives" and "alice".
std::vector<std::string> recall_query_keywords(std::string_view lowered) {
  std::vector<std::string> keywords;
  for (std::string_view piece : unicode_split_white_space(lowered)) {
    std::string word = ascii_to_lower(trim_non_alphanumeric(piece));
    // Measured after trimming, so "(at)" counts as 2 bytes and is dropped.
    if (word.size() < kMinKeywordBytes) continue;
    if (std::find(kRecallStopWords.begin(), kRecallStopWords.end(), word) != kRecallStopWords.end()) continue;
    keywords.push_back(std::move(word));
  }
  return keywords;
}

std::string word_stem(std::string_view word) {
  thread_local ThreadStemmer stemmer;
  // Both spellings of "alice's" reach the stemmer as the same bytes and so share one stem.
  if (word.find(kTypographicApostrophe) != std::string_view::npos) return stemmer.stem(straight_apostrophes(word));
  return stemmer.stem(word);
}

std::vector<std::string> distinct_stems(std::span<const std::string> keywords) {
  std::vector<std::string> stems;
  stems.reserve(keywords.size());
  for (const std::string& word : keywords) stems.push_back(word_stem(word));
  std::sort(stems.begin(), stems.end());
  // Repeats are dropped only after stemming, since different words may meet in one stem: "running"
  // and "runs" both become "run".
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  return stems;
}

std::vector<std::string> recall_word_stems(std::string_view text) {
  return distinct_stems(recall_query_keywords(unicode_to_lower(text)));
}

const WordRules& word_rules() {
  static const WordRules rules = [] {
    // Each text ends with a zero byte, so that no two lists read alike.
    auto add = [](uint32_t crc, std::string_view text) {
      crc = crc32_update(crc, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      const uint8_t end = 0;
      return crc32_update(crc, ByteView(&end, 1));
    };
    uint32_t keywords = add(crc32_init(), std::to_string(kMinKeywordBytes));
    for (std::string_view word : kRecallStopWords) keywords = add(keywords, word);
    uint32_t stemmer = add(add(crc32_init(), kStemmerName), kStemmerEncoding);
    // Goes through word_stem, as indexed words do, so the digest also covers the apostrophe step
    // and the fallback to the unchanged word.
    for (std::string_view word : kStemmerProbes) stemmer = add(stemmer, word_stem(word));
    return WordRules{keywords, stemmer};
  }();
  return rules;
}

// ---- WordIndex ----

uint32_t WordIndex::intern_stem(std::string_view stem) {
  if (auto it = stem_of_.find(stem); it != stem_of_.end()) return it->second;
  uint32_t n;
  if (!free_stems_.empty()) {
    n = free_stems_.back();
    free_stems_.pop_back();
    // The postings list under a reused number is already empty: release_stem left it so.
    stem_text_[n] = std::string(stem);
  } else {
    n = static_cast<uint32_t>(stem_text_.size());
    stem_text_.emplace_back(stem);
    by_stem_.emplace_back();
  }
  // The key is a view of the text held in stem_text_, not of the argument, whose bytes belong to
  // the caller. That text must stay unchanged for as long as the entry exists.
  stem_of_.emplace(std::string_view(stem_text_[n]), n);
  return n;
}

void WordIndex::release_stem(uint32_t stem) {
  // The map entry goes first, because its key views the text that the next line frees.
  stem_of_.erase(std::string_view(stem_text_[stem]));
  std::string().swap(stem_text_[stem]);
  by_stem_[stem] = CompactList<Posting>();
  free_stems_.push_back(stem);
}

uint32_t WordIndex::user_number(const std::optional<std::string>& user) {
  if (!user) return 0;
  // Number 0 means no user, so the first user gets 1. Users are not removed one by one, so the
  // size plus one is always a number not yet given.
  auto [it, added] = user_of_.try_emplace(*user, static_cast<uint32_t>(user_of_.size() + 1));
  return it->second;
}

void WordIndex::put(const MemoryId& id, const std::optional<std::string>& user, std::span<const std::string> stems,
                    uint8_t marks) {
  // Drops the memory's earlier entry and its postings. The slot this frees is the last on the free
  // list, so a memory put again gets its old slot back.
  erase(id);
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(docs_.size());
    docs_.emplace_back();
  }
  Doc& doc = docs_[slot];
  doc.id = id;
  doc.user = user_number(user);
  doc.marks = marks;
  doc.stems.reserve(stems.size());
  for (const std::string& stem : stems) {
    const uint32_t n = intern_stem(stem);
    // One posting per stem and memory: a second would count twice in find, and erase_slot removes
    // only one.
    if (std::find(doc.stems.begin(), doc.stems.end(), n) != doc.stems.end()) continue;
    doc.stems.push_back(n);
    // The user's number is copied into the posting so that find can filter without opening the
    // memory's entry.
    by_stem_[n].push_back(Posting{slot, doc.user});
  }
  // Numbers follow the order of interning, not of the text, and entry searches this list by
  // halves, so it must be sorted.
  std::sort(doc.stems.begin(), doc.stems.end());
  slot_of_.insert_or_assign(id, slot);
}

void WordIndex::erase_slot(uint32_t slot) {
  Doc& doc = docs_[slot];
  for (uint32_t n : doc.stems) {
    by_stem_[n].remove_first([slot](const Posting& p) { return p.slot == slot; });
    // The last holder is gone, so the stem's number is freed for another stem.
    if (by_stem_[n].empty()) release_stem(n);
  }
  // Reset only after its stems have been walked; put appends to this list and relies on finding it
  // empty in a reused slot.
  doc = Doc{};
  free_slots_.push_back(slot);
}

bool WordIndex::erase(const MemoryId& id) {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return false;
  const uint32_t slot = it->second;
  slot_of_.erase(it);
  erase_slot(slot);
  return true;
}

void WordIndex::clear() { *this = WordIndex(); }

void WordIndex::reserve(size_t memories) {
  docs_.reserve(memories);
  slot_of_.reserve(memories);
}

std::vector<uint32_t> WordIndex::stem_numbers(std::span<const std::string> stems) const {
  std::vector<uint32_t> out;
  out.reserve(stems.size());
  for (const std::string& stem : stems) {
    // A stem the index does not hold is left out, so the result may be shorter than the query's
    // list.
    if (auto it = stem_of_.find(std::string_view(stem)); it != stem_of_.end()) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Counts how many of `stems` each memory holds, most first. The numbers must be distinct, as
// stem_numbers returns them, or one list would count twice. With stem 4 in slots 1 and 2 and stem
// 9 in slot 2, the query {4, 9} gives slot 2 with 2, then slot 1 with 1.
std::vector<WordMatch> WordIndex::find(std::span<const uint32_t> stems, const std::optional<std::string>& user) const {
  // With a user, only postings of that user's number count; a user the
  // index does not know holds nothing.
  std::optional<uint32_t> only;
  if (user) {
    auto u = user_of_.find(*user);
    if (u == user_of_.end()) return {};
    only = u->second;
  }
  std::vector<const CompactList<Posting>*> lists;
  lists.reserve(stems.size());
  size_t total = 0;
  for (uint32_t n : stems) {
    // A number out of range or since freed is passed over.
    if (n < by_stem_.size() && !by_stem_[n].empty()) {
      lists.push_back(&by_stem_[n]);
      total += by_stem_[n].size();
    }
  }
  // (held, slot) of every memory holding one of the stems.
  std::vector<std::pair<uint32_t, uint32_t>> found;
  // With one list each posting is a different memory holding exactly one stem, so no counting map
  // is needed.
  if (lists.size() == 1) {
    found.reserve(total);
    for (const Posting& p : *lists[0]) {
      if (!only || p.user == *only) found.emplace_back(1, p.slot);
    }
  } else if (!lists.empty()) {
    boost::unordered_flat_map<uint32_t, uint32_t> held;
    for (const CompactList<Posting>* list : lists) {
      for (const Posting& p : *list) {
        if (!only || p.user == *only) ++held[p.slot];
      }
    }
    found.reserve(held.size());
    for (const auto& [slot, count] : held) found.emplace_back(count, slot);
  }
  // Slots differ between entries, so the tie-break on the higher slot fixes the order whatever
  // order the map was walked in.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<WordMatch> out;
  out.reserve(found.size());
  for (const auto& [count, slot] : found) out.push_back(WordMatch{docs_[slot].id, count});
  return out;
}

std::optional<IndexedWords> WordIndex::entry(const MemoryId& id, std::span<const uint32_t> stems) const {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return std::nullopt;
  const Doc& doc = docs_[it->second];
  IndexedWords e;
  e.words_kept_out = (doc.marks & kWordsKeptOut) != 0;
  e.stand_in_vector = (doc.marks & kStandInVector) != 0;
  // Counts each number given, so repeats in `stems` would raise `held`; no match gives 0, while an
  // unknown memory gives no entry at all.
  for (uint32_t n : stems) e.held += std::binary_search(doc.stems.begin(), doc.stems.end(), n) ? 1 : 0;
  return e;
}

size_t WordIndex::heap_bytes() const {
  size_t bytes = 0;
  // Strings of up to 15 bytes are taken to sit inside the string object; longer ones add their
  // buffer and its closing zero byte.
  for (const std::string& s : stem_text_) bytes += s.capacity() > 15 ? s.capacity() + 1 : 0;
  bytes += stem_text_.size() * sizeof(std::string);
  bytes += stem_of_.bucket_count() * (sizeof(std::pair<std::string_view, uint32_t>) + 1);
  bytes += by_stem_.capacity() * sizeof(CompactList<Posting>);
  for (const CompactList<Posting>& list : by_stem_) bytes += list.heap_bytes();
  bytes += free_stems_.capacity() * sizeof(uint32_t);
  bytes += user_of_.bucket_count() * (sizeof(std::pair<std::string, uint32_t>) + 1);
  bytes += docs_.capacity() * sizeof(Doc);
  for (const Doc& doc : docs_) bytes += doc.stems.heap_bytes();
  bytes += free_slots_.capacity() * sizeof(uint32_t);
  bytes += slot_of_.bucket_count() * (sizeof(std::pair<MemoryId, uint32_t>) + 1);
  return bytes;
}

void WordIndex::each_memory_by_id(
    const std::function<void(const MemoryId&, uint32_t, uint8_t, std::span<const uint32_t>)>& each) const {
  // Sorted by id so that the order does not depend on slots or on the map. The spans handed out
  // view the index itself, so `each` must not change it.
  std::vector<std::pair<MemoryId, uint32_t>> order(slot_of_.begin(), slot_of_.end());
  std::sort(order.begin(), order.end());
  for (const auto& [id, slot] : order) {
    const Doc& doc = docs_[slot];
    each(id, doc.user, doc.marks, std::span<const uint32_t>(doc.stems.begin(), doc.stems.end()));
  }
}

std::vector<std::string_view> WordIndex::user_texts() const {
  // Place 0 stays empty for no user: two users give three entries. The texts view the map's keys
  // and last only until the map changes.
  std::vector<std::string_view> out(user_of_.size() + 1);
  for (const auto& [text, n] : user_of_) out[n] = text;
  return out;
}

void WordIndex::begin_restore(std::span<const std::string_view> stems, std::span<const std::string_view> users,
                              size_t memories) {
  // Everything held before is dropped here, so `stems` and `users` must not view this index's own
  // texts.
  clear();
  reserve(memories);
  stem_of_.reserve(stems.size());
  by_stem_.resize(stems.size());
  for (std::string_view stem : stems) {
    stem_text_.emplace_back(stem);
    // A stem's number is its place in `stems`, which must therefore hold no repeats;
    // restore_memory is given these same numbers.
    stem_of_.emplace(std::string_view(stem_text_.back()), static_cast<uint32_t>(stem_text_.size() - 1));
  }
  user_of_.reserve(users.size());
  // The first user becomes number 1, so `users` starts with the first real user, without the empty
  // place that user_texts puts in front.
  for (size_t i = 0; i < users.size(); ++i) user_of_.emplace(std::string(users[i]), static_cast<uint32_t>(i + 1));
}

// The numbers in `stems` must be distinct, ascending and below the count given to begin_restore:
// end_restore indexes by them and entry searches them by halves. Each id may come once, as each
// call takes a new slot.
void WordIndex::restore_memory(const MemoryId& id, uint32_t user, uint8_t marks, std::span<const uint32_t> stems) {
  Doc& doc = docs_.emplace_back();
  doc.id = id;
  doc.user = user;
  doc.marks = marks;
  doc.stems.reserve(stems.size());
  for (uint32_t n : stems) doc.stems.push_back(n);
}

void WordIndex::end_restore() {
  // The ids and the stems' postings are indexed here, once every memory is
  // in: putting each posting in its stem's list as its memory comes writes
  // to a list anywhere in memory for every posting. The postings are first
  // laid out by ranges of stem numbers, in slot order, and each range's
  // lists are filled apart, side by side (each stem's postings in ascending
  // slot order, as puts in slot order leave them).
  auto ids = [&] {
    for (uint32_t slot = 0; slot < docs_.size(); ++slot) slot_of_.emplace(docs_[slot].id, slot);
  };
  auto postings = [&] {
    constexpr int kRangeBits = 8;
    constexpr size_t kRanges = size_t{1} << kRangeBits;
    const int width = std::bit_width(by_stem_.size());
    // Brings each stem number under 256 ranges. With 100,000 stems the width is 17 and the shift
    // 9, so a range spans 512 stems and the highest number, 99,999, falls in range 195. With 255
    // stems or fewer, each has a range of its own.
    const int shift = width > kRangeBits ? width - kRangeBits : 0;
    // The slots in blocks, each block counted and laid out on a task of its
    // own: a range takes the blocks' postings in block order, so in slot order.
    constexpr size_t kBlock = 8192;
    // Rounded up: 20,000 memories make 3 blocks, the last from slot 16,384 to 20,000.
    const size_t blocks = (docs_.size() + kBlock - 1) / kBlock;
    // A block's count of postings in each range, then where they go.
    std::vector<size_t> at_of(blocks * kRanges, 0);
    auto each_block = [&](auto body) {
      tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
        const auto end = static_cast<uint32_t>(std::min(docs_.size(), (b + 1) * kBlock));
        body(std::span<size_t>(at_of.data() + b * kRanges, kRanges), static_cast<uint32_t>(b * kBlock), end);
      });
    };
    // Each block counts into its own row of at_of, so the tasks share no counter.
    each_block([&](std::span<size_t> count, uint32_t first, uint32_t end) {
      for (uint32_t slot = first; slot < end; ++slot) {
        for (uint32_t n : docs_[slot].stems) ++count[n >> shift];
      }
    });
    std::vector<size_t> begin(kRanges + 1, 0);
    size_t laid_count = 0;
    for (size_t r = 0; r < kRanges; ++r) {
      begin[r] = laid_count;
      // Swaps each count for the place where that block's postings of the range begin, then adds
      // the count to the running total. Counts of 2 and 3 for range 0 in two blocks become 0 and
      // 2, and range 1 begins at 5.
      for (size_t b = 0; b < blocks; ++b) laid_count += std::exchange(at_of[b * kRanges + r], laid_count);
    }
    begin[kRanges] = laid_count;
    // (stem, slot) pairs, by range.
    std::vector<std::pair<uint32_t, uint32_t>> laid(laid_count);
    each_block([&](std::span<size_t> next, uint32_t first, uint32_t end) {
      for (uint32_t slot = first; slot < end; ++slot) {
        // Each cell moves only through the stretch counted for it, so blocks write to separate
        // places without a lock.
        for (uint32_t n : docs_[slot].stems) laid[next[n >> shift]++] = {n, slot};
      }
    });
    // Each range's lists filled apart, each given its length first.
    tbb::parallel_for(size_t{0}, kRanges, [&](size_t r) {
      const uint32_t low = static_cast<uint32_t>(r << shift);
      std::vector<uint32_t> lengths;
      for (size_t at = begin[r]; at < begin[r + 1]; ++at) {
        // The stem's offset within its range: with a shift of 9, range 2 begins at 1,024, so stem
        // 1,030 has offset 6.
        const uint32_t k = laid[at].first - low;
        if (k >= lengths.size()) lengths.resize(k + 1, 0);
        ++lengths[k];
      }
      for (uint32_t k = 0; k < lengths.size(); ++k) by_stem_[low + k].reserve(lengths[k]);
      for (size_t at = begin[r]; at < begin[r + 1]; ++at) {
        const auto [n, slot] = laid[at];
        by_stem_[n].push_back(Posting{slot, docs_[slot].user});
      }
    });
  };
  // The two halves only read docs_ and write different members, so they can run together.
  // Isolation keeps a thread that waits here from picking up tasks from outside this work.
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(ids, postings); });
  for (uint32_t n = 0; n < by_stem_.size(); ++n) {
    // Frees restored stems that no memory holds, so stem_numbers no longer finds them. This runs
    // after the parallel part because release_stem changes the map and free list shared by all
    // stems.
    if (by_stem_[n].empty()) release_stem(n);
  }
}

}  // namespace brain_core
