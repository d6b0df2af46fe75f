// zstd compression of archive payloads: one frame per payload, compressed and
// decompressed in memory with contexts reused across calls.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace brain_core {

class ZstdCodec {
 public:
  ZstdCodec();
  ~ZstdCodec();
  ZstdCodec(const ZstdCodec&) = delete;
  ZstdCodec& operator=(const ZstdCodec&) = delete;

  // One zstd frame of `input` at `level`; nothing when compression fails.
  std::optional<Bytes> compress(ByteView input, int level);
  // The content of one zstd frame, which must be exactly `expected_size`
  // bytes long. The output never grows past that size, whatever the frame
  // claims, and memory is taken only as output actually arrives.
  Result<Bytes> decompress(ByteView frame, uint64_t expected_size);

 private:
  void* cctx_ = nullptr;  // ZSTD_CCtx
  void* dctx_ = nullptr;  // ZSTD_DCtx
};

}  // namespace brain_core
