// episodic.hnsw, the vector index's file, in the HNSW library's own layout
// (see graph_file.cpp), read and written without the library: a graph's
// saved form is a header and, per element, where its parts lie (its level-0
// links, floats, label and upper-level links). The live index, a file mapped
// in place and a file patched by delta pieces (episodic/graph_changes.hpp)
// all give one, and one writer turns any of them into the file's bytes, so
// every way of writing the file writes the same bytes for the same graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace brain_core {

inline constexpr size_t kSavedGraphHeaderBytes = 96;

// The file's header, field by field.
struct SavedGraphHeader {
  uint64_t offset_level0 = 0;
  uint64_t max_elements = 0;
  uint64_t count = 0;
  uint64_t bytes_per_element = 0;
  uint64_t label_offset = 0;
  uint64_t data_offset = 0;
  int32_t max_level = -1;
  uint32_t entry_point = 0;
  uint64_t max_m = 0;
  uint64_t max_m0 = 0;
  uint64_t m = 0;
  double mult = 0;
  uint64_t ef_construction = 0;

  // An element's level-0 links (count word and neighbours).
  uint64_t links0_bytes() const { return data_offset; }
  // One upper level's links (count word and neighbours).
  uint64_t upper_level_bytes() const { return max_m * 4 + 4; }
  uint64_t float_bytes() const { return label_offset - data_offset; }
  bool operator==(const SavedGraphHeader&) const = default;
};

SavedGraphHeader parse_saved_graph_header(const uint8_t* p);
void encode_saved_graph_header(const SavedGraphHeader& h, uint8_t* out);
// Checks a header against the dimension and the length of the file it
// opens, before anything is sized from it.
Status check_saved_graph_header(const SavedGraphHeader& h, uint64_t file_size, size_t dim);

// Where one element's parts lie. `floats` are little-endian f32 (the
// machine's own layout: this code runs on little-endian machines only).
struct SavedGraphElement {
  const uint8_t* links0 = nullptr;  // header.links0_bytes()
  const uint8_t* floats = nullptr;  // header.float_bytes()
  const uint8_t* label = nullptr;   // 8 bytes
  const uint8_t* upper = nullptr;   // upper_bytes
  uint32_t upper_bytes = 0;         // a multiple of header.upper_level_bytes()
};

// A graph's saved form. Implementations answer element(i) for i below the
// header's count, safely from several threads at once.
class SavedGraphSource {
 public:
  virtual ~SavedGraphSource() = default;
  virtual const SavedGraphHeader& header() const = 0;
  virtual SavedGraphElement element(size_t i) const = 0;
};

// A saved form held as a list: a file parsed in place, then patched.
struct SavedGraphImage final : SavedGraphSource {
  SavedGraphHeader head;
  std::vector<SavedGraphElement> elements;
  const SavedGraphHeader& header() const override { return head; }
  SavedGraphElement element(size_t i) const override { return elements[i]; }
};

// The file's bytes parsed in place (they must outlive the image): the
// header checked against `dim` and the length, every element's upper-level
// links found and checked to stay in the file and hold whole levels.
Result<SavedGraphImage> parse_saved_graph(ByteView file, size_t dim);

// The file's length for `source`.
uint64_t saved_graph_length(const SavedGraphSource& source);
// Elements [from, to) as the file holds them, at `out`.
void write_saved_graph_elements(const SavedGraphSource& source, size_t from, size_t to, uint8_t* out);
// Element i's length word and upper-level links, at `out`; the bytes written.
size_t write_saved_graph_upper(const SavedGraphSource& source, size_t i, uint8_t* out);

// A file written from `source`: its length and CRC-32, taken while writing.
struct SavedGraphWritten {
  uint64_t size = 0;
  uint32_t crc = 0;
};
// Streams the file's bytes, about a megabyte at a time, to `append`, and
// checks their length; the caller puts the file in place (so that two files
// can be put in place together). `on_progress`, when set, runs after each
// megabyte or so (a test's gate).
Result<SavedGraphWritten> write_saved_graph(const SavedGraphSource& source,
                                            const std::function<Status(ByteView)>& append,
                                            const std::function<void()>& on_progress = {});
// The same to a sibling temporary of `path`, then synced, renamed over it
// and the folder synced.
Result<SavedGraphWritten> save_saved_graph(const SavedGraphSource& source, const std::filesystem::path& path);

// A file streamed from a graph that changes between its chunks
// (EpisodicVectorIndex::begin_stream): the header `h` (the count the file
// holds), then the level-0 blocks and the upper-level parts of elements
// [0, count) in chunks of about `chunk_bytes`, each copied by
// `copy(upper, from, to, out)` (appending that part of elements [from, to)
// to `out`) and handed to `append`; its length and CRC-32 taken as it is
// written. `between`, when set, runs after each chunk is appended.
using SavedGraphChunkCopy = std::function<Status(bool upper, size_t from, size_t to, Bytes& out)>;
Result<SavedGraphWritten> stream_saved_graph(const SavedGraphHeader& h, size_t chunk_bytes,
                                             const SavedGraphChunkCopy& copy,
                                             const std::function<Status(ByteView)>& append,
                                             const std::function<void()>& between = {});

// A 64-bit hash of a run of bytes, for telling a changed link list from an
// unchanged one.
uint64_t saved_graph_hash(const uint8_t* p, size_t n);

}  // namespace brain_core
