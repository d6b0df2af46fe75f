#include "handlers/agent_listing.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "api/json_writer.hpp"
#include "api/replies_agents.hpp"
#include "core/lock_order.hpp"
#include "handlers/replies.hpp"
#include "http/stream.hpp"

namespace velmorinth_service::handlers {

namespace {

using brain_core::MemoryId;

// What the list encoding writes around an agent's texts: its keys, id,
// times, status and punctuation.
constexpr size_t kListedAgentFrameBytes = 256;

size_t listed_agent_bytes(const AgentEntry& entry) { return entry.bytes + kListedAgentFrameBytes; }

http::Response too_many_listings() {
  ErrorReply reply = api_error_response(503, "TOO_MANY_LISTINGS", "too many agent listings in progress");
  reply.headers.emplace_back("Retry-After", "1");
  return error_reply(reply);
}

// Bytes of a listing's budget, given back when it ends.
class ListingHold {
 public:
  ListingHold(std::shared_ptr<ListingBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  ~ListingHold() { release(); }
  ListingHold(ListingHold&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  ListingHold(const ListingHold&) = delete;
  ListingHold& operator=(const ListingHold&) = delete;
  ListingHold& operator=(ListingHold&&) = delete;

  // Holds at least n bytes.
  void cover(size_t n) {
    if (n <= bytes_ || budget_ == nullptr) return;
    budget_->add(n - bytes_);
    bytes_ = n;
  }

  void release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->give_back(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<ListingBudget> budget_;
  size_t bytes_;
};

// The ids a listing shows and what it is charged at its start.
struct ListingPlan {
  std::vector<MemoryId> ids;
  size_t charge = 0;
};

ListingPlan plan_listing(const AgentRegistry& registry, const std::optional<std::string>& owner) {
  ListingPlan plan;
  size_t largest = 0;
  size_t total = 0;
  registry.read([&](const AgentBook& book) {
    if (!owner.has_value()) {
      plan.ids.reserve(book.agents.size());
    } else if (auto owned = book.per_owner.find(*owner); owned != book.per_owner.end()) {
      plan.ids.reserve(owned->second);
    }
    for (const auto& [id, entry] : book.agents) {
      if (owner.has_value() && entry.owner != *owner) continue;
      plan.ids.push_back(id);
      largest = std::max(largest, listed_agent_bytes(entry));
      total += listed_agent_bytes(entry);
    }
  });
  // A chunk stops at its first piece past kListingChunkBytes, and a piece
  // at its first agent past kListingPieceBytes.
  plan.charge =
      plan.ids.size() * sizeof(MemoryId) + std::min(kListingChunkBytes + kListingPieceBytes + largest, total);
  return plan;
}

// Pieces of a listing's text in the order they are sent, and their bytes.
struct ListingChunk {
  std::deque<std::string> pieces;
  size_t bytes = 0;
};

// The agents of one listing, written one piece after another.
class AgentPieces {
 public:
  AgentPieces(std::shared_ptr<const AgentRegistry> registry, std::vector<MemoryId> ids)
      : registry_(std::move(registry)), ids_(std::move(ids)) {}

  // The next chunk: pieces of the text up to about kListingChunkBytes.
  ListingChunk next_chunk() {
    ListingChunk chunk;
    do {
      chunk.pieces.push_back(next_piece());
      chunk.bytes += chunk.pieces.back().size();
    } while (!done() && chunk.bytes < kListingChunkBytes);
    return chunk;
  }

  bool done() const { return next_ == ids_.size(); }
  // What the listing holds beside its chunk.
  size_t id_bytes() const { return ids_.size() * sizeof(MemoryId); }

 private:
  // The agents of the next ids up to kListingPieceBytes, under one short
  // hold of the registry: the reply's head with the first, the tail (and
  // the count) with the last. Pieces this small come from the allocator's
  // free memory, not from new pages.
  std::string next_piece() {
    api::ReplyWriter w(api::JsonForm::kValue, kListingPieceBytes + kListingPieceBytes / 4);
    const bool first = next_ == 0;
    if (first) {
      w.begin_ordered_object();
      w.plain_key("agents");
    }
    w.begin_array();
    const size_t written_before = written_;
    registry_->read([&](const AgentBook& book) {
      while (next_ < ids_.size() && w.text().size() < kListingPieceBytes) {
        auto it = book.agents.find(ids_[next_++]);
        if (it == book.agents.end()) continue;  // deleted since the listing began
        api::write_reply(w, it->second.record);
        ++written_;
      }
    });
    std::string text = w.take();
    if (!first) {
      // The writer's own bracket: the comma after the agents of earlier
      // pieces, or nothing.
      if (written_before > 0 && written_ > written_before) {
        text[0] = ',';
      } else {
        text.erase(0, 1);
      }
    }
    if (done()) text += "],\"count\":" + std::to_string(written_) + "}";
    return text;
  }

  std::shared_ptr<const AgentRegistry> registry_;
  std::vector<MemoryId> ids_;
  size_t next_ = 0;
  size_t written_ = 0;
};

// A listing longer than kWholeListingBytes, sent as the server asks for it:
// one chunk exists at a time (the server drops a piece once it is written,
// then asks for the next; the next chunk is made when the last piece has
// been taken), made on the pool, never while the client is gone.
class ListingStream final : public http::StreamSource, public std::enable_shared_from_this<ListingStream> {
 public:
  using Submit = std::function<bool(std::function<void()>)>;

  ListingStream(AgentPieces pieces, ListingHold hold, ListingChunk first, Submit submit)
      : pieces_(std::move(pieces)), submit_(std::move(submit)) {
    state_.with([&](State& s) {
      s.hold.emplace(std::move(hold));
      s.ready = std::move(first.pieces);
      s.last_made = pieces_.done();
    });
  }

  http::StreamPoll poll(const http::StreamWaker& wake) override {
    enum class Next { kPiece, kEnd, kWait, kMake };
    std::string piece;
    const Next next = state_.with([&](State& s) {
      if (!s.ready.empty()) {
        piece = std::move(s.ready.front());
        s.ready.pop_front();
        return Next::kPiece;
      }
      if (s.last_made) {
        s.hold.reset();
        return Next::kEnd;
      }
      s.wake = wake;
      if (s.working) return Next::kWait;
      s.working = true;
      return Next::kMake;
    });
    switch (next) {
      case Next::kPiece:
        return http::StreamPoll::data(std::move(piece));
      case Next::kEnd:
        return http::StreamPoll::end();
      case Next::kWait:
        return http::StreamPoll::pending();
      case Next::kMake:
        break;
    }
    if (submit_ && submit_([self = shared_from_this()] { self->make_chunk(); })) return http::StreamPoll::pending();
    make_chunk();
    return poll(wake);
  }

  void closed() override {
    state_.with([](State& s) {
      s.closed = true;
      s.wake = nullptr;
      s.ready.clear();
      s.hold.reset();
    });
  }

 private:
  // One at a time (`working`), so the pieces are never shared.
  void make_chunk() {
    if (state_.with([](const State& s) { return s.closed; })) return;
    ListingChunk chunk = pieces_.next_chunk();
    const size_t held = pieces_.id_bytes() + chunk.bytes;
    http::StreamWaker wake = state_.with([&](State& s) {
      s.working = false;
      if (s.closed) return http::StreamWaker();
      s.hold->cover(held);
      s.ready = std::move(chunk.pieces);
      s.last_made = pieces_.done();
      return std::exchange(s.wake, nullptr);
    });
    if (wake) wake();
  }

  struct State {
    std::optional<ListingHold> hold;  // until the reply ends or the client goes
    std::deque<std::string> ready;    // made and not yet taken
    http::StreamWaker wake;
    bool working = false;    // a chunk is being made
    bool last_made = false;  // the piece with the tail has been made
    bool closed = false;
  };

  AgentPieces pieces_;
  Submit submit_;
  // A leaf: nothing is taken while it is held.
  brain_core::Guarded<State, brain_core::LockRank::kServiceLeaf> state_;
};

}  // namespace

bool ListingBudget::take(size_t n) {
  size_t held = held_.load();
  do {
    if (held != 0 && (n > limit_ || held > limit_ - n)) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

http::Response agent_listing_reply(std::shared_ptr<const AgentRegistry> registry,
                                   std::shared_ptr<ListingBudget> budget, std::optional<std::string> owner,
                                   std::function<bool(std::function<void()>)> submit) {
  ListingPlan plan = plan_listing(*registry, owner);
  if (!budget->take(plan.charge)) return too_many_listings();
  ListingHold hold(std::move(budget), plan.charge);
  AgentPieces pieces(std::move(registry), std::move(plan.ids));
  ListingChunk first = pieces.next_chunk();
  if (pieces.done() && first.bytes <= kWholeListingBytes) {
    std::string whole;
    for (std::string& piece : first.pieces) whole += piece;
    return http::Response::json(200, std::move(whole));
  }
  hold.cover(pieces.id_bytes() + first.bytes);
  return http::Response::streamed(
      200, std::string(http::kJsonContentType),
      std::make_shared<ListingStream>(std::move(pieces), std::move(hold), std::move(first), std::move(submit)));
}

}  // namespace velmorinth_service::handlers
