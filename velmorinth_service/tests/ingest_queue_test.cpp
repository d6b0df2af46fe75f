// The ingest queue against a fake store that can be held shut: refusals, the
// reply table, error counts, serial order, a throwing job, and shut-down.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ingest/ingest_queue.hpp"
#include "mas/metrics.hpp"
#include "service_wait.hpp"

using namespace velmorinth_service;
using brain_core::MemoryId;

namespace {

// A store that answers by content: "fail:<text>" fails with <text>, "throw"
// throws, anything else stores. While the gate is shut, a store of "hold"
// waits in the worker; a store of "wait:<name>" waits until <name> is released.
class FakeStore {
 public:
  StoreFunction function() {
    return [this](brain_core::MemoryInput in) -> brain_core::Result<MemoryId> {
      std::string content(in.content.begin(), in.content.end());
      {
        std::unique_lock l(mu_);
        if (++in_flight_ > 1) overlapped_ = true;
        calls_.push_back(content);
        cv_.notify_all();
        if (content == "hold") cv_.wait(l, [&] { return open_; });
        if (content.starts_with("wait:")) cv_.wait(l, [&] { return released_.count(content.substr(5)) > 0; });
        --in_flight_;
      }
      if (content == "throw") throw std::runtime_error("boom");
      if (content.starts_with("fail:")) return brain_core::fail(content.substr(5));
      return MemoryId::random_v4();
    };
  }
  // The same answers per input, one call for the jobs taken together; the
  // call's inputs are recorded as one group, and a "throw" among them throws
  // for the whole call. `hand_on_early`: each result is also handed on as
  // soon as its store has run, as the engine's batch store does.
  StoreManyFunction many(bool hand_on_early = false) {
    return [this, hand_on_early, one = function()](std::vector<brain_core::MemoryInput> inputs,
                                                   const brain_core::StoreAnswered& answered) {
      {
        std::lock_guard l(mu_);
        std::vector<std::string> group;
        for (const auto& in : inputs) group.emplace_back(in.content.begin(), in.content.end());
        groups_.push_back(std::move(group));
      }
      std::vector<brain_core::Result<MemoryId>> out;
      for (auto& in : inputs) {
        out.push_back(one(std::move(in)));
        if (hand_on_early) answered(out.size() - 1, out.back());
      }
      return out;
    };
  }
  void release(const std::string& name) {
    std::lock_guard l(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> groups() {
    std::lock_guard l(mu_);
    return groups_;
  }
  void wait_for_calls(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return calls_.size() >= n; });
  }
  void shut() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool overlapped() {
    std::lock_guard l(mu_);
    return overlapped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::string>> groups_;
  std::set<std::string> released_;
  int in_flight_ = 0;
  bool overlapped_ = false;
  bool open_ = false;
};

brain_core::MemoryInput input(const std::string& content) {
  brain_core::MemoryInput in;
  in.content.assign(content.begin(), content.end());
  return in;
}

std::future<StoreOutcome> submit(IngestQueue& q, const std::string& content,
                                 std::string_view label = kMemoryRouteLabel) {
  auto p = std::make_shared<std::promise<StoreOutcome>>();
  auto f = p->get_future();
  submit_store_job(q, input(content), label, [p](StoreOutcome o) { p->set_value(std::move(o)); });
  return f;
}

struct Fixture {
  explicit Fixture(size_t capacity)
      : metrics(std::make_shared<brain_core::MetricsPart>()), queue(capacity, store.function(), metrics) {}
  ~Fixture() { store.open(); }
  std::map<std::string, uint64_t> error_counts() { return brain_core::mas_metrics_snapshot(*metrics).error_counts; }

