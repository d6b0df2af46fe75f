// The near-duplicate index: MinHash locality-sensitive hashing over byte
// shingles finds memories whose text is nearly the same as a new one; their
// embeddings then decide whether one stands for the new memory.
//
// Shingles: every run of 3 consecutive bytes of the text (n - 2 of them for n
// bytes, repeats kept), each decoded as UTF-8 with every maximal invalid
// subpart replaced by U+FFFD, so a run that cuts a multi-byte character yields
// replacement characters; a text shorter than 3 bytes is one shingle, itself.
// Permutation i hashes a shingle s with SipHash-1-3 under the zero key over i
// (8 bytes, little-endian), the bytes of s and 0xFF. The signature holds, per
// permutation, the least hash over all shingles (2^64 - 1 when there is none).
// Band b hashes the signature's values b*rows .. (b+1)*rows - 1, each as 8
// little-endian bytes, with the same SipHash. Two texts with Jaccard
// similarity s share a band with probability about 1 - (1 - s^5)^20.
//
// The index maps, per band, a band hash to the ids inserted with it, in
// insertion order (an id inserted twice is listed twice). Nothing is ever
// removed: ids of forgotten or replaced memories are filtered out only by the
// records and embeddings maps at check time.
//
// Storage: every insert appends its id once to a list and files its position
// in that list under each band hash. Most of a band lies in two flat arrays
// sorted by (hash, position), 12 bytes an entry; recent inserts wait in a
// small hash table until they are an eighth of the sorted part, then are
// merged into it. A bulk load ends with `compact`, which merges them all and
// trims every array to what it holds.
//
// Each id's first position (and the later ones of an id inserted again) is
// kept too, so a check narrowed to a few ids (a user's memories whose
// embeddings are close) asks of each whether it lies in a band's list,
// instead of walking lists that a templated text makes as long as the index.
//
// A text's signature is computed once per store and serves both the check
// and the insert. The signature is computed with the dedup lock not held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/clock.hpp"
#include "core/memory_id.hpp"
#include "mas/parts.hpp"
#include "mas/record.hpp"

namespace brain_core {

using MinHashSignature = std::vector<uint64_t>;

inline constexpr size_t kDedupPermutations = 100;
inline constexpr size_t kDedupBands = 20;
inline constexpr size_t kDedupRowsPerBand = 5;
// Cosine similarity from which a candidate is accepted as the same memory.
inline constexpr float kNearDuplicateCosine = 0.95f;

class DedupIndex {
 public:
  // Invariant: num_bands x rows_per_band = num_perm (checked in debug builds).
  explicit DedupIndex(size_t num_perm = kDedupPermutations, size_t num_bands = kDedupBands,
                      size_t rows_per_band = kDedupRowsPerBand);

  size_t num_perm() const { return num_perm_; }
  size_t num_bands() const { return bands_.size(); }
  size_t rows_per_band() const { return rows_per_band_; }
  // The ids listed under `hash` in band `band`, in insertion order (empty
  // when none).
  std::vector<MemoryId> band_ids(size_t band, uint64_t hash) const;
  // Calls f(id) for each id band_ids would return, in the same order.
  template <class F>
  void for_each_band_id(size_t band, uint64_t hash, F&& f) const;
  // Band entries the bands' hashes offer (an id listed in n bands counts n
  // times): what walking them costs. `band_hashes` holds one hash per band.
  size_t offered_entries(std::span<const uint64_t> band_hashes) const;
  // The ids of `among` that share at least one band: ascending, each once.
  // Asks each of them when they are few beside the band entries offered,
  // else walks the offers.
  std::vector<MemoryId> candidates_among(std::span<const uint64_t> band_hashes,
                                         const boost::unordered_flat_set<MemoryId, MemoryIdHash>& among) const;
  // The ids sharing at least one band, ascending, when there are at most
  // `all_up_to` of them; else the `keep` sharing the most bands, most first
  // (equal counts in ascending id order).
  std::vector<MemoryId> strongest_candidates(std::span<const uint64_t> band_hashes, size_t all_up_to,
                                             size_t keep) const;
  // Merges the recent inserts into the sorted arrays and trims every array
  // to its contents; the lists stay as they were.
  void compact();
  // Bytes of memory the bands and the id list hold.
  size_t memory_bytes() const;
  // Whether nothing was ever inserted.
  bool empty() const { return ids_.empty(); }

