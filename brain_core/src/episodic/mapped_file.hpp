// A whole file mapped read-write into memory, for the episodic store.
//
// `MappedFile` owns the descriptor and a shared mapping of the file's whole
// length. Moving one over another unmaps the old mapping and closes its
// descriptor first, so a store can swap its mapping onto a placeholder before
// the real file is truncated or renamed (touching pages of a mapped file that
// was cut shorter raises SIGBUS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/file_io.hpp"
#include "core/result.hpp"

namespace brain_core {

// Extends an open file to at least `length` bytes with blocks allocated up
// front (posix_fallocate), so a full disk is an error now rather than a SIGBUS
// on a later page write. A longer file is left as it is.
Status allocate_file_length(File& file, uint64_t length);

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole current length of `file` (which must be at least one byte).
  static Result<MappedFile> map(File file);
  // Opens `path` with `flags` (O_RDWR plus O_CREAT / O_TRUNC as wanted), makes
  // it at least `min_length` bytes long and maps it whole.
  static Result<MappedFile> open(const std::filesystem::path& path, int flags, uint64_t min_length);

  bool is_mapped() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  const std::filesystem::path& path() const { return file_.path(); }
  File& file() { return file_; }

  // Writes every dirty page to disk and waits for it (msync MS_SYNC).
  Status flush() const;
  // The same for the pages that hold bytes [offset, offset + length) (cut
  // at the mapping's end): a few written slots cost their own pages, not a
  // walk of the whole mapping.
  Status flush_range(uint64_t offset, uint64_t length) const;
  // Unmaps and closes now; the object becomes empty.
  void reset();

 private:
  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace brain_core
