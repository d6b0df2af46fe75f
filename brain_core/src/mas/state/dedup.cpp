#include "mas/state/dedup.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <ranges>

#include <boost/sort/spreadsort/integer_sort.hpp>

#include "core/endian.hpp"
#include "core/sip_hash.hpp"
#include "core/text/utf8.hpp"
#include "mas/cosine.hpp"

namespace brain_core {

namespace {

// Recent inserts are merged into the sorted arrays once they number this
// many, or an eighth of the sorted entries when that is more: each entry is
// moved about eight times over the index's growth, and the recent table
// stays small beside the arrays.
constexpr size_t kMergeAtLeast = 1024;

}  // namespace

size_t DedupIndex::memory_bytes() const {
  size_t total = ids_.capacity() * sizeof(MemoryId);
  for (const Band& band : bands_) {
    total += band.hashes.capacity() * sizeof(uint64_t) + band.positions.capacity() * sizeof(uint32_t);
    // A flat table slot is its entry plus one metadata byte.
    total += band.recent_heads.bucket_count() * (sizeof(std::pair<uint64_t, RecentChain>) + 1);
    total += band.recent.capacity() * sizeof(RecentEntry);
    total += band.overflow.bucket_count() * sizeof(void*);
    for (const auto& [hash, ids] : band.overflow) total += 64 + ids.capacity() * sizeof(MemoryId);
  }
  total += first_position_.bucket_count() * (sizeof(std::pair<MemoryId, uint32_t>) + 1);
  total += later_positions_.size() * 48 + later_positions_.bucket_count() * sizeof(void*);
  return total;
}

DedupIndex::DedupIndex(size_t num_perm, size_t num_bands, size_t rows_per_band)
    : num_perm_(num_perm), rows_per_band_(rows_per_band), bands_(num_bands) {
  assert(num_bands * rows_per_band == num_perm);
}

std::vector<MemoryId> DedupIndex::band_ids(size_t band, uint64_t hash) const {
  std::vector<MemoryId> out;
  for_each_band_id(band, hash, [&](const MemoryId& id) { out.push_back(id); });
  return out;
}

size_t dedup_lower_bound(std::span<const uint64_t> hashes, uint64_t hash) {
  const size_t n = hashes.size();
  if (n == 0) return 0;
  // Band hashes are spread evenly over 64 bits: start where the hash would
  // lie, then widen the step until the answer is bracketed.
  const size_t guess = static_cast<size_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
  size_t lo = 0, hi = n;
  if (hashes[guess] < hash) {
    lo = guess + 1;
    for (size_t step = 1;; step *= 2) {
      const size_t probe = guess + step;
      if (probe >= n) break;
      if (hashes[probe] >= hash) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = guess;
    for (size_t step = 1;; step *= 2) {
      if (step > guess) break;
      const size_t probe = guess - step;
      if (hashes[probe] < hash) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  return static_cast<size_t>(std::lower_bound(hashes.begin() + static_cast<std::ptrdiff_t>(lo),
                                              hashes.begin() + static_cast<std::ptrdiff_t>(hi), hash) -
                             hashes.begin());
}

void DedupIndex::merge_recent() {
  // The bands are merged apart, side by side; a band with no recent entry
  // (all of them after a start that took the index whole) keeps its arrays.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, bands_.size(), [&](size_t b) {
      Band& band = bands_[b];
      if (band.recent_heads.empty()) {
        band.recent.clear();
        return;
      }
      std::vector<std::pair<uint64_t, uint32_t>> fresh;
      fresh.reserve(band.recent.size());
      for (const auto& [hash, chain] : band.recent_heads) {
        for (uint32_t e = chain.first; e != kNone; e = band.recent[e].next) {
          fresh.emplace_back(hash, band.recent[e].position);
        }
      }
      std::sort(fresh.begin(), fresh.end());
      // Every recent position is above every sorted one: for one hash the
      // older entries stay first.
      const size_t total = band.hashes.size() + fresh.size();
      std::vector<uint64_t> hashes;
      std::vector<uint32_t> positions;
      hashes.reserve(total);
      positions.reserve(total);
      size_t i = 0, j = 0;
      while (i < band.hashes.size() || j < fresh.size()) {
        const bool take_old = j == fresh.size() ||
                              (i < band.hashes.size() && std::pair(band.hashes[i], band.positions[i]) < fresh[j]);
        if (take_old) {
          hashes.push_back(band.hashes[i]);
          positions.push_back(band.positions[i++]);
        } else {
          hashes.push_back(fresh[j].first);
          positions.push_back(fresh[j++].second);
        }
      }
      band.hashes = std::move(hashes);
      band.positions = std::move(positions);
      band.recent_heads.clear();
      band.recent.clear();
    });
  });
  recent_base_ = static_cast<uint32_t>(ids_.size());
}

