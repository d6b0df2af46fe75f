// The reply of GET "/agents": {"agents":[...],"count":n}, every agent in the
// list encoding (keys in byte order), written as it is read, so that a
// listing holds a bounded part of its reply however large the registry.
//
// A listing takes the ids of the agents it may show under one short hold of
// the registry. Then, one chunk of about 1 MiB at a time, it writes the
// agents of the next ids in pieces of about 64 KiB, each piece under a short
// hold of its own; an agent is always written whole, so it reads as it stood
// at one moment. An agent deleted before its turn is skipped; one spawned
// after the listing began is not in it. The lock is never held while a piece
// is sent. "count" follows "agents" (byte order), so it is the number of
// agents written. A reply of at most 64 KiB is answered whole (with its
// length, on a kept connection); a longer one is sent in chunks and its
// connection ends with it.
//
// Listings in flight together hold at most about the registry's own bound
// (`ListingBudget`). Each is charged from its start until its reply has been
// sent or its client is gone: its ids, and the most one chunk can hold, that
// is 1 MiB and a piece of agents and the largest agent it lists, or all its
// agents when that is less, each counted as the registry counts it plus the
// keys, id, times and status around its texts. A chunk that comes out
// larger (texts that take more room as JSON, an agent that grew meanwhile)
// adds the difference. A listing that does not fit beside those in flight is
// refused with 503 TOO_MANY_LISTINGS; a listing with none beside it always
// starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handlers/agents.hpp"
#include "http/response.hpp"

namespace velmorinth_service::handlers {

// The agents' text that one job of a listing writes before the server sends
// it: each job costs two hand-overs between threads, so it writes much.
inline constexpr size_t kListingChunkBytes = 1024 * 1024;
// A chunk is sent in pieces of about this much, each an agent or more.
inline constexpr size_t kListingPieceBytes = 64 * 1024;
// A listing no longer than this is answered whole.
inline constexpr size_t kWholeListingBytes = 64 * 1024;

// The bytes that listings in flight hold, against a limit.
class ListingBudget {
 public:
  explicit ListingBudget(size_t limit) : limit_(limit) {}

  // Sets n bytes aside when they fit under the limit beside those held, or
  // when none are held.
  [[nodiscard]] bool take(size_t n);
  // Sets n more bytes aside, past the limit if need be.
  void add(size_t n) { held_.fetch_add(n); }
  void give_back(size_t n) { held_.fetch_sub(n); }
  size_t held() const { return held_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// The reply to GET "/agents": the agents of `owner` (a scoped token's user),
// or every agent when none; 503 TOO_MANY_LISTINGS when the budget has no
// room for it. `submit` queues the making of each later chunk on a pool
// (unset, or refused by a stopping pool: it is made where the server asks
// for it).
http::Response agent_listing_reply(std::shared_ptr<const AgentRegistry> registry,
                                   std::shared_ptr<ListingBudget> budget, std::optional<std::string> owner,
                                   std::function<bool(std::function<void()>)> submit);

}  // namespace velmorinth_service::handlers