 private:
  friend void dedup_insert_bands(DedupIndex& index, const MemoryId& id, std::span<const uint64_t> band_hashes);
  friend void dedup_insert_many_bands(DedupIndex& index, std::span<const MemoryId> ids,
                                      std::span<const uint64_t> band_hashes);

  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // A recent insert: its band hash, its position in `ids_` and the next
  // recent entry of the same band hash (kNone: the last). Every positioned
  // insert adds one to each band, so entry e holds position recent_base_ + e.
  struct RecentEntry {
    uint64_t hash;
    uint32_t position;
    uint32_t next;
  };
  // A band hash's recent entries: first, last and how many.
  struct RecentChain {
    uint32_t first;
    uint32_t last;
    uint32_t count;
  };
  struct Band {
    // Sorted by (hash, position): the entries of one hash lie together, in
    // insertion order.
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> positions;
    boost::unordered_flat_map<uint64_t, RecentChain> recent_heads;
    std::vector<RecentEntry> recent;
    // Ids inserted once `ids_` holds 2^32 - 1 positions, listed in full.
    std::unordered_map<uint64_t, std::vector<MemoryId>> overflow;
  };

  void merge_recent();
  // Whether the id at `position` is listed under `hash` in band `band`,
  // whose sorted entries of that hash lie in [from, to).
  bool listed(size_t band, uint64_t hash, size_t from, size_t to, uint32_t position) const;

