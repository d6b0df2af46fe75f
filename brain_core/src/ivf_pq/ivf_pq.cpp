/*
 * Stores vectors as short byte codes grouped into cells and finds the nearest ones to a query from
 * tables of distances. Training sets the cell centroids and the codebooks; adding encodes a
 * vector, appends its code and files its position in the list of its cell. A search ranks cells,
 * gathers their positions and sums table entries, turning to all stored codes when the probed
 * cells yield fewer than k. The scan layout mirrors the lists with code bytes side by side for a
 * faster search with the same order of hits; it must be synced after adds, and a search falls back
 * to the general path when it is out of step.
 */
#include "ivf_pq/ivf_pq.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace brain_core {

namespace {

using detail::for_each_range;

// A code byte can name at most 256 codewords.
constexpr size_t kMaxCodewords = 256;

// The sub-quantizers the index really has: m of them when consistent (pq_new makes m codebooks); a
// decoded index with fewer codebooks than m is read only as far as its codebooks go.
size_t sub_quantizers(const ProductQuantizer& pq) {
  return static_cast<size_t>(std::min<uint64_t>(pq.config.m, pq.codebooks.size()));
}

// The codewords of codebook i that a code byte can select: the first min(ksub, 256) present.
std::span<const std::vector<float>> selectable_codewords(const ProductQuantizer& pq, size_t i) {
  const Centroids& book = pq.codebooks[i];
  // The cap at 256 lets a codeword's index be stored in one byte without loss.
  const uint64_t limit = std::min<uint64_t>({pq.config.ksub, book.size(), kMaxCodewords});
  return std::span<const std::vector<float>>(book.data(), static_cast<size_t>(limit));
}

// The centroids a vector may be filed under: the first min(nlist, number of centroids).
std::span<const std::vector<float>> fileable_centroids(const IVFIndex& ivf) {
  const uint64_t limit = std::min<uint64_t>(ivf.config.nlist, ivf.centroids.size());
  return std::span<const std::vector<float>>(ivf.centroids.data(), static_cast<size_t>(limit));
}

// The result borrows from `vectors` and copies no components, so it must not outlive them. A
// vector too short to reach piece i contributes an empty view.
std::vector<VectorView> subvectors(const ProductQuantizer& pq, std::span<const VectorView> vectors, size_t i) {
  std::vector<VectorView> out;
  out.reserve(vectors.size());
  for (VectorView v : vectors) out.push_back(pq_subvector(pq, v, i));
  return out;
}

}  // namespace

ProductQuantizer pq_new(uint64_t dim, PQConfig config) {
  ProductQuantizer pq;
  pq.config = config;
  pq.dim = dim;
  // The division drops the remainder: dim 130 with m 8 gives 16, and the last two components
  // belong to no sub-vector.
  pq.dsub = config.m == 0 ? 0 : dim / config.m;
  // Until `pq_train` runs, the codewords are all zero vectors, so codes made before training tell
  // vectors apart in nothing.
  pq.codebooks.assign(config.m, Centroids(config.ksub, std::vector<float>(pq.dsub, 0.0f)));
  return pq;
}

IVFPQIndex ivfpq_new(uint64_t dim, uint64_t nlist, uint64_t nprobe, PQConfig pq) {
  IVFPQIndex index;
  // One empty list per cell exists from the start, while the centroids stay empty until
  // `coarse_train`.
  index.ivf.lists.assign(nlist, {});
  index.ivf.config = IVFConfig{nlist, nprobe};
  index.ivf.dim = dim;
  index.pq = pq_new(dim, pq);
  return index;
}

void coarse_train(IVFIndex& ivf, std::span<const VectorView> vectors, Parallelism parallelism) {
  if (vectors.empty()) return;
  // Seeding is followed by a single round of assignment and update, worked out on a local set that
  // replaces the old centroids at the end. Positions already filed stay in their lists, so
  // training belongs before adding.
  Centroids centroids = kmeanspp_init(vectors, ivf.config.nlist, ivf.dim, parallelism);
  const std::vector<uint32_t> assignment = nearest_centroids(vectors, centroids, parallelism);
  lloyd_update(vectors, assignment, ivf.dim, centroids, parallelism);
  ivf.centroids = std::move(centroids);
}

