// Reading the write-ahead log back: one read loop over the segments, oldest
// first, then the live file, that checks every record and hands each good one
// to a sink; `wal_scan_repair`, the verifying scan before a rebuild; and
// `wal_verify_new_bytes`, the read-only scan of the health and readiness probes. The replays that apply records are in wal_replay.hpp.
//
// The loop reads with pread at explicit offsets, so it never depends on or
// moves a file position the writer uses. For each record it checks that the
// file holds the whole record, the length limits, the header length, the
// CRC-32, and (for a sealed log) that the payload opens under the log's key.
//
// Damage at the end of the live file (a record cut short, a CRC that does not
// match, a tail of zero bytes) is a torn tail: the reader logs its warning,
// copies the bytes from the damaged record's start to the end of the file into
// a quarantine file "<log>.cut-<offset>-<micros>" beside the log, and only then
// cuts the live file back to that record's start. When the cut takes more than
// the damaged record (good records may follow a bad CRC), it logs at ERROR.
// Segments are never cut: damage in a segment is logged at ERROR, the rest of
// that segment is skipped and the walk goes on with the next file.
//
// Hard errors stop the walk and change no file: a payload length beyond
// MAX_PAYLOAD_LEN, a header length beyond 128 or other than 128, a sealed
// payload that does not open, any other I/O failure. Records before the stop
// have been handed to the sink.
//
// The log remembers what its walks verified: the live file (by device and
// inode) up to an offset, and each segment with its size. The probes' scan
// reads only what was appended since and the segments it has not seen; the
// log's own writer is the only appender, under the same mutex, so verified
// bytes do not change behind it. A live file shorter than the verified offset
// is verified again from its start.
//
// The caller holds the log's mutex for the whole walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/bytes.hpp"
#include "security/key_derivation.hpp"
#include "wal/wal_error.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_position.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

// One good record. The views are valid only during the sink's call.
struct WalRecordView {
  const std::filesystem::path& file;
  uint64_t offset;  // where the record starts in `file`
  const WalHeader& header;
  ByteView payload;  // already opened when the log is sealed
  uint64_t end = 0;  // just past the record in `file`
};

using WalRecordSink = std::function<void(const WalRecordView&)>;

enum class WalWalk : uint8_t {
  // Verification: skip segments already verified (same file, same size) and
  // the part of the live file verified before (same file, not shorter).
  kNewBytesOnly,
  // Replay: every record of every file.
  kEveryRecord,
  // Every record of every file, sealed payloads handed over as they lie in
  // the file; the caller opens them (wal_open_payload), so that many can be
  // opened at once. A payload that does not open is then the caller's stop,
  // and the caller must call wal_forget_verification: the walk remembers the
  // files as verified, as every walk does.
  kEveryRecordSealed,
};

// Opens a sealed payload of the log: the plaintext, or invalid data "wal
// payload too short" (fewer than 12 bytes) or "wal decrypt failed" (wrong key
// or salt, damaged bytes), marked payload_does_not_open.
WalResult<Bytes> wal_decrypt_payload(ByteView sealed, const DataKey& key);

// Opens a payload handed over by a kEveryRecordSealed walk with the log's
// key; a log without a key hands payloads over as they are.
WalResult<Bytes> wal_open_payload(const WriteAheadLog& log, ByteView payload);

// Drops what earlier walks verified: the next verification reads every file.
void wal_forget_verification(WriteAheadLog& log);

// The read loop. `sink` may be empty (verification only).
WalStatus wal_walk(WriteAheadLog& log, WalWalk walk, const WalRecordSink& sink);

// The same as a kEveryRecordSealed walk, but only from `from` on: files and
// bytes before it are not read (a snapshot covers them). The walk starts only
// where a whole record starts, or at the very end of the file `from` names;
// otherwise (`from` inside a record, past its file's end, or in a file the
// log does not have) it reads and changes nothing and fails with
// `not_a_boundary` set, and the caller walks the whole log instead (which
// also tells a torn tail at `from` from a position that is no record's
// start). A torn tail of the live file after `from` is repaired as
// wal_walk repairs it. Only files read from their start are remembered as
// verified.
struct WalWalkFrom {
  WalStatus status;
  bool not_a_boundary = false;
};
WalWalkFrom wal_walk_from(WriteAheadLog& log, const WalPosition& from, const WalRecordSink& sink);

// Verifies the log (bytes appended since the last verification only) and
// repairs a torn tail of the live file. Also fails while the log refuses
// appends after a failed sync, so a probe shows it.
WalStatus wal_scan_repair(WriteAheadLog& log);

// The same verification without any repair, for the health and readiness
// probes, which anyone may call: a torn tail of the live file fails the
// verification and stays as it is (start-up repairs it), so a probe never
// changes a file.
WalStatus wal_verify_new_bytes(WriteAheadLog& log);

// A file of the log opened for `wal_read_range`, with the number it carries
// (wal/wal_position.hpp).
struct WalRangeFile {
  uint64_t number = 0;
  std::filesystem::path path;
  File file;
};

// Opens the files that hold the log's bytes between two positions. The
// caller holds the log's mutex, so the live file is the one whose number the
// positions name; the records are read afterwards without the mutex (bytes
// before a synced position never change, and an open file survives its
// rotation into a segment).
Result<std::vector<WalRangeFile>> wal_open_range(const WriteAheadLog& log, const WalPosition& from,
                                                 const WalPosition& to);

// Hands the sink every record from `from` up to `to` (both record
// boundaries), payloads as they lie in the file (sealed ones still sealed:
// wal_open_payload opens them). Fails when the files do not read whole to
// `to`. Changes no file.
WalStatus wal_read_range(const std::vector<WalRangeFile>& files, const WalPosition& from, const WalPosition& to,
                         const WalRecordSink& sink);

}  // namespace brain_core
