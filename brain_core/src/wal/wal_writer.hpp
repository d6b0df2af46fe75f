// The write-ahead log writer: `WriteAheadLog`, opened with `wal_open` and
// written with `wal_append`.
//
// Each record is written with one writev on a file opened O_APPEND, so an
// acknowledged append survives a crash of the process. The file is flushed
// to disk (fdatasync) once 1 MiB has gone unsynced or a second has passed
// since the last flush, checked at each append: an acknowledged record
// survives a power loss once that flush has run. In between, writeback is
// started every 256 KiB (a hint, so the flush stalls the append less; its
// failure is ignored). When the log grows past its size limit it is renamed
// to a numbered segment (wal_segments.hpp) and a new live file is started;
// segments are never deleted.
//
// Durability rules:
//  - A write that fails part-way is cut back off the file, so no partial
//    record is ever followed by good ones; if that cut fails, the log is
//    poisoned.
//  - A failed fdatasync fails that append and poisons the log: every later
//    append fails until the log is opened again. A failed sync is never
//    retried and trusted.
//  - A rotation that fails after the record was written (rename, new file)
//    is a warning and is tried again at the next append; the append succeeds.
//
// The log holds no lock: its owner keeps it behind one mutex and holds it
// around every append and every reader walk (wal_reader.hpp).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "security/key_derivation.hpp"
#include "wal/wal_error.hpp"
#include "wal/wal_format.hpp"

namespace spdlog {
class logger;
}

namespace brain_core {

// The file operations the log's durability rests on. Tests derive from it to
// make one of them fail.
class WalFileLayer {
 public:
  virtual ~WalFileLayer() = default;
  virtual Status append(File& file, std::span<const struct iovec> parts) { return file.append(parts); }
  virtual Status datasync(File& file) { return file.datasync(); }
  virtual Status start_writeback(File& file, uint64_t offset, uint64_t length) {
    return file.start_writeback(offset, length);
  }
  // Renames without replacing an existing file.
  virtual Status rename_new(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual Status sync_dir(const std::filesystem::path& dir) { return fsync_dir(dir); }
};

inline constexpr uint64_t kWalDefaultMaxBytes = 268435456;
// Flush once this many bytes have gone unsynced...
inline constexpr uint64_t kWalSyncBytes = 1048576;
// ... or this long after the last flush.
inline constexpr int64_t kWalSyncIntervalNanos = 1'000'000'000;
// Writeback of the unsynced bytes is started each time this many more have
// been appended, so the flush finds most of them already on their way to disk
// and waits for less.
inline constexpr uint64_t kWalWritebackBytes = 262144;

struct WalOptions {
  uint64_t max_bytes = kWalDefaultMaxBytes;
  std::optional<DataKey> key;  // seals every payload when present
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<WalFileLayer> files = std::make_shared<WalFileLayer>();
};

// Identity of an open file: a file replaced under the same name is another file.
struct WalFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const WalFileId&) const = default;
};

// What the verifying scan has already checked (wal_reader.cpp): the live
// file up to an offset, and each segment once.
struct WalVerified {
  std::optional<WalFileId> live_id;
  uint64_t live_end = 0;
  struct Segment {
    WalFileId id;
    uint64_t size = 0;
  };
  std::map<std::filesystem::path, Segment> segments;
};

// One record to append: its header and its payload before sealing.
struct WalRecordInput {
  WalHeader header;
  ByteView payload;
};

// Records sealed and framed, ready for one writev. Made without the log's
// lock (sealing is the costly part of an append), written under it. When the
// log does not seal, `stored` views the callers' payloads: they must outlive
// the write.
struct WalPreparedRecords {
  std::vector<Bytes> sealed;
  std::vector<ByteView> stored;
  std::vector<WalFrame> frames;
  uint64_t bytes = 0;  // on disk, frames included
};

class WriteAheadLog {
 public:
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

