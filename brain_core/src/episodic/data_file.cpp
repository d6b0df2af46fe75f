// episodic.dat, the episodic store's data file. All integers little-endian.
//
//   offset  width  field
//   0       u32    magic 0x45504953 (the bytes "SIPE")
//   4       u32    version, 1
//   8       u32    slot size in bytes (4096 unless the creator chose another)
//   12      u32    slot count
//   16      u32    used: the next slot a non-evicting insert hands out. It is a
//                  high-water mark, not the number of live entries.
//   20      12     zero
//   32 + s * slot size        u32    payload length of slot s (at most slot size - 4)
//   36 + s * slot size        bytes  payload of slot s; the rest of the slot is whatever it held
//
// Slots are numbered from 0. A slot is live only while an entry of episodic.idx
// points at it; nothing in this file says which slots are live. The file may
// be longer than its slots (a tail shorter than one slot, or room left by a
// larger configured size); it is never shorter.
#include "episodic/data_file.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "core/endian.hpp"

namespace brain_core {

uint32_t episodic_candidate_slot_count(uint64_t length, uint32_t slot_size) {
  if (slot_size == 0 || length < EPISODIC_HEADER_SIZE || slot_size > length - EPISODIC_HEADER_SIZE) return 1;
  uint64_t n = (length - EPISODIC_HEADER_SIZE) / slot_size;
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

Result<EpisodicHeader> episodic_header(const MappedFile& map, uint32_t slot_size, uint32_t candidate_count) {
  uint8_t* p = map.data();
  // Invariant: the opener made the file at least one slot plus the header long.
  if (map.length() < EPISODIC_HEADER_SIZE) return fail("invalid episodic header: file shorter than its header");
  if (load_le32(p) == EPISODIC_MAGIC) {
    if (load_le32(p + 4) != EPISODIC_VERSION) return fail("unsupported episodic header version");
    EpisodicHeader h{load_le32(p + 8), load_le32(p + 12), load_le32(p + 16)};
    if (h.slot_size < EPISODIC_MIN_SLOT_SIZE) {
      return fail("invalid episodic header: slot size " + std::to_string(h.slot_size) + " is below " +
                  std::to_string(EPISODIC_MIN_SLOT_SIZE));
    }
    if (h.slot_count == 0) return fail("invalid episodic header: slot count is 0");
    uint64_t need = episodic_file_length(h.slot_size, h.slot_count);
    if (need > map.length()) {
      return fail("invalid episodic header: " + std::to_string(h.slot_count) + " slots of " +
                  std::to_string(h.slot_size) + " bytes need " + std::to_string(need) + " bytes, the file has " +
                  std::to_string(map.length()));
    }
    return h;
  }
  std::memset(p, 0, EPISODIC_HEADER_SIZE);
  store_le32(p, EPISODIC_MAGIC);
  store_le32(p + 4, EPISODIC_VERSION);
  store_le32(p + 8, slot_size);
  store_le32(p + 12, candidate_count);
  store_le32(p + 16, 0);
  Status flushed = map.flush();
  if (!flushed.ok()) return fail(std::move(flushed).error());
  return EpisodicHeader{slot_size, candidate_count, 0};
}

void episodic_set_slot_count(const MappedFile& map, uint32_t slot_count) { store_le32(map.data() + 12, slot_count); }

void episodic_set_used(const MappedFile& map, uint32_t used) { store_le32(map.data() + EPISODIC_USED_OFFSET, used); }

bool episodic_slot_fits(const MappedFile& map, uint64_t slot, uint64_t slot_size, uint64_t len) {
  return slot * slot_size + len + EPISODIC_HEADER_SIZE + 4 <= map.length();
}

void episodic_write_slot(const MappedFile& map, uint64_t slot, uint64_t slot_size, ByteView payload) {
  uint8_t* p = map.data() + EPISODIC_HEADER_SIZE + slot * slot_size;
  store_le32(p, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + 4, payload.data(), payload.size());
}

Bytes episodic_read_slot(const MappedFile& map, uint64_t slot, uint64_t slot_size, uint32_t len) {
  const uint8_t* p = map.data() + EPISODIC_HEADER_SIZE + slot * slot_size + 4;
  return Bytes(p, p + len);
}

}  // namespace brain_core
