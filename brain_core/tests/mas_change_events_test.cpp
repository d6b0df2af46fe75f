/*
 * Tests the channel that announces memory changes, first alone and then fed by an engine. A
 * receiver sees only events sent after it subscribed, and reads them in order from a bounded
 * backlog. In the engine test a store, an update and a forget each send one event, which the
 * subscriber reads back in that order.
 */
#include "mas/change_events.hpp"

#include <gtest/gtest.h>

#include "core/text/json_text.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/engine.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

TEST(ChangeEventChannel, ASendWithoutReceiversIsDroppedAndEachReceiverGetsWhatFollowsItsSubscription) {
  ChangeEventChannel channel;
  const MemoryId a = MemoryId::random_v4(), b = MemoryId::random_v4();
  EXPECT_FALSE(channel.has_receivers());
  EXPECT_FALSE(channel.send(MemoryForgottenEvent{a}));
  auto first = channel.subscribe();
  EXPECT_TRUE(channel.send(MemoryUpdatedEvent{a}));
  auto second = channel.subscribe();
  // The first receiver now holds two events and the second one, because the update was sent before
  // the second subscribed.
  EXPECT_TRUE(channel.send(MemoryForgottenEvent{b}));
  EXPECT_EQ(first->try_recv(), MemoryChangeEvent(MemoryUpdatedEvent{a}));
  EXPECT_EQ(first->try_recv(), MemoryChangeEvent(MemoryForgottenEvent{b}));
  EXPECT_FALSE(first->try_recv());
  EXPECT_EQ(second->try_recv(), MemoryChangeEvent(MemoryForgottenEvent{b}));
  EXPECT_FALSE(second->try_recv());
  first.reset();
  second.reset();
  EXPECT_FALSE(channel.has_receivers());
  EXPECT_FALSE(channel.send(MemoryForgottenEvent{a}));
}

TEST(ChangeEventChannel, ALaggingReceiverLosesItsOldestEventsAndNeverBlocksTheSender) {
  ChangeEventChannel channel(3);
  auto slow = channel.subscribe();
  std::vector<MemoryId> ids;
  // With room for three, the five sends push out events 0 and 1, so lagged is 2 and reading starts
  // at index 2.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(MemoryId::random_v4());
    EXPECT_TRUE(channel.send(MemoryForgottenEvent{ids.back()}));
  }
  EXPECT_EQ(slow->lagged(), 2u);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(slow->try_recv(), MemoryChangeEvent(MemoryForgottenEvent{ids[i]})) << i;
  EXPECT_FALSE(slow->try_recv());
}

TEST(MasChangeEvents, StoreUpdateAndForgetAreAnnouncedInOrder) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  // Subscribing comes before the store, since an event sent with no receiver is dropped.
  auto events = engine->change_events.subscribe();
  MemoryInput in = input_for("the heron waits by the pond", "ann");
  in.tags = {"birds"};
  auto stored = mas_store(*engine, std::move(in));
  ASSERT_TRUE(stored.ok());
  auto changes = json_parse(R"({"content": "the heron flew off"})");
  ASSERT_TRUE(changes.ok());
  auto updated = mas_update(*engine, *stored, *changes);
  ASSERT_TRUE(updated.ok());
  ASSERT_TRUE(mas_forget_default(*engine, *updated, "api_delete"));
  // A refused operation announces nothing.
  EXPECT_FALSE(mas_forget_default(*engine, MemoryId::random_v4(), "api_delete"));

  // The events are read before the wait below, so each must have been sent by the time its call
  // returned. The user "ann" is announced as an added tag, and the update and the forget carry the
  // new version's id.
  EXPECT_EQ(events->try_recv(), MemoryChangeEvent(MemoryStoredEvent{{"birds", "user:ann"}, *stored}));
  EXPECT_EQ(events->try_recv(), MemoryChangeEvent(MemoryUpdatedEvent{*updated}));
  EXPECT_EQ(events->try_recv(), MemoryChangeEvent(MemoryForgottenEvent{*updated}));
  EXPECT_FALSE(events->try_recv());
  mas_wait_pending_writes(*engine);
}

}  // namespace
}  // namespace brain_core
