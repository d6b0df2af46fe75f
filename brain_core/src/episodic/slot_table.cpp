#include "episodic/slot_table.hpp"

namespace brain_core {

void SlotTable::reset(uint32_t slot_count, uint32_t next_slot, const std::vector<EpisodicIndexEntry>& entries) {
  refs_.assign(slot_count, 0);
  next_slot_ = next_slot;
  // Entries naming a slot outside the file hold none of its slots.
  for (const auto& e : entries) {
    if (e.slot < slot_count) ++refs_[e.slot];
  }
  mark_saved();
}

void SlotTable::grow(uint32_t slot_count) {
  uint32_t old = this->slot_count();
  refs_.resize(slot_count, 0);
  saved_.resize(slot_count, 0);
  // A header whose used mark lay beyond the old end has passed these slots already.
  for (uint32_t s = old; s < fresh_limit(); ++s) free_.insert(s);
}

std::optional<SlotTable::Pick> SlotTable::pick() {
  const uint32_t count = slot_count();
  while (next_slot_ < count && (refs_[next_slot_] > 0 || saved_[next_slot_])) ++next_slot_;
  if (next_slot_ < count) return Pick{next_slot_++, true};
  if (!free_.empty()) return Pick{*free_.begin(), false};
  return std::nullopt;
}

void SlotTable::take(uint32_t slot) {
  if (slot >= slot_count()) return;
  if (refs_[slot]++ == 0) {
    free_.erase(slot);
    if (saved_[slot]) --pending_;
  }
}

void SlotTable::release(uint32_t slot) {
  // Invariant: every release matches an earlier take or an entry given to reset.
  if (slot >= slot_count() || refs_[slot] == 0) return;
  if (--refs_[slot] > 0) return;
  if (saved_[slot]) {
    ++pending_;
  } else if (slot < fresh_limit()) {
    free_.insert(slot);
  }
}

void SlotTable::mark_saved() {
  const uint32_t count = slot_count();
  saved_.assign(count, 0);
  free_.clear();
  pending_ = 0;
  const uint32_t limit = fresh_limit();
  for (uint32_t s = 0; s < count; ++s) {
    if (refs_[s] > 0) {
      saved_[s] = 1;
    } else if (s < limit) {
      free_.insert(free_.end(), s);
    }
  }
}

}  // namespace brain_core
