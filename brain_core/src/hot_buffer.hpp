// The hot buffer: the small, bounded, in-memory tier that receives every newly
// stored memory and every new version. When it is full, a new entry takes the
// slot of the entry that scored lowest when it was inserted. Nothing else
// removes entries, so readers (recall's keyword scan, the consolidation pass)
// see a stable slot array. Nothing is persisted: the buffer starts empty at
// every start-up.
//
// No lock of its own: the memory engine keeps it behind one mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "wal/wal_format.hpp"

namespace brain_core {

// An entry's header is the memory's log record header: the buffer stamps its
// times, scores by it and hands it to its readers as the store logged it.
using HotHeader = WalHeader;

// The byte triples of a text, each set as two bits of 1,024. A text can
// contain a needle only when its signature has every bit of the needle's
// triples (the converse need not hold), so a substring scan passes over most
// texts after a few bit tests; two bits per triple keep a one-triple needle
// (a three-letter word) from passing one text in seven. A needle shorter than
// three bytes has no bits and may be in any text.
struct TripleSignature {
  static constexpr size_t kBits = 1024;
  std::array<uint64_t, kBits / 64> words{};

  bool has(uint16_t bit) const { return (words[bit >> 6] >> (bit & 63)) & 1u; }
  bool may_contain(std::span<const uint16_t> needle_bits) const {
    for (uint16_t bit : needle_bits) {
      if (!has(bit)) return false;
    }
    return true;
  }
};

TripleSignature triple_signature(std::string_view text);
// The bits of a needle's triples (two per triple), repeats included.
std::vector<uint16_t> triple_bits(std::string_view needle);

// A needle's bits grouped by signature word: a text may contain the needle
// when every word of its signature has all of the needle's bits of that word.
struct NeedleMask {
  std::vector<std::pair<uint8_t, uint64_t>> words;  // (word index, bits), each word once

  explicit NeedleMask(std::span<const uint16_t> bits);
  bool admits(const TripleSignature& s) const {
    for (const auto& [w, mask] : words) {
      if ((s.words[w] & mask) != mask) return false;
    }
    return true;
  }
};

struct HotEntry {
  Bytes content;
  HotHeader header;
  // The content lower-cased (full Unicode) when it is valid UTF-8, kept at
  // insert time so that keyword scans need not lower-case every entry again.
  bool content_is_text = false;
  std::string lowered;
};

// An entry for the content, its `lowered` form filled in.
HotEntry make_hot_entry(Bytes content, const HotHeader& header);

// An entry with its signature, made ready before the buffer's lock is taken:
// lower-casing and signing the text is most of an insert's work.
struct PreparedHotEntry {
  HotEntry entry;
  TripleSignature signature;
};
PreparedHotEntry prepare_hot_entry(HotHeader header, Bytes content);

// The rank an entry keeps for its whole stay: 0.01 x access_count +
// max(|valence| + arousal, 0.1) x importance, the emotional factor in 32-bit
// floats (a NaN sum counts as 0.1), the rest in 64-bit floats.
double hot_buffer_score(const HotHeader& header);

class HotBuffer {
 public:
  struct HeapItem {
    double score;
    size_t slot;
    uint64_t generation;
  };
  // Orders the heap so that its top is the lowest score, then the lower slot,
  // then the lower generation; a NaN score comes out after every number.
  struct EvictLater {
    bool operator()(const HeapItem& a, const HeapItem& b) const;
  };

  const std::vector<HotEntry>& slots() const { return slots_; }
  // Beside each slot, the signature of its lowered text (no bits for content
  // that is not text), kept apart so that a keyword scan reads them front to
  // back and touches an entry only when its signature admits a needle.
  const std::vector<TripleSignature>& signatures() const { return signatures_; }
  size_t size() const { return slots_.size(); }
  size_t capacity() const { return capacity_; }

  // Insertion order, newest first: the newest entry's slot, then each entry's
  // next older one, until kNoSlot (slot order says nothing of age once the
  // buffer is full and entries replace each other).
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
  size_t newest_slot() const { return newest_; }
  size_t older_slot(size_t slot) const { return older_[slot]; }

 private:
  HotBuffer(size_t capacity, std::shared_ptr<Clock> clock);
  friend Result<HotBuffer> hot_buffer_new(uint64_t n, std::shared_ptr<Clock> clock);
  friend Result<bool> hot_buffer_insert(HotBuffer& buffer, PreparedHotEntry& prepared);

  std::vector<HotEntry> slots_;
  std::vector<TripleSignature> signatures_;
  std::priority_queue<HeapItem, std::vector<HeapItem>, EvictLater> heap_;
  std::vector<uint64_t> generations_;
  // The age order as a list through the slots, both ways.
  std::vector<size_t> older_, newer_;
  size_t newest_ = kNoSlot, oldest_ = kNoSlot;
  uint64_t next_generation_ = 1;
  size_t capacity_;
  std::shared_ptr<Clock> clock_;
};

// A buffer holding at most max(n, 1) entries. Fails when that many slots
// cannot be allocated.
Result<HotBuffer> hot_buffer_new(uint64_t n, std::shared_ptr<Clock> clock = system_clock());

// Stamps the header's created_at, updated_at and last_accessed with now and
// stores the entry, replacing the lowest-ranked entry when the buffer is full.
// Returns whether an entry was replaced. Fails only with "system clock before
// epoch", storing nothing.
Result<bool> hot_buffer_insert(HotBuffer& buffer, HotHeader header, Bytes content);
// The same for a prepared entry, which it takes: `prepared` is left holding
// the entry it replaced (if any), so that the caller frees that one after
// letting the buffer's lock go.
Result<bool> hot_buffer_insert(HotBuffer& buffer, PreparedHotEntry& prepared);

// A copy of every entry in slot order.
std::vector<HotEntry> hot_buffer_entries(const HotBuffer& buffer);

}  // namespace brain_core