void DedupIndex::compact() {
  merge_recent();
  for (Band& band : bands_) {
    band.recent_heads = {};
    std::vector<RecentEntry>().swap(band.recent);
  }
  ids_.shrink_to_fit();
}

std::vector<std::string> byte_shingles(std::string_view text) {
  if (text.size() < 3) return {utf8_lossy(text)};
  std::vector<std::string> shingles;
  shingles.reserve(text.size() - 2);
  for (size_t i = 0; i + 3 <= text.size(); ++i) shingles.push_back(utf8_lossy(text.substr(i, 3)));
  return shingles;
}

namespace {

// One shingle as the hash sees it: its UTF-8 bytes after the lossy decoding
// (at most three replacement characters, 9 bytes), kept inline so that a
// signature allocates nothing per shingle.
struct ShingleBytes {
  std::array<char, 12> bytes{};
  uint8_t size = 0;

  std::string_view view() const { return {bytes.data(), size}; }
  // Two words over every byte (unused ones are zero) and the size: equal
  // keys, equal shingles. The order only has to gather repeats.
  std::pair<uint64_t, uint64_t> key() const {
    uint64_t lo = 0;
    uint32_t hi = 0;
    std::memcpy(&lo, bytes.data(), 8);
    std::memcpy(&hi, bytes.data() + 8, 4);
    return {lo, (static_cast<uint64_t>(hi) << 8) | size};
  }
  bool operator<(const ShingleBytes& o) const { return key() < o.key(); }
  bool operator==(const ShingleBytes& o) const { return key() == o.key(); }
};

ShingleBytes shingle_bytes(std::string_view raw) {
  ShingleBytes out;
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {  // ASCII decodes to itself
    std::copy(raw.begin(), raw.end(), out.bytes.begin());
    out.size = static_cast<uint8_t>(raw.size());
    return out;
  }
  const std::string decoded = utf8_lossy(raw);
  // Invariant: at most three bytes in, each at most one 3-byte character out.
  assert(decoded.size() <= out.bytes.size());
  std::copy(decoded.begin(), decoded.end(), out.bytes.begin());
  out.size = static_cast<uint8_t>(decoded.size());
  return out;
}

}  // namespace

MinHashSignature minhash_signature(size_t num_perm, std::string_view text) {
  MinHashSignature signature;
  minhash_signature_into(num_perm, text, signature);
  return signature;
}

void minhash_signature_into(size_t num_perm, std::string_view text, MinHashSignature& signature) {
  // The minimum over a set does not depend on repeats: hash each distinct
  // shingle once. The same shingles as byte_shingles, without a string each.
  // Reused by every signature this thread computes: a store's signature then
  // allocates nothing but its result.
  thread_local std::vector<ShingleBytes> shingles;
  shingles.clear();
  if (text.size() < 3) {
    shingles.push_back(shingle_bytes(text));
  } else {
    shingles.reserve(text.size() - 2);
    for (size_t i = 0; i + 3 <= text.size(); ++i) shingles.push_back(shingle_bytes(text.substr(i, 3)));
  }
  std::sort(shingles.begin(), shingles.end());
  shingles.erase(std::unique(shingles.begin(), shingles.end()), shingles.end());

  // Every message of permutation i starts with the same whole word, i itself:
  // absorb it once per permutation.
  // Kept as four arrays, one per state word, so that the compiler runs a
  // shingle's finalisations of all permutations in vector lanes.
  thread_local std::vector<uint64_t> p0, p1, p2, p3;
  if (p0.size() != num_perm) {
    p0.resize(num_perm);
    p1.resize(num_perm);
    p2.resize(num_perm);
    p3.resize(num_perm);
    for (size_t i = 0; i < num_perm; ++i) {
      SipState13 prefix = SipState13::keyed(0, 0);
      prefix.compress(i);
      p0[i] = prefix.v0;
      p1[i] = prefix.v1;
      p2[i] = prefix.v2;
      p3[i] = prefix.v3;
    }
  }
  auto prefix = [&](size_t i) { return SipState13{p0[i], p1[i], p2[i], p3[i]}; };

  signature.assign(num_perm, std::numeric_limits<uint64_t>::max());
  thread_local std::vector<uint64_t> words;  // whole words of the shingle's part of the message
  for (const ShingleBytes& entry : shingles) {
    const std::string_view shingle = entry.view();
    // The rest of every message is the same: the shingle's bytes and 0xFF,
    // cut into words, and the last block with the total length on top.
    words.clear();
    uint64_t tail = 0;
    unsigned tail_len = 0;
    auto push = [&](uint8_t b) {
      tail |= static_cast<uint64_t>(b) << (8 * tail_len);
      if (++tail_len == 8) {
        words.push_back(tail);
        tail = 0;
        tail_len = 0;
      }
    };
    for (char c : shingle) push(static_cast<uint8_t>(c));
    push(0xFF);
    const uint64_t last_block = (static_cast<uint64_t>(8 + shingle.size() + 1) << 56) | tail;

    if (words.empty()) {  // every shingle of ASCII text: the common case
      uint64_t* sig = signature.data();
      const uint64_t *a = p0.data(), *b = p1.data(), *c = p2.data(), *d = p3.data();
      for (size_t i = 0; i < num_perm; ++i) {
        const uint64_t h = SipState13{a[i], b[i], c[i], d[i]}.finalize(last_block);
        sig[i] = h < sig[i] ? h : sig[i];
      }
      continue;
    }
    for (size_t i = 0; i < num_perm; ++i) {
      SipState13 state = prefix(i);
      for (uint64_t m : words) state.compress(m);
      signature[i] = std::min(signature[i], state.finalize(last_block));
    }
  }
}

