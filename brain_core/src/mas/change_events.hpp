// The engine's change events: a bounded broadcast of `MemoryChangeEvent`
// (a memory stored, updated as a new version, or forgotten).
//
// Every receiver gets every event sent after it subscribed, in send order,
// from its own queue of `capacity` events; a receiver that falls that far
// behind loses its oldest events (counted as lagged) and never slows a
// sender. A send with no receiver does nothing and fails; senders ignore
// that. The channel's mutex is a leaf: senders may hold engine locks, and no
// engine lock is ever taken inside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/memory_id.hpp"

namespace brain_core {

inline constexpr size_t kChangeEventCapacity = 1024;

// A memory stored: its final tag list and its id.
struct MemoryStoredEvent {
  std::vector<std::string> tags;
  MemoryId id;
  bool operator==(const MemoryStoredEvent&) const = default;
};
// An update: the new version's id.
struct MemoryUpdatedEvent {
  MemoryId id;
  bool operator==(const MemoryUpdatedEvent&) const = default;
};
// A forget: the forgotten memory's id.
struct MemoryForgottenEvent {
  MemoryId id;
  bool operator==(const MemoryForgottenEvent&) const = default;
};
using MemoryChangeEvent = std::variant<MemoryStoredEvent, MemoryUpdatedEvent, MemoryForgottenEvent>;

class ChangeEventReceiver;

class ChangeEventChannel {
 public:
  explicit ChangeEventChannel(size_t capacity = kChangeEventCapacity);
  ChangeEventChannel(const ChangeEventChannel&) = delete;
  ChangeEventChannel& operator=(const ChangeEventChannel&) = delete;

  // Whether anyone listens: a sender whose event is costly to build asks first.
  bool has_receivers() const { return state_->receivers.load(std::memory_order_acquire) != 0; }
  // Queues the event for every receiver; false when there is none.
  bool send(const MemoryChangeEvent& event);
  // A receiver of every event sent from now on; it unsubscribes when dropped.
  std::unique_ptr<ChangeEventReceiver> subscribe();

 private:
  friend class ChangeEventReceiver;
  struct Queue {
    std::mutex mutex;
    std::deque<MemoryChangeEvent> events;
    uint64_t lagged = 0;
  };
  struct State {
    size_t capacity = kChangeEventCapacity;
    std::atomic<size_t> receivers{0};
    std::mutex mutex;
    std::vector<std::weak_ptr<Queue>> queues;
  };
  std::shared_ptr<State> state_;
};

class ChangeEventReceiver {
 public:
  ~ChangeEventReceiver();
  ChangeEventReceiver(const ChangeEventReceiver&) = delete;
  ChangeEventReceiver& operator=(const ChangeEventReceiver&) = delete;

  // The oldest event not yet taken; none when the queue is empty.
  std::optional<MemoryChangeEvent> try_recv();
  // How many events this receiver lost by falling behind.
  uint64_t lagged();

 private:
  friend class ChangeEventChannel;
  ChangeEventReceiver(std::shared_ptr<ChangeEventChannel::State> state,
                      std::shared_ptr<ChangeEventChannel::Queue> queue)
      : state_(std::move(state)), queue_(std::move(queue)) {}
  std::shared_ptr<ChangeEventChannel::State> state_;
  std::shared_ptr<ChangeEventChannel::Queue> queue_;
};

}  // namespace brain_core
