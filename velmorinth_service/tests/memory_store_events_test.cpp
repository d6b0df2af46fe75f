// The store routes in process, through the real router and authentication
// layer, where a test needs to see inside: the "stored" events on the hub,
// the stored-memories counter, and a store worker whose memory cannot be
// read back.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <thread>

#include "../../brain_core/tests/mas_test_support.hpp"
#include "../../brain_core/tests/test_support.hpp"
#include "auth/auth_layer.hpp"
#include "events/event_hub.hpp"
#include "handlers/memory_store.hpp"
#include "http/pools.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/read/history.hpp"
#include "mas/read/views.hpp"
#include "process/metrics_registry.hpp"
#include "routes.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

using namespace velmorinth_service;

namespace {

const std::string kEventsSecret(48, 'k');

// Wires a real engine, token manager, ingest queue and router together in one process. A test
// calls build first, since the other helpers use the state and the subscription it creates, then
// posts requests and looks at the replies, the events and the counter. TearDown takes the parts
// down in order and proves that nothing still holds the engine.
class StoreRoutes : public ::testing::Test {
 protected:
  // `store` replaces the engine's store in the worker (null: the engine's);
  // `reply_pool` finishes stored memories' replies there, as the server does.
  void build(StoreFunction store = nullptr, http::FifoPool* reply_pool = nullptr) {
    engine_ = brain_core::open_engine(brain_core::small_config(dir_.path()));
    ASSERT_TRUE(engine_);
    // The lambda below captures this copy and not the fixture, so the queue's store function owns
    // a share of the engine for as long as the queue keeps it.
    auto engine = engine_;
    if (!store) store = [engine](brain_core::MemoryInput in) { return brain_core::mas_store(*engine, std::move(in)); };
    brain_core::TokenManagerOptions o;
    o.auth_db_path = dir_.path() / "auth_tokens.db";
    o.last_use_write_delay = std::chrono::milliseconds(0);
    auto state = std::make_shared<AppState>();
    state->mas = engine_;
    state->token_manager = std::make_shared<SharedTokenManager>(
        std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(kEventsSecret), std::move(o)));
    state->rate_limits = std::make_shared<RateWindows>();
    // The last argument points at the engine's metrics but shares ownership of the whole engine,
    // so the metrics cannot vanish under the queue. It is one more handle that must be gone before
    // the engine can end.
    state->ingest = std::make_shared<IngestQueue>(
        16, std::move(store), std::shared_ptr<brain_core::MetricsPart>(engine_, &engine_->metrics));
    state->events = EventHub::create();
    state->pii_counts = std::make_shared<CountMap>();
    state->metrics = std::make_shared<MetricsRegistry>();
    if (reply_pool != nullptr) {
      // The pool is captured as a bare pointer, so it has to stay alive while a store can still
      // finish its reply.
      state->submit_short_job = [reply_pool](std::function<void()> job) { return reply_pool->submit(std::move(job)); };
    }
    state_ = state;
    // Just the store routes are added, through the api table, which serves them under "/v1" and at
    // the root alike.
    router_ = build_router(state_, {[](RouteTable& t, const AppStateHandle& s) {
                             handlers::add_memory_store_routes(t.api, s);
                           }});
    router_.compile();
    // Subscribed before the test posts anything, so events() sees the first store too.
    events_ = state_->events->subscribe();
  }

  // The token is issued and signed by the state's own manager, so requests pass the real
  // authentication layer.
  std::string bearer(std::string user, std::vector<std::string> caps) {
    const auto& m = **state_->token_manager->read([](const auto& p) { return &p; });
    return brain_core::encode_bearer(m.issue_token(std::move(user), std::move(caps), 3600), m.signing_key());
  }

  // The call returns the finished response, so a test can look at the engine, the events and the
  // counter straight after it. The caller's headers come first, then the content type and the
  // token.
  http::Response post(std::string path, std::string body, const std::string& token,
                      std::vector<http::HeaderField> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    headers.push_back({"Authorization", "Bearer " + token});
    return router_.handle(http::Request(http::Method::Post, std::move(path), std::move(headers), std::move(body)));
  }

