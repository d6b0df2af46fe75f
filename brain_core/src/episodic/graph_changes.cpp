// Payload of a piece of episodic.hnsw.delta (the piece's own header is the
// delta file's, mas/snapshot/delta_file.cpp). All integers little-endian;
// "element" is a u32 element number; blocks and link lists are byte for
// byte what episodic.hnsw holds for them (episodic/graph_file.cpp), with the
// sizes its header gives (level-0 links L0 = maxM0 x 4 + 4 bytes, floats
// F = dim x 4 bytes, one upper level U = maxM x 4 + 4 bytes).
//
//   offset  width  field
//        0      8  max_elements after the piece
//        8      8  element count n after the piece
//       16      4  max level after the piece (signed)
//       20      4  entry point after the piece
//       24      8  f: the element count the piece follows (elements f to
//                  n - 1 are new)
//       32      8  a: earlier elements whose level-0 links changed
//       40      8  b: earlier elements whose upper-level links changed
//       48      8  c: earlier elements whose vector was replaced
//       56         n - f blocks of the new elements, in order, each
//                    L0 + F + 8 bytes (links, floats, label)
//                  n - f times, in order: u32 length, that many bytes of
//                    the new element's upper-level links (whole levels)
//                  a times: element, L0 bytes of its level-0 links
//                  b times: element, u32 length (the element's own: levels
//                    never change), that many bytes of its upper links
//                  c times: element, F bytes of its floats
//
// Each of the last three lists names an element at most once, in ascending
// order, and only elements below f. A reader applies a piece whole or not
// at all.
#include "episodic/graph_changes.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstring>

#include "core/endian.hpp"

namespace brain_core {
namespace {

constexpr size_t kGraphPieceFixed = 56;

uint64_t links_hash_of(const SavedGraphHeader& h, const SavedGraphElement& e) {
  return saved_graph_hash(e.links0, h.links0_bytes());
}
uint64_t upper_hash_of(const SavedGraphElement& e) { return saved_graph_hash(e.upper, e.upper_bytes); }

// Reads a piece's payload front to back, refusing any read past its end.
class PieceReader {
 public:
  explicit PieceReader(ByteView b) : b_(b) {}
  bool take(uint64_t n, const uint8_t** at) {
    if (b_.size() - pos_ < n) return false;
    *at = b_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool u32(uint32_t* v) {
    const uint8_t* p = nullptr;
    if (!take(4, &p)) return false;
    *v = load_le32(p);
    return true;
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  ByteView b_;
  uint64_t pos_ = 0;
};

}  // namespace

void GraphChangeTracker::track_from(const SavedGraphSource& source) {
  const SavedGraphHeader& h = source.header();
  tracking_ = true;
  ++written_state_;
  header_ = h;
  links_.assign(h.count, 0);
  upper_.assign(h.count, 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, h.count, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const SavedGraphElement e = source.element(i);
        links_[i] = links_hash_of(h, e);
        upper_[i] = upper_hash_of(e);
      }
    });
  });
}

void GraphChangeTracker::track_stream(const SavedGraphHeader& file) {
  tracking_ = true;
  ++written_state_;
  header_ = file;
  links_.assign(file.count, 0);
  upper_.assign(file.count, 0);
}

GraphScan GraphChangeTracker::scan(const SavedGraphSource& source) const {
  const SavedGraphHeader& h = source.header();
  GraphScan out;
  out.header = h;
  out.written_state = written_state_;
  const size_t before = std::min<size_t>(header_.count, h.count), after = h.count;
  // Hashes of every element, side by side: the changed ones of each range.
  struct Range {
    std::vector<std::pair<uint32_t, uint64_t>> links, upper;
  };
  constexpr size_t kRange = 4096;
  std::vector<Range> ranges((after + kRange - 1) / kRange);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, ranges.size(), [&](size_t r) {
      for (size_t i = r * kRange; i < std::min(after, (r + 1) * kRange); ++i) {
        const SavedGraphElement e = source.element(i);
        const uint64_t links = links_hash_of(h, e), upper = upper_hash_of(e);
        const auto id = static_cast<uint32_t>(i);
        if (i >= before || links != links_[i]) ranges[r].links.emplace_back(id, links);
        if (i >= before || upper != upper_[i]) ranges[r].upper.emplace_back(id, upper);
      }
    });
  });
  for (Range& r : ranges) {
    out.links_hashes.insert(out.links_hashes.end(), r.links.begin(), r.links.end());
    out.upper_hashes.insert(out.upper_hashes.end(), r.upper.begin(), r.upper.end());
  }
  return out;
}

