// The episodic store's nearest-neighbour index: an HNSW graph over 32-bit
// float vectors with squared-L2 distance, keyed by a 64-bit label.
//
// The graph holds no copy of the vectors: each element keeps the address of
// its floats in a SharedEmbedding buffer (the engine's own, where it hands
// one over) and the index keeps that buffer alive for as long as the element
// exists, removed elements included (adds still connect through them). The
// saved file holds the vectors themselves, in the library's layout.
//
// This header is the only way into the HNSW library: its header defines
// non-inline functions, so exactly one translation unit (vector_index.cpp)
// includes it. No exception of the library leaves this class; failures come
// back as texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/embedding.hpp"
#include "core/result.hpp"
#include "episodic/graph_changes.hpp"
#include "episodic/graph_file.hpp"

namespace brain_core {

// What a load took, phase by phase (for the start-up's log line).
struct EpisodicIndexLoadTimes {
  uint64_t bytes = 0;         // the file's length
  double read_ms = 0;         // the file read (and checked against its mark) and parsed in place
  double build_ms = 0;        // floats, links and labels put into the graph
  double graph_check_ms = 0;  // every neighbour list checked to stay inside the graph
};

class EpisodicVectorIndex {
 public:
  // Graph degree, build-time and search-time candidate list lengths, and the
  // room made at creation.
  static constexpr size_t kM = 16;
  static constexpr size_t kEfConstruction = 128;
  static constexpr size_t kEfSearch = 64;
  static constexpr size_t kInitialCapacity = 1024;
  // Seeds the random levels new elements get, so that a graph built by one
  // sequence of calls is always the same graph.
  static constexpr uint64_t kLevelSeed = 100;

  ~EpisodicVectorIndex();
  EpisodicVectorIndex(EpisodicVectorIndex&&) noexcept;
  EpisodicVectorIndex& operator=(EpisodicVectorIndex&&) noexcept;

  // An empty index for vectors of `dim` floats, with room for `capacity`
  // vectors (at least the initial capacity) before it has to grow.
  static Result<EpisodicVectorIndex> create(size_t dim, size_t capacity = kInitialCapacity,
                                            uint64_t level_seed = kLevelSeed);
  // Loads an index saved by `save`. The file must hold vectors of `dim`
  // floats and a well-formed graph; anything else is refused with an error.
  // With `times`, what each phase took.
  static Result<EpisodicVectorIndex> load(const std::filesystem::path& path, size_t dim,
                                          EpisodicIndexLoadTimes* times = nullptr);
  // The index a saved form describes (a file read in place, maybe patched by
  // delta pieces), with the room it had; refused like load(). With `times`,
  // its build and check phases. With `bytes_owner`, which keeps the bytes
  // the source points into alive (a file mapped whole, pieces read in
  // place), each element's floats are read where they lie, not copied:
  // share_vectors then gives every element the engine's buffer or one of
  // its own and lets those bytes go. Without it the floats are copied.
  static Result<EpisodicVectorIndex> from_saved(const SavedGraphSource& source, size_t dim,
                                                EpisodicIndexLoadTimes* times = nullptr,
                                                std::shared_ptr<const void> bytes_owner = nullptr);

  size_t dim() const;
  // Vectors held, not counting removed ones.
  size_t size() const;
  // Slots taken in the graph, removed vectors included.
  size_t stored() const;
  size_t capacity() const;
  bool contains(uint64_t key) const;
  // The positions in `keys` of the keys the index holds no vector for (as
  // contains() says), ascending; the keys are looked up side by side.
  std::vector<size_t> lacking(std::span<const uint64_t> keys) const;
  // Bytes of memory the graph holds: its element arrays sized for capacity(),
  // the upper-level link lists, the per-element locks and the label table.
  size_t memory_bytes() const;