  // The events published so far, as their JSON.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // This drains the subscription without waiting: a second call returns just what was published
    // since the first. The tests rely on that to tie events to the requests made in between.
    for (;;) {
      auto next = events_->try_next();
      if (next.state != EventSubscription::Poll::kEvent) break;
      out.push_back(next.event->json);
    }
    return out;
  }

  // Unlike events(), reading does not reset anything, so the tests compare running totals. A
  // counter that is not in the snapshot is read as 0.
  uint64_t stored_count() {
    for (const MetricSample& s : state_->metrics->snapshot()) {
      if (s.name == "brain_memory_stored") return s.counter;
    }
    return 0;
  }

  // The store worker's last reply can still hold the state when a test ends;
  // once the worker has ended, this fixture holds the engine's last handle,
  // so its durable writes finish before the folder goes.
  void TearDown() override {
    // A test whose build failed early has no state to close. Otherwise this waits without a
    // practical limit for the worker to end, since its store function shares the engine.
    if (state_) state_->ingest->close(std::chrono::milliseconds::max());
    // The weak handle does not keep the engine alive. It is taken before the strong ones are
    // dropped, and at the end it tells whether a share is left, for instance in the state, the
    // router or the queue.
    std::weak_ptr<brain_core::MasEngine> engine = engine_;
    events_.reset();
    router_ = http::Router();
    state_.reset();
    engine_.reset();
    EXPECT_TRUE(engine.expired());
  }

  // Declared first and so destroyed last: the engine and the token database keep their files in
  // this folder.
  brain_core::TempDir dir_;
  std::shared_ptr<brain_core::MasEngine> engine_;
  AppStateHandle state_;
  http::Router router_;
  std::unique_ptr<EventSubscription> events_;
};

// A string comes back without its quotes and any other value as its JSON text, which is why the
// tests pass numbers through std::stof. "<absent>" marks a key that is not there, while a JSON
// null comes back as "null".
std::string member(const std::string& json, std::string_view key) {
  const boost::json::value parsed = boost::json::parse(json);
  const auto* v = parsed.as_object().if_contains(key);
  return v == nullptr ? "<absent>" : (v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v));
}

}  // namespace

// First come requests refused for the token's capability or for the body, then accepted ones.
// Events and counter are checked after both groups, because they do not move together on every
// route.
TEST_F(StoreRoutes, AStoreIsAnnouncedAndCountedARefusalIsNot) {
  build();
  const std::string writer = bearer("u1", {"read", "write"});
  const std::string reader = bearer("u1", {"read"});
  EXPECT_EQ(post("/v1/memory", R"({"content":"x","modality":"text"})", reader).status(), 403);
  EXPECT_EQ(post("/v1/memory", R"({"content":"x","modality":"bad"})", writer).status(), 400);
  // The same bad modality gets 422 here but 400 on "/v1/memory" above.
  EXPECT_EQ(post("/v1/mas/store", R"({"content":"x","modality":"bad","embedding":[],"tags":[]})", writer).status(), 422);
  EXPECT_EQ(post("/v1/memory/bulk", R"({"memories":[{"content":"x","modality":"text","embedding":[],"tags":[]}]})",
                 reader).status(), 403);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(stored_count(), 0u);
  // The refusals happened before the engine was asked to store, so it holds no record at all.
  EXPECT_EQ(engine_->records.lock()->size(), 0u);

  http::Response r = post("/v1/memory", R"({"content":"a stored memory","modality":"text","idempotency_key":"k"})",
                          writer, {{"X-Session-ID", "s1"}});
  ASSERT_EQ(r.status(), 201) << r.body();
  const std::string id = member(r.body(), "id");
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(member(first[0], "event_type"), "stored");
  EXPECT_EQ(member(first[0], "memory_id"), id);
  EXPECT_EQ(member(first[0], "session_id"), "s1");
  EXPECT_EQ(member(first[0], "user_id"), "u1");
  EXPECT_EQ(stored_count(), 1u);

  // The same key again: the first id, announced and counted again.
  http::Response again = post("/memory", R"({"content":"a stored memory","modality":"text","idempotency_key":"k"})",
                              writer);
  EXPECT_EQ(member(again.body(), "id"), id);
  auto second = events();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(member(second[0], "memory_id"), id);
  // The event describes this request and not the memory's first store: no session header was sent
  // this time, so there is no session, although the id is the one stored under "s1".
  EXPECT_EQ(member(second[0], "session_id"), "<absent>");
  EXPECT_EQ(stored_count(), 2u);

  // The text store announces too; bulk and profile facts do not.
  ASSERT_EQ(post("/v1/mas/store", R"({"content":"text store","modality":"text","embedding":[],"tags":[]})", writer)
                .status(), 201);
  // This call also empties the subscription, so that the check after the bulk and profile requests
  // sees their events alone.
  EXPECT_EQ(events().size(), 1u);
  ASSERT_EQ(post("/v1/memory/bulk", R"({"memories":[{"content":"bulk","modality":"text","embedding":[],"tags":[]}]})",
                 writer).status(), 200);
  ASSERT_EQ(post("/v1/memory/profile", R"({"user_id":"u1","key":"city","value":"Oslo"})", writer).status(), 200);
  EXPECT_TRUE(events().empty());
  // Still 2: the text store published an event but did not raise the counter, and bulk and profile
  // did neither.
  EXPECT_EQ(stored_count(), 2u);
}

