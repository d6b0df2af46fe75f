#include "core/read_only_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/digest.hpp"
#include "core/file_io.hpp"

namespace brain_core {

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      own_until_(std::exchange(o.own_until_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    own_until_ = std::exchange(o.own_until_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Status ReadOnlyMapping::open(const std::filesystem::path& path, bool read_ahead) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size == 0) return fail(path.string() + " is empty");
  // Populated at once when the whole file is about to be read and kept: the
  // kernel reads it ahead faster than faults one page at a time would. The
  // advice first asks for all of it at once, so that a file no longer in the
  // page cache is read with every request in flight rather than one
  // read-ahead window after another (a start reads its snapshots so; the
  // system may have dropped them since they were written). Only advice: a
  // failure leaves the faults to read it.
  if (read_ahead) (void)::posix_fadvise(file->fd(), 0, static_cast<off_t>(*size), POSIX_FADV_WILLNEED);
  const int flags = MAP_PRIVATE | (read_ahead ? MAP_POPULATE : 0);
  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, flags, file->fd(), 0);
  if (p == MAP_FAILED) return fail(io_error_text("mmap", path, errno));
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = p;
  size_ = static_cast<size_t>(*size);
  own_until_ = 0;
  return {};
}

void ReadOnlyMapping::release(size_t from, size_t to) const {
  // Dropped pages of the process's own would come back as zeros.
  from = std::max(from, own_until_);
  if (data_ == nullptr) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  to = std::min(to, size_);
  const size_t first = (from + page - 1) / page * page, last = to / page * page;
  // The mapping is private and never written: dropped pages come back from
  // the file unchanged, so a failed advice costs memory only.
  if (first < last) (void)::madvise(static_cast<uint8_t*>(data_) + first, last - first, MADV_DONTNEED);
}

uint32_t ReadOnlyMapping::crc32_letting_go() const {
  constexpr size_t kStretch = size_t{32} << 20;
  const ByteView all = bytes();
  uint32_t crc = crc32_init();
  for (size_t at = 0; at < all.size(); at += kStretch) {
    const size_t n = std::min(kStretch, all.size() - at);
    crc = crc32_concat(crc, crc32_parallel(all.subspan(at, n)), n);
    release(at, at + n);
  }
  return crc;
}

void ReadOnlyMapping::shrink_to(size_t n) {
  if (data_ == nullptr || n >= size_) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t keep = (n + page - 1) / page * page, whole = (size_ + page - 1) / page * page;
  if (keep < whole) ::munmap(static_cast<uint8_t*>(data_) + keep, whole - keep);
  if (n == 0) data_ = nullptr;
  size_ = n;
  own_until_ = std::min(own_until_, n);
}

Status ReadOnlyMapping::let_go_of_file() {
  if (!holds_file()) return {};
  constexpr size_t kStretch = size_t{32} << 20;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t whole = (size_ + page - 1) / page * page;
  auto* base = static_cast<uint8_t*>(data_);
  for (size_t at = own_until_; at < whole; at += kStretch) {
    const size_t n = std::min(kStretch, whole - at);
    void* copy = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return fail(io_error_text("mmap", "anonymous memory for a mapped file's bytes", errno));
    // The last page past the file's end reads as zeros in both.
    std::memcpy(copy, base + at, std::min(n, size_ - at));
    (void)::mprotect(copy, n, PROT_READ);
    // The kernel moves the copy over the stretch in one step (the address
    // space is locked for it): a reader meanwhile either reads the file's
    // page or waits and reads the copy's, the same bytes.
    void* moved = ::mremap(copy, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, base + at);
    if (moved == MAP_FAILED) {
      const int e = errno;
      ::munmap(copy, n);
      return fail(io_error_text("mremap", "a mapped file's bytes", e));
    }
    own_until_ = std::min(size_, at + n);
  }
  return {};
}

}  // namespace brain_core