uint64_t band_hash(size_t rows_per_band, const MinHashSignature& signature, size_t band) {
  assert((band + 1) * rows_per_band <= signature.size());
  SipHasher13 h;
  for (size_t r = band * rows_per_band; r < (band + 1) * rows_per_band; ++r) h.update_u64_le(signature[r]);
  return h.finish();
}

MinHashSignature dedup_signature(const DedupIndex& index, std::string_view text) {
  return minhash_signature(index.num_perm(), text);
}

void dedup_band_hashes(size_t rows_per_band, const MinHashSignature& signature, std::span<uint64_t> out) {
  for (size_t b = 0; b < out.size(); ++b) out[b] = band_hash(rows_per_band, signature, b);
}

void dedup_insert(DedupIndex& index, const MemoryId& id, const MinHashSignature& signature) {
  std::vector<uint64_t> hashes(index.num_bands());
  dedup_band_hashes(index.rows_per_band(), signature, hashes);
  dedup_insert_bands(index, id, hashes);
}

void dedup_insert_bands(DedupIndex& index, const MemoryId& id, std::span<const uint64_t> band_hashes) {
  assert(band_hashes.size() == index.bands_.size());
  // Positions are 32-bit: past 2^32 - 1 inserts every id is kept in full lists.
  const bool positioned = index.ids_.size() < DedupIndex::kNone;
  const auto position = static_cast<uint32_t>(index.ids_.size());
  if (positioned) {
    // Grown by an eighth, not doubled: the list is most of a memory's cost here.
    if (index.ids_.size() == index.ids_.capacity()) index.ids_.reserve(index.ids_.size() + index.ids_.size() / 8 + 64);
    index.ids_.push_back(id);
    if (!index.first_position_.try_emplace(id, position).second) index.later_positions_.emplace(id, position);
  }
  for (size_t b = 0; b < index.bands_.size(); ++b) {
    DedupIndex::Band& band = index.bands_[b];
    const uint64_t hash = band_hashes[b];
    if (!positioned) {
      band.overflow[hash].push_back(id);
      continue;
    }
    const auto entry = static_cast<uint32_t>(band.recent.size());
    band.recent.push_back({hash, position, DedupIndex::kNone});
    auto [it, fresh] = band.recent_heads.try_emplace(hash, DedupIndex::RecentChain{entry, entry, 1});
    if (!fresh) {
      band.recent[it->second.last].next = entry;
      it->second.last = entry;
      ++it->second.count;
    }
  }
  if (positioned && !index.bands_.empty()) {
    const size_t recent = index.bands_.front().recent.size();
    if (recent >= std::max(kMergeAtLeast, index.bands_.front().hashes.size() / 8)) index.merge_recent();
  }
}