  // Adds the vector under `key`, or replaces the vector already stored under
  // it (a removed key comes back). Makes room first when the index is full.
  // `vector` must hold dim() floats. add_shared keeps `vector`'s buffer (no
  // copy); add copies the floats into a buffer of its own.
  Status add(uint64_t key, std::span<const float> vector);
  Status add_shared(uint64_t key, SharedEmbedding vector);
  // The same as add() on each (key, vector) pair: make_room(), then
  // add_in_room(). A key given twice keeps its last vector. The graph differs
  // from one built by add() in order, as any HNSW graph built in another
  // order does; searches find the same neighbours about as well.
  // `shared`, when set, is the vector and the buffer the index keeps;
  // otherwise the index copies `vector` into a buffer of its own.
  struct Item {
    uint64_t key;
    std::span<const float> vector;
    SharedEmbedding shared = {};
    std::span<const float> floats() const { return shared.empty() ? vector : shared.span(); }
  };
  Status add_many(std::span<const Item> items, const std::function<void()>& on_added = {});
  // Grows the graph so that every key of `items` it does not hold yet fits,
  // and replaces the vectors of the keys it holds (a graph element's vector
  // changes only while nothing reads it). Nothing else may use the index
  // meanwhile.
  Status make_room(std::span<const Item> items);
  // The vectors of `items` (room made) go in side by side over the oneTBB
  // pool, in an isolated region, so the waiting thread takes no unrelated
  // task. Keys make_room already gave these vectors are passed over; a key
  // the graph holds with another vector is refused (an error), since only
  // make_room may change a held key's vector. Safe
  // beside searches and other add_in_room calls of other keys (the library
  // locks per element); never beside growth, removal, saving or a rebuild.
  // `on_added` (may be empty) runs after each vector, on its thread. Each
  // vector must hold dim() floats.
  Status add_in_room(std::span<const Item> items, const std::function<void()>& on_added = {});
  // Whether the graph has an element for any key of `items`, removed ones
  // included: such a key's vector changes only through make_room, with the
  // index held alone.
  bool holds_any(std::span<const Item> items) const;
  // Gives back the room above the stored vectors (down to the initial
  // capacity): after a bulk load, where room grew by doubling. The next add
  // past the end grows it again.
  Status shrink_to_fit();
  // Removes `key`; an absent or already removed key is ignored. A removed
  // element keeps its place in the graph: adds still connect through it,
  // searches leave it out.
  void remove(uint64_t key);
  // Up to `count` keys, nearest first. `query` must hold dim() floats.
  // Searches may run beside add_in_room: an element being added is reached
  // only once its vector and label are written.
  Result<std::vector<uint64_t>> search(std::span<const float> query, size_t count) const;
  // The same among the keys `allow` accepts: the graph is walked as usual,
  // but only accepted keys fill the result list, so the walk goes on until
  // it holds max(count, search list length) of them or runs out of graph;
  // then the elements it could not reach are measured too, so `count`
  // accepted keys are returned whenever the index holds them.
  // A few accepted keys among many make the walk long: callers measure
  // small sets with `nearest_among` instead.
  Result<std::vector<uint64_t>> search(std::span<const float> query, size_t count,
                                       const std::function<bool(uint64_t)>& allow) const;
  // Up to `count` of the given keys that the index holds, nearest first,
  // each measured exactly (equal distances in ascending key order).
  Result<std::vector<uint64_t>> nearest_among(std::span<const float> query, std::span<const uint64_t> keys,
                                              size_t count) const;
  // A new index holding only the vectors not removed (removed vectors keep
  // their room in the graph until the index is rebuilt).
  Result<EpisodicVectorIndex> without_removed() const;
  // Makes the index keep `held(key)`'s buffer (when there is one and it
  // holds the same floats) instead of its own for each element: after a
  // load, so that a vector is kept once in memory. Floats a load left where
  // they lay (see from_saved) that no held buffer takes are copied into
  // buffers of the index's own. Returns the elements that now share.
  // Nothing else may use the index meanwhile; `held` is asked from several
  // threads at once (over the oneTBB pool).
  size_t share_vectors(const std::function<const SharedEmbedding*(uint64_t key)>& held);
  // The same over the elements from `from` on, at most `count` of them, for
  // a caller that lets the index be used between runs (each run with
  // nothing else using it): `next` is where the next run begins. Once a run
  // reaches the last element (`done`) the load's bytes are let go of; an
  // element added between runs has a buffer of its own already.
  struct SharedRun {
    size_t shared = 0;
    size_t next = 0;
    bool done = false;
  };
  SharedRun share_vectors_from(size_t from, size_t count,
                               const std::function<const SharedEmbedding*(uint64_t key)>& held);
  // Writes the index to a sibling temporary, checks its length, syncs it and
  // renames it over `path`.
  Status save(const std::filesystem::path& path) const;
  // A full file written from the index while it is in use: begin_stream
  // (nothing else uses the index) gives the file's header, the graph as it
  // is now, and tracks changes against what the stream writes; then, with
  // the owner's gate held shared (adds of new keys may go on beside; growth
  // and removals come only between calls), stream_blocks and stream_upper
  // append the file's level-0 blocks and upper-level parts of elements
  // [from, to) to `out`. Each list is copied under its element's lock (no
  // add is half-way through it) and keeps only neighbours the file holds,
  // so the file alone is a whole graph; the tracker takes the hash of what
  // was written, so the gather after the stream takes every element written
  // otherwise than it now is, and the file with that piece is the index.
  // Refused when the index is no longer the one streamed (a reset replaced
  // it).
  SavedGraphHeader begin_stream();
  Status stream_blocks(size_t from, size_t to, Bytes& out);
  Status stream_upper(size_t from, size_t to, Bytes& out);

  // What changed since a written state, for delta pieces
  // (episodic/graph_changes.hpp). Each runs while nothing else uses the
  // index. track_changes_from_now: the graph as it is now is written (a full
  // save or copy of it, or the file it was loaded from); gather_changes:
  // what changed since, as a piece; commit_changes: that piece is written;
  // return_changes: it was not (the next gather takes its changes again);
  // recycle_changes: the piece is done with, its buffer kept for the next;
  // changes_room and offer_changes_room: a buffer for the next gather made
  // beforehand (GraphChangeTracker::room_wanted and offer). scan_changes is
  // the gather's pass over every element made ahead of it: it only reads,
  // so searches may run beside it (nothing else may), and a gather given
  // it takes its findings when the index has not changed since.
  bool tracks_changes() const;
  void track_changes_from_now();
  GraphScan scan_changes() const;
  GraphPiece gather_changes(GraphScan* scanned = nullptr);
  void commit_changes(const GraphPiece& piece);
  void return_changes(const GraphPiece& piece);
  void recycle_changes(GraphPiece&& piece);
  size_t changes_room(size_t added) const;
  void offer_changes_room(Bytes buffer);

 private:
  struct Impl;
  explicit EpisodicVectorIndex(std::unique_ptr<Impl> impl);
  Status stream_check(size_t to) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brain_core
