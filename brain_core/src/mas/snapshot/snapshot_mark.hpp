// The mark of a tier's snapshot: the log position up to which the snapshot
// holds every record (its watermark) and, for each file of the snapshot, its
// length and CRC-32. A snapshot is whole when its mark reads back and every
// file it names has that length and checksum; a file that does not match is
// refused, never trusted. A name the mark lists more than once is whole when
// it is as any one of its descriptions says: a mark written before its files
// are renamed into place names first the files they replace, with the delta
// files and the watermark those stand at, then the new ones, so that it
// holds whichever side of the renames a crash leaves. The pieces of its
// delta files apply to the first description of a name only: a file as a
// later description gives it was written whole at or after the mark's
// watermark, and holds every record up to it without any piece. The byte
// layout is described in snapshot_mark.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/file_io.hpp"
#include "core/result.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

struct SnapshotFile {
  std::string name;  // inside the mark's folder
  uint64_t size = 0;
  uint32_t crc = 0;
  bool operator==(const SnapshotFile&) const = default;
};

// A delta file's pieces verify themselves one by one (a damaged one ends the
// chain, not the snapshot): the mark gives only how far they reach.
struct SnapshotDelta {
  std::string name;  // inside the mark's folder
  uint64_t valid_length = 0;
  bool operator==(const SnapshotDelta&) const = default;
};

struct SnapshotMark {
  WalPosition watermark;
  std::vector<SnapshotFile> files;
  std::vector<SnapshotDelta> deltas;
  bool operator==(const SnapshotMark&) const = default;
};

// The mark's bytes, for a writer that puts them in place itself.
Result<Bytes> encode_snapshot_mark(const SnapshotMark& mark);
// Replaces the mark at `path` (temporary, fsync, rename, folder fsync).
Status write_snapshot_mark(const std::filesystem::path& path, const SnapshotMark& mark);
// The mark at `path`: "snapshot mark missing" when there is none, an error
// that names the mark's file when it is torn or not a mark. A mark without
// deltas is written in the first version of the layout, which older builds
// read too.
Result<SnapshotMark> read_snapshot_mark(const std::filesystem::path& path);

// The length and checksum of `folder`/`name` as it is now; with `prefix`, of
// its first `prefix` bytes only (an error when it is shorter).
Result<SnapshotFile> describe_snapshot_file(const std::filesystem::path& folder, const std::string& name,
                                            std::optional<uint64_t> prefix = std::nullopt);
// The delta named `name`, if the mark names one.
const SnapshotDelta* find_snapshot_delta(const SnapshotMark& mark, const std::string& name);
// Writes `bytes` to `file` from its start, syncs and closes it, and describes
// it as `name`: the checksum is taken from the bytes beside the write, so the
// file is never read back.
Result<SnapshotFile> write_snapshot_file(File& file, const std::string& name, ByteView bytes);
// Whether every file of the mark (its delta files aside) lies in `folder` as
// the mark describes it: the description each file matched, one per name in
// the mark's order; otherwise the first difference as the error.
Result<std::vector<SnapshotFile>> verify_snapshot_files(const std::filesystem::path& folder, const SnapshotMark& mark);
// The description of `name` in the mark that `bytes` (the file's whole
// content, mapped by a loader that reads it anyway) match, their CRC
// computed side by side (by `crc_of` when given: a reader that lets go of
// the pages as it sums them); otherwise the difference as the error.
Result<SnapshotFile> match_snapshot_bytes(const SnapshotMark& mark, const std::string& name, ByteView bytes,
                                          const std::function<uint32_t(ByteView)>& crc_of = {});
// Whether `file` is the first description the mark gives of its name: the
// one its delta files' pieces apply to.
bool first_described(const SnapshotMark& mark, const SnapshotFile& file);

}  // namespace brain_core