void dedup_insert_many_bands(DedupIndex& index, std::span<const MemoryId> ids, std::span<const uint64_t> band_hashes) {
  const size_t bands = index.bands_.size();
  assert(band_hashes.size() == ids.size() * bands);
  const bool empty = index.ids_.empty() && (bands == 0 || index.bands_.front().hashes.empty());
  if (!empty || bands == 0 || ids.size() >= DedupIndex::kNone) {
    for (size_t i = 0; i < ids.size(); ++i) dedup_insert_bands(index, ids[i], band_hashes.subspan(i * bands, bands));
    return;
  }
  index.ids_.assign(ids.begin(), ids.end());
  auto positions = [&] {
    index.first_position_.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto position = static_cast<uint32_t>(i);
      if (!index.first_position_.try_emplace(ids[i], position).second) index.later_positions_.emplace(ids[i], position);
    }
  };
  // Each band sorted by (hash, position), as the merges leave it, beside the
  // ids' positions.
  tbb::this_task_arena::isolate([&] {
    tbb::task_group side;
    side.run(positions);
    tbb::parallel_for(size_t{0}, bands, [&](size_t b) {
      std::vector<std::pair<uint64_t, uint32_t>> entries(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) entries[i] = {band_hashes[i * bands + b], static_cast<uint32_t>(i)};
      // Bucketed by the hash's bits first (the hashes are uniform), then
      // ordered as pairs within a bucket.
      boost::sort::spreadsort::integer_sort(
          entries.begin(), entries.end(),
          [](const std::pair<uint64_t, uint32_t>& e, unsigned shift) { return e.first >> shift; },
          std::less<std::pair<uint64_t, uint32_t>>());
      DedupIndex::Band& band = index.bands_[b];
      band.hashes.resize(entries.size());
      band.positions.resize(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        band.hashes[i] = entries[i].first;
        band.positions[i] = entries[i].second;
      }
    });
    side.wait();
  });
  index.recent_base_ = static_cast<uint32_t>(index.ids_.size());
}

void dedup_insert(DedupIndex& index, const MemoryId& id, std::string_view text) {
  dedup_insert(index, id, dedup_signature(index, text));
}