void pq_train(ProductQuantizer& pq, std::span<const VectorView> vectors, Parallelism parallelism) {
  if (vectors.empty()) return;
  // Sub-quantizers are independent of each other; each is trained exactly as on its own.
  for_each_range(sub_quantizers(pq), parallelism, 1, [&](size_t i0, size_t i1) {
    // Workers share no output: each writes just the codebooks of its own range, and the outer
    // vector is not resized meanwhile. Stored codes are not encoded again, so after retraining
    // their bytes would be read against different codewords.
    for (size_t i = i0; i < i1; ++i) {
      const std::vector<VectorView> subs = subvectors(pq, vectors, i);
      Centroids book = kmeanspp_init(subs, pq.config.ksub, pq.dsub, parallelism);
      const std::vector<uint32_t> assignment = nearest_centroids(subs, book, parallelism);
      lloyd_update(subs, assignment, pq.dsub, book, parallelism);
      pq.codebooks[i] = std::move(book);
    }
  });
}

VectorView pq_subvector(const ProductQuantizer& pq, VectorView v, size_t i) {
  uint64_t start = 0;
  // The multiplication is checked because a decoded index may hold a huge `dsub`. A start at or
  // past the end gives an empty view, and a short tail is cut: with dsub 16 and 40 components,
  // piece 2 starts at 32 and has 8.
  if (__builtin_mul_overflow(static_cast<uint64_t>(i), pq.dsub, &start) || start >= v.size()) return {};
  return v.subspan(static_cast<size_t>(start), static_cast<size_t>(std::min<uint64_t>(pq.dsub, v.size() - start)));
}

Bytes pq_encode(const ProductQuantizer& pq, VectorView v) {
  Bytes code(sub_quantizers(pq), 0);
  for (size_t i = 0; i < code.size(); ++i) {
    const auto book = selectable_codewords(pq, i);
    // Without codewords the byte keeps its initial 0, so the code still has one byte per
    // sub-quantizer.
    if (book.empty()) continue;
    const VectorView sub = pq_subvector(pq, v, i);
    code[i] = static_cast<uint8_t>(nearest_centroids(std::span<const VectorView>(&sub, 1), book,
                                                     Parallelism::sequential)[0]);
  }
  return code;
}

// Works one sub-quantizer at a time over the whole batch, filling one column of the codes per
// round, so each codebook is searched with many vectors at once. The index is only read; nothing
// is stored until `ivfpq_file` takes the results.
IVFPQEncoded ivfpq_encode(const IVFPQIndex& index, std::span<const VectorView> vectors, Parallelism parallelism) {
  IVFPQEncoded out;
  if (vectors.empty()) return out;
  const ProductQuantizer& pq = index.pq;
  out.codes = PQCodes(vectors.size(), sub_quantizers(pq));
  for (size_t i = 0; i < sub_quantizers(pq); ++i) {
    const auto book = selectable_codewords(pq, i);
    if (book.empty()) continue;
    const std::vector<uint32_t> nearest = nearest_centroids(subvectors(pq, vectors, i), book, parallelism);
    for (size_t v = 0; v < vectors.size(); ++v) out.codes.mutable_code(v)[i] = static_cast<uint8_t>(nearest[v]);
  }
  // With no centroids every vector goes to cell 0, the starting candidate of the nearest search.
  out.cells = nearest_centroids(vectors, fileable_centroids(index.ivf), parallelism);
  return out;
}

void ivfpq_file(IVFPQIndex& index, ByteView code, uint32_t cell) {
  // The position is the number of codes before the append. A cell beyond the lists leaves the code
  // stored but unfiled, where only a search that scores every code can reach it.
  const uint64_t position = index.codes.size();
  index.codes.push_back(code);
  if (cell < index.ivf.lists.size()) index.ivf.lists[cell].push_back(position);
}

void ivfpq_add_all(IVFPQIndex& index, std::span<const VectorView> vectors, Parallelism parallelism) {
  IVFPQEncoded encoded = ivfpq_encode(index, vectors, parallelism);
  // Filing runs in input order, so vector v of the batch gets the old number of codes plus v as
  // its position.
  for (size_t v = 0; v < encoded.codes.size(); ++v) ivfpq_file(index, encoded.codes[v], encoded.cells[v]);
}