GraphPiece GraphChangeTracker::gather(const SavedGraphSource& source, std::span<const uint32_t> replaced,
                                      GraphScan* scanned) {
  const SavedGraphHeader& h = source.header();
  GraphPiece piece;
  piece.header = h;
  const size_t before = std::min<size_t>(header_.count, h.count), after = h.count;
  piece.scan_taken = scanned != nullptr && scanned->written_state == written_state_ && scanned->header == h;
  GraphScan found = piece.scan_taken ? std::move(*scanned) : scan(source);
  piece.links_hashes = std::move(found.links_hashes);
  piece.upper_hashes = std::move(found.upper_hashes);
  piece.vectors.assign(replaced.begin(), replaced.end());
  std::sort(piece.vectors.begin(), piece.vectors.end());
  piece.vectors.erase(std::unique(piece.vectors.begin(), piece.vectors.end()), piece.vectors.end());
  std::vector<uint32_t> old_vectors;
  for (uint32_t id : piece.vectors) {
    if (id < before) old_vectors.push_back(id);
  }
  auto old_of = [&](const std::vector<std::pair<uint32_t, uint64_t>>& all) {
    std::vector<uint32_t> out;
    for (const auto& [id, hash] : all) {
      if (id < before) out.push_back(id);
    }
    return out;
  };
  const std::vector<uint32_t> old_links = old_of(piece.links_hashes), old_upper = old_of(piece.upper_hashes);
  piece.empty = h == header_ && old_links.empty() && old_upper.empty() && old_vectors.empty();

  // Sizes first, then one buffer.
  const uint64_t l0 = h.links0_bytes(), fb = h.float_bytes();
  uint64_t size = kGraphPieceFixed + (after - before) * (h.bytes_per_element + 4);
  for (size_t i = before; i < after; ++i) size += source.element(i).upper_bytes;
  size += old_links.size() * (4 + l0) + old_vectors.size() * (4 + fb);
  for (uint32_t id : old_upper) size += 8 + source.element(id).upper_bytes;
  if (after > before) bytes_per_added_ = (size - kGraphPieceFixed) / (after - before);
  piece.payload = std::exchange(kept_payload_, Bytes());
  piece.payload.clear();
  // With room to spare: the next piece is often a little larger.
  if (piece.payload.capacity() < size) piece.payload.reserve(size + size / 4);
  piece.payload.resize(size);
  uint8_t* p = piece.payload.data();
  store_le64(p, h.max_elements);
  store_le64(p + 8, h.count);
  store_le32(p + 16, static_cast<uint32_t>(h.max_level));
  store_le32(p + 20, h.entry_point);
  store_le64(p + 24, before);
  store_le64(p + 32, old_links.size());
  store_le64(p + 40, old_upper.size());
  store_le64(p + 48, old_vectors.size());
  p += kGraphPieceFixed;
  // The new elements' blocks, side by side: a bulk load's checkpoint holds
  // many, under the hold searches wait for.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(before, after, 256), [&](const tbb::blocked_range<size_t>& r) {
      write_saved_graph_elements(source, r.begin(), r.end(), p + (r.begin() - before) * h.bytes_per_element);
    });
  });
  p += (after - before) * h.bytes_per_element;
  for (size_t i = before; i < after; ++i) p += write_saved_graph_upper(source, i, p);
  for (uint32_t id : old_links) {
    store_le32(p, id);
    std::memcpy(p + 4, source.element(id).links0, l0);
    p += 4 + l0;
  }
  for (uint32_t id : old_upper) {
    store_le32(p, id);
    p += 4 + write_saved_graph_upper(source, id, p + 4);
  }
  for (uint32_t id : old_vectors) {
    store_le32(p, id);
    std::memcpy(p + 4, source.element(id).floats, fb);
    p += 4 + fb;
  }
  return piece;
}

void GraphChangeTracker::recycle(GraphPiece&& piece) {
  if (piece.payload.capacity() <= kKeptPayloadBytes) offer(std::move(piece.payload));
}

size_t GraphChangeTracker::room_wanted(size_t added) const {
  if (!tracking_) return 0;
  // The new elements' blocks and the links of the older elements they
  // joined: as many bytes for each as the last piece took (a large store's
  // new elements join more older ones than a small store's), at least a
  // block each, a quarter and a megabyte to spare.
  const size_t per_added = std::max<size_t>(header_.bytes_per_element + 4, bytes_per_added_);
  const size_t want = kGraphPieceFixed + added * per_added * 5 / 4 + (size_t{1} << 20);
  return kept_payload_.capacity() >= want ? 0 : want;
}