std::vector<MemoryId> dedup_candidates(const DedupIndex& index, const MinHashSignature& signature) {
  std::vector<MemoryId> out;
  for (size_t b = 0; b < index.num_bands(); ++b) {
    index.for_each_band_id(b, band_hash(index.rows_per_band(), signature, b), [&](const MemoryId& id) { out.push_back(id); });
  }
  std::sort(out.begin(), out.end());  // MemoryId orders by its bytes, unsigned, first byte first
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint64_t> dedup_band_hashes(const DedupIndex& index, const MinHashSignature& signature) {
  std::vector<uint64_t> hashes(index.num_bands());
  dedup_band_hashes(index.rows_per_band(), signature, hashes);
  return hashes;
}

namespace {

// The sorted entries of one band hash: [from, to) of the band's arrays.
struct SortedRange {
  size_t from = 0, to = 0;
};

SortedRange sorted_range(std::span<const uint64_t> hashes, uint64_t hash) {
  SortedRange r;
  r.from = dedup_lower_bound(hashes, hash);
  r.to = hash == std::numeric_limits<uint64_t>::max() ? hashes.size() : dedup_lower_bound(hashes, hash + 1);
  return r;
}

}  // namespace

bool DedupIndex::listed(size_t band, uint64_t hash, size_t from, size_t to, uint32_t position) const {
  const Band& b = bands_[band];
  if (position >= recent_base_) {
    const size_t e = position - recent_base_;
    return e < b.recent.size() && b.recent[e].hash == hash;
  }
  // One hash's sorted entries are in position order.
  return std::binary_search(b.positions.begin() + static_cast<std::ptrdiff_t>(from),
                            b.positions.begin() + static_cast<std::ptrdiff_t>(to), position);
}

size_t DedupIndex::offered_entries(std::span<const uint64_t> band_hashes) const {
  size_t total = 0;
  for (size_t b = 0; b < bands_.size(); ++b) {
    const Band& band = bands_[b];
    const SortedRange r = sorted_range(band.hashes, band_hashes[b]);
    total += r.to - r.from;
    if (auto it = band.recent_heads.find(band_hashes[b]); it != band.recent_heads.end()) total += it->second.count;
    if (!band.overflow.empty()) {
      if (auto it = band.overflow.find(band_hashes[b]); it != band.overflow.end()) total += it->second.size();
    }
  }
  return total;
}

std::vector<MemoryId> DedupIndex::candidates_among(std::span<const uint64_t> band_hashes,
                                                   const boost::unordered_flat_set<MemoryId, MemoryIdHash>& among) const {
  std::vector<MemoryId> out;
  std::vector<SortedRange> ranges(bands_.size());
  std::vector<size_t> offering;  // the bands whose hash lists anything
  size_t offered = 0;
  for (size_t b = 0; b < bands_.size(); ++b) {
    ranges[b] = sorted_range(bands_[b].hashes, band_hashes[b]);
    size_t n = ranges[b].to - ranges[b].from;
    if (auto it = bands_[b].recent_heads.find(band_hashes[b]); it != bands_[b].recent_heads.end()) n += it->second.count;
    if (n > 0) offering.push_back(b);
    offered += n;
  }
  // Asking costs a few probes per band (a search among the hash's sorted
  // positions); walking costs one set lookup per offered entry.
  constexpr size_t kProbesPerAsk = 8;
  if (among.size() * offering.size() * kProbesPerAsk < offered) {
    auto shares_band = [&](uint32_t position) {
      return std::any_of(offering.begin(), offering.end(), [&](size_t b) {
        return listed(b, band_hashes[b], ranges[b].from, ranges[b].to, position);
      });
    };
    for (const MemoryId& id : among) {
      auto first = first_position_.find(id);
      if (first == first_position_.end()) continue;
      bool shares = shares_band(first->second);
      if (!shares && !later_positions_.empty()) {
        auto [from, to] = later_positions_.equal_range(id);
        for (auto it = from; it != to && !shares; ++it) shares = shares_band(it->second);
      }
      if (shares) out.push_back(id);
    }
    // Ids past the positioned ones are listed only in the overflow lists.
    for (size_t b = 0; b < bands_.size(); ++b) {
      if (bands_[b].overflow.empty()) continue;
      if (auto it = bands_[b].overflow.find(band_hashes[b]); it != bands_[b].overflow.end()) {
        for (const MemoryId& id : it->second) {
          if (among.contains(id)) out.push_back(id);
        }
      }
    }
  } else {
    for (size_t b = 0; b < bands_.size(); ++b) {
      for_each_band_id(b, band_hashes[b], [&](const MemoryId& id) {
        if (among.contains(id)) out.push_back(id);
      });
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// A candidate with the bands it shares and its id as two integers whose
// order is the ids' byte order: sorting them compares words, not bytes.
struct ScoredCandidate {
  uint64_t high, low;
  uint16_t shared;

  ScoredCandidate(uint16_t n, const MemoryId& id)
      : high(load_be64(id.bytes.data())), low(load_be64(id.bytes.data() + 8)), shared(n) {}
  MemoryId id() const {
    MemoryId out;
    store_be64(out.bytes.data(), high);
    store_be64(out.bytes.data() + 8, low);
    return out;
  }
  bool same_id(const ScoredCandidate& o) const { return high == o.high && low == o.low; }
  bool id_below(const ScoredCandidate& o) const { return high != o.high ? high < o.high : low < o.low; }
};

}  // namespace

std::vector<MemoryId> DedupIndex::strongest_candidates(std::span<const uint64_t> band_hashes, size_t all_up_to,
                                                       size_t keep) const {
  // Bands shared, per position; reused by every check on this thread and
  // left all zero (only the touched positions are ever raised).
  thread_local std::vector<uint16_t> shared;
  thread_local std::vector<uint32_t> touched;
  if (shared.size() < ids_.size()) shared.resize(ids_.size());
  struct Reset {
    ~Reset() {
      for (uint32_t p : touched) shared[p] = 0;
      touched.clear();
    }
  } reset;
  touched.clear();
  // Offers that touch a good part of the index (a templated text) are
  // counted without noting each first touch; one pass over every position
  // lists the touched ones afterwards.
  const bool dense = offered_entries(band_hashes) >= ids_.size() / 4;
  auto count = [&](uint32_t position) {
    if (dense) {
      ++shared[position];
    } else if (shared[position]++ == 0) {
      touched.push_back(position);
    }
  };
  // A hash's recent entries form a chain whose every step waits for the
  // entry before it: the bands' chains are walked side by side, so that
  // their loads overlap.
  std::vector<std::pair<const Band*, uint32_t>> chains;
  boost::unordered_flat_map<MemoryId, uint16_t, MemoryIdHash> overflowed;
  for (size_t b = 0; b < bands_.size(); ++b) {
    const Band& band = bands_[b];
    const SortedRange r = sorted_range(band.hashes, band_hashes[b]);
    for (size_t i = r.from; i < r.to; ++i) count(band.positions[i]);
    if (auto it = band.recent_heads.find(band_hashes[b]); it != band.recent_heads.end()) {
      chains.emplace_back(&band, it->second.first);
    }
    if (!band.overflow.empty()) {
      if (auto it = band.overflow.find(band_hashes[b]); it != band.overflow.end()) {
        for (const MemoryId& id : it->second) ++overflowed[id];
      }
    }
  }
  while (!chains.empty()) {
    for (size_t c = 0; c < chains.size();) {
      auto& [band, e] = chains[c];
      count(band->recent[e].position);
      e = band->recent[e].next;
      if (e != kNone) {
        ++c;
      } else {
        chains[c] = chains.back();
        chains.pop_back();
      }
    }
  }
  if (dense) {
    for (size_t p = 0; p < ids_.size(); ++p) {
      if (shared[p] != 0) touched.push_back(static_cast<uint32_t>(p));
    }
  }
  std::vector<ScoredCandidate> scored;
  scored.reserve(touched.size() + overflowed.size());
  for (uint32_t p : touched) scored.emplace_back(shared[p], ids_[p]);
  for (const auto& [id, n] : overflowed) scored.emplace_back(n, id);
  if (!later_positions_.empty() || !overflowed.empty()) {
    // An id listed at several positions is one candidate, with its best count.
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return !a.same_id(b) ? a.id_below(b) : a.shared > b.shared;
    });
    scored.erase(std::unique(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.same_id(b); }),
                 scored.end());
  }
  std::vector<MemoryId> out;
  if (scored.size() <= all_up_to) {
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.id_below(b); });
  } else {
    auto stronger = [](const auto& a, const auto& b) { return a.shared != b.shared ? a.shared > b.shared : a.id_below(b); };
    const auto kept = scored.begin() + static_cast<std::ptrdiff_t>(std::min(keep, scored.size()));
    std::nth_element(scored.begin(), kept, scored.end(), stronger);
    std::sort(scored.begin(), kept, stronger);
    scored.erase(kept, scored.end());
  }
  out.reserve(scored.size());
  for (const ScoredCandidate& c : scored) out.push_back(c.id());
  return out;
}

