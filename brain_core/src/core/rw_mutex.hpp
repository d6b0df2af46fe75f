// A read/write mutex that lets a waiting writer in before new readers.
//
// std::shared_mutex on glibc prefers readers: a steady stream of overlapping
// readers can keep a writer waiting for ever. Here, once a writer waits, new
// readers queue behind it. Meets the SharedMutex requirements, so
// std::shared_lock and std::unique_lock work with it. Not recursive: a thread
// that holds the shared side must not take it again while a writer may be
// waiting.
#pragma once

#include <pthread.h>

namespace brain_core {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace brain_core