void ivfpq_add(IVFPQIndex& index, VectorView v) {
  ivfpq_add_all(index, std::span<const VectorView>(&v, 1), Parallelism::sequential);
}

std::vector<uint64_t> ivf_rank_lists(const IVFIndex& ivf, VectorView q) {
  // An index without centroids ranks no cells, which leaves a search without candidates and sends
  // it to scoring every code.
  const std::vector<VectorView> rows(ivf.centroids.begin(), ivf.centroids.end());
  std::vector<float> distance(rows.size());
  l2_squared_each(q, rows, distance.data());
  for (float& d : distance) d = std::sqrt(d);
  std::vector<uint64_t> cells(rows.size());
  std::iota(cells.begin(), cells.end(), uint64_t{0});
  // Stability settles ties: cells start in ascending order, so of two equally distant ones the
  // lower number is probed first.
  std::stable_sort(cells.begin(), cells.end(),
                   [&](uint64_t a, uint64_t b) { return nan_last_less(distance[a], distance[b]); });
  cells.resize(static_cast<size_t>(std::min<uint64_t>(ivf.config.nprobe, cells.size())));
  return cells;
}

std::vector<uint64_t> ivf_gather_candidates(const IVFIndex& ivf, std::span<const uint64_t> cells) {
  std::vector<uint64_t> positions;
  uint64_t largest = 0;
  for (uint64_t cell : cells) {
    // A cell number without a list is skipped instead of read out of bounds.
    if (cell >= ivf.lists.size()) continue;
    for (uint64_t p : ivf.lists[cell]) {
      positions.push_back(p);
      largest = std::max(largest, p);
    }
  }
  // Ascending without duplicates. Positions are dense (below the number of codes) in any index this
  // module built, so marking them in a bit set and reading it back is linear; a sparse set of large
  // positions (only from a damaged file) is sorted instead.
  if (positions.empty() || largest / 64 > 4 * positions.size() + 1024) {
    // The limit weighs the words of the bit set against the number of positions: 100 positions
    // with a largest of 1,000,000 would need 15,626 words, and 15,625 exceeds 4 x 100 + 1024 =
    // 1,424, so they are sorted.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
  }
  std::vector<uint64_t> bits(static_cast<size_t>(largest / 64 + 1), 0);
  // Position 130 sets bit 2 of word 2; a repeated position sets the same bit again, which is how
  // duplicates vanish.
  for (uint64_t p : positions) bits[p / 64] |= uint64_t{1} << (p % 64);
  positions.clear();
  for (size_t w = 0; w < bits.size(); ++w) {
    // Clearing the lowest set bit in each round yields the positions in ascending order: a word of
    // binary 10100 gives 2, then 4.
    for (uint64_t word = bits[w]; word != 0; word &= word - 1)
      positions.push_back(w * 64 + static_cast<uint64_t>(std::countr_zero(word)));
  }
  return positions;
}

// Entry c of row i is the squared distance from the query's piece i to codeword c. Computing these
// once per query reduces scoring a code to one lookup per byte.
std::vector<std::vector<float>> pq_distance_table(const ProductQuantizer& pq, VectorView q) {
  std::vector<std::vector<float>> table(sub_quantizers(pq));
  for (size_t i = 0; i < table.size(); ++i) {
    const auto book = selectable_codewords(pq, i);
    const std::vector<VectorView> rows(book.begin(), book.end());
    table[i].resize(rows.size());
    l2_squared_each(pq_subvector(pq, q, i), rows, table[i].data());
  }
  return table;
}

std::vector<float> pq_adc_distances(const IVFPQIndex& index, const std::vector<std::vector<float>>& table,
                                    std::span<const uint64_t> positions) {
  std::vector<float> out;
  out.reserve(positions.size());
  for (uint64_t position : positions) {
    if (position >= index.codes.size()) {
      // An infinite distance keeps the output aligned with `positions` and ranks the missing code
      // behind every finite one.
      out.push_back(std::numeric_limits<float>::infinity());
      continue;
    }
    const ByteView code = index.codes[position];
    const size_t bytes = std::min(code.size(), table.size());  // table has one row per sub-quantizer
    float sum = 0.0f;
    for (size_t j = 0; j < bytes; ++j) {
      const uint8_t c = code[j];
      if (c < table[j].size()) sum += table[j][c];  // a byte naming no codeword adds nothing
    }
    // The table holds squares, which add up across pieces, so the root comes last: pieces of 9 and
    // 16 give 5.
    out.push_back(std::sqrt(sum));
  }
  return out;
}

