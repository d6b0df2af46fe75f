// The event hub: one ring shared by every subscriber, lagging readers skip
// ahead, scope and filters, and the wake callbacks streams wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "events/event_hub.hpp"
#include "events/event_stream_source.hpp"

using namespace velmorinth_service;

namespace {

// Drives the event hub from one thread and from two, checking what a subscription yields after
// publishes, after a lag longer than the ring and after a close. Events go in through publish and
// come back one at a time through try_next, mostly by way of drain, which empties a subscription
// without blocking. A callback is registered with wait once try_next has nothing to give; it says
// that reading should resume and carries no event. The last test puts a subscription behind a
// stream source, where a single poll call both reads and leaves the waker behind.
PublishedEvent event(std::string json, std::optional<std::string> owner = std::nullopt,
                     std::optional<std::string> user = std::nullopt) {
  PublishedEvent e;
  e.json = std::move(json);
  e.event_type = "stored";
  e.user_id = std::move(user);
  e.owner_user_id = std::move(owner);
  return e;
}

// Everything the subscription lets through now, as texts.
std::vector<std::string> drain(EventSubscription& sub) {
  std::vector<std::string> out;
  for (;;) {
    auto n = sub.try_next();
    // Pending and ended both stop the loop, so a test that cares which of them it was calls
    // try_next again afterwards.
    if (n.state != EventSubscription::Poll::kEvent) break;
    out.push_back(n.event->json);
  }
  return out;
}

}  // namespace

TEST(EventHub, ASubscriberSeesOnlyLaterEventsInOrder) {
  auto hub = EventHub::create();
  hub->publish(event("before"));  // nobody listens: dropped
  auto a = hub->subscribe();
  hub->publish(event("1"));
  // b joins between two publishes, so its position starts past "1" even though a has not read that
  // event yet.
  auto b = hub->subscribe();
  hub->publish(event("2"));
  EXPECT_EQ(drain(*a), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(drain(*b), (std::vector<std::string>{"2"}));
  EXPECT_EQ(a->try_next().state, EventSubscription::Poll::kPending);
}

TEST(EventHub, ALaggingReaderSkipsToTheOldestKeptEvent) {
  auto hub = EventHub::create();
  auto slow = hub->subscribe();
  auto fast = hub->subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 1500; ++i) {
    hub->publish(event(std::to_string(i)));
    // Draining at every hundredth event keeps fast at most 100 events behind, while slow reads
    // nothing until the loop is over.
    if (i % 100 == 0) {
      auto got = drain(*fast);
      fast_seen.insert(fast_seen.end(), got.begin(), got.end());
    }
  }
  auto rest = drain(*fast);
  fast_seen.insert(fast_seen.end(), rest.begin(), rest.end());
  ASSERT_EQ(fast_seen.size(), 1500u);
  auto got = drain(*slow);
  ASSERT_EQ(got.size(), kEventRingCapacity);
  // The oldest kept number is 1500 minus the capacity: were the capacity 1000, slow would start at
  // "500" and end at "1499". The loop has to publish more than the ring holds, or nothing would be
  // skipped.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(1500 - kEventRingCapacity + i));
}

TEST(EventHub, ScopeDropsOtherOwnersAndFiltersSeeTheEventsOwnFields) {
  auto hub = EventHub::create();
  auto scoped = hub->subscribe(EventSelection{std::string("alice"), nullptr});
  // The filter tests user_id, which "alice-update" leaves empty, so an owner alone does not get an
  // event past it. The scope above looks at the owner and lets events without one through.
  auto filtered = hub->subscribe(EventSelection{
      std::nullopt, [](const PublishedEvent& e) { return e.user_id.has_value() && *e.user_id == "bob"; }});
  auto all = hub->subscribe();
  hub->publish(event("alice-update", "alice"));        // an update: no user field of its own
  hub->publish(event("bob-store", "bob", "bob"));
  hub->publish(event("no-owner"));
  EXPECT_EQ(drain(*scoped), (std::vector<std::string>{"alice-update", "no-owner"}));
  EXPECT_EQ(drain(*filtered), (std::vector<std::string>{"bob-store"}));
  EXPECT_EQ(drain(*all).size(), 3u);
}

