// How a filtered recall finds its candidates. The way is chosen by the
// number n of memories the filter keeps (a user's or a category's list, or
// the memories whose records pass the query's other filters) and their share
// s of the store's N live memories, so that the filter's nearest reach the
// scoring at every size of the filter and of the store, at the cost of the
// cheapest way that finds them. The score and the ranking are the same on
// every way; only which candidates reach them differs.
//
// On every way the episodic tier hands the scoring at least listed_margin x k
// of the filter's nearest (3k, as many as the wide way asks of a filter
// holding the whole store), not only the k nearest: the score weighs
// importance, emotion, recency and earlier recalls beside the cosine, and
// the cosine itself may order vectors of unequal length otherwise than the
// tiers' distance, so a memory a little past the k nearest can be among the
// k best. With the k nearest alone, a filtered search agreed with the exact
// scan of the same memories (the explanation) on about 9 of its 10 results
// once a user's searches had been recalled from for a while; with 3k, on
// nearly all. (The episodic tier holds every memory and measures them all on
// the exact way, so the extra hits cost a longer sort; the semantic tier's
// filtered scan of its index grows with what it is asked for, so among a
// filter's own memories it is asked for k.)
//
//  - exact: the episodic tier measures every one of the n memories (side by
//    side over the pool); its nearest are then the true nearest on any data.
//    It costs n distances. A walk of the episodic graph among a share s of
//    the store costs about walk_distances / s: its search list fills only
//    with the filter's memories, so it passes over about (1 - s) / s others
//    for each of them. The scan is the cheaper while n^2 <= walk_distances x
//    N, so it is taken up to max(exact_limit, sqrt(walk_distances x N))
//    memories: up to 10,240 in any store (a few milliseconds of 768 floats,
//    1.25x a scan of 8,192: below that size no data set, however hard for an
//    index, falls off its true nearest), and up to about 32,000 in a store of
//    1,000,000. The floor stays near 8,192 so that a filter just past it costs
//    about what one just below it does; the walk takes over where a scan would
//    cost several times more.
//  - wide (n >= wide_from and s >= wide_share): the vector tiers' own
//    searches, asked for ceil(wide_margin x k / s) hits instead of k (at most
//    30k), and the record checks keep the filter's: about wide_margin x k of
//    them are the filter's, so its k nearest are among them, at the cost of a
//    search list a few times longer and no set of the filter's memories to
//    build (n may be most of a large store). Below wide_from the set of the
//    filter's keys costs little to build and the walk among them is as right
//    as the graph is whatever the query; the wide way rests instead on the
//    filter's memories lying among the query's neighbours in proportion to
//    their share, which a query between two filters' regions breaks. So when
//    a tier's list is full yet holds fewer than k of them, the tiers are
//    asked once again for kWideRecallAgainGrowth times as many hits, and if
//    still short, the walk instead (or the exact way when the memories that
//    pass are few).
//  - walk (any other filter): the episodic graph walked until its search
//    list holds the filter's memories only (hnswlib's filtered search, over a
//    set of their 8-byte keys), and the semantic index's probed cells scanned
//    for them. Its s lies above sqrt(walk_distances / N), so it costs less
//    than the scan of its memories would.
#pragma once

#include <cstddef>

namespace brain_core {

enum class RecallRoute { kExact, kWide, kWalk };

struct RecallRouteLimits {
  size_t exact_limit = 10'240;
  // About how many new distances a walk of the episodic graph among all its
  // memories computes: a search list of 64, each entry's 32 neighbours, of
  // which about half an entry before it has measured already.
  size_t walk_distances = 1024;
  double wide_share = 0.1;
  size_t wide_from = 32'768;
  double wide_margin = 3.0;
  // The hits the episodic tier is asked for on the exact and walk ways, as a
  // multiple of k (the semantic tier is asked for k there).
  size_t listed_margin = 3;
};

// How much more a wide search that came back short of k asks for the second
// time, before it narrows.
inline constexpr size_t kWideRecallAgainGrowth = 4;

struct RecallWay {
  RecallRoute route = RecallRoute::kExact;
  // The number of hits each vector tier is asked for.
  size_t tier_k = 0;
};

// The way of a recall asking for k hits whose filter keeps `filtered` of the
// store's `live` memories (`filtered` may count a few more than pass).
RecallWay choose_recall_way(size_t filtered, size_t live, size_t k, const RecallRouteLimits& limits);

// The hits the episodic tier is asked for among a filter's own memories (the
// exact and walk ways): listed_margin x k, at least k, never overflowing.
size_t listed_tier_k(size_t k, const RecallRouteLimits& limits);

}  // namespace brain_core
