// The IVF-PQ vector index of the semantic store: a coarse quantizer (`IVFIndex`) splits the space into
// `nlist` cells, each with an inverted list of stored positions; a product quantizer (`ProductQuantizer`)
// compresses every stored vector to `m` one-byte codes; a search ranks the `nprobe` cells nearest the
// query, gathers the positions filed under them (every position when they hold fewer than asked for)
// and scores each by asymmetric distance from a per-query table. Training is deterministic (k-means++
// from a generator seeded by the data size, then one Lloyd pass). The index has no lock and no thread
// of its own; training may use the oneTBB pool without changing its result.
//
// Sub-vector i of a vector is its components [i x dsub, (i + 1) x dsub) (dsub = floor(dim / m)); the
// last dim mod m components belong to no sub-vector and only the coarse quantizer sees them. A vector
// shorter than the index's dimension is read only as far as it goes: missing components contribute
// nothing to any distance or sum. Every operation stays within the shapes it finds (counts of lists,
// centroids, codebooks, codewords and codes), so a decoded index whose shapes disagree is never read out
// of bounds; `ivfpq_shape_error` tells a caller whether a decoded index is consistent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "ivf_pq/kmeans.hpp"
#include "ivf_pq/l2.hpp"
#include "ivf_pq/pq_codes.hpp"