std::vector<IVFPQHit> ivfpq_search(const IVFPQIndex& index, VectorView q, size_t k) {
  if (k == 0) return {};
  const std::vector<uint64_t> cells = ivf_rank_lists(index.ivf, q);
  std::vector<uint64_t> positions = ivf_gather_candidates(index.ivf, cells);
  if (positions.size() < k) {
    // The probed cells hold too few: score every stored code instead.
    positions.resize(index.codes.size());
    std::iota(positions.begin(), positions.end(), uint64_t{0});
  }
  return ivfpq_search_among(index, q, positions, k);
}

std::vector<IVFPQHit> ivfpq_search(const IVFPQIndex& index, VectorView q, size_t k,
                                   const std::function<bool(uint64_t)>& keep) {
  if (k == 0) return {};
  const std::vector<uint64_t> cells = ivf_rank_lists(index.ivf, q);
  std::vector<uint64_t> positions = ivf_gather_candidates(index.ivf, cells);
  // Filtering comes before the count, so rejected positions cannot make the probed cells look
  // sufficient. If the fallback runs, `keep` is asked again about positions it has already judged.
  std::erase_if(positions, [&](uint64_t p) { return !keep(p); });
  if (positions.size() < k) {
    positions.clear();
    for (uint64_t p = 0; p < index.codes.size(); ++p) {
      if (keep(p)) positions.push_back(p);
    }
  }
  return ivfpq_search_among(index, q, positions, k);
}

std::vector<IVFPQHit> ivfpq_search_among(const IVFPQIndex& index, VectorView q, std::span<const uint64_t> positions,
                                         size_t k) {
  if (k == 0 || positions.empty()) return {};
  const std::vector<float> distance = pq_adc_distances(index, pq_distance_table(index.pq, q), positions);
  std::vector<IVFPQHit> hits(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) hits[i] = IVFPQHit{positions[i], distance[i]};
  // A stable sort by distance over ascending positions puts equal distances in position order; ordering
  // by (distance, position) gives the same first k without sorting the whole candidate list.
  const size_t keep = std::min(k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [](const IVFPQHit& a, const IVFPQHit& b) {
                      // When neither distance is less, they are equal or both NaN, and the
                      // position decides. Treating NaN as last keeps this a valid order for the
                      // sort.
                      if (nan_last_less(a.distance, b.distance)) return true;
                      if (nan_last_less(b.distance, a.distance)) return false;
                      return a.position < b.position;
                    });
  hits.resize(keep);
  return hits;
}

