// Rotated segments of the write-ahead log.
//
// When the live log reaches its size limit it is renamed to a numbered
// segment beside it and a new, empty live file takes its place. Segments are
// never deleted by the log: together with the live file they are the only
// durable form of the memory engine's maps. For a log at "brain.wal" the
// segments are "brain.walold.000001", "brain.walold.000002", ...: the log's
// name with its extension followed by "old" (the extension "walold" for a
// name without an extension, or with one that is not valid UTF-8), a dot and
// the segment's number. Numbers only grow; readers take the segments in
// number order, oldest first, then the live file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.hpp"

namespace brain_core {

struct WalSegment {
  uint64_t number = 0;
  std::filesystem::path path;
};

// "brain.wal" -> "brain.walold"; "brain" -> "brain.walold"; "a.log" -> "a.logold".
std::filesystem::path wal_rotated_base(const std::filesystem::path& log_path);

// The path of segment `number` ("brain.walold.000042"; more digits past 999999).
std::filesystem::path wal_segment_path(const std::filesystem::path& log_path, uint64_t number);

// The log's segments, oldest first. A missing folder has none.
Result<std::vector<WalSegment>> wal_list_segments(const std::filesystem::path& log_path);

}  // namespace brain_core
