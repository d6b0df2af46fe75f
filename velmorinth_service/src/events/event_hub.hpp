// The event hub: memory events (stored, updated, forgotten, associated)
// fanned out to every open event stream.
//
// Ring layout. The hub keeps the last 1,024 published events in one ring
// shared by all subscribers, so an event is encoded once and held once
// however many streams read it. Every event gets the next sequence number
// (0, 1, 2, ... for the life of the hub) and lives in slot `seq % 1024`,
// overwriting the event 1,024 places before it. `next_seq` is the number the
// next event will get, so the ring holds exactly the events with numbers in
// [max(0, next_seq - 1024), next_seq), oldest in slot `next_seq % 1024` once
// the ring has wrapped. A slot is a shared, immutable `PublishedEvent`: the
// encoded JSON of the event, the fields stream filters compare (event type,
// user id, session id) and, beside them, the id of the user who owns the
// memory. Updates, forgets and associations carry no user of their own; the
// owner is what scoped streams filter on, so a scoped token never sees
// another user's events.
//
// A subscriber is a cursor: the sequence number of the next event it wants,
// starting at `next_seq` when it subscribes (a stream sees only events
// published after it opened). Reading takes the event under the cursor and
// moves on; a cursor that has fallen behind the oldest kept event first
// skips to it, silently, so a slow reader loses the oldest events and never
// blocks a publisher. Events a subscriber's filters refuse are passed over.
//
// Waking. A reader that finds nothing registers one wake callback; the next
// publish (or the hub's close, or the subscription's own close) takes every
// registered callback out under the lock and calls them after releasing it,
// so a callback may read, re-register or close at once and may run on the
// publisher's thread. Publishing never waits for a reader.
//
// Locking: one lock (rank "event hub") guards the ring and the subscriber
// list; the fast development store may publish while it holds its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lock_order.hpp"

namespace velmorinth_service {

inline constexpr size_t kEventRingCapacity = 1024;

struct PublishedEvent {
  std::string json;  // the encoded event
  std::string event_type;
  std::optional<std::string> user_id;     // the event's own field
  std::optional<std::string> session_id;  // the event's own field
  std::optional<std::string> owner_user_id;  // the memory's owner, none for memories without a user
};

// What one subscription lets through.
struct EventSelection {
  // A scoped token's user: events whose owner is another user are dropped;
  // events without an owner are delivered.
  std::optional<std::string> scope_user;
  // The stream's own filter over the event's fields; none lets all through.
  // Runs under the hub's lock: it compares fields and takes no lock.
  std::function<bool(const PublishedEvent&)> filter;
};

class EventSubscription;

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  static std::shared_ptr<EventHub> create();

  // Adds the event to the ring and wakes the waiting readers. Ignored when
  // nobody is subscribed or the hub is closed.
  void publish(PublishedEvent event);

  std::unique_ptr<EventSubscription> subscribe(EventSelection selection = {});

  // Ends every stream: readers see the end at once and new subscriptions
  // start ended. Used at shut-down.
  void close();

  size_t subscriber_count() const;
  uint64_t next_seq() const;

 private:
  friend class EventSubscription;
  struct Subscriber {
    uint64_t cursor = 0;
    EventSelection selection;
    std::function<void()> waker;
    bool closed = false;
  };
  struct Ring {
    std::array<std::shared_ptr<const PublishedEvent>, kEventRingCapacity> slots;
    uint64_t next_seq = 0;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool closed = false;
  };

  EventHub() = default;

  mutable brain_core::Guarded<Ring, brain_core::LockRank::kEventHub> ring_;
};

// One reader of the hub. Not shared between threads at once; the wake
// callback may be called on any thread.
class EventSubscription {
 public:
  enum class Poll { kEvent, kPending, kEnded };
  struct Next {
    Poll state = Poll::kPending;
    std::shared_ptr<const PublishedEvent> event;  // set for kEvent
  };

  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // The next event this subscription lets through, or pending, or the end.
  Next try_next();

  // Registers a one-shot wake callback for when try_next may have something.
  // When something is already there (an event or the end), the callback is
  // not kept and false is returned: read again instead.
  bool wait(std::function<void()> wake);

  // Leaves the hub; a registered wake callback is called once so that its
  // waiter can finish. Idempotent.
  void close();

 private:
  friend class EventHub;
  EventSubscription(std::shared_ptr<EventHub> hub, std::shared_ptr<EventHub::Subscriber> me)
      : hub_(std::move(hub)), me_(std::move(me)) {}

  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<EventHub::Subscriber> me_;
};

}  // namespace velmorinth_service
