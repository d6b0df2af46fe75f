// The consolidation ("dream") pass: one sequential run over the engine that
// copies what the hot buffer holds into the long-term tiers, links similar,
// co-activated and emotionally contrasting memories in the graph, turns pairs
// of near-identical recent memories of one owner into generalized facts
// (forgetting the weaker source), nudges importance by co-activation and by
// how close each review date is, and asks the consolidation worker for an
// early next pass when the hot buffer is more than 80 % full.
//
// The pass writes no log record, no state-database row and nothing to the
// near-duplicate index or the idempotency filter; it does not save the
// semantic store or the graph (the worker does, mas/workers/workers.hpp). Its facts
// and merges therefore live in memory and in the tiers' files only.
//
// Rules that keep repeated passes sound: only memories whose record is live
// take part (forgotten, expired and superseded ones stay out of the tiers and
// the graph), a tier that already holds a memory does not receive it again,
// an edge is not rewritten when an equal or stronger one of its type exists,
// a generalisation pair needs live records of the same owner, a cosine that
// is not a finite number is no similarity, and promotion applies the store's
// personal-data rule (content stripped from the tiers as the switches say,
// sealed in the archive).
//
// Locks: one engine part at a time. Similarities and co-activation counts are
// computed before the graph is locked, and links are written a batch at a
// time, so requests never wait for the graph longer than one batch.
#pragma once

#include <cstddef>

namespace brain_core {

struct MasEngine;

// What one pass did.
struct ConsolidationReport {
  size_t entries = 0;           // hot-buffer entries looked at
  size_t episodic_inserts = 0;  // promotions, per tier
  size_t semantic_inserts = 0;
  size_t archive_stores = 0;
  size_t pruned = 0;             // weak semantic entries dropped
  size_t recent = 0;             // size of the recent list
  size_t similarity_links = 0;   // pairs above the link similarity (steps 1 and 5)
  size_t co_activation_links = 0;
  size_t facts = 0;   // generalized facts made
  size_t merged = 0;  // sources forgotten into a fact
  size_t contrast_links = 0;
  size_t edges_written = 0;  // directed edges actually added
  bool triggered = false;    // the trigger was notified
};

ConsolidationReport consolidation_run(MasEngine& engine);

}  // namespace brain_core
