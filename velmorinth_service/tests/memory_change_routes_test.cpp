// The route table of the memory change, stream and portable profile routes:
// both copies, methods, pools, bodies and authentication; and the export's
// streamed body against the document written at once.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "../../brain_core/tests/mas_test_support.hpp"
#include "../../brain_core/tests/test_support.hpp"
#include "api/portable_profile.hpp"
#include "auth/auth_layer.hpp"
#include "handlers/memory_change.hpp"
#include "handlers/memory_stream.hpp"
#include "handlers/portable_profile.hpp"
#include "http/stream.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/views.hpp"
#include "routes.hpp"
#include "security/token_manager.hpp"

using namespace velmorinth_service;

TEST(MemoryChangeRoutes, TableUnderV1AndAtTheRoot) {
  brain_core::TempDir dir;
  brain_core::TokenManagerOptions options;
  options.auth_db_path = dir.path() / "auth_tokens.db";
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(options)));
  state->rate_limits = std::make_shared<RateWindows>();
  http::Router router = build_router(state, {
                                                                       [](RouteTable& t, const AppStateHandle& s) {
                                                                         handlers::add_memory_change_routes(t.api, s);
                                                                       },
                                                                       [](RouteTable& t, const AppStateHandle& s) {
                                                                         handlers::add_memory_stream_routes(t.api, s);
                                                                       },
                                                                       [](RouteTable& t, const AppStateHandle& s) {
                                                                         handlers::add_portable_profile_routes(t.api, s);
                                                                       },
                                                                   });
  router.compile();
  struct Case {
    http::Method method;
    std::string path;
    http::Exec exec;
    bool reads_body;
  };
  const Case cases[] = {
      {http::Method::Post, "/mas/update/abc", http::Exec::short_pool, true},
      {http::Method::Post, "/mas/forget/abc", http::Exec::short_pool, true},
      {http::Method::Post, "/mas/associate", http::Exec::short_pool, true},
      {http::Method::Delete, "/memory/abc", http::Exec::short_pool, false},
      {http::Method::Delete, "/memory/user/alice", http::Exec::short_pool, false},
      // Subscribing never blocks: answered on the I/O thread.
      {http::Method::Get, "/memory/stream", http::Exec::inline_io, false},
      {http::Method::Get, "/memories/stream", http::Exec::inline_io, false},
      // An export walks the whole history of a user: a long job.
      {http::Method::Get, "/memory/export/alice", http::Exec::long_pool, false},
      {http::Method::Post, "/memory/import", http::Exec::short_pool, true},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {"/v1" + c.path, c.path}) {
      http::RouteMatch m = router.match(c.method, path);
      ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found) << path;
      EXPECT_EQ(m.route->options.exec, c.exec) << path;
      EXPECT_EQ(m.route->options.reads_body, c.reads_body) << path;
      EXPECT_EQ(m.route->options.body_limit, size_t{2} << 20) << path;
      EXPECT_FALSE(m.route->layers.empty()) << path;  // behind authentication
    }
  }
  // Only the declared methods.
  EXPECT_EQ(router.match(http::Method::Get, "/v1/mas/associate").kind, http::RouteMatch::Kind::MethodNotAllowed);
  EXPECT_EQ(router.match(http::Method::Post, "/v1/memory/user/alice").kind, http::RouteMatch::Kind::MethodNotAllowed);
}

namespace {

// Every chunk a stream source yields until its end; the source makes its
// chunks inside `poll` (no pool), so a pending poll is simply polled again.
std::vector<std::string> drain(http::StreamSource& source) {
  std::vector<std::string> chunks;
  for (int polls = 0; polls < 100000; ++polls) {
    http::StreamPoll p = source.poll([] {});
    if (p.kind == http::StreamPoll::Kind::End) return chunks;
    if (p.kind == http::StreamPoll::Kind::Abort) {
      ADD_FAILURE() << "the stream was aborted";
      return chunks;
    }
    if (p.kind == http::StreamPoll::Kind::Chunk) chunks.push_back(std::move(p.chunk));
  }
  ADD_FAILURE() << "the stream never ended";
  return chunks;
}

api::PortableUserProfile api_profile_of(const brain_core::PortableUserProfile& p) {
  api::PortableUserProfile out;
  out.exported_at = p.exported_at;
  out.user_id = p.user_id;
  out.stats = {p.stats.total_memories, p.stats.earliest_memory, p.stats.latest_memory};
  for (const auto& m : p.memories) {
    out.memories.push_back(api::PortableProfileMemory{m.id, m.content, m.importance, m.valence, m.arousal, m.tags,
                                                      m.category, m.created_at, m.access_count});
  }
  return out;
}

}  // namespace

