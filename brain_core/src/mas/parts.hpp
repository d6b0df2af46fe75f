// The engine's parts, each behind its own ranked mutex (core/lock_order.hpp).
//
// An operation locks the parts it needs one after another; where it holds
// several at once it takes them in rank order (wal, graph, hot_buffer,
// co_activation, records, contents, embeddings, words, recent_ids, dedup, episodic
// (then the episodic store's own graph gate), semantic, archive, metrics,
// idempotency_bloom, self_model), which debug builds check. The maps are keyed by memory id; `records` keeps tombstones,
// `contents` holds the stored bytes (not necessarily valid UTF-8),
// `embeddings` the fitted vectors (each buffer shared with the semantic store's copy), `words` the words of the live
// memories (mas/write/word_upkeep.hpp), `recent_ids` the ids of the last 50 stores, oldest first.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/bytes.hpp"
#include "core/embedding.hpp"
#include "core/lock_order.hpp"
#include "core/memory_id.hpp"
#include "core/rw_mutex.hpp"
#include "mas/record.hpp"

namespace brain_core {

class CoActivationLog;
class DedupIndex;
class EpisodicStore;
class GraphStore;
class HotBuffer;
class SemanticStore;
class WordIndex;
struct MasMetrics;

// Open addressing, values inline: an insert or erase may move every element,
// so no reference, pointer or iterator into these maps outlives a change.
using ContentMap = boost::unordered_flat_map<MemoryId, Bytes, MemoryIdHash>;
using EmbeddingMap = boost::unordered_flat_map<MemoryId, SharedEmbedding, MemoryIdHash>;
using RecentIds = std::deque<MemoryId>;

inline constexpr size_t kRecentIdsCapacity = 50;

using GraphPart = Guarded<std::unique_ptr<GraphStore>, LockRank::kGraph>;
using HotBufferPart = Guarded<HotBuffer, LockRank::kHotBuffer>;
using CoActivationPart = Guarded<CoActivationLog, LockRank::kCoActivation>;
using RecordsPart = Guarded<RecordMap, LockRank::kRecords>;
using ContentsPart = Guarded<ContentMap, LockRank::kContents>;
using EmbeddingsPart = Guarded<EmbeddingMap, LockRank::kEmbeddings>;
// Recalls read the word index side by side; a waiting change goes first.
using WordsPart = SharedGuarded<WordIndex, LockRank::kWords, WriterFirstSharedMutex>;
using RecentIdsPart = Guarded<RecentIds, LockRank::kRecentIds>;
using DedupPart = Guarded<DedupIndex, LockRank::kDedup>;
using EpisodicPart = Guarded<EpisodicStore, LockRank::kEpisodic>;
// Searches read the semantic store side by side (lock_shared); every change
// holds it alone.
using SemanticPart = SharedGuarded<std::unique_ptr<SemanticStore>, LockRank::kSemantic, WriterFirstSharedMutex>;
using MetricsPart = Guarded<MasMetrics, LockRank::kMetrics>;

}  // namespace brain_core
