// A snapshot file written as a stream: encoded a chunk at a time and
// described (length and CRC-32, as its mark names it) as it goes, so that it
// is never read back. The maps snapshot's and the word index's writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/result.hpp"

namespace brain_core {

// Hands what `buffer` holds to `append` once it holds `chunk` bytes (with
// `force`, whatever it holds), adding those bytes to `size` and `crc`, and
// leaves `buffer` empty with room for a chunk.
Status spill_described(CodecWriter& buffer, size_t chunk, bool force, uint64_t& size, uint32_t& crc,
                       const std::function<Status(ByteView)>& append);

}  // namespace brain_core
