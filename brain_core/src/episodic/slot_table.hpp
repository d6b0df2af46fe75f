// Bookkeeping of the episodic data file's slots: which ones entries
// reference, where fresh slots begin, and which abandoned slots may be handed
// out again.
//
// A slot is abandoned when its entry is removed, evicted or re-inserted
// elsewhere. It may be reused only once neither a live entry nor the entry
// list saved on disk references it: reusing a slot that the saved list still
// names would let a crash before the next save bring back an entry whose slot
// holds another memory's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "episodic/index_file.hpp"

namespace brain_core {

class SlotTable {
 public:
  // Starts over from `entries`, which are also what is on disk.
  void reset(uint32_t slot_count, uint32_t next_slot, const std::vector<EpisodicIndexEntry>& entries);
  // The data file now has `slot_count` slots (more than before).
  void grow(uint32_t slot_count);

  uint32_t slot_count() const { return static_cast<uint32_t>(refs_.size()); }
  uint32_t next_slot() const { return next_slot_; }

  struct Pick {
    uint32_t slot;
    bool fresh;  // taken from the never-used tail: next_slot moved past it
  };
  // A slot for a new payload: the next never-used slot while there is one
  // (passing over any that an entry already holds), else the lowest reusable
  // abandoned slot. Empty when there is neither.
  std::optional<Pick> pick();
  // Abandoned slots that the saved entry list still names (reusable after a save).
  bool has_pending() const { return pending_ > 0; }

  // An entry now references `slot` / stopped referencing it.
  void take(uint32_t slot);
  void release(uint32_t slot);
  // The entry list on disk now matches the live entries.
  void mark_saved();

 private:
  uint32_t fresh_limit() const { return next_slot_ < slot_count() ? next_slot_ : slot_count(); }

  std::vector<uint32_t> refs_;    // live entries per slot
  std::vector<uint8_t> saved_;    // 1 where the saved entry list names the slot
  std::set<uint32_t> free_;       // below fresh_limit(), unreferenced live and on disk
  uint64_t pending_ = 0;          // unreferenced live, still named on disk
  uint32_t next_slot_ = 0;
};

}  // namespace brain_core
