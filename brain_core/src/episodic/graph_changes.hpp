// What changed in the vector index's saved form since it was last written,
// as a delta piece's payload (layout in graph_changes.cpp), and the pieces
// applied to a saved form read from its full file.
//
// The index's graph is watched without hooks into the library: the tracker
// keeps, per element, a 64-bit hash of its level-0 links (count word, both
// removal marks, neighbours) and of its upper-level links as last written,
// and a gather hashes every element again (side by side over the oneTBB
// pool: about 130 bytes an element) and takes those whose hashes differ,
// the elements added since, the vectors a held key replaced (the index
// reports them: only its owner changes a held key's floats) and the header.
// An element whose only change is its links is written as its links, never
// as its whole block.
//
// The pass over every element may run ahead of the gather, beside the
// searches (scan): the gather then takes the scan's findings instead of
// hashing every element again, provided the graph did not change in
// between, which its owner vouches for, and the written state is the one
// the scan compared with, which the tracker checks.
//
// The tracker's hashes move on only when the caller says the piece is
// written (commit): a piece that never reaches the disk leaves them where
// they were, and the next gather takes its changes again.
//
// A gather writes its payload into a buffer it was given (offer, or the
// buffer of a piece handed back by recycle) when it has room: the new
// elements make a piece of megabytes (about 3 KB an element at 768
// dimensions), and the pages of a fresh buffer would each be faulted in
// under the hold the gather runs in, which searches wait for. room_wanted
// says how large a buffer the next gather would want, for its owner to
// make one (pages touched) before that hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "episodic/graph_file.hpp"

namespace brain_core {

// A gathered piece and what the tracker takes on when it is written.
struct GraphPiece {
  Bytes payload;
  // Nothing changed since the last written piece (the payload then says
  // only that).
  bool empty = true;
  // The tracker's state after the piece.
  SavedGraphHeader header;
  std::vector<std::pair<uint32_t, uint64_t>> links_hashes, upper_hashes;
  // The replaced vectors the piece carries (handed back when it is not
  // written).
  std::vector<uint32_t> vectors;
  // The changed elements were those of a scan made ahead of the gather.
  bool scan_taken = false;
};

// The elements a pass over the whole graph found changed since the written
// state: their new hashes, in ascending order.
struct GraphScan {
  SavedGraphHeader header;
  // The written state it compared with (GraphChangeTracker's own count).
  uint64_t written_state = 0;
  std::vector<std::pair<uint32_t, uint64_t>> links_hashes, upper_hashes;
};

class GraphChangeTracker {
 public:
  // Whether a written state is known to gather against.
  bool tracking() const { return tracking_; }
  // The written state is `source` as it is now.
  void track_from(const SavedGraphSource& source);
  // The written state is a file being streamed from the graph while it
  // changes: `file` is its header (its count the elements it holds), and
  // each element's lists are what note_links and note_upper say was written
  // for it, once it is. Until every element below the count is noted, a
  // gather is wrong; each element is noted by one thread at a time.
  void track_stream(const SavedGraphHeader& file);
  void note_links(size_t i, uint64_t hash) { links_[i] = hash; }
  void note_upper(size_t i, uint64_t hash) { upper_[i] = hash; }
  // The written state's header.
  const SavedGraphHeader& written_header() const { return header_; }
  void stop() {
    const uint64_t state = written_state_ + 1;
    *this = GraphChangeTracker();
    written_state_ = state;
  }
  // The pass over every element that a gather makes, on its own: it reads
  // `source` and the written state only, so it may run beside other
  // readers. Nothing may change `source` meanwhile.
  GraphScan scan(const SavedGraphSource& source) const;
  // What changed since the written state: `replaced` lists the elements
  // whose vectors a held key replaced (in any order, repeats allowed).
  // Nothing may change `source` meanwhile. With `scanned`, a scan of
  // `source` as it is now (the caller's word: the graph has not changed
  // since), its findings are taken instead of a pass of its own when the
  // written state and the header are still the ones it saw.
  GraphPiece gather(const SavedGraphSource& source, std::span<const uint32_t> replaced,
                    GraphScan* scanned = nullptr);
  // The piece is written: its state is the written one.
  void commit(const GraphPiece& piece);
  // A piece done with (written or not): its payload's buffer is kept for
  // the next gather, unless it is larger than kKeptPayloadBytes.
  void recycle(GraphPiece&& piece);
  static constexpr size_t kKeptPayloadBytes = size_t{64} << 20;
  // The bytes the next gather's buffer should hold when about `added`
  // elements were added since the written state; 0 when the buffer kept
  // holds that many already (or nothing is tracked).
  size_t room_wanted(size_t added) const;
  // A buffer for the next gather, kept when it holds more than the one kept.
  void offer(Bytes buffer);

 private:
  bool tracking_ = false;
  // Moves on whenever the written state does.
  uint64_t written_state_ = 0;
  SavedGraphHeader header_;
  std::vector<uint64_t> links_, upper_;
  Bytes kept_payload_;
  // The bytes of the last piece with new elements, for each of them.
  size_t bytes_per_added_ = 0;
};

// Applies a piece's payload to `image` (a full file parsed in place, maybe
// patched by earlier pieces): the image's elements then point into
// `payload`, which must outlive it. A payload that does not fit the image
// (another element count, an element out of range, a length that is not
// the element's) is refused with why, and the image is left as it was.
Status apply_graph_piece(SavedGraphImage& image, ByteView payload);

}  // namespace brain_core