  FakeStore store;
  std::shared_ptr<brain_core::MetricsPart> metrics;
  IngestQueue queue;
};

bool ready(const std::future<StoreOutcome>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

}  // namespace

TEST(IngestQueue, AFullQueueIsRefusedAtOnceWithRetryAfter) {
  Fixture fx(1);
  auto busy = submit(fx.queue, "hold");
  fx.store.wait_for_calls(1);  // the worker holds the first job
  auto queued = submit(fx.queue, "second");
  EXPECT_EQ(fx.queue.depth(), 1u);
  auto refused = submit(fx.queue, "third");
  ASSERT_TRUE(ready(refused));
  StoreOutcome r = refused.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 429);
  EXPECT_EQ(r.error().headers, (HeaderList{{"Retry-After", "2"}}));
  EXPECT_EQ(r.error().body_json(), R"({"error_code":"QUEUE_FULL","message":"ingest queue full","hint":"retry later"})");
  EXPECT_EQ(fx.queue.depth(), 1u);
  EXPECT_EQ(fx.error_counts(), (std::map<std::string, uint64_t>{{"QUEUE_FULL|/v1/memory", 1}}));
  EXPECT_EQ(brain_core::mas_metrics_snapshot(*fx.metrics).queue_full_count, 1u);
  EXPECT_FALSE(ready(busy));

  fx.store.open();
  EXPECT_TRUE(busy.get().ok());
  EXPECT_TRUE(queued.get().ok());
  EXPECT_EQ(fx.queue.depth(), 0u);
  EXPECT_EQ(fx.store.calls(), (std::vector<std::string>{"hold", "second"}));
}

TEST(IngestQueue, ReplyTableAndErrorCounts) {
  Fixture fx(8);
  fx.store.open();
  struct Case {
    const char* content;
    std::string_view label;
    int status;  // 0: stored
    std::string body;
  } cases[] = {
      {"ok", kMemoryRouteLabel, 0, ""},
      {"fail:MEMORY_LIMIT_EXCEEDED", kMemoryRouteLabel, 429,
       R"({"error_code":"MEMORY_LIMIT_EXCEEDED","message":"memory limit exceeded","hint":"raise VELMORINTH_MEMORY_LIMIT or delete stale memories"})"},
      {"fail:memory limit exceeded", kMasStoreRouteLabel, 500,
       R"({"error_code":"STORE_FAILED","message":"memory limit exceeded"})"},
      {"fail:wal append failed: disk full", kMemoryRouteLabel, 500,
       R"({"error_code":"STORE_FAILED","message":"wal append failed: disk full"})"},
      {"throw", kMasStoreRouteLabel, 500, R"({"error_code":"INGEST_DROPPED","message":"ingest worker dropped request"})"},
      {"after the throw", kMemoryRouteLabel, 0, ""},
  };
  for (const Case& c : cases) {
    StoreOutcome r = submit(fx.queue, c.content, c.label).get();
    if (c.status == 0) {
      EXPECT_TRUE(r.ok()) << c.content;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().status, c.status) << c.content;
    EXPECT_TRUE(r.error().headers.empty()) << c.content;
    EXPECT_EQ(r.error().body_json(), c.body);
  }
  EXPECT_EQ(fx.error_counts(), (std::map<std::string, uint64_t>{{"INGEST_DROPPED|/v1/mas/store", 1},
                                                                {"STORE_FAILED|/v1/mas/store", 1},
                                                                {"STORE_FAILED|/v1/memory", 1}}));
}

// The jobs that wait while the worker is busy reach a batch store in one
// call, in send order; each gets its own answer, and a call that throws
// drops each of its jobs and none after them.
TEST(IngestQueue, JobsWaitingTogetherAreOneCallOfTheBatchStore) {
  FakeStore store;
  auto metrics = std::make_shared<brain_core::MetricsPart>();
  IngestQueue queue(100, store.many(), metrics);
  auto held = submit(queue, "hold");
  store.wait_for_calls(1);
  std::vector<std::future<StoreOutcome>> first, second;
  for (const char* c : {"a", "fail:disk full", "b"}) first.push_back(submit(queue, c));
  store.open();
  ASSERT_TRUE(held.get().ok());
  EXPECT_TRUE(first[0].get().ok());
  StoreOutcome failed = first[1].get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().body_json(), R"({"error_code":"STORE_FAILED","message":"disk full"})");
  EXPECT_TRUE(first[2].get().ok());
  EXPECT_EQ(store.groups(), (std::vector<std::vector<std::string>>{{"hold"}, {"a", "fail:disk full", "b"}}));

