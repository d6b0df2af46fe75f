/*
 * Moves a streamed file's buffered bytes out in chunks, keeping the caller's running length and
 * checksum in step with them.
 */
#include "mas/snapshot/snapshot_stream.hpp"

#include <utility>

#include "core/digest.hpp"

namespace brain_core {

Status spill_described(CodecWriter& buffer, size_t chunk, bool force, uint64_t& size, uint32_t& crc,
                       const std::function<Status(ByteView)>& append) {
  if (buffer.size() == 0 || (!force && buffer.size() < chunk)) return {};
  Bytes bytes = std::move(buffer).take();
  // A quarter over, since the spill comes only after a write has reached the limit: 1.25 MiB for a
  // 1 MiB chunk.
  buffer = CodecWriter(chunk + chunk / 4);
  crc = crc32_update(crc, bytes);
  size += bytes.size();
  return append(bytes);
}

}  // namespace brain_core