std::vector<MemoryId> dedup_candidates(const DedupIndex& index, std::string_view text) {
  return dedup_candidates(index, dedup_signature(index, text));
}

std::optional<float> embedding_cosine(std::span<const float> a, std::span<const float> b) {
  const CosineSums s = cosine_sums(a, b);
  if (s.aa == 0.0f || s.bb == 0.0f) return std::nullopt;
  return std::clamp(s.dot / (std::sqrt(s.aa) * std::sqrt(s.bb)), -1.0f, 1.0f);
}

bool in_scope(const std::optional<std::string>& candidate_user, const std::optional<std::string>& candidate_session,
              const std::optional<std::string>& user_id, const std::optional<std::string>& session_id) {
  if (!user_id) return true;
  if (candidate_user != user_id) return false;
  return !session_id || candidate_session == session_id;
}

bool same_scope(const MemoryId& candidate, const std::optional<std::string>& user_id,
                const std::optional<std::string>& session_id, const RecordMap& records) {
  if (!user_id) return true;
  auto it = records.find(candidate);
  return it != records.end() && in_scope(it->second.user_id, it->second.session_id, user_id, session_id);
}

namespace {

// A store with a user judges the user's own memories first only when they
// number less than the offered band entries over this.
constexpr size_t kUserIdsPerOffer = 4;

// How far below the acceptance threshold a quick cosine must fall before a
// candidate is turned away without the exact one. Both sum the same products
// in float, in different orders; for n values their results differ by about
// n x 2^-24 at most (Cauchy-Schwarz bounds the sum of |a_i b_i| by |a||b|),
// some 5e-5 at 768 values: the margin holds that many times over.
constexpr float kQuickMargin = 0.01f;

// Eight floats in one vector register (two halves where registers are
// narrower). Spelled out, because the compiler, left to vectorise sixteen
// scalar partial sums, shuffled lanes and ran several times slower.
using Lanes8 = float __attribute__((vector_size(32)));

Lanes8 load_lanes(const float* p) {
  Lanes8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float lane_sum(Lanes8 v) {
  float s = 0.0f;
  for (int j = 0; j < 8; ++j) s += v[j];
  return s;
}

// The cosine over the first n values with sixteen partial sums per term;
// none unless every sum is finite and both lengths are above zero.
std::optional<float> quick_cosine(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  Lanes8 dot0{}, dot1{}, na0{}, na1{}, nb0{}, nb1{};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Lanes8 a0 = load_lanes(a.data() + i), a1 = load_lanes(a.data() + i + 8);
    const Lanes8 b0 = load_lanes(b.data() + i), b1 = load_lanes(b.data() + i + 8);
    dot0 += a0 * b0;
    dot1 += a1 * b1;
    na0 += a0 * a0;
    na1 += a1 * a1;
    nb0 += b0 * b0;
    nb1 += b1 * b1;
  }
  float d = lane_sum(dot0 + dot1), x = lane_sum(na0 + na1), y = lane_sum(nb0 + nb1);
  for (; i < n; ++i) {
    d += a[i] * b[i];
    x += a[i] * a[i];
    y += b[i] * b[i];
  }
  if (!std::isfinite(d) || !std::isfinite(x) || !std::isfinite(y) || !(x > 0.0f) || !(y > 0.0f)) return std::nullopt;
  return d / (std::sqrt(x) * std::sqrt(y));
}

}  // namespace

