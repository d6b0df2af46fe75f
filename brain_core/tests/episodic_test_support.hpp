// Helpers shared by the episodic store's tests.
#pragma once

#include <cstdint>
#include <functional>

#include "core/bytes.hpp"
#include "core/endian.hpp"
#include "core/memory_id.hpp"
#include "episodic/graph_file.hpp"
#include "episodic/store.hpp"
#include "episodic/vector_index.hpp"

namespace brain_core {

// Distinct ids whose vector-index keys (bytes 8..15) differ too; bytes 0..3
// hold n, so a hit's id gives its number back.
inline MemoryId episodic_test_id(uint32_t n) {
  MemoryId id;
  store_le32(id.bytes.data(), n);
  store_le32(id.bytes.data() + 12, n);
  id.bytes[8] = 0x80;
  return id;
}

// The index's file streamed as a checkpoint streams it, in chunks of about
// `chunk_bytes`, with `between` run after each chunk (nothing else uses the
// index while a chunk is copied). Empty when the stream failed.
inline Bytes streamed_graph_file(EpisodicVectorIndex& index, size_t chunk_bytes = size_t{1} << 20,
                                 const std::function<void()>& between = {}) {
  Bytes file;
  auto written = stream_saved_graph(
      index.begin_stream(), chunk_bytes,
      [&](bool upper, size_t from, size_t to, Bytes& out) {
        return upper ? index.stream_upper(from, to, out) : index.stream_blocks(from, to, out);
      },
      [&](ByteView bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
        return Status{};
      },
      between);
  if (!written.ok() || written->size != file.size()) return {};
  return file;
}

// The store's full files streamed as a checkpoint streams them (each chunk
// under the graph's gate held shared); `between` runs after each chunk.
struct StreamedStore {
  Bytes entries, graph;
};
inline StreamedStore streamed_store(EpisodicStore& store, size_t chunk_bytes = size_t{1} << 20,
                                    const std::function<void()>& between = {}) {
  StreamedStore out;
  EpisodicStreamStart start = episodic_begin_stream(store);
  out.entries = std::move(start.entries);
  auto written = stream_saved_graph(
      start.graph, chunk_bytes,
      [&](bool upper, size_t from, size_t to, Bytes& bytes) {
        EpisodicStreamHold hold = episodic_stream_hold(store);
        return upper ? hold.upper(from, to, bytes) : hold.blocks(from, to, bytes);
      },
      [&](ByteView bytes) {
        out.graph.insert(out.graph.end(), bytes.begin(), bytes.end());
        return Status{};
      },
      between);
  if (!written.ok()) out.graph.clear();
  return out;
}

}  // namespace brain_core