  size_t num_perm_;
  size_t rows_per_band_;
  std::vector<Band> bands_;
  std::vector<MemoryId> ids_;  // one per insert, in insertion order (up to 2^32 - 1)
  uint32_t recent_base_ = 0;   // the position of every band's recent entry 0
  // Each positioned id's first position, and the later ones of ids inserted again.
  boost::unordered_flat_map<MemoryId, uint32_t, MemoryIdHash> first_position_;
  std::unordered_multimap<MemoryId, uint32_t> later_positions_;
};

// The first position in `hashes` (sorted) whose hash is not below `hash`.
size_t dedup_lower_bound(std::span<const uint64_t> hashes, uint64_t hash);

template <class F>
void DedupIndex::for_each_band_id(size_t band, uint64_t hash, F&& f) const {
  const Band& b = bands_.at(band);
  for (size_t i = dedup_lower_bound(b.hashes, hash); i < b.hashes.size() && b.hashes[i] == hash; ++i) {
    f(ids_[b.positions[i]]);
  }
  if (auto it = b.recent_heads.find(hash); it != b.recent_heads.end()) {
    for (uint32_t e = it->second.first; e != kNone; e = b.recent[e].next) f(ids_[b.recent[e].position]);
  }
  if (!b.overflow.empty()) {
    if (auto it = b.overflow.find(hash); it != b.overflow.end()) {
      for (const MemoryId& id : it->second) f(id);
    }
  }
}

// The text's signature under the index's permutation count.
MinHashSignature dedup_signature(const DedupIndex& index, std::string_view text);

// Lists `id` under each band hash of `signature` (the index is locked by the caller).
void dedup_insert(DedupIndex& index, const MemoryId& id, const MinHashSignature& signature);
// The same with the band hashes given, one per band in band order (as
// dedup_band_hashes computes them).
void dedup_insert_bands(DedupIndex& index, const MemoryId& id, std::span<const uint64_t> band_hashes);
// Lists ids[i] under band_hashes[i x bands, (i + 1) x bands), in order: the
// index afterwards answers as after dedup_insert_bands for each in turn. An
// empty index has its bands built sorted at once, side by side on the oneTBB
// pool, instead of through the recent inserts' merges.
void dedup_insert_many_bands(DedupIndex& index, std::span<const MemoryId> ids, std::span<const uint64_t> band_hashes);
// The band hashes of `signature`, one per value of `out` (bands 0, 1, ...).
void dedup_band_hashes(size_t rows_per_band, const MinHashSignature& signature, std::span<uint64_t> out);
void dedup_insert(DedupIndex& index, const MemoryId& id, std::string_view text);

// The ids sharing at least one band with `signature`: ascending by their 16
// bytes, each once (the index is locked by the caller).
std::vector<MemoryId> dedup_candidates(const DedupIndex& index, const MinHashSignature& signature);
// The band hashes of `signature` under the index's shape.
std::vector<uint64_t> dedup_band_hashes(const DedupIndex& index, const MinHashSignature& signature);
std::vector<MemoryId> dedup_candidates(const DedupIndex& index, std::string_view text);

// The shingles of `text`, in order of position.
std::vector<std::string> byte_shingles(std::string_view text);

MinHashSignature minhash_signature(size_t num_perm, std::string_view text);
// The same into `out` (resized to num_perm), so a caller computing many
// signatures reuses one buffer.
void minhash_signature_into(size_t num_perm, std::string_view text, MinHashSignature& out);

// Requires (band + 1) x rows_per_band <= signature.size().
uint64_t band_hash(size_t rows_per_band, const MinHashSignature& signature, size_t band);

// Cosine similarity over the first n values, n the shorter length, summed in
// 32-bit floats and clamped to [-1, 1]; none when n is 0 or either vector has
// zero length over those values (such a pair is never similar).
std::optional<float> embedding_cosine(std::span<const float> a, std::span<const float> b);

// Whether a memory stored with `stored` is a near duplicate, by its
// embedding, of a new one with `embedding`: the check's acceptance test
// (cosine at least kNearDuplicateCosine).
bool near_duplicate_embedding(std::span<const float> stored, std::span<const float> embedding);

// Whether a memory of `candidate_user` and `candidate_session` belongs to
// the owner a new memory is stored for: always without a user id; else it
// must carry the same user id and, when a session id is given, the same
// session id.
bool in_scope(const std::optional<std::string>& candidate_user, const std::optional<std::string>& candidate_session,
              const std::optional<std::string>& user_id, const std::optional<std::string>& session_id);
// The same for a recorded memory: its record's user and session (none when
// it has no record).
bool same_scope(const MemoryId& candidate, const std::optional<std::string>& user_id,
                const std::optional<std::string>& session_id, const RecordMap& records);

// The parts the near-duplicate check reads and updates.
struct NearDuplicateParts {
  DedupPart& dedup;
  RecordsPart& records;
  EmbeddingsPart& embeddings;
  RecentIdsPart& recent_ids;
};

// A store without a user whose bands offer more than this many ids judges
// only the kStrongestCandidates sharing the most bands (then the recent ids).
inline constexpr size_t kAllCandidatesUpTo = 1000;
inline constexpr size_t kStrongestCandidates = 256;
// Band entries offered above which a store with a user judges that user's
// own memories first instead of sorting the offers.
inline constexpr size_t kNarrowToUserFrom = 4096;

// The memory a new one with this text signature and embedding duplicates, or
// none. Candidates of the bands are tried in ascending id order, then the
// recent ids from newest to oldest; the first whose scope matches and whose
// stored embedding has cosine at least 0.95 with `embedding` is accepted.
// With a user only that user's memories can match: when the bands offer
// many entries (a templated text), the user's own memories are judged by
// their embeddings first, and only the accepted ones are looked up in the
// records and the bands (same result, a cost that follows the user's
// memories, not the index). Without a user and with more than
// kAllCandidatesUpTo offered ids, only the kStrongestCandidates sharing the
// most bands are tried, most first, before the recent ids: a bounded cost
// that may miss a duplicate sharing fewer bands.
// Flags and expiry are not looked at. The accepted memory's access count
// rises by one (saturating) and its last access becomes now. Only the
// `ring_room` newest recent ids are tried: a caller whose batch holds stores
// not logged yet gives their places in the ring to them.
//
// Locks, one part at a time unless said: dedup for the candidates (records
// for the copy of a user's ids, embeddings for their embeddings); then
// records, embeddings and recent_ids together to copy the candidates' and
// the ring's embeddings (shared buffers); no lock while the cosines are
// computed; records, then dedup, for the scope and bands of a user's
// accepted memories; records for the access update.
std::optional<MemoryId> find_near_duplicate(const NearDuplicateParts& parts, const MinHashSignature& signature,
                                            std::span<const float> embedding,
                                            const std::optional<std::string>& user_id,
                                            const std::optional<std::string>& session_id, const Clock& clock,
                                            size_t ring_room = kRecentIdsCapacity);

}  // namespace brain_core
