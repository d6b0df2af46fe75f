// How the engine's word index (mas/state/word_index.hpp) follows its maps.
//
// The index holds every live memory that has a text in the contents map:
// every start reads it as the checkpoints saved it and works out again the
// entries of the memories the log's tail changed, or else builds it from
// the maps (a whole-log replay and a snapshot both restore them); and each
// operation that changes a memory's text or
// liveness changes it too: a store, an update (the new version in, the old
// one out), a superseding store, a profile-fact rewrite, a forget (expiry
// and merges forget too), a consolidation's generalised fact, a rebuild
// from the log.
//
// A memory enters the index only under the records lock, and only while its
// record is live; a change that ends its liveness removes it after setting
// the flag. So an entry never outlives its memory's liveness, whichever of
// the two runs first. What a memory's entry holds is worked out from its
// text before any lock is taken (`memory_words`).
//
// A memory's entry is a function of what the maps hold of it (its record's
// liveness, user and tags, its text and its vector) and of the shape below:
// so an index saved at a log position and the maps' records after it give
// the index a build from the maps gives (mas/checkpoint/word_snapshot.hpp).
#pragma once

#include <span>

#include "core/memory_id.hpp"
#include "mas/state/memory_words.hpp"
#include "mas/state/word_index.hpp"

namespace brain_core {

struct MasEngine;

// The same, taking the records lock, then the words lock.
void index_memory_if_live(MasEngine& engine, const MemoryId& id, const MemoryWords& words);

// Removes the memory from the index (nothing when it is not there).
void unindex_memory(MasEngine& engine, const MemoryId& id);

// Builds the index anew from the maps: every live record with a text. The
// maps are held throughout (records, contents, embeddings); the texts are
// read side by side on the oneTBB pool. Returns how many memories it holds.
size_t rebuild_word_index(MasEngine& engine);

// Gives each of `ids` in `index` the entry the maps give it now (none when
// its record is not live or it has no text), as rebuild_word_index would;
// the maps are held throughout and the texts read side by side.
void reindex_memories(MasEngine& engine, WordIndex& index, std::span<const MemoryId> ids);

}  // namespace brain_core