void GraphChangeTracker::offer(Bytes buffer) {
  if (buffer.capacity() <= kept_payload_.capacity()) return;
  buffer.clear();
  kept_payload_ = std::move(buffer);
}

void GraphChangeTracker::commit(const GraphPiece& piece) {
  if (piece.empty) return;
  ++written_state_;
  header_ = piece.header;
  links_.resize(piece.header.count, 0);
  upper_.resize(piece.header.count, 0);
  for (const auto& [id, hash] : piece.links_hashes) links_[id] = hash;
  for (const auto& [id, hash] : piece.upper_hashes) upper_[id] = hash;
}

Status apply_graph_piece(SavedGraphImage& image, ByteView payload) {
  const SavedGraphHeader& h = image.head;
  if (payload.size() < kGraphPieceFixed) return fail("the piece is shorter than its header");
  const uint8_t* fixed = payload.data();
  SavedGraphHeader next = h;
  next.max_elements = load_le64(fixed);
  next.count = load_le64(fixed + 8);
  next.max_level = static_cast<int32_t>(load_le32(fixed + 16));
  next.entry_point = load_le32(fixed + 20);
  const uint64_t before = load_le64(fixed + 24), links = load_le64(fixed + 32), upper = load_le64(fixed + 40),
                 vectors = load_le64(fixed + 48);
  if (before != h.count) {
    return fail("it follows " + std::to_string(before) + " elements, the graph holds " + std::to_string(h.count));
  }
  if (next.count < before || next.count > next.max_elements || next.count > UINT32_MAX ||
      (next.count > 0 && (next.entry_point >= next.count || next.max_level < 0 || next.max_level > 64))) {
    return fail("its header does not describe a graph");
  }
  const uint64_t added = next.count - before, level = h.upper_level_bytes();
  const uint64_t l0 = h.links0_bytes(), fb = h.float_bytes();
  // Checked whole before anything changes.
  PieceReader in(payload.subspan(kGraphPieceFixed));
  const uint8_t* blocks = nullptr;
  if (added > (payload.size() / h.bytes_per_element) || !in.take(added * h.bytes_per_element, &blocks)) {
    return fail("its new elements are cut short");
  }
  std::vector<SavedGraphElement> fresh(added);
  for (uint64_t i = 0; i < added; ++i) {
    const uint8_t* block = blocks + i * h.bytes_per_element;
    fresh[i] = SavedGraphElement{block, block + h.data_offset, block + h.label_offset, nullptr, 0};
  }
  for (uint64_t i = 0; i < added; ++i) {
    uint32_t length = 0;
    if (!in.u32(&length) || length % level != 0 || length / level > 64 || !in.take(length, &fresh[i].upper)) {
      return fail("a new element's upper links are damaged");
    }
    fresh[i].upper_bytes = length;
  }
  struct Patch {
    uint32_t id;
    const uint8_t* at;
    uint32_t length;
  };
  // One list of earlier elements: ascending, once each, below f.
  auto read_list = [&](uint64_t count, std::vector<Patch>& out, auto&& take_body) -> bool {
    if (count > payload.size()) return false;
    out.reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
      Patch patch{};
      if (!in.u32(&patch.id) || patch.id >= before || (!out.empty() && patch.id <= out.back().id)) return false;
      if (!take_body(patch)) return false;
      out.push_back(patch);
    }
    return true;
  };
  std::vector<Patch> link_patches, upper_patches, vector_patches;
  if (!read_list(links, link_patches, [&](Patch& p) { return in.take(l0, &p.at); })) {
    return fail("its level-0 links are damaged");
  }
  if (!read_list(upper, upper_patches, [&](Patch& p) {
        return in.u32(&p.length) && p.length == image.elements[p.id].upper_bytes && in.take(p.length, &p.at);
      })) {
    return fail("its upper links are damaged");
  }
  if (!read_list(vectors, vector_patches, [&](Patch& p) { return in.take(fb, &p.at); })) {
    return fail("its vectors are damaged");
  }
  if (!in.done()) return fail("bytes after its last change");

  image.head = next;
  image.elements.insert(image.elements.end(), fresh.begin(), fresh.end());
  for (const Patch& p : link_patches) image.elements[p.id].links0 = p.at;
  for (const Patch& p : upper_patches) image.elements[p.id].upper = p.at;
  for (const Patch& p : vector_patches) image.elements[p.id].floats = p.at;
  return {};
}

}  // namespace brain_core