void ivfpq_scan_layout_sync(IVFPQScanLayout& layout, const IVFPQIndex& index) {
  const auto& lists = index.ivf.lists;
  const size_t m = sub_quantizers(index.pq);
  // The first sync sets up the layout and takes its lane copies of centroids and codewords. Later
  // syncs add codes but do not refresh those copies, so retraining calls for a fresh layout.
  if (layout.filed.empty() && layout.codes_seen == 0) {
    layout.m = m;
    layout.filed.assign(lists.size(), 0);
    layout.blocks.assign(lists.size(), {});
    auto lanes = [](std::span<const std::vector<float>> rows) -> std::shared_ptr<const LaneBlocks> {
      const std::vector<VectorView> views(rows.begin(), rows.end());
      // Lanes need rows of equal length; a null result tells the search to compute those distances
      // row by row.
      if (views.empty() || !LaneBlocks::uniform(views)) return nullptr;
      return std::make_shared<const LaneBlocks>(views, Parallelism::sequential);
    };
    layout.centroids = lanes(index.ivf.centroids);
    layout.codewords.clear();
    for (size_t i = 0; i < m; ++i) layout.codewords.push_back(lanes(selectable_codewords(index.pq, i)));
  }
  // Nothing below sets `usable` back to true, so a layout once rejected stays out of use and
  // searches take the general path.
  if (!layout.usable) return;
  const size_t seen = layout.codes_seen;
  // A different shape, or fewer codes than were seen, means the index changed in a way that
  // appending cannot explain.
  if (layout.m != m || layout.filed.size() != lists.size() || index.codes.size() < seen) {
    layout.usable = false;
    return;
  }
  // Every position appended since is filed exactly once, at the tail of one list.
  std::vector<bool> placed(index.codes.size() - seen, false);
  layout.cell_of.resize(index.codes.size());
  layout.slot_of.resize(index.codes.size());
  size_t placed_count = 0;
  for (size_t c = 0; c < lists.size(); ++c) {
    std::vector<uint8_t>& block = layout.blocks[c];
    // Starting at the count already mirrored makes the cost depend on what was added, plus one
    // step per list.
    for (size_t j = layout.filed[c]; j < lists[c].size(); ++j) {
      const uint64_t p = lists[c][j];
      // A position below `seen` in a tail was filed before, so the list was rearranged; one
      // already placed is a duplicate. Either would make the per-position records ambiguous.
      if (p < seen || p >= index.codes.size() || placed[p - seen] || index.codes[p].size() != m) {
        layout.usable = false;
        return;
      }
      placed[p - seen] = true;
      ++placed_count;
      layout.cell_of[p] = static_cast<uint32_t>(c);
      layout.slot_of[p] = static_cast<uint32_t>(j);
      // Bytes are appended in list order, so the code of list entry j starts at byte j * m of the
      // block. The scan relies on this pairing.
      block.insert(block.end(), index.codes[p].begin(), index.codes[p].end());
    }
    layout.filed[c] = lists[c].size();
  }
  // The loop refused repeats, so equal counts prove that each new position is filed exactly once;
  // a smaller count means some code is in no list.
  if (placed_count != placed.size()) {
    layout.usable = false;
    return;
  }
  // Advanced last, after the new positions have passed the checks, so a rejected sync does not
  // claim to have seen them.
  layout.codes_seen = index.codes.size();
}

// Compares counts, not contents: a list reordered in place or a retrained codebook goes unnoticed.
// Code that makes such a change has to update or discard the layout itself, as `ivfpq_swap_remove`
// does.
bool ivfpq_scan_layout_current(const IVFPQScanLayout& layout, const IVFPQIndex& index) {
  const auto& lists = index.ivf.lists;
  if (!layout.usable || layout.codes_seen != index.codes.size() || layout.m != sub_quantizers(index.pq) ||
      layout.filed.size() != lists.size()) {
    return false;
  }
  for (size_t c = 0; c < lists.size(); ++c) {
    if (layout.filed[c] != lists[c].size()) return false;
  }
  return true;
}

namespace {

// The squared distances of n codes (m bytes each, one after another) through a table of m rows of
// kMaxCodewords entries, each summed in byte order as pq_adc_distances sums it, then rooted.
template <size_t M>
void adc_block(const float* table, const uint8_t* codes, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = codes + i * M;
    float sum = 0.0f;
    // Rows are 256 entries wide, so no byte can leave its row and no bounds test is needed: byte
    // value 7 in place 2 reads entry 2 x 256 + 7 = 519.
    for (size_t j = 0; j < M; ++j) sum += table[j * kMaxCodewords + code[j]];
    out[i] = std::sqrt(sum);
  }
}

// The same sum with the code length known only at run time, for layouts whose m has no
// fixed-length version.
void adc_block_any(const float* table, size_t m, const uint8_t* codes, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = codes + i * m;
    float sum = 0.0f;
    for (size_t j = 0; j < m; ++j) sum += table[j * kMaxCodewords + code[j]];
    out[i] = std::sqrt(sum);
  }
}

// out[r] = l2_squared(q, row r) for every row of the blocks (out has room for all of them).
void lane_distances(const LaneBlocks& rows, VectorView q, float* out) {
  float group_out[LaneBlocks::kLanes];
  for (size_t g = 0; g < rows.groups(); ++g) {
    rows.squared_distances(q, g, group_out);
    const size_t first = g * LaneBlocks::kLanes;
    // The last group may be partly filled, so results go through a scratch array and only real
    // rows are copied: with kLanes + 2 rows the second group delivers 2.
    std::copy(group_out, group_out + std::min(LaneBlocks::kLanes, rows.size() - first), out + first);
  }
}