  const std::filesystem::path& path() const { return path_; }
  uint64_t max_bytes() const { return max_bytes_; }
  // The live file's length as the log tracks it: its length at open, plus
  // every record appended, less what a repair cut off; 0 after a rotation.
  uint64_t size() const { return size_; }
  // Bytes appended since the log was opened, across rotations.
  uint64_t appended() const { return appended_; }
  uint64_t unsynced() const { return unsynced_; }
  bool sealed() const { return key_.has_value(); }
  // The key every payload is sealed with (none: stored as given). Fixed at open.
  const std::optional<DataKey>& sealing_key() const { return key_; }
  bool poisoned() const { return poisoned_.has_value(); }
  // Fails while the log refuses appends: after a failed sync, or a failed
  // write or rotation that could not be undone.
  WalStatus check_not_poisoned() const;
  // The live file's current length on disk (what a status reply shows).
  WalResult<uint64_t> file_length() const;

 private:
  friend WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const std::filesystem::path&, WalOptions);
  friend WalStatus wal_write_prepared(WriteAheadLog&, std::span<const WalPreparedRecords* const>);
  friend WalStatus wal_rotate(WriteAheadLog&);
  friend WalStatus wal_sync(WriteAheadLog&);
  friend struct WalReaderAccess;

  WriteAheadLog(std::filesystem::path path, File file, WalOptions options);

  // Flushes the live file; a failure poisons the log.
  WalStatus sync_or_poison();
  WalStatus poison(std::string reason);
  // Cuts a part-way written record back off the file.
  void undo_partial_write();
  // Starts writeback of the bytes appended since the last start once they
  // reach kWalWritebackBytes, unless a flush is about to take them all.
  void start_writeback_if_due();

  std::filesystem::path path_;
  File file_;
  uint64_t max_bytes_;
  uint64_t size_ = 0;
  uint64_t appended_ = 0;
  uint64_t unsynced_ = 0;
  uint64_t not_written_back_ = 0;  // appended since writeback was last started
  int64_t last_sync_nanos_ = 0;  // monotonic
  std::optional<DataKey> key_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<WalFileLayer> files_;
  std::shared_ptr<spdlog::logger> log_;
  std::optional<std::string> poisoned_;  // why appends are refused
  WalVerified verified_;
};

// Opens (creating, never truncating) the live file; its parent folder must exist.
WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const std::filesystem::path& path, WalOptions options);
// Takes the size limit from `wal_max_bytes` and the key from the log's passphrase chain.
WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const std::filesystem::path& path, const BrainConfig& config,
                                                   std::shared_ptr<Clock> clock = system_clock());
// Loads the configuration first (the normalised defaults when loading fails).
WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const std::filesystem::path& path);

// Appends one record: the header and the payload, sealed when the log has a
// key. Fails with invalid input "payload exceeds maximum allowed size" when
// the stored payload would exceed MAX_PAYLOAD_LEN (nothing is written), with
// "wal encrypt failed" when sealing fails, and with the I/O error of a failed
// write or flush.
WalStatus wal_append(WriteAheadLog& log, const WalHeader& header, ByteView payload);

// Appends the records back to back with one writev: all of them or none. A
// payload too large or a failed sealing writes nothing; a write that fails
// part-way is cut back to before the first record (the log is poisoned when
// that cut fails). The flush and rotation rules apply once, after the last.
WalStatus wal_append_records(WriteAheadLog& log, std::span<const WalRecordInput> records);

// Seals (with `key`, when given) and frames records for wal_write_prepared.
// Fails as wal_append_records does for a payload too large or a failed
// sealing; nothing is written either way.
WalResult<WalPreparedRecords> wal_prepare_records(const std::optional<DataKey>& key,
                                                  std::span<const WalRecordInput> records);

// Writes prepared records, group after group, with one writev: all of them or
// none, as wal_append_records. The groups must have been prepared with the
// log's own sealing key.
WalStatus wal_write_prepared(WriteAheadLog& log, std::span<const WalPreparedRecords* const> groups);

// Flushes the live file, renames it to the next segment and starts an empty
// live file. Called by wal_append when the log has grown past its limit. A
// failed flush poisons the log; any other failure leaves the log as it was.
WalStatus wal_rotate(WriteAheadLog& log);

// Flushes what has gone unsynced (the orderly shut-down's last step); a
// failure poisons the log like a failed flush after an append.
WalStatus wal_sync(WriteAheadLog& log);

}  // namespace brain_core
