/*
 * Fans published events out from one shared ring to subscribers that each read at their own
 * cursor. publish and close change the ring and collect wake callbacks under its lock, then run
 * them after releasing it. A reader calls try_next until it reports pending, then wait; both take
 * the same lock, so an event published between the two calls makes wait return false instead of
 * being missed.
 */
#include "events/event_hub.hpp"

#include <algorithm>

namespace velmorinth_service {

namespace {

bool selected(const EventSelection& sel, const PublishedEvent& ev) {
  if (sel.scope_user && ev.owner_user_id && *ev.owner_user_id != *sel.scope_user) return false;
  return !sel.filter || sel.filter(ev);
}

void wake_all(std::vector<std::function<void()>>& wakers) {
  for (auto& w : wakers) w();
}

}  // namespace

std::shared_ptr<EventHub> EventHub::create() { return std::shared_ptr<EventHub>(new EventHub()); }

void EventHub::publish(PublishedEvent event) {
  std::vector<std::function<void()>> wakers;
  {
    auto ring = ring_.lock();
    if (ring->closed || ring->subscribers.empty()) return;
    // Replacing the pointer frees nothing a reader still holds: try_next hands out its own shared
    // reference to the event.
    ring->slots[ring->next_seq % kEventRingCapacity] = std::make_shared<const PublishedEvent>(std::move(event));
    ++ring->next_seq;
    for (auto& s : ring->subscribers) {
      if (s->waker) wakers.push_back(std::exchange(s->waker, nullptr));
    }
  }
  wake_all(wakers);
}

std::unique_ptr<EventSubscription> EventHub::subscribe(EventSelection selection) {
  auto me = std::make_shared<Subscriber>();
  me->selection = std::move(selection);
  {
    auto ring = ring_.lock();
    // Cursor and list entry are set under one lock, so no publish can fall between them and leave
    // the new reader without its event.
    me->cursor = ring->next_seq;
    if (ring->closed) {
      me->closed = true;
    } else {
      ring->subscribers.push_back(me);
    }
  }
  // The subscription shares ownership of the hub, which keeps the ring valid for as long as a
  // reader exists.
  return std::unique_ptr<EventSubscription>(new EventSubscription(shared_from_this(), std::move(me)));
}

void EventHub::close() {
  std::vector<std::function<void()>> wakers;
  {
    auto ring = ring_.lock();
    ring->closed = true;
    for (auto& s : ring->subscribers) {
      // Marked before the slots are emptied below, all under one lock: try_next checks this flag
      // first and so never dereferences an emptied slot.
      s->closed = true;
      if (s->waker) wakers.push_back(std::exchange(s->waker, nullptr));
    }
    ring->subscribers.clear();
    for (auto& slot : ring->slots) slot.reset();
  }
  wake_all(wakers);
}

size_t EventHub::subscriber_count() const {
  return ring_.with([](Ring& r) { return r.subscribers.size(); });
}

uint64_t EventHub::next_seq() const {
  return ring_.with([](Ring& r) { return r.next_seq; });
}

EventSubscription::~EventSubscription() { close(); }

EventSubscription::Next EventSubscription::try_next() {
  auto ring = hub_->ring_.lock();
  EventHub::Subscriber& me = *me_;
  if (me.closed) return {Poll::kEnded, nullptr};
  // With next_seq 1500 the oldest kept event is 476, so a cursor at 100 jumps to 476; below 1024
  // the subtraction would wrap, hence the 0.
  const uint64_t oldest = ring->next_seq > kEventRingCapacity ? ring->next_seq - kEventRingCapacity : 0;
  me.cursor = std::max(me.cursor, oldest);
  while (me.cursor < ring->next_seq) {
    std::shared_ptr<const PublishedEvent> ev = ring->slots[me.cursor % kEventRingCapacity];
    ++me.cursor;
    if (selected(me.selection, *ev)) return {Poll::kEvent, std::move(ev)};
  }
  return {Poll::kPending, nullptr};
}

bool EventSubscription::wait(std::function<void()> wake) {
  auto ring = hub_->ring_.lock();
  EventHub::Subscriber& me = *me_;
  // Events the filters refuse still count as "something there": the next
  // try_next passes over them and reports pending, and the caller waits again.
  if (me.closed || me.cursor < ring->next_seq) return false;
  me.waker = std::move(wake);
  return true;
}

void EventSubscription::close() {
  std::function<void()> waker;
  {
    auto ring = hub_->ring_.lock();
    if (me_->closed && !me_->waker) return;
    me_->closed = true;
    waker = std::exchange(me_->waker, nullptr);
    auto& subs = ring->subscribers;
    subs.erase(std::remove(subs.begin(), subs.end(), me_), subs.end());
  }
  // Called after the lock is released, because the callback may call back into the subscription,
  // which takes that lock.
  if (waker) waker();
}

}  // namespace velmorinth_service
