// The exact scan: every live, unexpired memory that has a stored embedding,
// whoever its user, scored directly against a query on the factors recall
// uses, with the cosine of the two vectors in place of a tier's distance,
// and the best k returned with the parts of each score. The explain
// endpoints show it. It reads only: nothing is updated, logged or counted.
//
// The cosine C counts by recall's rule (cosine_counts, mas/read/retrieve.hpp):
// only when the query's vector and the memory's are both clients'
// embeddings. A hash embedding stands in for a missing one and means
// nothing, so against a stand-in on either side C is reported as 0 and
// adds nothing to the score, as recall counts it.
//
// Of the query only the text (its emotion), the embedding, k and the user
// are read; a user limits the scan to that user's memories (through the
// records map's per-user list) before the cut to k, so a scoped explanation
// still returns up to k entries.
//
// The scan never holds a map for long: it snapshots the ids first, then
// reads records and vectors in small batches (mas/read/batched_read.hpp), copying
// what it scores, and scores them with no lock held; texts are read for the
// k kept. A store that meets a batch waits for the copy of one memory (the
// batch ends for it). The parts of an entry therefore need not come from one
// instant, and a memory stored during the scan may be missed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/memory_id.hpp"
#include "mas/parts.hpp"
#include "mas/read/retrieve.hpp"

namespace brain_core {

struct MasEngine;

// Every id of the records map, walked bucket range by bucket range in short
// holds that end early when another thread waits for the map (a walk that
// meets a refiled map starts again; after a few restarts it finishes in one
// hold). Ids of tombstones and of records gone since are
// included: readers check each record.
std::vector<MemoryId> snapshot_all_record_ids(RecordsPart& records);

struct ExplainEntry {
  std::string content;  // the stored text, invalid UTF-8 replaced by U+FFFD; empty when none
  MemoryId memory_id;
  float semantic_similarity = 0.0f;  // C: cosine of the query and the stored embedding; 0 when it does not count
  float importance = 0.0f;
  float emotion_relevance = 0.0f;  // E, as recall computes it
  float recency = 0.0f;            // the decay factor before its weight; 0.1 when never accessed
  float final_score = 0.0f;        // 0 to 1

  bool operator==(const ExplainEntry&) const = default;
};

// C over the first min(|q|, |m|) components, in single precision, as
// 1 - (1 - dot / (|q| |m|)); 0 when either norm is 0 or there is nothing to
// compare, and 0 when the result is not a number (a norm that overflows).
float exact_cosine(std::span<const float> query, std::span<const float> stored);

// The best k memories by final score (0.4 C + 0.3 importance + 0.2 E + 0.1
// recency, the category floor, plus the access bonus, at most 1), highest
// first, ties in the order the ids were snapshotted. Never fails.
std::vector<ExplainEntry> mas_exact_search(MasEngine& engine, const RecallQuery& query);

}  // namespace brain_core
