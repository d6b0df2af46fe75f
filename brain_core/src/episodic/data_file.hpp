// The episodic data file: a 32-byte header followed by fixed-size slots, each
// holding one memory's payload. See data_file.cpp for the byte layout.
#pragma once

#include <cstdint>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "episodic/mapped_file.hpp"

namespace brain_core {

inline constexpr uint32_t EPISODIC_MAGIC = 0x45504953;
inline constexpr uint32_t EPISODIC_VERSION = 1;
inline constexpr uint32_t EPISODIC_DEFAULT_SLOT_SIZE = 4096;
inline constexpr uint64_t EPISODIC_HEADER_SIZE = 32;
// Where the header keeps its used field.
inline constexpr uint64_t EPISODIC_USED_OFFSET = 16;
// A slot holds a 4-byte length word and at least 4 payload bytes.
inline constexpr uint32_t EPISODIC_MIN_SLOT_SIZE = 8;

struct EpisodicHeader {
  uint32_t slot_size = 0;
  uint32_t slot_count = 0;
  uint32_t used = 0;
};

// Bytes a file needs for its header and `slot_count` slots.
constexpr uint64_t episodic_file_length(uint64_t slot_size, uint64_t slot_count) {
  return slot_size * slot_count + EPISODIC_HEADER_SIZE;
}

// How many slots of `slot_size` fit behind the header in `length` bytes; at
// least 1, at most the largest u32.
uint32_t episodic_candidate_slot_count(uint64_t length, uint32_t slot_size);

// Reads the header of a mapped data file, or writes a new one when the file
// does not start with the magic (a new file). A new header carries
// `slot_size`, `candidate_count` and used 0 and is flushed with the whole
// mapping. An existing header wins over the arguments; it is refused unless
// its version is 1, its slot size at least 8 bytes, its slot count above 0 and
// all its slots inside the mapping.
Result<EpisodicHeader> episodic_header(const MappedFile& map, uint32_t slot_size, uint32_t candidate_count);

void episodic_set_slot_count(const MappedFile& map, uint32_t slot_count);
void episodic_set_used(const MappedFile& map, uint32_t used);

// Whether slot `slot` of `slot_size` bytes, plus `len` payload bytes, lies in the mapping.
bool episodic_slot_fits(const MappedFile& map, uint64_t slot, uint64_t slot_size, uint64_t len);
// Writes the length word and the payload of one slot. The caller checked the bounds.
void episodic_write_slot(const MappedFile& map, uint64_t slot, uint64_t slot_size, ByteView payload);
// Copies `len` payload bytes of one slot. The caller checked the bounds.
Bytes episodic_read_slot(const MappedFile& map, uint64_t slot, uint64_t slot_size, uint32_t len);

}  // namespace brain_core
