// episodic.hnsw: the HNSW library's own index format (version 0.6.2), as its
// saveIndex writes it and its loadIndex reads it. All integers little-endian.
//
//   offset  width  field
//        0      8  offsetLevel0: 0
//        8      8  max_elements: the room the graph had when saved
//       16      8  element count n
//       24      8  bytes per element: level-0 links + floats + 8
//       32      8  label offset in an element: level-0 links + floats
//       40      8  data offset in an element: the level-0 links' length,
//                  maxM0 x 4 + 4
//       48      4  max level (signed; -1 for an empty graph)
//       52      4  entry point
//       56      8  maxM: neighbours per upper-level list
//       64      8  maxM0: neighbours in the level-0 list
//       72      8  M
//       80      8  level multiplier (f64)
//       88      8  ef_construction
//       96         n elements of bytes-per-element bytes, each:
//                    u16 neighbour count, a byte whose bit 0 is the
//                    library's own removal mark, a byte whose bit 0 is this
//                    index's removal mark, maxM0 u32 neighbours (unused ones
//                    as they happen to be);
//                    the vector (dim f32);
//                    the u64 label
//                  then per element, in order: u32 L, the byte length of its
//                    upper-level links (0 for an element on level 0 only),
//                    and L bytes: per level 1, 2, ... a u32 count word and
//                    maxM u32 neighbours (L = levels x (maxM x 4 + 4))
//
// The library trusts the file: a damaged header or length word would make
// it allocate wildly or read outside its arrays, so a header is checked
// against the dimension and the file's length before anything is sized from
// it, and the upper-level lengths against the file before they are used.
#include "episodic/graph_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/digest.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"

