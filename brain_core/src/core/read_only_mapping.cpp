#include "core/read_only_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "core/file_io.hpp"

namespace brain_core {

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Status ReadOnlyMapping::open(const std::filesystem::path& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (*size == 0) return fail(path.string() + " is empty");
  // Populated at once: the whole file is about to be read, and the kernel
  // reads it ahead faster than faults one page at a time would.
  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, file->fd(), 0);
  if (p == MAP_FAILED) return fail(io_error_text("mmap", path, errno));
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = p;
  size_ = static_cast<size_t>(*size);
  return {};
}

}  // namespace brain_core