TEST_F(StoreRoutes, RepliesFinishedSideBySideShowTheirOwnMemory) {
  // Replies finished on a pool of their own, many at once: each shows its own
  // stored memory, and each store is announced and counted exactly once.
  http::FifoPool pool("reply", 4);
  // The replies are finished on the pool's threads and not by the store worker, so several can be
  // built at the same time.
  build(nullptr, &pool);
  const std::string writer = bearer("u1", {"read", "write"});
  constexpr size_t kCallers = 12;
  // The texts differ in mood and the importance differs too, so a reply that showed a neighbour's
  // memory would not agree with its own record.
  static const char* kTexts[] = {"I am so happy and delighted today", "This is terrible, I am furious and angry",
                                 "I feel sad and lonely tonight", "What a frightening, scary night"};
  // Sized in advance so that each thread writes its own element; nothing moves and no lock is
  // needed.
  std::vector<http::Response> replies(kCallers);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop changes it while the threads are already
    // running.
    callers.emplace_back([&, i] {
      // The second raw string needs the x delimiter, since the note's closing bracket is followed
      // by a quote, which would end a plain one. The importance is a digit after "0.": i = 0 gives
      // 0.1, i = 8 gives 0.9 and i = 9 starts again at 0.1.
      const std::string body = std::string(R"({"content":")") + kTexts[i % 4] + " (note " + std::to_string(i) +
                               R"x()","modality":"text","importance":0.)x" + std::to_string(i % 9 + 1) + "}";
      replies[i] = post("/v1/memory", body, writer, {{"X-Session-ID", "s" + std::to_string(i)}});
    });
  }
  // All callers must have ended before the replies are read.
  for (auto& t : callers) t.join();
  std::set<std::string> ids;
  for (size_t i = 0; i < kCallers; ++i) {
    const http::Response& r = replies[i];
    ASSERT_EQ(r.status(), 201) << r.body();
    EXPECT_EQ(r.header("X-Session-ID"), "s" + std::to_string(i));
    const std::string id = member(r.body(), "id");
    ids.insert(id);
    // The record is read straight from the engine by the id in the reply, so the reply is measured
    // against what was stored and not against another reply.
    auto hit = brain_core::mas_get_memory(*engine_, *brain_core::MemoryId::parse(id));
    ASSERT_TRUE(hit.ok()) << id;
    EXPECT_EQ(member(r.body(), "primary_emotion"), brain_core::primary_emotion_label(hit->record.primary_emotion));
    EXPECT_FLOAT_EQ(std::stof(member(r.body(), "valence")), hit->record.valence);
    EXPECT_FLOAT_EQ(std::stof(member(r.body(), "arousal")), hit->record.arousal);
    EXPECT_FLOAT_EQ(std::stof(member(r.body(), "importance")), hit->record.importance);
    EXPECT_FLOAT_EQ(std::stof(member(r.body(), "importance")), static_cast<float>(i % 9 + 1) / 10.0f);
  }
  // Twelve different ids: no two callers were given the same memory.
  EXPECT_EQ(ids.size(), kCallers);
  std::set<std::string> announced;
  for (const std::string& e : events()) announced.insert(member(e, "memory_id"));
  // Sets are compared because the stores finish in no fixed order, so the events do not follow the
  // callers' numbering.
  EXPECT_EQ(announced, ids);
  EXPECT_EQ(stored_count(), kCallers);
}