// Whether a stored embedding is accepted for `embedding`: the exact cosine
// (embedding_cosine) decides, unless the quick one is clearly below the
// threshold, which spares the exact, strictly ordered sum for the many
// candidates that are nowhere near.
bool near_duplicate_embedding(std::span<const float> stored, std::span<const float> embedding) {
  const std::optional<float> quick = quick_cosine(stored, embedding);
  if (quick && *quick < kNearDuplicateCosine - kQuickMargin) return false;
  const std::optional<float> cosine = embedding_cosine(stored, embedding);
  // A NaN cosine (non-finite input values) compares false: no match.
  return cosine.has_value() && *cosine >= kNearDuplicateCosine;
}

namespace {

// Candidates with their stored embeddings, copied under the map locks and
// judged after they are let go. The embeddings are immutable shared
// buffers: a copy is a reference, and concurrent stores do not queue behind
// each other's arithmetic.
using Judged = std::vector<std::pair<MemoryId, SharedEmbedding>>;

// Calls f(id) for each of `judged` whose embedding is accepted, in order,
// until f returns false. The embeddings a few places ahead are fetched while
// one is compared: most of them lie where no cache holds them.
template <class F>
void for_each_accepted(const Judged& judged, std::span<const float> embedding, F&& f) {
  constexpr size_t kAhead = 4;
  constexpr size_t kFloatsPerLine = 16;
  for (size_t k = 0; k < judged.size(); ++k) {
    if (k + kAhead < judged.size()) {
      const SharedEmbedding& next = judged[k + kAhead].second;
      for (size_t i = 0; i < next.size(); i += kFloatsPerLine) __builtin_prefetch(next.data() + i);
    }
    if (near_duplicate_embedding(judged[k].second, embedding) && !f(judged[k].first)) return;
  }
}

// Appends to `into` each of `ids` that `wanted` keeps and that has an
// embedding, in order. A copy raises its buffer's count, an atomic step that
// waits for the count's line: the entries are all found first and those
// lines fetched, so that the copies do not wait for them one after another.
template <class Ids, class Wanted>
void take_embeddings(const Ids& ids, const EmbeddingMap& embeddings, Wanted&& wanted, Judged& into) {
  thread_local std::vector<std::pair<MemoryId, const SharedEmbedding*>> found;
  found.clear();
  for (const MemoryId& id : ids) {
    if (!wanted(id)) continue;
    auto it = embeddings.find(id);
    if (it == embeddings.end()) continue;
    it->second.prefetch_count();
    found.emplace_back(id, &it->second);
  }
  into.reserve(into.size() + found.size());
  for (const auto& [id, e] : found) into.emplace_back(id, *e);
}

std::optional<MemoryId> first_accepted(const Judged& judged, std::span<const float> embedding) {
  std::optional<MemoryId> found;
  for_each_accepted(judged, embedding, [&](const MemoryId& id) {
    found = id;
    return false;
  });
  return found;
}

// How the bands' candidates of a store are found.
enum class CandidateWay {
  kBands,         // every id the bands offer, sorted
  kStrongest,     // no user and many offers: those sharing the most bands
  kUsersOwnFirst  // a user and many offers: the user's own memories judged first
};

// Judges the user's own memories (`mine`, a superset: ids that are not the
// user's are dropped by the scope test) and keeps the accepted ones that
// are in scope and share a band, ascending. The bands would offer only
// these of the user's memories, and only the user's can pass the scope
// test, so the first of them is the first the bands' candidates would give.
// The costly part (a cosine per memory of the user) runs with no lock held;
// only the few accepted are looked up in the records and the bands.
std::optional<MemoryId> users_own_first(const NearDuplicateParts& parts, std::span<const uint64_t> band_hashes,
                                        const Judged& mine, std::span<const float> embedding,
                                        const std::optional<std::string>& user_id,
                                        const std::optional<std::string>& session_id) {
  std::vector<MemoryId> accepted_ids;
  for_each_accepted(mine, embedding, [&](const MemoryId& id) {
    accepted_ids.push_back(id);
    return true;
  });
  if (accepted_ids.empty()) return std::nullopt;
  boost::unordered_flat_set<MemoryId, MemoryIdHash> close;
  {
    auto records = parts.records.lock();
    for (const MemoryId& id : accepted_ids) {
      if (same_scope(id, user_id, session_id, *records)) close.insert(id);
    }
  }
  if (close.empty()) return std::nullopt;
  const std::vector<MemoryId> banded = parts.dedup.lock()->candidates_among(band_hashes, close);
  if (banded.empty()) return std::nullopt;
  return banded.front();
}

}  // namespace