TEST(EventHub, WaitersAreWokenByPublishAndByClose) {
  auto hub = EventHub::create();
  auto sub = hub->subscribe();
  std::atomic<int> wakes{0};
  ASSERT_TRUE(sub->wait([&] { ++wakes; }));
  hub->publish(event("x"));
  EXPECT_EQ(wakes.load(), 1);
  // Something is there: no waiting, read instead.
  EXPECT_FALSE(sub->wait([&] { ++wakes; }));
  EXPECT_EQ(drain(*sub).size(), 1u);
  // With the ring read empty, wait accepts a callback again. The one refused above was not kept,
  // so the close adds a single wake and the total is 2.
  ASSERT_TRUE(sub->wait([&] { ++wakes; }));
  hub->close();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(sub->try_next().state, EventSubscription::Poll::kEnded);
  // Subscribing to a closed hub still returns a usable subscription; it reports the end on its
  // first read.
  EXPECT_EQ(hub->subscribe()->try_next().state, EventSubscription::Poll::kEnded);
}

TEST(EventHub, ClosingASubscriptionFreesItAndWakesItsWaiter) {
  auto hub = EventHub::create();
  auto sub = hub->subscribe();
  int wakes = 0;
  ASSERT_TRUE(sub->wait([&] { ++wakes; }));
  EXPECT_EQ(hub->subscriber_count(), 1u);
  sub->close();
  // The waiter runs inside close, on the calling thread, so a plain int is enough here and the
  // count is already visible.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(hub->subscriber_count(), 0u);
  sub.reset();
  EXPECT_EQ(wakes, 1);
}

TEST(EventHub, AWaiterOnAnotherThreadGetsEveryEvent) {
  auto hub = EventHub::create();
  auto sub = hub->subscribe();
  // This must stay within the ring's capacity: a reader stalled for longer would skip events,
  // never reach the count and leave join waiting.
  constexpr int kEvents = 500;
  std::latch started(1);
  std::vector<std::string> seen;
  std::thread reader([&] {
    started.count_down();
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    while (seen.size() < static_cast<size_t>(kEvents)) {
      auto n = sub->try_next();
      if (n.state == EventSubscription::Poll::kEvent) {
        seen.push_back(n.event->json);
        continue;
      }
      {
        std::lock_guard l(mu);
        // Clear the flag before registering. Clearing it after wait returned could erase a wake
        // that had already come, and the reader would sleep with events queued.
        woken = false;
      }
      // A false answer means an event arrived between try_next and this call, so the loop reads
      // again instead of sleeping. The callback runs on the publishing thread, hence the lock
      // around the flag.
      if (!sub->wait([&] {
            std::lock_guard l(mu);
            woken = true;
            cv.notify_one();
          })) {
        continue;
      }
      std::unique_lock l(mu);
      // The predicate covers a wake that came before this line; without it that notification would
      // be lost.
      cv.wait(l, [&] { return woken; });
    }
  });
  started.wait();
  for (int i = 0; i < kEvents; ++i) hub->publish(event(std::to_string(i)));
  reader.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

TEST(EventHub, AsAStreamBodyItWaitsWithoutAThreadAndLeavesWhenClosed) {
  auto hub = EventHub::create();
  auto source = event_stream_source(hub->subscribe(), [](const PublishedEvent& e) { return "data: " + e.json + "\n\n"; });
  int wakes = 0;
  auto waker = [&] { ++wakes; };
  // A pending poll keeps the waker, which is why the publish below raises wakes to 1 without
  // another call.
  EXPECT_EQ(source->poll(waker).kind, http::StreamPoll::Kind::Pending);
  hub->publish(event("{\"a\":1}"));
  EXPECT_EQ(wakes, 1);
  auto chunk = source->poll(waker);
  ASSERT_EQ(chunk.kind, http::StreamPoll::Kind::Chunk);
  EXPECT_EQ(chunk.chunk, "data: {\"a\":1}\n\n");
  EXPECT_EQ(source->poll(waker).kind, http::StreamPoll::Kind::Pending);
  // closed() removes the subscriber at once, while the source object itself is still alive.
  source->closed();
  EXPECT_EQ(hub->subscriber_count(), 0u);

  auto ended = event_stream_source(hub->subscribe(), [](const PublishedEvent& e) { return e.json; });
  hub->close();
  EXPECT_EQ(ended->poll(waker).kind, http::StreamPoll::Kind::End);
}
