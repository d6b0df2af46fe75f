// Delta files: what a tier changed since its full file was written, kept as
// a chain of pieces in "<full file>.delta" beside it, so that a checkpoint
// writes what changed instead of the whole tier.
//
// Each piece names the full file it applies to (its length and CRC-32), its
// place in the chain (sequence 1 follows the full file directly), the log
// position up to which the tier held every record when it was written (its
// watermark) and its own checksum. The tier's mark (mas/snapshot/snapshot_mark.hpp)
// names the delta file's valid length: bytes past it are an append that no
// mark took up (a crash between the two), ignored when read and cut before
// the next append.
//
// A reader takes the pieces in order and stops at the first one it refuses
// (torn, damaged, of another full file, out of sequence, of a watermark
// before its predecessor's or past the log's end): the tier then stands at
// the last piece it took, and the log replays from that piece's watermark.
// Nothing acknowledged is lost by a refusal, only start-up time.
//
// The byte layout is described in delta_file.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/read_only_mapping.hpp"
#include "core/result.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

// The full file a delta chain applies to.
struct DeltaBase {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const DeltaBase&) const = default;
};

// One piece as read: its payload is a view into the chain's bytes.
struct DeltaPiece {
  uint64_t sequence = 0;
  WalPosition watermark;
  ByteView payload;
};

struct DeltaChain {
  ReadOnlyMapping file;             // the delta file, mapped in place (none when empty)
  ByteView bytes;                   // its valid bytes, in `file`
  std::vector<DeltaPiece> pieces;   // the pieces taken, in order
  uint64_t taken_length = 0;        // bytes of the pieces taken
  std::string stopped;              // why a piece was refused (empty: none was)
};

// The bytes a piece adds to its delta file beyond its payload.
inline constexpr uint64_t kDeltaPieceOverhead = 64;

// "<full file>.delta".
std::filesystem::path delta_path_for(const std::filesystem::path& full);

// Reads the pieces of `path` within its first `valid_length` bytes that
// apply to `base`, the first with sequence 1. A piece is refused when its
// watermark lies before `from` (the full file's own), before its
// predecessor's, or after `until` (the log's end, when known). A missing file
// or one shorter than `valid_length` yields the pieces it has and says so in
// `stopped`; only a failing read is an error. With `release_as_read` (a
// full write that merges the pieces and passes on) the file is not read
// ahead and each piece's pages are let go once its checksum is taken: the
// caller touches again only what it uses.
Result<DeltaChain> read_delta_chain(const std::filesystem::path& path, uint64_t valid_length, const DeltaBase& base,
                                    const WalPosition& from, const std::optional<WalPosition>& until,
                                    bool release_as_read = false);

// Appends a piece made of `parts` to `path` at `at` (the valid length the
// mark names: whatever lies beyond it is cut first), in a new file when `at`
// is 0 (an old one is removed, not cut: a mapping of it stays readable), and
// syncs it (and the folder when it was created). Returns the
// delta file's new valid length, for the mark.
Result<uint64_t> append_delta_piece(const std::filesystem::path& path, uint64_t at, const DeltaBase& base,
                                    uint64_t sequence, const WalPosition& watermark, std::span<const ByteView> parts);

// The end of the log at `wal` as its files lie, read before the log is
// (the live file's length in the segment it takes when it rotates): a piece
// whose watermark lies past it belongs to a log cut back or replaced. None
// when the segments cannot be listed.
std::optional<WalPosition> delta_log_end(const std::filesystem::path& wal);

// When a full file is rewritten (and its chain started anew): once its delta
// file has reached `share` of it, the rewrite costs about what the pieces
// since the last one cost, so the bytes written per change stay flat as the
// tier grows, and a start reads at most about (1 + share) times the full
// file. While the full file and its deltas are under `floor` together, a
// rewrite is cheap whatever its share and is always due. Tests lower both to
// build chains on small tiers.
struct DeltaPolicy {
  double share = 1.0;
  uint64_t floor = uint64_t{1} << 20;
  bool rewrite_due(uint64_t full_size, uint64_t delta_size) const;
};

}  // namespace brain_core