TEST_F(StoreRoutes, AFailedReadBackStillAnswersCreated) {
  // The worker answers an id the engine never stored.
  build([](brain_core::MemoryInput) -> brain_core::Result<brain_core::MemoryId> {
    // The id is well formed but names no record, so the store succeeds while reading the memory
    // back finds nothing.
    return brain_core::MemoryId::random_v4();
  });
  const std::string writer = bearer("", {"read", "write"});
  http::Response r = post("/memory", R"({"content":"lost","modality":"text","importance":0.9})", writer);
  ASSERT_EQ(r.status(), 201) << r.body();
  // The fields that would come from the record fall back to "None" and zeros. The importance of
  // 0.9 in the request is not used to fill the gap.
  EXPECT_NE(r.body().find(R"("primary_emotion":"None","valence":0.0,"arousal":0.0,"importance":0.0})"),
            std::string::npos)
      << r.body();
  EXPECT_EQ(r.header("X-Emotional-Valence"), "0.0000");
  // The store itself counted as done, so it is announced even though its memory could not be read.
  EXPECT_EQ(events().size(), 1u);

  // The text store leaves the valence header out instead.
  http::Response t = post("/mas/store", R"({"content":"lost","modality":"text","embedding":[],"tags":[]})", writer);
  ASSERT_EQ(t.status(), 201) << t.body();
  EXPECT_FALSE(t.header("X-Emotional-Valence").has_value());
  EXPECT_EQ(t.header("X-OCMP-Version"), "1");
}

// The limit error is recognised by its text and becomes a 429 with a hint and a message of its
// own. Another engine error becomes a 500 with the code STORE_FAILED and the engine's text as the
// message.
TEST_F(StoreRoutes, EngineFailuresKeepTheirReplies) {
  build([](brain_core::MemoryInput in) -> brain_core::Result<brain_core::MemoryId> {
    // The content is copied byte by byte into a string so that it can be compared with the word
    // that selects the failure.
    const std::string text(in.content.begin(), in.content.end());
    if (text == "full") return brain_core::fail(std::string("MEMORY_LIMIT_EXCEEDED"));
    return brain_core::fail(std::string("wal append failed: disk"));
  });
  const std::string writer = bearer("", {"read", "write"});
  http::Response full = post("/memory/smart", R"({"content":"full","modality":"text"})", writer);
  EXPECT_EQ(full.status(), 429);
  // The smart route puts its "action" member into the failure body as well; the text store's body
  // below has none.
  EXPECT_EQ(full.body(),
            R"({"action":"created","error_code":"MEMORY_LIMIT_EXCEEDED",)"
            R"("hint":"raise VELMORINTH_MEMORY_LIMIT or delete stale memories","message":"memory limit exceeded"})");
  http::Response failed = post("/mas/store", R"({"content":"other","modality":"text","embedding":[],"tags":[]})",
                               writer);
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.body(), R"({"error_code":"STORE_FAILED","message":"wal append failed: disk"})");
  EXPECT_TRUE(events().empty());
}

TEST_F(StoreRoutes, RoutesUnderV1AndAtTheRootWithTheirPoolsAndLimits) {
  build();
  // Limits are in bytes: 2u << 20 is 2,097,152 and 32u << 20 is 33,554,432. Bulk has the larger
  // one and a pool of its own, so big batches do not take up the short pool.
  struct Case {
    std::string path;
    http::Exec exec;
    size_t limit;
  };
  const Case cases[] = {
      {"/memory", http::Exec::short_pool, 2u << 20},        {"/memory/smart", http::Exec::short_pool, 2u << 20},
      {"/mas/store", http::Exec::short_pool, 2u << 20},     {"/memory/bulk", http::Exec::bulk_pool, 32u << 20},
      {"/memory/profile", http::Exec::short_pool, 2u << 20},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {"/v1" + c.path, c.path}) {
      http::RouteMatch m = router_.match(http::Method::Post, path);
      ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found) << path;
      EXPECT_EQ(m.route->options.exec, c.exec) << path;
      EXPECT_TRUE(m.route->options.reads_body) << path;
      EXPECT_EQ(m.route->options.body_limit, c.limit) << path;
      EXPECT_FALSE(m.route->layers.empty()) << path;  // behind authentication
    }
  }
  // Without a token the layer refuses before the body is looked at.
  http::Response r = router_.handle(http::Request(http::Method::Post, "/v1/memory", {}, "not json"));
  EXPECT_EQ(r.status(), 401);
}