// The streamed export is byte for byte the document written at once, over
// many chunks, with texts that need escapes or repair and numbers that
// write as null.
TEST(PortableProfileExport, StreamedBodyIsTheWholeDocument) {
  brain_core::TempDir dir;
  auto clock = std::make_shared<brain_core::ManualClock>(1'750'000'000'123'456);
  auto opened = brain_core::mas_new(brain_core::small_config(dir.path()), clock);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<brain_core::MasEngine> engine = *opened;
  {
    auto records = engine->records.lock();
    auto contents = engine->contents.lock();
    for (int i = 0; i < 700; ++i) {
      brain_core::MemoryRecord r;
      r.user_id = i % 9 == 0 ? "bob" : "alice";
      r.tags = {"t" + std::to_string(i % 4), "quote\"tag"};
      if (i % 3 != 0) r.category = "cat";
      r.importance = i % 50 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.001f * static_cast<float>(i);
      r.valence = -0.5f;
      r.arousal = 0.25f;
      r.access_count = static_cast<uint32_t>(i);
      r.created_at = 1'700'000'000'000'000 + (i % 97) * 1'000'250;  // ties too
      const brain_core::MemoryId id = brain_core::MemoryId::random_v4();
      records->insert_or_assign(id, r);
      std::string text = "memory " + std::to_string(i) + " \"quoted\"\n\xe2\x82\xac" + std::string(150, 'x');
      if (i % 7 == 0) text += "\xff";  // not UTF-8: written repaired
      contents->insert_or_assign(id, brain_core::Bytes(text.begin(), text.end()));
    }
  }
  const std::string whole = api::portable_profile_json(api_profile_of(brain_core::mas_export_user_profile(*engine, "alice")));

  auto source = handlers::export_stream(engine, "alice", nullptr, 16);
  const std::vector<std::string> chunks = drain(*source);
  EXPECT_GT(chunks.size(), 3u);  // the head, several chunks of memories
  std::string streamed;
  for (const auto& c : chunks) streamed += c;
  EXPECT_EQ(streamed, whole);

  // A user without memories: the exact empty document.
  auto none = handlers::export_stream(engine, "carol", nullptr);
  std::string empty;
  for (const auto& c : drain(*none)) empty += c;
  EXPECT_EQ(empty, api::portable_profile_json(api_profile_of(brain_core::mas_export_user_profile(*engine, "carol"))));
}

// A client that goes away stops the export: no chunk is made after `closed`.
TEST(PortableProfileExport, ClosedStreamMakesNoMoreChunks) {
  brain_core::TempDir dir;
  auto opened = brain_core::mas_new(brain_core::small_config(dir.path()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<brain_core::MasEngine> engine = *opened;
  for (int i = 0; i < 40; ++i) {
    brain_core::MemoryInput in = brain_core::input_for("m" + std::to_string(i), "alice");
    ASSERT_TRUE(brain_core::mas_store_allow_duplicates(*engine, std::move(in)).ok());
  }
  brain_core::mas_wait_pending_writes(*engine);
  std::vector<std::function<void()>> queued;
  auto source = handlers::export_stream(engine, "alice", [&](std::function<void()> job) {
    queued.push_back(std::move(job));
    return true;
  }, 4);
  http::StreamPoll head = source->poll([] {});
  ASSERT_EQ(head.kind, http::StreamPoll::Kind::Chunk);  // ready at once
  ASSERT_EQ(queued.size(), 1u);                         // the next chunk is on its way
  source->closed();
  queued.front()();
  queued.clear();
  EXPECT_EQ(source->poll([] {}).kind, http::StreamPoll::Kind::Pending);
  EXPECT_TRUE(queued.empty());
}

// A read that fails part-way aborts the reply: the document is never closed,
// so a client cannot take the part it got for the whole.
TEST(PortableProfileExport, AFailedReadAbortsTheStream) {
  brain_core::TempDir dir;
  auto opened = brain_core::mas_new(brain_core::small_config(dir.path()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<brain_core::MasEngine> engine = *opened;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(brain_core::mas_store_allow_duplicates(*engine, brain_core::input_for("m" + std::to_string(i), "alice")).ok());
  }
  brain_core::mas_wait_pending_writes(*engine);
  auto source = handlers::export_stream(engine, "alice", nullptr, 4);
  // The memories' pass fails after its first batch.
  engine->test_hook = [](brain_core::MasTestPoint point, const brain_core::MemoryId&) {
    if (point == brain_core::MasTestPoint::kBetweenReadBatches) throw std::runtime_error("read failed");
  };
  std::string body;
  http::StreamPoll::Kind last = http::StreamPoll::Kind::Pending;
  for (int polls = 0; polls < 1000; ++polls) {
    http::StreamPoll p = source->poll([] {});
    last = p.kind;
    if (p.kind == http::StreamPoll::Kind::Chunk) body += p.chunk;
    if (p.kind == http::StreamPoll::Kind::End || p.kind == http::StreamPoll::Kind::Abort) break;
  }
  engine->test_hook = nullptr;
  EXPECT_EQ(last, http::StreamPoll::Kind::Abort);
  EXPECT_FALSE(body.ends_with("]}"));
}
