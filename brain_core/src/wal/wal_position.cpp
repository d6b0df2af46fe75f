/*
 * Derives log positions from the segment files on disk and the live file's size.
 */
#include "wal/wal_position.hpp"

#include <fmt/format.h>

#include "wal/wal_segments.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

std::string to_string(const WalPosition& p) { return fmt::format("segment {} offset {}", p.segment, p.offset); }

Result<uint64_t> wal_live_segment_number(const std::filesystem::path& log_path) {
  auto segments = wal_list_segments(log_path);
  if (!segments) return fail(segments.error());
  // With segments up to 7, the live file is 8.
  return segments->empty() ? uint64_t{1} : segments->back().number + 1;
}

// Number and size are read separately; a rotation in between would pair mismatched values.
Result<WalPosition> wal_end_position(const WriteAheadLog& log) {
  auto live = wal_live_segment_number(log.path());
  if (!live) return fail(live.error());
  return WalPosition{*live, log.size()};
}

}  // namespace brain_core
