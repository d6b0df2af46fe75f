/*
 * Turns a path or an open file into a shared, writable mapping of the file's whole length. Opening
 * first grows the file, then maps it, so the length recorded is the one after growth. The object
 * then carries descriptor, address and length together: moves hand over all three, and a null
 * address marks an empty object, for which flushing succeeds without doing anything.
 */
#include "episodic/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace brain_core {

Status allocate_file_length(File& file, uint64_t length) {
  auto size = file.size();
  if (!size.ok()) return fail(std::move(size).error());
  if (*size >= length) return {};
  // posix_fallocate returns its error number instead of setting errno, so the retry and the
  // message both use err.
  int err;
  do {
    err = ::posix_fallocate(file.fd(), 0, static_cast<off_t>(length));
  } while (err == EINTR);
  if (err != 0) return fail(io_error_text("allocate", file.path(), err));
  return {};
}

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& o) noexcept
    : file_(std::move(o.file_)), data_(std::exchange(o.data_, nullptr)), length_(std::exchange(o.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    // The old mapping must go before its address and length are overwritten, or nothing could
    // unmap it.
    reset();
    file_ = std::move(o.file_);
    data_ = std::exchange(o.data_, nullptr);
    length_ = std::exchange(o.length_, 0);
  }
  return *this;
}

void MappedFile::reset() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
  (void)file_.close();
}

Result<MappedFile> MappedFile::map(File file) {
  auto size = file.size();
  if (!size.ok()) return fail(std::move(size).error());
  // mmap refuses a zero length, so an empty file gets its own message here.
  if (*size == 0) return fail("map " + file.path().string() + ": file is empty");
  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return fail(io_error_text("map", file.path(), errno));
  MappedFile m;
  m.file_ = std::move(file);
  m.data_ = static_cast<uint8_t*>(p);
  m.length_ = static_cast<size_t>(*size);
  return m;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path, int flags, uint64_t min_length) {
  auto file = File::open(path, flags, 0644);
  if (!file.ok()) return fail(std::move(file).error());
  Status grown = allocate_file_length(*file, min_length);
  if (!grown.ok()) return fail(std::move(grown).error());
  return map(std::move(*file));
}

Status MappedFile::flush() const { return flush_range(0, length_); }

Status MappedFile::flush_range(uint64_t offset, uint64_t length) const {
  if (data_ == nullptr || offset >= length_ || length == 0) return {};
  // Clamping length before adding keeps offset + length from wrapping: in a 10000-byte mapping,
  // offset 5000 with a huge length gives end 10000.
  const uint64_t end = std::min<uint64_t>(length_, offset + std::min<uint64_t>(length, length_ - offset));
  // msync takes a page-aligned start; the mapping itself starts on a page.
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounds down to the page: with 4096-byte pages, offset 5000 starts at 4096.
  const uint64_t start = offset / page * page;
  if (::msync(data_ + start, static_cast<size_t>(end - start), MS_SYNC) != 0) {
    return fail(io_error_text("flush", file_.path(), errno));
  }
  return {};
}

}  // namespace brain_core
