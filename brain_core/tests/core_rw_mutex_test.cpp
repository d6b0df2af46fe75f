// The writer-first read/write mutex: a queued writer holds back new readers.
#include "core/rw_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

namespace brain_core {
namespace {

TEST(WriterFirstSharedMutex, AWaitingWriterHoldsBackNewReaders) {
  WriterFirstSharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock<WriterFirstSharedMutex> hold(mu);
    wrote = true;
  });

  // Once the writer is queued, a new reader is refused even though only
  // readers hold the lock.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a queued writer did not hold back a new reader";
  EXPECT_FALSE(wrote.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());

  // Free again: both sides can be had.
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
  std::shared_lock<WriterFirstSharedMutex> r1(mu);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

}  // namespace
}  // namespace brain_core
