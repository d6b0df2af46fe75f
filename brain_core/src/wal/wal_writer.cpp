/*
 * Appends framed and, with a key, sealed records to the live log file, flushes them and rotates
 * the file into segments. An append first prepares its records without touching the log, then
 * writes them in one call, counts the bytes, and only then rotates, flushes or starts writeback as
 * the counters demand. A failed flush poisons the log, and from then on appends, syncs and
 * rotations are refused. size_ has to match the file's real length between calls, because undoing
 * a failed write and carrying over verification depend on it. No lock is taken here, so callers
 * must serialise calls on one log.
 */
#include "wal/wal_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "config/load.hpp"
#include "core/log.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {

namespace fs = std::filesystem;

// RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename. A
// plain rename would silently replace a segment.
Status WalFileLayer::rename_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(io_error_text("rename", from, errno));
  }
  return {};
}

WriteAheadLog::WriteAheadLog(fs::path path, File file, WalOptions options)
    : path_(std::move(path)),
      file_(std::move(file)),
      max_bytes_(options.max_bytes),
      key_(std::move(options.key)),
      clock_(std::move(options.clock)),
      files_(std::move(options.files)),
      log_(module_logger("brain_core::wal")) {
  // The flush interval counts from opening, so options.clock must be set by then.
  last_sync_nanos_ = clock_->monotonic_nanos();
}

WalResult<uint64_t> WriteAheadLog::file_length() const {
  auto n = file_.size();
  if (!n.ok()) return wal_os_fail(std::move(n).error());
  return *n;
}

WalStatus WriteAheadLog::check_not_poisoned() const {
  if (!poisoned_) return {};
  return wal_fail(WalErrorKind::kOther, "wal refuses appends until it is opened again: " + *poisoned_);
}

// Nothing in this code clears the mark again. The reason comes back as an error, so callers can
// return it directly.
WalStatus WriteAheadLog::poison(std::string reason) {
  log_->error("WAL refuses further appends until it is opened again: {}", reason);
  poisoned_ = reason;
  return wal_os_fail(std::move(reason));
}

// A failed flush is not retried: Linux may mark the pages clean after the error, and a second call
// could then succeed without the bytes being on disk. The counters are reset only on success.
WalStatus WriteAheadLog::sync_or_poison() {
  Status s = files_->datasync(file_);
  if (!s.ok()) return poison(std::move(s).error());
  unsynced_ = 0;
  not_written_back_ = 0;
  last_sync_nanos_ = clock_->monotonic_nanos();
  return {};
}

void WriteAheadLog::start_writeback_if_due() {
  if (not_written_back_ < kWalWritebackBytes || unsynced_ >= kWalSyncBytes) return;
  // A repair may have cut the file below what was counted: the range is a hint.
  const uint64_t length = std::min(not_written_back_, size_);
  // Reset whatever the request returns, so the same bytes are not asked for twice. With size_ 1000
  // and 300 bytes counted, the range is 700 to 1000.
  not_written_back_ = 0;
  // A failure here loses nothing: the flush still writes every byte and decides.
  (void)files_->start_writeback(file_, size_ - length, length);
}

// Relies on size_ still being the length before the failed write, so it must run before any
// counter moves. An unknown length counts as a failed cut and poisons the log.
void WriteAheadLog::undo_partial_write() {
  auto len = file_.size();
  if (len.ok() && *len == size_) return;
  Status cut = len.ok() ? file_.truncate(size_) : Status(fail(std::move(len).error()));
  if (!cut.ok()) {
    // A partial record left in place would be followed by good ones, and a
    // reader would cut them off with it: take no more records.
    (void)poison("a failed write left part of a record that could not be removed: " + cut.error());
  }
}

namespace {

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// With O_APPEND each write lands at the current end of the file, so no file position needs
// restoring after a truncate.
constexpr int kLiveFlags = O_RDWR | O_APPEND;

// Opens the live file, creating it when missing; `created` tells whether it
// is new (its folder entry still has to be synced to survive a power loss).
Result<File> open_live_file(const fs::path& path, bool& created) {
  std::error_code ec;
  created = !fs::exists(path, ec);
  // exists() also answers false on an error. O_EXCL then makes the open fail instead of taking an
  // existing file for a new one.
  return File::open(path, created ? kLiveFlags | O_CREAT | O_EXCL : kLiveFlags, 0644);
}

}  // namespace

WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const fs::path& path, WalOptions options) {
  bool created = false;
  auto file = open_live_file(path, created);
  if (!file.ok()) return wal_os_fail(std::move(file).error());
  if (created) {
    Status s = options.files->sync_dir(folder_of(path));
    if (!s.ok()) return wal_os_fail(std::move(s).error());
  }
  auto len = file->size();
  if (!len.ok()) return wal_os_fail(std::move(len).error());
  std::unique_ptr<WriteAheadLog> log(new WriteAheadLog(path, std::move(file).value(), std::move(options)));
  // The length is taken as found, a torn tail included; cutting that is left to wal_scan_repair.
  log->size_ = *len;
  return log;
}

WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const fs::path& path, const BrainConfig& config,
                                                   std::shared_ptr<Clock> clock) {
  // The key comes first, so a failure here leaves no new log file behind.
  auto key = derive_wal_key(config);
  if (!key.ok()) return wal_fail(WalErrorKind::kOther, key.error());
  WalOptions options;
  options.max_bytes = config.wal_max_bytes;
  options.key = std::move(key).value();
  options.clock = std::move(clock);
  return wal_open(path, std::move(options));
}

WalResult<std::unique_ptr<WriteAheadLog>> wal_open(const fs::path& path) {
  return wal_open(path, load_config_or_defaults());
}

WalStatus wal_append(WriteAheadLog& log, const WalHeader& header, ByteView payload) {
  const WalRecordInput one[] = {WalRecordInput{header, payload}};
  return wal_append_records(log, one);
}

// Needs only the key, not the log, and changes no log state. One record that is too long or cannot
// be sealed fails the whole batch before a byte is written.
WalResult<WalPreparedRecords> wal_prepare_records(const std::optional<DataKey>& key,
                                                  std::span<const WalRecordInput> records) {
  WalPreparedRecords out;
  out.sealed.resize(key ? records.size() : 0);
  out.stored.resize(records.size());
  out.frames.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ByteView payload = records[i].payload;
    // The limit applies to the stored size, so a sealed log accepts kSealOverhead bytes less. A
    // longer record would stop every later walk at that point.
    const uint64_t stored_len = payload.size() + (key ? kSealOverhead : 0);
    if (stored_len > MAX_PAYLOAD_LEN) {
      return wal_fail(WalErrorKind::kInvalidInput, "payload exceeds maximum allowed size");
    }
    if (key) {
      auto s = seal_payload(*key, payload, kWalSealTexts);
      if (!s.ok()) return wal_fail(WalErrorKind::kOther, std::string(kWalSealTexts.seal_failed));
      out.sealed[i] = std::move(s).value();
      // From here on the payload is the sealed bytes, so the frame and the byte count describe
      // what the file will hold.
      payload = out.sealed[i];
    }
    out.stored[i] = payload;
    out.frames[i] = wal_frame(records[i].header, payload);
    out.bytes += payload.size() + kWalFrameOverhead;
  }
  return out;
}

WalStatus wal_append_records(WriteAheadLog& log, std::span<const WalRecordInput> records) {
  // Checked before the sealing work is spent. wal_write_prepared checks again because it can be
  // called directly.
  if (WalStatus usable = log.check_not_poisoned(); !usable.ok()) return usable;
  auto prepared = wal_prepare_records(log.sealing_key(), records);
  if (!prepared.ok()) return Unexpected<WalError>{std::move(prepared).error()};
  const WalPreparedRecords* one[] = {&*prepared};
  return wal_write_prepared(log, one);
}