// ivf_rank_lists through the centroids laid out in lanes: the same distances, and the first nprobe
// cells in the order a stable sort gives (distance with NaN last, then cell number).
std::vector<uint64_t> rank_lists_in_lanes(const IVFIndex& ivf, const LaneBlocks& centroids, VectorView q) {
  std::vector<float> distance(centroids.size());
  lane_distances(centroids, q, distance.data());
  for (float& d : distance) d = std::sqrt(d);
  std::vector<uint64_t> cells(distance.size());
  std::iota(cells.begin(), cells.end(), uint64_t{0});
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(ivf.config.nprobe, cells.size()));
  // A partial sort is not stable, hence the explicit comparison of cell numbers, without which
  // ties could probe different cells than `ivf_rank_lists` does.
  std::partial_sort(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(keep), cells.end(),
                    [&](uint64_t a, uint64_t b) {
                      if (nan_last_less(distance[a], distance[b])) return true;
                      if (nan_last_less(distance[b], distance[a])) return false;
                      return a < b;
                    });
  cells.resize(keep);
  return cells;
}

// (distance, position) with NaN after every number and ties by position: the order a stable sort of
// ascending positions by distance gives.
bool hit_before(const IVFPQHit& a, const IVFPQHit& b) {
  if (nan_last_less(a.distance, b.distance)) return true;
  if (nan_last_less(b.distance, a.distance)) return false;
  return a.position < b.position;
}

}  // namespace

std::vector<IVFPQHit> ivfpq_search(const IVFPQIndex& index, const IVFPQScanLayout& layout, VectorView q, size_t k,
                                   const std::function<bool(uint64_t)>* keep) {
  if (k == 0) return {};
  auto general = [&] { return keep != nullptr ? ivfpq_search(index, q, k, *keep) : ivfpq_search(index, q, k); };
  // The blocks are read below without further checks of list lengths or code widths, so they must
  // match the index here.
  if (!ivfpq_scan_layout_current(layout, index)) return general();
  const size_t m = layout.m;
  // One row of 256 per sub-quantizer; entries past its codewords stay 0, so a byte naming no codeword
  // adds nothing, as in the general path.
  std::vector<float> table(m * kMaxCodewords, 0.0f);
  for (size_t i = 0; i < m; ++i) {
    const VectorView sub = pq_subvector(index.pq, q, i);
    if (const LaneBlocks* words = layout.codewords[i].get()) {
      // Lane blocks were built from the selectable codewords, at most 256, so the distances fit
      // into this row of the table.
      lane_distances(*words, sub, &table[i * kMaxCodewords]);
    } else {
      const auto book = selectable_codewords(index.pq, i);
      const std::vector<VectorView> rows(book.begin(), book.end());
      l2_squared_each(sub, rows, &table[i * kMaxCodewords]);
    }
  }
  const std::vector<uint64_t> cells = layout.centroids != nullptr ? rank_lists_in_lanes(index.ivf, *layout.centroids, q)
                                                                  : ivf_rank_lists(index.ivf, q);
  // The k best so far as a heap whose front is the worst of them.
  std::vector<IVFPQHit> best;
  best.reserve(std::min<size_t>(k, index.codes.size()) + 1);
  std::vector<float> distance;
  for (uint64_t cell : cells) {
    if (cell >= layout.blocks.size()) continue;
    const std::vector<uint64_t>& positions = index.ivf.lists[cell];
    const size_t n = positions.size();
    if (n == 0) continue;
    // The buffer grows to the longest list probed and is reused; values left over from an earlier
    // cell lie past n and are not read.
    if (distance.size() < n) distance.resize(n);
    const uint8_t* codes = layout.blocks[cell].data();
    if (m == 8) {
      adc_block<8>(table.data(), codes, n, distance.data());
    } else {
      adc_block_any(table.data(), m, codes, n, distance.data());
    }
    for (size_t j = 0; j < n; ++j) {
      const IVFPQHit hit{positions[j], distance[j]};
      // A hit that cannot beat the worst kept one is dropped before `keep` is called, which spares
      // the callback. With k 2 and kept distances 0.3 and 0.5, a hit at 0.6 is skipped and one at
      // 0.4 replaces 0.5.
      if (best.size() == k && !hit_before(hit, best.front())) continue;
      if (keep != nullptr && !(*keep)(hit.position)) continue;
      if (best.size() == k) {
        // This moves the worst hit to the back, where the new one overwrites it; the push below
        // then restores the heap.
        std::pop_heap(best.begin(), best.end(), hit_before);
        best.back() = hit;
      } else {
        best.push_back(hit);
      }
      std::push_heap(best.begin(), best.end(), hit_before);
    }
  }
  // Fewer than k accepted positions in the probed cells: the general path scores every one.
  if (best.size() < k) return general();
  // Sorting the heap by the order it was built with puts the nearest hit first.
  std::sort_heap(best.begin(), best.end(), hit_before);
  return best;
}