namespace brain_core {

struct IVFConfig {
  uint64_t nlist = 256;
  uint64_t nprobe = 16;
  bool operator==(const IVFConfig&) const = default;
};

struct IVFIndex {
  Centroids centroids;                        // nlist vectors once trained, empty before
  std::vector<std::vector<uint64_t>> lists;   // nlist inverted lists of positions into `codes`
  IVFConfig config;
  uint64_t dim = 0;
  bool operator==(const IVFIndex&) const = default;
};

struct PQConfig {
  uint64_t m = 8;      // sub-quantizers
  uint64_t nbits = 8;  // carried, never read
  uint64_t ksub = 256; // codewords per sub-quantizer
  bool operator==(const PQConfig&) const = default;
};

struct ProductQuantizer {
  std::vector<Centroids> codebooks;  // m codebooks of ksub codewords of dsub floats
  PQConfig config;
  uint64_t dim = 0;
  uint64_t dsub = 0;
  bool operator==(const ProductQuantizer&) const = default;
};

struct IVFPQIndex {
  IVFIndex ivf;
  ProductQuantizer pq;
  PQCodes codes;  // one m-byte code per added vector; its place in this list is its position
  bool operator==(const IVFPQIndex&) const = default;
};

struct IVFPQHit {
  uint64_t position = 0;
  float distance = 0.0f;
  bool operator==(const IVFPQHit&) const = default;
};

// An empty untrained index: no centroids, nlist empty lists, the quantizer of `pq_new`, no codes.
IVFPQIndex ivfpq_new(uint64_t dim, uint64_t nlist, uint64_t nprobe, PQConfig pq);
// dsub = floor(dim / m) (0 when m is 0) and m codebooks of ksub zero codewords.
ProductQuantizer pq_new(uint64_t dim, PQConfig config);

// Seeds nlist centroids with k-means++ and moves them by one Lloyd pass; lists and codes untouched.
// No vectors: nothing changes.
void coarse_train(IVFIndex& ivf, std::span<const VectorView> vectors,
                  Parallelism parallelism = Parallelism::parallel);
// The same for each sub-quantizer's codebook over the sub-vectors. No vectors: nothing changes.
void pq_train(ProductQuantizer& pq, std::span<const VectorView> vectors,
              Parallelism parallelism = Parallelism::parallel);

// Sub-vector i of v, cut short where v ends (possibly empty).
VectorView pq_subvector(const ProductQuantizer& pq, VectorView v, size_t i);
// The m-byte code: per sub-quantizer the nearest codeword (L2, first on ties; 0 with no codewords).
Bytes pq_encode(const ProductQuantizer& pq, VectorView v);

// Files one vector: appends its code (its position is the number of codes before it) and files the
// position in the list of its nearest centroid among the first min(nlist, centroids) ones.
void ivfpq_add(IVFPQIndex& index, VectorView v);
// The same as ivfpq_add on each vector in order, with the encoding spread over the pool.
void ivfpq_add_all(IVFPQIndex& index, std::span<const VectorView> vectors,
                   Parallelism parallelism = Parallelism::parallel);

// Vectors encoded by an index's quantizers but not yet filed: per vector its code and its cell (the
// nearest centroid, as ivfpq_add chooses it).
struct IVFPQEncoded {
  PQCodes codes;
  std::vector<uint32_t> cells;
};
// Encodes the vectors without changing the index (only its quantizers are read, so this may run
// while another thread reads the same index).
IVFPQEncoded ivfpq_encode(const IVFPQIndex& index, std::span<const VectorView> vectors,
                          Parallelism parallelism = Parallelism::parallel);
// Files one encoded vector at the next position (what ivfpq_add does after encoding).
void ivfpq_file(IVFPQIndex& index, ByteView code, uint32_t cell);

// The first nprobe cell numbers ranked by L2 distance from q to every centroid (stable: equal
// distances keep centroid order; NaN after every number).
std::vector<uint64_t> ivf_rank_lists(const IVFIndex& ivf, VectorView q);
// The positions filed under the given cells (cells without a list skipped), ascending, no duplicates.
std::vector<uint64_t> ivf_gather_candidates(const IVFIndex& ivf, std::span<const uint64_t> cells);
// table[i][c] = squared L2 between sub-vector i of q and codeword c of codebook i.
std::vector<std::vector<float>> pq_distance_table(const ProductQuantizer& pq, VectorView q);
// The asymmetric distance of each position: +infinity without a code, otherwise the square root of the
// table entries its code bytes select (bytes past m, or naming no codeword, add nothing).
std::vector<float> pq_adc_distances(const IVFPQIndex& index, const std::vector<std::vector<float>>& table,
                                    std::span<const uint64_t> positions);
// Up to k (position, distance) pairs, nearest first (stable: ties keep ascending position; NaN last).
std::vector<IVFPQHit> ivfpq_search(const IVFPQIndex& index, VectorView q, size_t k);
// The same among the positions `keep` accepts: the probed cells' accepted positions, or every accepted
// position when those are fewer than k.
std::vector<IVFPQHit> ivfpq_search(const IVFPQIndex& index, VectorView q, size_t k,
                                   const std::function<bool(uint64_t)>& keep);
// Up to k of the given positions (ascending, no duplicates), nearest first, each scored like a search
// scores it, whichever cell it is filed under.
std::vector<IVFPQHit> ivfpq_search_among(const IVFPQIndex& index, VectorView q, std::span<const uint64_t> positions,
                                         size_t k);

// A search layout of an index, derived from it and never saved: beside each inverted list, the codes of
// its positions in one contiguous block (m bytes each, in the list's order), so that a search reads the
// probed lists front to back instead of chasing one allocation per code. `ivfpq_scan_layout_sync` keeps
// it in step with positions appended since (ivfpq_add, ivfpq_add_all); an index rebuilt or replaced
// needs a fresh layout. A layout that finds the index damaged (codes of another length, positions filed
// twice or outside the codes) is left unusable, and searches then take the general path.
//
// The layout also holds the centroids and each codebook's selectable codewords component-major
// (`LaneBlocks`), so the query's distances to them are computed many at a time with the same values;
// they are laid out when the layout is first synced, so an index retrained since needs a fresh layout.
struct IVFPQScanLayout {
  bool usable = true;
  size_t m = 0;                               // code bytes per position
  size_t codes_seen = 0;                      // index codes covered
  std::vector<size_t> filed;                  // per list: how many of its positions are laid out
  std::vector<std::vector<uint8_t>> blocks;   // per list: filed[c] x m code bytes
  std::shared_ptr<const LaneBlocks> centroids;               // null when they differ in length
  std::vector<std::shared_ptr<const LaneBlocks>> codewords;  // per sub-quantizer; null as above
  // Where each laid-out position is filed: position p is lists[cell_of[p]][slot_of[p]], and its code
  // bytes sit at slot_of[p] x m in that list's block. Lets a removal find it without a search.
  std::vector<uint32_t> cell_of;
  std::vector<uint32_t> slot_of;
};

// Lays out the positions appended to the index's lists since the last call (all of them the first time).
void ivfpq_scan_layout_sync(IVFPQScanLayout& layout, const IVFPQIndex& index);
// Whether the layout covers exactly the index's present lists and codes.
bool ivfpq_scan_layout_current(const IVFPQScanLayout& layout, const IVFPQIndex& index);

// The result of ivfpq_search (with `keep` when given) computed through a current layout: one distance
// table of 256 entries per sub-quantizer, one pass over the probed lists' code blocks and a bounded
// selection of the k nearest, without allocating per candidate. A layout that is not current or usable,
// or probed lists holding fewer than k accepted positions, take the general path with the same result.
std::vector<IVFPQHit> ivfpq_search(const IVFPQIndex& index, const IVFPQScanLayout& layout, VectorView q, size_t k,
                                   const std::function<bool(uint64_t)>* keep = nullptr);

// Removes position p in place, without retraining: its code and its list entry go, and the last
// position takes its number (its code moves to p and its list entry is renamed), so positions stay
// dense and the owner moves its own last entry into p the same way. The layout follows when it is
// current; otherwise the lists are searched and the layout is left unusable (searches then take the
// general path). A position past the codes changes nothing.
void ivfpq_swap_remove(IVFPQIndex& index, IVFPQScanLayout& layout, uint64_t p);
// The list position p is filed in: found through the layout when it is current, otherwise by searching
// the lists; nothing when it is in none.
std::optional<size_t> ivfpq_cell_of(const IVFPQIndex& index, const IVFPQScanLayout& layout, uint64_t p);

// Why the index's shapes disagree with each other (lists, centroids, codebooks, codewords, codes,
// dimensions), or nothing when they agree. A caller that decodes an index from a file checks this
// before trusting it.
std::optional<std::string> ivfpq_shape_error(const IVFPQIndex& index);

}  // namespace brain_core
