// A place in the write-ahead log that survives rotation.
//
// The live file becomes segment (last segment + 1) when it rotates, and a
// segment never changes after that, so (segment number, byte offset in that
// file) names the same byte before and after any number of rotations: the live
// file's records carry the number it will take. Positions order by segment,
// then offset. A checkpoint's watermark is the position just past the last
// record it covers (the origin {0, 0} covers nothing).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace brain_core {

class WriteAheadLog;

struct WalPosition {
  uint64_t segment = 0;
  uint64_t offset = 0;
  auto operator<=>(const WalPosition&) const = default;
};

std::string to_string(const WalPosition& p);

// The number the live file carries: the newest segment's number plus one (1
// with no segment).
Result<uint64_t> wal_live_segment_number(const std::filesystem::path& log_path);

// Just past the last record written. The caller holds the log's mutex.
Result<WalPosition> wal_end_position(const WriteAheadLog& log);

}  // namespace brain_core