namespace {

// Where position p is filed, found by searching the lists; nothing when it is in none.
std::optional<std::pair<size_t, size_t>> find_filed(const IVFIndex& ivf, uint64_t p) {
  for (size_t c = 0; c < ivf.lists.size(); ++c) {
    const auto& list = ivf.lists[c];
    if (auto it = std::find(list.begin(), list.end(), p); it != list.end())
      return std::pair<size_t, size_t>(c, static_cast<size_t>(it - list.begin()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> ivfpq_cell_of(const IVFPQIndex& index, const IVFPQScanLayout& layout, uint64_t p) {
  if (ivfpq_scan_layout_current(layout, index)) {
    // In a current layout every stored position has a cell, so the only position without one lies
    // beyond the codes.
    if (p >= layout.cell_of.size()) return std::nullopt;
    return layout.cell_of[p];
  }
  if (auto at = find_filed(index.ivf, p)) return at->first;
  return std::nullopt;
}

// Removes a code without leaving a gap: the last position is renumbered to p, so positions stay
// dense. A caller that keeps data by position must make the same move.
void ivfpq_swap_remove(IVFPQIndex& index, IVFPQScanLayout& layout, uint64_t p) {
  if (p >= index.codes.size()) return;
  auto& lists = index.ivf.lists;
  const uint64_t last = index.codes.size() - 1;
  if (ivfpq_scan_layout_current(layout, index)) {
    const size_t m = layout.m;
    // Out of its list: the list's last entry (and its code bytes) takes its slot.
    const size_t c = layout.cell_of[p];
    const size_t j = layout.slot_of[p];
    std::vector<uint64_t>& list = lists[c];
    std::vector<uint8_t>& block = layout.blocks[c];
    const size_t tail = list.size() - 1;
    if (j != tail) {
      const uint64_t q = list[tail];
      list[j] = q;
      std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(tail * m), m,
                  block.begin() + static_cast<std::ptrdiff_t>(j * m));
      // This must come before the renumbering below, because q may be the last position itself.
      // With codes 0 to 4 and a list of 1 and 4, removing 1 first moves 4 to slot 0, and slot 0 is
      // then renamed to 1.
      layout.slot_of[q] = static_cast<uint32_t>(j);
    }
    list.pop_back();
    block.resize(tail * m);
    // Keeping the mirrored count equal to the list length leaves the layout current, and the next
    // sync starts at the right tail.
    layout.filed[c] = list.size();
    // The last position becomes p: same cell, slot and code bytes, new number.
    if (last != p) {
      lists[layout.cell_of[last]][layout.slot_of[last]] = p;
      layout.cell_of[p] = layout.cell_of[last];
      layout.slot_of[p] = layout.slot_of[last];
      // The bytes are copied while the last code still exists; the pop below discards it.
      index.codes.copy_code(last, p);
    }
    index.codes.pop_back();
    layout.cell_of.pop_back();
    layout.slot_of.pop_back();
    layout.codes_seen = index.codes.size();
    return;
  }
  // The lists are about to change without the blocks following, so the layout is ruled out for
  // good and the slots are found by searching.
  layout.usable = false;
  if (auto at = find_filed(index.ivf, p)) {
    std::vector<uint64_t>& list = lists[at->first];
    list[at->second] = list.back();
    list.pop_back();
  }
  if (last != p) {
    // The search for the last position runs after p has left its list, since that removal may have
    // moved it to another slot.
    if (auto at = find_filed(index.ivf, last)) lists[at->first][at->second] = p;
    index.codes.copy_code(last, p);
  }
  index.codes.pop_back();
}

// Returns a message for the first inconsistency found, or nothing when the index is sound in
// shape. Configuration is checked before the codes and lists, whose tests rely on it.
std::optional<std::string> ivfpq_shape_error(const IVFPQIndex& index) {
  const IVFIndex& ivf = index.ivf;
  const ProductQuantizer& pq = index.pq;
  auto text = [](auto... parts) { return (std::string() + ... + std::string(parts)); };
  auto num = [](uint64_t v) { return std::to_string(v); };

  if (ivf.lists.size() != ivf.config.nlist)
    return text("inverted list count ", num(ivf.lists.size()), " differs from nlist ", num(ivf.config.nlist));
  // Having no centroids at all is accepted as the untrained state; a partial set is not.
  if (!ivf.centroids.empty() && ivf.centroids.size() != ivf.config.nlist)
    return text("centroid count ", num(ivf.centroids.size()), " differs from nlist ", num(ivf.config.nlist));
  for (size_t c = 0; c < ivf.centroids.size(); ++c) {
    if (ivf.centroids[c].size() != ivf.dim)
      return text("centroid ", num(c), " has ", num(ivf.centroids[c].size()), " components, expected ",
                  num(ivf.dim));
  }
  if (pq.dim != ivf.dim) return text("quantizer dimension ", num(pq.dim), " differs from ", num(ivf.dim));
  // Must precede the next test, which divides by m.
  if (pq.config.m == 0) return std::string("quantizer has no sub-quantizers");
  if (pq.dsub != pq.dim / pq.config.m)
    return text("sub-vector length ", num(pq.dsub), " is not ", num(pq.dim), " / ", num(pq.config.m));
  if (pq.config.ksub > kMaxCodewords)
    return text("ksub ", num(pq.config.ksub), " exceeds what a code byte can name");
  if (pq.codebooks.size() != pq.config.m)
    return text("codebook count ", num(pq.codebooks.size()), " differs from m ", num(pq.config.m));
  for (size_t i = 0; i < pq.codebooks.size(); ++i) {
    if (pq.codebooks[i].size() != pq.config.ksub)
      return text("codebook ", num(i), " has ", num(pq.codebooks[i].size()), " codewords, expected ",
                  num(pq.config.ksub));
    for (const auto& word : pq.codebooks[i]) {
      if (word.size() != pq.dsub)
        return text("codebook ", num(i), " has a codeword of ", num(word.size()), " components, expected ",
                    num(pq.dsub));
    }
  }
  if (!index.codes.empty() && index.codes.width() != pq.config.m)
    return text("codes have ", num(index.codes.width()), " bytes, expected ", num(pq.config.m));
  for (size_t p = 0; p < index.codes.size(); ++p) {
    for (uint8_t b : index.codes[p]) {
      // With ksub 16, for example, byte 15 passes and byte 16 is reported, as it names no
      // codeword.
      if (b >= pq.config.ksub) return text("code ", num(p), " names codeword ", num(b), " of ", num(pq.config.ksub));
    }
  }
  // Every position is filed exactly once (in no list at all while untrained and empty).
  std::vector<bool> filed(index.codes.size(), false);
  size_t filed_count = 0;
  for (const auto& list : ivf.lists) {
    for (uint64_t position : list) {
      // The range is tested first, so the lookup in `filed` stays within bounds.
      if (position >= filed.size() || filed[position])
        return text("inverted lists hold position ", num(position), " outside the codes or twice");
      filed[position] = true;
      // Counted positions are distinct and in range, so the count cannot exceed the number of
      // codes and the subtraction below cannot wrap.
      ++filed_count;
    }
  }
  if (filed_count != index.codes.size())
    return text(num(index.codes.size() - filed_count), " codes are filed in no inverted list");
  return std::nullopt;
}

}  // namespace brain_core