  // A throwing call: every job of it is dropped, the next job stores.
  store.shut();
  auto held_again = submit(queue, "hold");
  store.wait_for_calls(5);
  for (const char* c : {"x", "throw"}) second.push_back(submit(queue, c));
  store.open();
  EXPECT_TRUE(held_again.get().ok());
  for (auto& f : second) {
    StoreOutcome r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().body_json(), R"({"error_code":"INGEST_DROPPED","message":"ingest worker dropped request"})");
  }
  EXPECT_TRUE(submit(queue, "after").get().ok());
  EXPECT_FALSE(store.overlapped());
}

// A job taken with others is answered as soon as its own store has run, not
// when the last of them has: its answer arrives while a later job of the same
// call is still held in the store. A call that throws after handing an
// answer on drops only the jobs it had not answered.
TEST(IngestQueue, AJobIsAnsweredOnceItsStoreRanNotWhenItsBatchEnds) {
  FakeStore store;
  auto metrics = std::make_shared<brain_core::MetricsPart>();
  IngestQueue queue(100, store.many(/*hand_on_early=*/true), metrics);
  auto held = submit(queue, "hold");
  store.wait_for_calls(1);
  auto early = submit(queue, "early");
  auto late = submit(queue, "wait:late");
  store.open();
  ASSERT_TRUE(held.get().ok());
  // Bounded, so that an answer kept back until the batch ends fails the test
  // instead of hanging it.
  ASSERT_EQ(early.wait_for(velmorinth_service::testing::kServiceWait), std::future_status::ready);
  EXPECT_TRUE(early.get().ok());
  EXPECT_FALSE(ready(late));
  store.release("late");
  EXPECT_TRUE(late.get().ok());
  EXPECT_EQ(store.groups(), (std::vector<std::vector<std::string>>{{"hold"}, {"early", "wait:late"}}));

  store.shut();
  auto held_again = submit(queue, "hold");
  store.wait_for_calls(4);
  auto answered = submit(queue, "answered before the throw");
  auto thrown = submit(queue, "throw");
  auto unanswered = submit(queue, "after the throw in the same call");
  store.open();
  EXPECT_TRUE(held_again.get().ok());
  EXPECT_TRUE(answered.get().ok());
  for (auto* f : {&thrown, &unanswered}) {
    StoreOutcome r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().body_json(), R"({"error_code":"INGEST_DROPPED","message":"ingest worker dropped request"})");
  }
  EXPECT_EQ(store.groups().back(),
            (std::vector<std::string>{"answered before the throw", "throw", "after the throw in the same call"}));
}

TEST(IngestQueue, StoresRunOneAtATimeInSendOrder) {
  Fixture fx(1000);
  auto first = submit(fx.queue, "hold");
  fx.store.wait_for_calls(1);
  std::vector<std::future<StoreOutcome>> results;
  std::vector<std::string> sent{"hold"};
  for (int i = 0; i < 100; ++i) {
    sent.push_back("s" + std::to_string(i));
    results.push_back(submit(fx.queue, sent.back()));
  }
  // Four more senders at once, while the worker runs.
  fx.store.open();
  std::vector<std::thread> senders;
  std::mutex results_mu;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto f = submit(fx.queue, "t" + std::to_string(t) + "-" + std::to_string(i));
        std::lock_guard l(results_mu);
        results.push_back(std::move(f));
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_TRUE(first.get().ok());
  for (auto& f : results) EXPECT_TRUE(f.get().ok());
  auto calls = fx.store.calls();
  ASSERT_EQ(calls.size(), 301u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 101), sent);
  // Each concurrent sender's stores keep its own order.
  for (int t = 0; t < 4; ++t) {
    int next = 0;
    const std::string prefix = "t" + std::to_string(t) + "-";
    for (const auto& c : calls) {
      if (c.starts_with(prefix)) {
        EXPECT_EQ(c, prefix + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, 50);
  }
  EXPECT_FALSE(fx.store.overlapped());
}

TEST(IngestQueue, CloseAnswersWaitingJobsAndLetsTheCurrentOneFinish) {
  Fixture fx(4);
  auto current = submit(fx.queue, "hold");
  fx.store.wait_for_calls(1);
  auto waiting1 = submit(fx.queue, "w1");
  auto waiting2 = submit(fx.queue, "w2");
  EXPECT_FALSE(fx.queue.close(std::chrono::milliseconds(0)));  // the worker is still in its job
  for (auto* f : {&waiting1, &waiting2}) {
    ASSERT_TRUE(ready(*f));
    StoreOutcome r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().body_json(), R"({"error_code":"QUEUE_CLOSED","message":"ingest queue unavailable"})");
  }
  EXPECT_EQ(fx.queue.depth(), 0u);
  StoreOutcome late = submit(fx.queue, "late").get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().status, 503);
  EXPECT_TRUE(fx.error_counts().empty());

  fx.store.open();
  EXPECT_TRUE(current.get().ok());
  EXPECT_TRUE(fx.queue.close(velmorinth_service::testing::kServiceWait));
  EXPECT_EQ(fx.store.calls(), (std::vector<std::string>{"hold"}));
}