namespace brain_core {
namespace {

// Levels are drawn as -ln(u) / ln(M); beyond this a file is damaged.
constexpr int kMaxSavedLevel = 64;

}  // namespace

SavedGraphHeader parse_saved_graph_header(const uint8_t* p) {
  SavedGraphHeader h;
  h.offset_level0 = load_le64(p);
  h.max_elements = load_le64(p + 8);
  h.count = load_le64(p + 16);
  h.bytes_per_element = load_le64(p + 24);
  h.label_offset = load_le64(p + 32);
  h.data_offset = load_le64(p + 40);
  h.max_level = static_cast<int32_t>(load_le32(p + 48));
  h.entry_point = load_le32(p + 52);
  h.max_m = load_le64(p + 56);
  h.max_m0 = load_le64(p + 64);
  h.m = load_le64(p + 72);
  h.mult = std::bit_cast<double>(load_le64(p + 80));
  h.ef_construction = load_le64(p + 88);
  return h;
}

void encode_saved_graph_header(const SavedGraphHeader& h, uint8_t* out) {
  store_le64(out, h.offset_level0);
  store_le64(out + 8, h.max_elements);
  store_le64(out + 16, h.count);
  store_le64(out + 24, h.bytes_per_element);
  store_le64(out + 32, h.label_offset);
  store_le64(out + 40, h.data_offset);
  store_le32(out + 48, static_cast<uint32_t>(h.max_level));
  store_le32(out + 52, h.entry_point);
  store_le64(out + 56, h.max_m);
  store_le64(out + 64, h.max_m0);
  store_le64(out + 72, h.m);
  store_le64(out + 80, std::bit_cast<uint64_t>(h.mult));
  store_le64(out + 88, h.ef_construction);
}

Status check_saved_graph_header(const SavedGraphHeader& h, uint64_t file_size, size_t dim) {
  if (h.offset_level0 != 0 || h.max_m == 0 || h.max_m > 10000 || h.max_m0 == 0 || h.max_m0 > 0xFFFF ||
      h.m == 0 || h.m > 10000 || !(h.mult > 0.0 && h.mult <= 10.0) || h.ef_construction == 0 ||
      h.ef_construction > (uint64_t{1} << 24)) {
    return fail("vector index is damaged: bad graph parameters");
  }
  const uint64_t links0 = h.max_m0 * 4 + 4;
  if (h.data_offset != links0 || h.label_offset < h.data_offset || h.bytes_per_element != h.label_offset + 8) {
    return fail("vector index is damaged: bad element layout");
  }
  if (h.label_offset - h.data_offset != uint64_t{dim} * sizeof(float)) {
    return fail("vector index holds vectors of " + std::to_string((h.label_offset - h.data_offset) / sizeof(float)) +
                " floats, expected " + std::to_string(dim));
  }
  if (file_size < kSavedGraphHeaderBytes || h.count > (file_size - kSavedGraphHeaderBytes) / h.bytes_per_element) {
    return fail("vector index is damaged: more elements than the file holds");
  }
  if (h.count > 0 && (h.entry_point >= h.count || h.max_level < 0 || h.max_level > kMaxSavedLevel)) {
    return fail("vector index is damaged: bad entry point");
  }
  if (h.count > h.max_elements || h.count > UINT32_MAX) return fail("vector index is damaged: bad element count");
  return {};
}

Result<SavedGraphImage> parse_saved_graph(ByteView file, size_t dim) {
  if (file.size() < kSavedGraphHeaderBytes) return fail("vector index is damaged: file shorter than its header");
  SavedGraphImage image;
  image.head = parse_saved_graph_header(file.data());
  const SavedGraphHeader& h = image.head;
  if (Status s = check_saved_graph_header(h, file.size(), dim); !s.ok()) return fail(std::move(s).error());
  const size_t n = h.count;
  image.elements.resize(n);
  const uint8_t* block = file.data() + kSavedGraphHeaderBytes;
  for (size_t i = 0; i < n; ++i, block += h.bytes_per_element) {
    SavedGraphElement& e = image.elements[i];
    e.links0 = block;
    e.floats = block + h.data_offset;
    e.label = block + h.label_offset;
  }
  uint64_t at = kSavedGraphHeaderBytes + n * h.bytes_per_element;
  const uint64_t level_bytes = h.upper_level_bytes();
  for (size_t i = 0; i < n; ++i) {
    if (file.size() - at < 4) return fail("vector index is damaged: upper-level links cut short");
    const uint32_t length = load_le32(file.data() + at);
    at += 4;
    if (length % level_bytes != 0 || length / level_bytes > static_cast<uint64_t>(kMaxSavedLevel) ||
        file.size() - at < length) {
      return fail("vector index is damaged: bad upper-level links");
    }
    image.elements[i].upper = file.data() + at;
    image.elements[i].upper_bytes = length;
    at += length;
  }
  if (at != file.size()) return fail("vector index is damaged: bytes after its last element");
  return image;
}

uint64_t saved_graph_length(const SavedGraphSource& source) {
  const SavedGraphHeader& h = source.header();
  uint64_t total = kSavedGraphHeaderBytes + h.count * h.bytes_per_element;
  for (size_t i = 0; i < h.count; ++i) total += 4 + uint64_t{source.element(i).upper_bytes};
  return total;
}

void write_saved_graph_elements(const SavedGraphSource& source, size_t from, size_t to, uint8_t* out) {
  const SavedGraphHeader& h = source.header();
  const size_t links = h.links0_bytes(), floats = h.float_bytes();
  for (size_t i = from; i < to; ++i) {
    const SavedGraphElement e = source.element(i);
    std::memcpy(out, e.links0, links);
    std::memcpy(out + links, e.floats, floats);
    std::memcpy(out + links + floats, e.label, 8);
    out += h.bytes_per_element;
  }
}

size_t write_saved_graph_upper(const SavedGraphSource& source, size_t i, uint8_t* out) {
  const SavedGraphElement e = source.element(i);
  store_le32(out, e.upper_bytes);
  if (e.upper_bytes != 0) std::memcpy(out + 4, e.upper, e.upper_bytes);
  return 4 + size_t{e.upper_bytes};
}

Result<SavedGraphWritten> write_saved_graph(const SavedGraphSource& source,
                                            const std::function<Status(ByteView)>& append,
                                            const std::function<void()>& on_progress) {
  auto written = stream_saved_graph(
      source.header(), size_t{1} << 20,
      [&](bool upper, size_t from, size_t to, Bytes& out) {
        const size_t start = out.size();
        if (!upper) {
          out.resize(start + (to - from) * source.header().bytes_per_element);
          write_saved_graph_elements(source, from, to, out.data() + start);
          return Status{};
        }
        size_t length = 0;
        for (size_t i = from; i < to; ++i) length += 4 + size_t{source.element(i).upper_bytes};
        out.resize(start + length);
        uint8_t* p = out.data() + start;
        for (size_t i = from; i < to; ++i) p += write_saved_graph_upper(source, i, p);
        return Status{};
      },
      append, on_progress);
  if (!written.ok()) return written;
  if (const uint64_t want = saved_graph_length(source); written->size != want) {
    return fail("vector index save wrote " + std::to_string(written->size) + " bytes, expected " +
                std::to_string(want));
  }
  return written;
}

Result<SavedGraphWritten> save_saved_graph(const SavedGraphSource& source, const std::filesystem::path& path) {
  auto out = AtomicFileWriter::open(path);
  if (!out.ok()) return fail(std::move(out).error());
  auto written = write_saved_graph(source, [&](ByteView bytes) { return out->append(bytes); });
  if (!written.ok()) return written;
  if (Status s = out->commit(); !s.ok()) return fail(std::move(s).error());
  return written;
}

Result<SavedGraphWritten> stream_saved_graph(const SavedGraphHeader& h, size_t chunk_bytes,
                                             const SavedGraphChunkCopy& copy,
                                             const std::function<Status(ByteView)>& append,
                                             const std::function<void()>& between) {
  SavedGraphWritten written{0, crc32_init()};
  Bytes chunk;
  auto put = [&]() -> Status {
    written.crc = crc32_update(written.crc, chunk);
    written.size += chunk.size();
    Status s = append(chunk);
    chunk.clear();
    if (s.ok() && between) between();
    return s;
  };
  chunk.resize(kSavedGraphHeaderBytes);
  encode_saved_graph_header(h, chunk.data());
  // An element's upper-level part is most often its length word alone.
  for (const bool upper : {false, true}) {
    const uint64_t element = upper ? 4 + h.upper_level_bytes() : h.bytes_per_element;
    const size_t per_chunk = std::max<size_t>(1, chunk_bytes / element);
    for (size_t from = 0; from < h.count; from += per_chunk) {
      const size_t to = std::min<size_t>(h.count, from + per_chunk);
      if (Status s = copy(upper, from, to, chunk); !s.ok()) return fail(std::move(s).error());
      if (Status s = put(); !s.ok()) return fail(std::move(s).error());
    }
  }
  if (!chunk.empty()) {
    if (Status s = put(); !s.ok()) return fail(std::move(s).error());
  }
  return written;
}

uint64_t saved_graph_hash(const uint8_t* p, size_t n) {
  // Word by word, multiplied and rotated, then mixed: a change anywhere in a
  // list changes the hash but for odds of 2^-64.
  constexpr uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t h = n * k1;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = std::rotl(h ^ (w * k2), 31) * k1;
  }
  uint64_t tail = 0;
  if (i < n) std::memcpy(&tail, p + i, n - i);
  h = std::rotl(h ^ (tail * k2), 31) * k1;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

}  // namespace brain_core
