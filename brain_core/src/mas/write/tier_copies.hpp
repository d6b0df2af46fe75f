// A memory's copies in the two vector tiers, the episodic and the semantic
// store: written from a store's durable-write job, from an update's new
// version, or again from what the maps hold (a profile fact rewritten under
// its own id, a write that failed, a start-up that finds a tier short).
//
// No write's failure is dropped silently: the memory is noted
// (mas/state/failed_writes.hpp), and the next checkpoint writes it again from the
// maps before it copies that tier; when that fails too the checkpoint is
// refused, so no snapshot's watermark covers a record whose copy the tier
// lacks. A failure that belongs to the memory itself (a payload too long for
// an episodic slot) is not noted: a replay of the log leaves it out as well.
//
// At start-up both tiers are aligned with the maps, which hold what a replay
// of the whole log leaves: an entry the maps do not back (a snapshot saved
// after records that a power loss cut from the log) is dropped, and a memory
// the tier lacks is written (also one that consolidation pruned from the
// semantic store, as a whole-log start brings it back).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/embedding.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/state/write_queue.hpp"

namespace brain_core {

struct BrainConfig;
struct MasEngine;
struct MemoryRecord;

// The memories whose copy a write could not make, and the first error.
struct TierWriteFailures {
  std::vector<MemoryId> ids;
  std::string first_error;
};

// Writes the jobs' episodic copies (payloads and entries placed chunk by
// chunk under the tier's lock, the vectors indexed after it, side by side
// over the calling arena) or their semantic copies (encoded outside the
// tier's lock, filed under it; an id the store holds is replaced). The
// failures are noted before they are returned.
TierWriteFailures write_episodic_copies(MasEngine& engine, std::span<const PersistJob> jobs);
TierWriteFailures write_semantic_copies(MasEngine& engine, std::span<const PersistJob> jobs);

// The job that writes a memory's vector copies from its record (creation
// time, importance, valence, arousal, emotion), its text and its vector
// (fitted to the engine's dimension); the other fields are left empty. The
// copies written from it follow the configuration's strip switches.
PersistJob vector_copy_job(const MemoryId& id, const MemoryRecord& record, Bytes content, SharedEmbedding embedding,
                           bool personal);

// The jobs that write the ids' copies as the maps hold them now (the vector
// fitted to the engine's dimension, the personal-data rule of a store); an
// id that is forgotten or holds no embedding gets none.
std::vector<PersistJob> copy_jobs_from_maps(MasEngine& engine, std::span<const MemoryId> ids);

// Writes the ids' copies in `tier` (kTierEpisodic or kTierSemantic) as the
// maps hold them now, registered as writes in flight (a forget meanwhile
// purges them after). The caller holds engine.tier_rewrite_mutex, so two
// writes of one memory from the maps never cross.
TierWriteFailures write_copies_from_maps(MasEngine& engine, uint8_t tier, std::span<const MemoryId> ids);

// Before a checkpoint copies the tiers: the noted copies written again from
// the maps (the episodic ones only when `episodic`; a store that evicts is
// not copied, and its noted copies are let go). Fails, naming the tier and
// a memory, when a copy fails again; those stay noted.
Status mas_write_failed_copies_again(MasEngine& engine, bool episodic);

// The embeddings map's buffers, taken under a short hold of the map.
using HeldEmbeddings = boost::unordered_flat_map<MemoryId, SharedEmbedding, MemoryIdHash>;
HeldEmbeddings held_embeddings(MasEngine& engine);

// Start-up, once the maps and the tiers are filled: each tier's entries that
// `held` (the maps) does not back are dropped, and the memories it backs
// that a tier lacks are written (into the episodic store only when
// `write_episodic`: a store that evicts lacks memories by design; never
// those of the episodic tail, mas/state/episodic_tail.hpp). Logs one
// INFO line with the counts when anything changed.
struct TierAlignment {
  size_t episodic_dropped = 0, episodic_written = 0, semantic_dropped = 0, semantic_written = 0;
};
TierAlignment mas_align_tiers_with_maps(MasEngine& engine, const HeldEmbeddings& held, bool write_episodic);

// After a start that left the episodic vector index reading its floats
// where they lie in its snapshot's files, with the maps' buffers kept in
// engine.start_vectors: each element takes the maps' buffer of the same
// floats and the rest are copied out of the files (EpisodicVectorIndex::
// share_vectors_from), a run of elements at a time under short holds of the
// store, so that searches and stores go on between runs. Stops before the
// next run once `stop` says so (the files then stay mapped). Once: a second
// call finds nothing kept.
struct StartVectorsShared {
  size_t elements = 0;  // looked at
  size_t shared = 0;    // now backed by the maps' buffers
  bool done = false;    // every element looked at, the files let go of
};
StartVectorsShared mas_share_start_vectors(MasEngine& engine, const std::function<bool()>& stop = {});

// Start-up, once the maps are filled: every entry of the episodic store
// whose key its vector index lacks (an entry list saved after the vector
// file, as a start without the log's replay may read them) gets its vector
// from `held` (the maps), fitted to the engine's dimension. Says so at WARN
// with the counts when any entry lacked one. How many were put back.
size_t mas_put_back_episodic_vectors(MasEngine& engine, const HeldEmbeddings& held);

}  // namespace brain_core