std::optional<MemoryId> find_near_duplicate(const NearDuplicateParts& parts, const MinHashSignature& signature,
                                            std::span<const float> embedding,
                                            const std::optional<std::string>& user_id,
                                            const std::optional<std::string>& session_id, const Clock& clock,
                                            size_t ring_room) {
  std::vector<uint64_t> hashes;
  std::vector<MemoryId> candidates;
  CandidateWay way = CandidateWay::kBands;
  size_t offered = 0;
  {
    auto dedup = parts.dedup.lock();
    hashes = dedup_band_hashes(*dedup, signature);
    if (!user_id) {
      way = CandidateWay::kStrongest;
      candidates = dedup->strongest_candidates(hashes, kAllCandidatesUpTo, kStrongestCandidates);
    } else {
      offered = dedup->offered_entries(hashes);
      if (offered > kNarrowToUserFrom) {
        way = CandidateWay::kUsersOwnFirst;
      } else {
        candidates = dedup_candidates(*dedup, signature);
      }
    }
  }
  std::vector<MemoryId> mine;
  if (way == CandidateWay::kUsersOwnFirst) {
    // Worth it only when the user holds few memories beside the offers (a
    // user holding most of the index gains nothing over walking them).
    {
      auto records = parts.records.lock();
      if (records->ids_of_user_count(*user_id) * kUserIdsPerOffer < offered) {
        mine = records->ids_of_user(*user_id);
      } else {
        way = CandidateWay::kBands;
      }
    }
    if (way == CandidateWay::kBands) candidates = dedup_candidates(*parts.dedup.lock(), signature);
  }

  // The user's own memories with their embeddings, their scope judged later
  // for the few accepted: the embeddings map alone is held for them.
  Judged judged, ring;
  if (way == CandidateWay::kUsersOwnFirst) {
    take_embeddings(mine, *parts.embeddings.lock(), [](const MemoryId&) { return true; }, judged);
  }
  // The band candidates in scope, then the whole ring newest first (the
  // bands' ids included), each with its embedding.
  {
    auto records = parts.records.lock();
    auto embeddings = parts.embeddings.lock();
    auto recent = parts.recent_ids.lock();
    auto in_scope = [&](const MemoryId& id) { return same_scope(id, user_id, session_id, *records); };
    take_embeddings(candidates, *embeddings, in_scope, judged);
    const auto newest = recent->rbegin();
    const auto in_ring = static_cast<std::ptrdiff_t>(std::min(ring_room, recent->size()));
    take_embeddings(std::ranges::subrange(newest, newest + in_ring), *embeddings, in_scope, ring);
  }
  std::optional<MemoryId> found = way == CandidateWay::kUsersOwnFirst
                                      ? users_own_first(parts, hashes, judged, embedding, user_id, session_id)
                                      : first_accepted(judged, embedding);
  if (!found) found = first_accepted(ring, embedding);
  if (!found) return std::nullopt;

  const int64_t now = clock.now_micros();
  auto records = parts.records.lock();
  auto it = records->find(*found);
  if (it != records->end()) {
    MemoryRecord& r = it->second;
    if (r.access_count != std::numeric_limits<uint32_t>::max()) ++r.access_count;
    r.last_accessed_at = now;
  }
  return found;
}

}  // namespace brain_core
