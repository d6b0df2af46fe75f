// A whole file mapped read-only, for loaders that parse a large file in
// place (a snapshot, a saved state) rather than copy it into a buffer first.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace brain_core {

class ReadOnlyMapping {
 public:
  ReadOnlyMapping() = default;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping(ReadOnlyMapping&& o) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& o) noexcept;
  ~ReadOnlyMapping();

  // Maps the whole file; an empty file is an error (nothing to map).
  Status open(const std::filesystem::path& path);
  ByteView bytes() const { return ByteView(static_cast<const uint8_t*>(data_), size_); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace brain_core
