/*
 * Keeps a fixed number of recent entries and picks the one to overwrite by a score computed once,
 * at insertion. Preparing an entry lower-cases and signs its text without touching the buffer;
 * inserting then stamps the times, finds a slot, links it into the age order and pushes a heap
 * item. Slots, signatures, generations and the two link arrays are indexed by the same slot number
 * and must grow together.
 */
#include "hot_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {

double hot_buffer_score(const HotHeader& h) {
  float emotional = std::fabs(h.valence) + h.arousal;
  // The floor keeps importance counting for a neutral memory. With valence -0.5, arousal 0.25,
  // importance 2 and 3 accesses the factor is 0.75 and the score 0.03 + 1.5 = 1.53.
  if (std::isnan(emotional) || emotional < 0.1f) emotional = 0.1f;
  return 0.01 * static_cast<double>(h.access_count) + static_cast<double>(emotional) * static_cast<double>(h.importance);
}

bool HotBuffer::EvictLater::operator()(const HeapItem& a, const HeapItem& b) const {
  // True when `a` leaves after `b`: the queue's top is what leaves first.
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // NaN is settled before the scores are compared, since every ordered comparison with NaN is
  // false and would leave the heap without a consistent order. Two NaN scores fall through to the
  // slot.
  if (a_nan != b_nan) return a_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  if (a.slot != b.slot) return a.slot > b.slot;
  return a.generation > b.generation;
}

namespace {

// The two signature bits of the three bytes ending at text[i] (i >= 2):
// two multiplicative hashes of the 24-bit triple down to 10 bits each.
std::array<uint16_t, 2> triple_bit_pair(std::string_view text, size_t i) {
  const uint32_t triple = (static_cast<uint32_t>(static_cast<uint8_t>(text[i - 2])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(text[i - 1])) << 8) |
                          static_cast<uint8_t>(text[i]);
  // The products wrap at 32 bits, and the shift by 22 keeps their top 10 bits, so a bit number
  // lies in 0 to 1023 and fits the signature.
  return {static_cast<uint16_t>((triple * 2654435761u) >> 22), static_cast<uint16_t>((triple * 0x85EBCA6Bu) >> 22)};
}

}  // namespace

