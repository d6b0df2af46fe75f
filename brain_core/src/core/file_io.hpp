// File helpers over POSIX descriptors.
//
// `File` owns one descriptor and offers positional reads and writes that
// loop over short transfers, a single-`writev` append, `fdatasync`, size and
// truncation. `write_file_atomic` replaces a file the durable way: a sibling
// temporary is written and synced, renamed over the live name, and the folder
// is synced so the rename itself survives a power loss.
//
// Failures come back as texts naming the operation, the path and the OS
// error ("open /x/y: No such file or directory").
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace brain_core {

// "op path: strerror(err)".
std::string io_error_text(std::string_view op, const std::filesystem::path& path, int err);

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // `flags` as for open(2); O_CLOEXEC is always added.
  static Result<File> open(const std::filesystem::path& path, int flags, mode_t mode = 0644);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Reads exactly `n` bytes at `offset`; a short file is an error.
  Status pread_exact(uint64_t offset, void* buf, size_t n) const;
  // Reads up to `n` bytes at `offset`; returns how many were read (less only at end of file).
  Result<size_t> pread_some(uint64_t offset, void* buf, size_t n) const;
  Status pwrite_all(uint64_t offset, ByteView data);
  // Writes all of the buffers with one writev call (continued only after a short write).
  Status append(std::span<const struct iovec> parts);
  Status append(ByteView data);
  Status datasync();
  // Starts writing back the dirty pages of [offset, offset + length) and
  // returns without waiting for them (sync_file_range): a hint that makes a
  // later flush shorter, no promise of durability.
  Status start_writeback(uint64_t offset, uint64_t length);
  Status sync();
  Result<uint64_t> size() const;
  Status truncate(uint64_t length);
  Status close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens `path` by name and waits for the bytes written to it so far to reach
// the disk: done ahead of a flush that counts (under a lock, say) so that the
// flush has little left. A hint only: a file that does not open or sync is
// left to that flush.
void presync(const std::filesystem::path& path);

// Whole-file read. A missing file is an error; see read_file_if_exists.
Result<Bytes> read_file(const std::filesystem::path& path);
// Whole-file read where a missing file is not an error but an empty optional.
Result<std::optional<Bytes>> read_file_if_exists(const std::filesystem::path& path);

// Replaces `path` with `data`: temporary sibling, fsync, rename, folder fsync.
Status write_file_atomic(const std::filesystem::path& path, ByteView data);

// The same for a file written in pieces (a large one, never held whole in
// memory): the pieces go to a sibling temporary "<path>.tmp-<pid>-<n>", and
// commit() syncs it, renames it over `path` and syncs the folder. Dropped
// without a commit, or after a failure, the temporary is removed.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::filesystem::path& path);
  AtomicFileWriter(AtomicFileWriter&& o) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  Status append(ByteView data);
  // Syncs what was appended, so that a commit later has little left to sync.
  Status sync();
  Status commit();
  // commit in two halves, for a caller that renames under a lock and waits
  // for the disk after it: put_in_place syncs, closes and renames; the
  // rename is durable once sync_folder returns.
  Status put_in_place();
  Status sync_folder();

 private:
  AtomicFileWriter() = default;
  std::filesystem::path path_, tmp_;
  File file_;
  uint64_t size_ = 0;
  bool done_ = false;
};
// Syncs a folder so renames and creations inside it are durable.
Status fsync_dir(const std::filesystem::path& dir);
// Creates the folder and its parents if missing.
Status ensure_dir(const std::filesystem::path& dir);
// Renames `from` over `to` (replacing a file there).
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file, or a folder with everything in it; failures are ignored (a
// path that cannot be removed shows up as a failure where it is reused).
void remove_path(const std::filesystem::path& p);
// Whether anything, a dangling link included, sits at `p`.
bool path_exists(const std::filesystem::path& p);

}  // namespace brain_core