// All groups go out in one append and are counted or undone together. Success means written, not
// necessarily flushed.
WalStatus wal_write_prepared(WriteAheadLog& log, std::span<const WalPreparedRecords* const> groups) {
  if (WalStatus usable = log.check_not_poisoned(); !usable.ok()) return usable;
  std::vector<struct iovec> parts;
  uint64_t total_len = 0;
  for (const WalPreparedRecords* group : groups) {
    for (size_t i = 0; i < group->frames.size(); ++i) {
      const WalFrame& frame = group->frames[i];
      const ByteView stored = group->stored[i];
      // iovec wants a non-const pointer, but a write only reads through it. Prefix, payload, CRC
      // is the order in the file.
      parts.push_back({const_cast<uint8_t*>(frame.prefix.data()), frame.prefix.size()});
      if (!stored.empty()) parts.push_back({const_cast<uint8_t*>(stored.data()), stored.size()});
      parts.push_back({const_cast<uint8_t*>(frame.crc.data()), frame.crc.size()});
    }
    total_len += group->bytes;
  }
  if (parts.empty()) return {};
  Status w = log.files_->append(log.file_, parts);
  if (!w.ok()) {
    log.undo_partial_write();
    return wal_os_fail(std::move(w).error());
  }
  log.size_ += total_len;
  // Unlike the other three counters, this one is not reset by a rotation.
  log.appended_ += total_len;
  log.unsynced_ += total_len;
  log.not_written_back_ += total_len;

  // Checked after the write, so a file can pass the limit by its last append: at a limit of 1000,
  // 990 bytes plus 50 make a segment of 1040.
  if (log.size_ > log.max_bytes_) {
    WalStatus r = wal_rotate(log);
    // The records are written; only a failed flush makes the append fail.
    if (!r.ok() && log.poisoned_) return r;
    if (!r.ok()) log.log_->warn("WAL rotation failed, tried again at the next append: {}", r.error().message);
  }
  // The interval is looked at only during an append. Bytes written just before the log goes idle
  // wait for the next append, wal_sync or rotation.
  if (log.unsynced_ >= kWalSyncBytes ||
      log.clock_->monotonic_nanos() - log.last_sync_nanos_ >= kWalSyncIntervalNanos) {
    return log.sync_or_poison();
  }
  log.start_writeback_if_due();
  return {};
}

WalStatus wal_sync(WriteAheadLog& log) {
  if (WalStatus usable = log.check_not_poisoned(); !usable.ok()) return usable;
  if (log.unsynced_ == 0) return {};
  return log.sync_or_poison();
}

WalStatus wal_rotate(WriteAheadLog& log) {
  if (WalStatus usable = log.check_not_poisoned(); !usable.ok()) return usable;
  // Flushed before the rename, because the handle is replaced below and later flushes reach only
  // the new file.
  WalStatus synced = log.sync_or_poison();
  if (!synced.ok()) return synced;

  auto segments = wal_list_segments(log.path_);
  if (!segments.ok()) return wal_os_fail(std::move(segments).error());
  // One past the highest number present, so gaps are not filled: 1, 2 and 5 give 6, and number
  // order stays age order.
  const uint64_t number = segments->empty() ? 1 : segments->back().number + 1;
  const fs::path segment = wal_segment_path(log.path_, number);
  struct stat st{};
  if (::fstat(log.file_.fd(), &st) != 0) return wal_os_fail(io_error_text("stat", log.path_, errno));

  Status moved = log.files_->rename_new(log.path_, segment);
  if (!moved.ok()) return wal_os_fail(std::move(moved).error());
  auto fresh = File::open(log.path_, kLiveFlags | O_CREAT | O_EXCL, 0644);
  if (!fresh.ok()) {
    // The open handle follows the file, not its name, so once the old name is back appends simply
    // go on.
    Status back = log.files_->rename_new(segment, log.path_);
    if (!back.ok()) {
      // The open handle now names a segment: let go of it, so that nothing
      // is appended to the segment and no reader reads it twice.
      log.file_ = File();
      return log.poison("rotation left no live file (" + fresh.error() + "), and " + back.error());
    }
    return wal_os_fail(std::move(fresh).error());
  }

  // A live file verified to its end is a verified segment now.
  const WalFileId old_id{st.st_dev, st.st_ino};
  // Only a file verified to its very end carries over; otherwise the next verification reads the
  // segment.
  if (log.verified_.live_id == old_id && log.verified_.live_end == log.size_) {
    log.verified_.segments[segment] = WalVerified::Segment{old_id, log.size_};
  }
  log.verified_.live_id.reset();
  log.verified_.live_end = 0;

  log.file_ = std::move(fresh).value();
  log.size_ = 0;
  log.unsynced_ = 0;
  log.not_written_back_ = 0;
  log.last_sync_nanos_ = log.clock_->monotonic_nanos();
  // The rename and the new file are durable only once their folder is synced;
  // until then a power loss could bring back the old name and lose the new file.
  Status dir = log.files_->sync_dir(folder_of(log.path_));
  if (!dir.ok()) return log.poison(std::move(dir).error());
  log.log_->info("WAL rotated to {}", segment.string());
  return {};
}

}  // namespace brain_core