TripleSignature triple_signature(std::string_view text) {
  TripleSignature s;
  for (size_t i = 2; i < text.size(); ++i) {
    // The upper bits of the number choose the word and the low six the bit in it: bit 130 is bit 2
    // of word 2.
    for (uint16_t bit : triple_bit_pair(text, i)) s.words[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  return s;
}

// Uses the same hashes as `triple_signature`, without which a scan would pass over texts that do
// contain the needle. Entries are signed in lower case, so the needle has to be lower-cased too.
std::vector<uint16_t> triple_bits(std::string_view needle) {
  std::vector<uint16_t> bits;
  for (size_t i = 2; i < needle.size(); ++i) {
    for (uint16_t bit : triple_bit_pair(needle, i)) bits.push_back(bit);
  }
  return bits;
}

NeedleMask::NeedleMask(std::span<const uint16_t> bits) {
  for (uint16_t bit : bits) {
    const auto w = static_cast<uint8_t>(bit >> 6);
    // A linear search is enough, as there are at most 16 distinct words. An empty list of bits
    // leaves no words, and such a mask admits every text.
    auto it = std::find_if(words.begin(), words.end(), [&](const auto& e) { return e.first == w; });
    if (it == words.end()) it = words.insert(words.end(), {w, 0});
    it->second |= uint64_t{1} << (bit & 63);
  }
}

HotEntry make_hot_entry(Bytes content, const HotHeader& header) {
  HotEntry entry;
  entry.content = std::move(content);
  entry.header = header;
  // The view is taken from the entry because `content` has already been moved from.
  const std::string_view text(reinterpret_cast<const char*>(entry.content.data()), entry.content.size());
  entry.content_is_text = utf8_valid(text);
  if (entry.content_is_text) entry.lowered = unicode_to_lower(text);
  return entry;
}

HotBuffer::HotBuffer(size_t capacity, std::shared_ptr<Clock> clock) : capacity_(capacity), clock_(std::move(clock)) {}

Result<HotBuffer> hot_buffer_new(uint64_t n, std::shared_ptr<Clock> clock) {
  // At least one slot must exist, or a full buffer would have nothing to replace.
  const uint64_t capacity = n == 0 ? 1 : n;
  try {
    HotBuffer buffer(static_cast<size_t>(capacity), clock ? std::move(clock) : system_clock());
    buffer.slots_.reserve(buffer.capacity_);
    buffer.generations_.reserve(buffer.capacity_);
    buffer.signatures_.reserve(buffer.capacity_);
    buffer.older_.reserve(buffer.capacity_);
    buffer.newer_.reserve(buffer.capacity_);
    std::vector<HotBuffer::HeapItem> heap_storage;
    heap_storage.reserve(buffer.capacity_);
    buffer.heap_ = decltype(buffer.heap_)(HotBuffer::EvictLater{}, std::move(heap_storage));
    return buffer;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail("hot buffer of " + std::to_string(capacity) + " entries: out of memory");
}

PreparedHotEntry prepare_hot_entry(HotHeader header, Bytes content) {
  PreparedHotEntry prepared{make_hot_entry(std::move(content), header), {}};
  prepared.signature = triple_signature(prepared.entry.lowered);
  return prepared;
}

Result<bool> hot_buffer_insert(HotBuffer& b, HotHeader header, Bytes content) {
  PreparedHotEntry prepared = prepare_hot_entry(header, std::move(content));
  return hot_buffer_insert(b, prepared);
}

Result<bool> hot_buffer_insert(HotBuffer& b, PreparedHotEntry& prepared) {
  // The clock is read before anything changes, so a failure leaves both the buffer and the
  // prepared entry as they were.
  const int64_t now = b.clock_->now_micros();
  if (now < 0) return fail("system clock before epoch");
  HotHeader& header = prepared.entry.header;
  header.created_at = now;
  header.updated_at = now;
  header.last_accessed = now;

  const bool full = b.slots_.size() >= b.capacity_;
  size_t slot = 0;
  if (!full) {
    slot = b.slots_.size();
    b.slots_.push_back(std::move(prepared.entry));
    b.signatures_.push_back(prepared.signature);
    // Nothing was replaced, so the caller gets back an empty entry instead of the remains of a
    // moved one.
    prepared.entry = HotEntry{};
    b.generations_.push_back(b.next_generation_);
    b.older_.push_back(HotBuffer::kNoSlot);
    b.newer_.push_back(HotBuffer::kNoSlot);
  } else {
    // Items of overwritten entries are stale and thrown away on the way.
    while (!b.heap_.empty()) {
      HotBuffer::HeapItem top = b.heap_.top();
      b.heap_.pop();
      if (top.slot < b.slots_.size() && b.generations_[top.slot] == top.generation) {
        slot = top.slot;
        break;
      }
    }
    // Swapping instead of assigning hands the old entry to the caller, who can free its memory
    // outside the lock.
    std::swap(b.slots_[slot], prepared.entry);
    b.signatures_[slot] = prepared.signature;
    b.generations_[slot] = b.next_generation_;
    // The replaced entry leaves the age order.
    const size_t older = b.older_[slot], newer = b.newer_[slot];
    (older == HotBuffer::kNoSlot ? b.oldest_ : b.newer_[older]) = newer;
    (newer == HotBuffer::kNoSlot ? b.newest_ : b.older_[newer]) = older;
  }
  // The new entry goes to the newest end of the age order; in an empty list it becomes the oldest
  // as well.
  b.older_[slot] = b.newest_;
  b.newer_[slot] = HotBuffer::kNoSlot;
  (b.newest_ == HotBuffer::kNoSlot ? b.oldest_ : b.newer_[b.newest_]) = slot;
  b.newest_ = slot;
  // The item carries the generation just stored for the slot; an item whose generation no longer
  // matches is skipped when a victim is sought.
  b.heap_.push(HotBuffer::HeapItem{hot_buffer_score(b.slots_[slot].header), slot, b.next_generation_});
  ++b.next_generation_;
  return full;
}

std::vector<HotEntry> hot_buffer_entries(const HotBuffer& buffer) { return buffer.slots(); }

}  // namespace brain_core