TEST(IngestQueue, AReplyDroppedUnansweredAnswersDropped) {
  auto metrics = std::make_shared<brain_core::MetricsPart>();
  std::optional<StoreAnswer> got;
  { StoreReply reply([&](StoreAnswer a) { got = a; }); }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, StoreAnswer::Kind::kDropped);
  ErrorReply r = store_answer_error(*got, *metrics, kMemoryRouteLabel);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(brain_core::mas_metrics_snapshot(*metrics).error_counts,
            (std::map<std::string, uint64_t>{{"INGEST_DROPPED|/v1/memory", 1}}));
}

// A job's reply can hold the last handle of the queue's owner (a route's
// closure holding the service state does): the queue is then destroyed on its
// own worker, which must not wait for itself. The store here returns a fixed
// id: the worker is left to end on its own, so it must not create per-thread
// state that could outlive the test process's exit.
TEST(IngestQueue, ReleasedOnItsOwnWorkerItDoesNotWaitForItself) {
  const MemoryId fixed = MemoryId::random_v4();
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  StoreFunction store = [entered, released, fixed](brain_core::MemoryInput) -> brain_core::Result<MemoryId> {
    entered->set_value();
    released.wait();
    return fixed;
  };
  auto metrics = std::make_shared<brain_core::MetricsPart>();
  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> gone = destroyed->get_future();
  std::shared_ptr<IngestQueue> queue(new IngestQueue(4, std::move(store), metrics), [destroyed](IngestQueue* q) {
    delete q;
    destroyed->set_value();
  });
  auto answered = std::make_shared<std::promise<StoreOutcome>>();
  std::future<StoreOutcome> answer = answered->get_future();
  std::future<void> in_store = entered->get_future();
  submit_store_job(*queue, input("hold"), kMemoryRouteLabel,
                   [answered, keep = queue](StoreOutcome o) { answered->set_value(std::move(o)); });
  in_store.wait();
  queue.reset();  // the job's reply now holds the only handle
  release->set_value();
  StoreOutcome outcome = answer.get();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, fixed);
  // Bounded so that a regression fails instead of hanging the run.
  ASSERT_EQ(gone.wait_for(velmorinth_service::testing::kServiceWait), std::future_status::ready);
}

// A reply that takes long to deliver (its read-back, encoding and hand-off)
// does not hold the next store back: the worker goes on while the replier
// is still busy, and the answers still arrive in store order.
TEST(IngestQueue, ASlowReplyDoesNotHoldTheNextStore) {
  Fixture fx(8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> delivered;
  std::mutex mu;
  auto record = [&](std::string name) {
    std::lock_guard l(mu);
    delivered.push_back(std::move(name));
  };
  submit_store_job(fx.queue, input("first"), kMemoryRouteLabel, [&, released](StoreOutcome) {
    released.wait();
    record("first");
  });
  auto second_done = std::make_shared<std::promise<void>>();
  auto second = second_done->get_future();
  submit_store_job(fx.queue, input("second"), kMemoryRouteLabel, [&, second_done](StoreOutcome) {
    record("second");
    second_done->set_value();
  });
  fx.store.wait_for_calls(2);  // stored while the first reply is still held
  release.set_value();
  second.wait();
  std::lock_guard l(mu);
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
}
