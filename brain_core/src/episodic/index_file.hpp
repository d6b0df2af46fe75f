// episodic.idx: the list of the episodic store's entries (which memory lives
// in which slot, its payload length, score and last access). See
// index_file.cpp for the byte layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"

namespace brain_core {

struct EpisodicIndexEntry {
  MemoryId memory_id;
  uint32_t slot = 0;
  uint32_t len = 0;
  float emotion_score = 0.0f;
  // Microseconds since the Unix epoch; 0 when the clock was before it.
  int64_t last_accessed = 0;

  bool operator==(const EpisodicIndexEntry&) const = default;
};

inline constexpr size_t EPISODIC_INDEX_ENTRY_SIZE = 36;

Bytes encode_episodic_index(const std::vector<EpisodicIndexEntry>& entries);

// Reads one entry at `*pos`, advancing it; fails when fewer than 36 bytes remain.
Result<EpisodicIndexEntry> decode_episodic_index_entry(ByteView bytes, size_t* pos);
// Reads the count and the entries. Bytes after the last entry are ignored.
Result<std::vector<EpisodicIndexEntry>> decode_episodic_index(ByteView bytes);

// A piece of the entry list's delta file (layout in index_file.cpp): the
// list's length after it and the entries at `positions` (ascending, below
// that length), which must name every position past the length before it.
Bytes encode_episodic_entries_piece(const std::vector<EpisodicIndexEntry>& entries,
                                    std::span<const uint32_t> positions);
// Applies such a piece to `entries` (the list before it); a piece that does
// not fit the list is refused with why, and the list is left as it was.
Status apply_episodic_entries_piece(std::vector<EpisodicIndexEntry>& entries, ByteView payload);

// Reads episodic.idx: a missing file is an empty list, an unreadable file an
// error, a file that does not decode "invalid episodic index <path>: " and
// the reason.
Result<std::vector<EpisodicIndexEntry>> load_episodic_index(const std::filesystem::path& path);

// Whether the file holds as many entries as its count says (what decoding
// it needs), judged from its count and its length alone; a missing file
// passes. The failure says what the file lacks.
Status check_episodic_index_length(const std::filesystem::path& path);

}  // namespace brain_core
