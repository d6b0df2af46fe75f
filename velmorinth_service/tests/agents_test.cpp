// The agent texts, the route table of the agent and maintenance routes, the
// turns of one agent, and dreams and runs in process, where a test orders
// them against other requests at the engine's test points and runs the
// long pool's jobs by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "../../brain_core/tests/mas_test_support.hpp"
#include "../../brain_core/tests/test_support.hpp"
#include "auth/auth_layer.hpp"
#include "core/text/utf8.hpp"
#include "events/event_hub.hpp"
#include "handlers/agent_listing.hpp"
#include "handlers/agent_turns.hpp"
#include "handlers/agents.hpp"
#include "http/stream.hpp"
#include "in_process_route.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "process/metrics_registry.hpp"
#include "routes.hpp"
#include "security/token_manager.hpp"
#include "service_wait.hpp"

using namespace velmorinth_service;
using namespace velmorinth_service::handlers;

namespace {

TEST(Agents, DreamText) {
  api::AgentProfile scout{"scout", "mapper", "find paths", std::nullopt, {}};
  EXPECT_EQ(dream_text(scout, std::nullopt), "[dream] agent=scout role=mapper goal=find paths prompt=reflect");
  EXPECT_EQ(dream_text(scout, std::string()), "[dream] agent=scout role=mapper goal=find paths prompt=");
  // Nothing is quoted or escaped.
  api::AgentProfile odd{"a b", "\"r\"", "", std::string("edge"), {}};
  EXPECT_EQ(dream_text(odd, std::string("x=y")), "[dream] agent=a b role=\"r\" goal= prompt=x=y");
}

TEST(Agents, HitSummaryCutsCharactersNotBytes) {
  const std::string long_ascii(70, 'a');
  std::string long_wide;
  for (int i = 0; i < 70; ++i) long_wide += "\xC3\xA9";  // é, two bytes each
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "\xC3\xA9";
  struct Case {
    std::vector<std::string_view> contents;
    std::string summary;
  };
  const Case cases[] = {
      {{}, ""},
      {{"short"}, "short..."},
      {{long_ascii}, std::string(64, 'a') + "..."},
      {{long_wide}, wide64 + "..."},
      // An invalid byte becomes U+FFFD (one character).
      {{"a\xFF" "b"}, "a\xEF\xBF\xBD" "b..."},
      // Only the first three hits.
      {{"1", "2", "3", "4"}, "1... | 2... | 3..."},
      {{"", "x"}, "... | x..."},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol_hit_summary(c.contents), c.summary);
}

TEST(Agents, RouteTableServesTheAgentAndMaintenanceRoutes) {
  // The service's own route table; nothing is called.
  brain_core::TempDir dir;
  brain_core::TokenManagerOptions o;
  o.auth_db_path = dir.path() / "auth_tokens.db";
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
  state->rate_limits = std::make_shared<RateWindows>();
  state->events = EventHub::create();
  state->metrics = std::make_shared<MetricsRegistry>();
  http::Router router = build_router(state, service_route_modules());
  router.compile();
  struct Case {
    http::Method method;
    std::string path;
    http::Exec exec;
    bool reads_body;
  };
  const std::string id = "00000000-0000-4000-8000-000000000000";
  const Case cases[] = {
      {http::Method::Post, "/agents", http::Exec::short_pool, true},
      {http::Method::Get, "/agents", http::Exec::short_pool, false},
      {http::Method::Get, "/agents/" + id, http::Exec::short_pool, false},
      {http::Method::Delete, "/agents/" + id, http::Exec::short_pool, false},
      {http::Method::Post, "/agents/" + id + "/dream", http::Exec::long_pool, true},
      {http::Method::Post, "/agents/" + id + "/protocol", http::Exec::long_pool, true},
      {http::Method::Post, "/maintenance/compact/episodic", http::Exec::long_pool, false},
      {http::Method::Post, "/maintenance/compact/semantic", http::Exec::long_pool, false},
      {http::Method::Post, "/maintenance/compact/graph", http::Exec::long_pool, false},
      {http::Method::Post, "/maintenance/recover_from_wal", http::Exec::long_pool, false},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {"/v1" + c.path, c.path}) {
      SCOPED_TRACE(path);
      http::RouteMatch m = router.match(c.method, path);
      ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found);
      EXPECT_EQ(m.route->options.exec, c.exec);
      EXPECT_EQ(m.route->options.reads_body, c.reads_body);
      EXPECT_FALSE(m.route->layers.empty());  // behind authentication
    }
  }
  EXPECT_EQ(router.match(http::Method::Put, "/v1/agents/" + id).allow, "GET,HEAD,DELETE");
  EXPECT_EQ(router.match(http::Method::Get, "/v1/maintenance/compact/graph").kind,
            http::RouteMatch::Kind::MethodNotAllowed);
}

TEST(AgentTurns, JobsOfOneAgentRunOneAtATimeInTheirOrder) {
  AgentTurns turns;
  std::vector<std::string> ran;
  turns.enter([&] { ran.push_back("a"); });  // free: runs at once
  turns.enter([&] { ran.push_back("b"); });
  turns.enter([&] { ran.push_back("c"); });
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  turns.leave();  // a ends: b starts
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  turns.leave();
  turns.leave();  // c ends: free again
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  turns.enter([&] { ran.push_back("d"); });
  EXPECT_EQ(ran.back(), "d");
  turns.leave();
}

TEST(Agents, TheDreamLogDropsItsOldestEntries) {
  std::vector<std::string> log;
  for (size_t i = 0; i < kMaxDreamLogEntries + 2; ++i) append_dream(log, std::to_string(i));
  ASSERT_EQ(log.size(), kMaxDreamLogEntries);
  EXPECT_EQ(log.front(), "2");
  EXPECT_EQ(log.back(), std::to_string(kMaxDreamLogEntries + 1));
}

class AgentsInProcess : public ::testing::Test {
 protected:
  explicit AgentsInProcess(std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>())
      : registry_(std::move(registry)) {
    brain_core::TokenManagerOptions o;
    o.auth_db_path = dir_.path() / "auth_tokens.db";
    o.last_use_write_delay = std::chrono::milliseconds(0);
    auto opened = brain_core::mas_new(brain_core::small_config(dir_.path()));
    EXPECT_TRUE(opened.ok()) << opened.error();
    engine_ = *opened;
    state_ = std::make_shared<AppState>();
    state_->token_manager = std::make_shared<SharedTokenManager>(
        std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
    state_->rate_limits = std::make_shared<RateWindows>();
    state_->mas = engine_;
    add_agent_routes(router_, state_, registry_);
    router_.compile();
    const auto& m = **state_->token_manager->read([](const auto& p) { return &p; });
    bearer_ = "Bearer " + brain_core::encode_bearer(m.issue_token("u1", {"read", "write"}, 900), m.signing_key());
  }
  ~AgentsInProcess() override {
    engine_->test_hook = nullptr;
    brain_core::mas_wait_pending_writes(*engine_);
  }

  http::Request request(http::Method method, std::string target, std::string body) const {
    return http::Request(method, std::move(target),
                         {{"Authorization", bearer_}, {"Content-Type", "application/json"}}, std::move(body));
  }

  http::Response send(http::Method method, std::string target, std::string body = {}) const {
    return router_.handle(request(method, std::move(target), std::move(body)));
  }

  // Runs the route's layers and handler on this thread and returns the
  // answer to come; the handler may leave it to jobs still queued.
  std::future<http::Response> start(http::Method method, std::string target, std::string body) {
    requests_.push_back(request(method, std::move(target), std::move(body)));
    return velmorinth_service::testing::start_route(router_, requests_.back());
  }

  // The registry's count of its bytes, after checking it against its
  // agents' records (nothing is set aside between requests).
  size_t checked_registry_bytes() const {
    return registry_->read([](const AgentBook& book) {
      size_t sum = 0;
      for (const auto& [id, entry] : book.agents) {
        const api::AgentRecord& r = entry.record;
        size_t bytes = profile_text_bytes(r.profile) + protocol_json_size(r.profile.protocol);
        for (const std::string& dream : r.dream_log) bytes += dream.size();
        bytes += r.last_output.has_value() ? r.last_output->size() : 0;
        EXPECT_EQ(entry.bytes, bytes);
        sum += bytes;
      }
      EXPECT_EQ(book.bytes, sum);
      EXPECT_LE(book.bytes, book.byte_limit);
      return book.bytes;
    });
  }

  std::string spawn(const std::string& name) {
    http::Response r = send(http::Method::Post, "/agents", R"({"name":")" + name + R"(","role":"r","goal":"g"})");
    EXPECT_EQ(r.status(), 201) << r.body();
    const size_t at = r.body().find(R"("id":")");
    return at == std::string::npos ? std::string() : r.body().substr(at + 6, 36);
  }

  // An agent of 5 + edge_bytes bytes whose dreams are short: the edge is
  // not part of a dream's text.
  std::string spawn_with_edge(size_t edge_bytes) {
    http::Response r = send(http::Method::Post, "/agents",
                            R"({"name":"n","role":"r","goal":"g","edge":")" + std::string(edge_bytes, 'e') + R"("})");
    EXPECT_EQ(r.status(), 201) << r.body();
    return r.status() == 201 ? r.body().substr(r.body().find(R"("id":")") + 6, 36) : std::string();
  }
  size_t stored_memories() { return engine_->records.lock()->size(); }
  std::string agent(const std::string& id) { return send(http::Method::Get, "/agents/" + id).body(); }

  // Jobs of the pool that `submit` queues on wait here, and the test runs
  // them one at a time.
  void hold_jobs(std::function<bool(std::function<void()>)>& submit) {
    submit = [this](std::function<void()> job) {
      held_jobs_.push_back(std::move(job));
      return true;
    };
  }
  void hold_long_jobs() { hold_jobs(state_->submit_long_job); }
  void run_next_job() {
    std::function<void()> job = std::move(held_jobs_.front());
    held_jobs_.pop_front();
    job();
  }

  brain_core::TempDir dir_;
  std::shared_ptr<AgentRegistry> registry_;
  std::shared_ptr<brain_core::MasEngine> engine_;
  std::shared_ptr<AppState> state_;
  http::Router router_;
  std::string bearer_;
  std::deque<http::Request> requests_;
  std::deque<std::function<void()>> held_jobs_;
};

std::string skipped_steps(size_t n) {
  std::string steps = "[";
  for (size_t i = 0; i < n; ++i) steps += std::string(i > 0 ? "," : "") + R"({"action":"x"})";
  return steps + "]";
}

// A run queues one chunk of at most 500 steps at a time and the next only
// when it is done, so the long pool's FIFO interleaves two runs' chunks.
TEST_F(AgentsInProcess, ARunQueuesOneChunkAtATime) {
  hold_long_jobs();
  const std::string a = spawn("a");
  const std::string b = spawn("b");
  auto ran_a = start(http::Method::Post, "/agents/" + a + "/protocol", R"({"steps":)" + skipped_steps(1200) + "}");
  auto ran_b = start(http::Method::Post, "/agents/" + b + "/protocol", R"({"steps":)" + skipped_steps(600) + "}");
  // Chunks taken in FIFO order: a1 b1 a2 b2 a3 (each run has one queued).
  size_t chunks = 0;
  while (!held_jobs_.empty()) {
    EXPECT_LE(held_jobs_.size(), 2u);
    run_next_job();
    ++chunks;
    if (chunks == 4) {
      EXPECT_EQ(ran_b.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    if (chunks < 5) {
      EXPECT_NE(ran_a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
  }
  EXPECT_EQ(chunks, 5u);
  ASSERT_EQ(ran_a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ran_a.get().status(), 200);
  EXPECT_EQ(ran_b.get().status(), 200);
}

// A second run of a busy agent waits for its turn without a thread and
// starts when the first has recorded itself.
TEST_F(AgentsInProcess, RunsOfOneAgentTakeTurns) {
  hold_long_jobs();
  const std::string id = spawn("a");
  auto first = start(http::Method::Post, "/agents/" + id + "/dream", R"({"store":false,"prompt":"1"})");
  auto second = start(http::Method::Post, "/agents/" + id + "/dream", R"({"store":false,"prompt":"2"})");
  ASSERT_EQ(held_jobs_.size(), 1u);  // the second waits, holding nothing
  run_next_job();
  EXPECT_EQ(first.get().status(), 200);
  ASSERT_EQ(held_jobs_.size(), 1u);  // now the second's chunk
  run_next_job();
  EXPECT_EQ(second.get().status(), 200);
  const std::string agent = send(http::Method::Get, "/agents/" + id).body();
  EXPECT_NE(agent.find(R"("dream_log":["[dream] agent=a role=r goal=g prompt=1","[dream] agent=a role=r goal=g prompt=2"])"),
            std::string::npos)
      << agent;
}

// The registry is not held across a run's engine calls: while a run's store
// is in the engine, the agent is read and deleted at once. The run then
// records nothing and answers 404; the agent stays deleted.
TEST_F(AgentsInProcess, AnAgentDeletedDuringItsRunStaysDeleted) {
  const std::string id = spawn("a");
  const std::string other = spawn("b");
  // Kept out here: were the run to hold the registry, they could end only
  // after it.
  std::future<http::Response> read, deleted;
  bool read_in_time = false;
  bool deleted_in_time = false;
  bool once = false;
  engine_->test_hook = [&](brain_core::MasTestPoint point, const brain_core::MemoryId&) {
    if (point != brain_core::MasTestPoint::kStoreVisible || once) return;
    once = true;
    read = std::async(std::launch::async, [&] { return send(http::Method::Get, "/agents/" + other); });
    read_in_time = read.wait_for(velmorinth_service::testing::kServiceWait) == std::future_status::ready;
    deleted = std::async(std::launch::async, [&] { return send(http::Method::Delete, "/agents/" + id); });
    deleted_in_time = deleted.wait_for(velmorinth_service::testing::kServiceWait) == std::future_status::ready;
  };
  const http::Response run =
      send(http::Method::Post, "/agents/" + id + "/protocol", R"({"steps":[{"action":"store","payload":"p"}]})");
  ASSERT_TRUE(once);
  EXPECT_TRUE(read_in_time);
  EXPECT_TRUE(deleted_in_time);
  EXPECT_EQ(read.get().status(), 200);
  EXPECT_EQ(deleted.get().status(), 204);
  EXPECT_EQ(run.status(), 404);
  EXPECT_EQ(run.body(), R"({"error_code":"AGENT_NOT_FOUND","message":"agent not found"})");
  EXPECT_EQ(send(http::Method::Get, "/agents/" + id).status(), 404);
  EXPECT_EQ(send(http::Method::Get, "/agents").body().find(id), std::string::npos);
  // What the run set aside for its record went back with it.
  EXPECT_EQ(checked_registry_bytes(), std::string_view("brg[]").size());
}

// A registry that holds 4 KiB of agent texts: its bound is reached with a
// few small agents.
constexpr size_t kSmallRegistryBytes = 4096;

class AgentsInASmallRegistry : public AgentsInProcess {
 protected:
  AgentsInASmallRegistry() : AgentsInProcess(std::make_shared<AgentRegistry>(AgentBook(kSmallRegistryBytes))) {}


  static void expect_registry_full(const http::Response& r) {
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(r.body(), R"({"error_code":"BAD_REQUEST","message":"agent registry full"})");
  }
};

// The bound counts every agent's texts: spawns, dreams and runs that would
// pass it are refused and change nothing (a refused dream or run stores
// nothing either); a delete gives its agent's bytes back.
TEST_F(AgentsInASmallRegistry, SpawnsDreamsAndRunsBeyondTheBoundAreRefused) {
  // Three agents of 1,000 bytes, and one that fills the rest.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(spawn_with_edge(995));
  EXPECT_EQ(checked_registry_bytes(), 3000u);
  expect_registry_full(send(http::Method::Post, "/agents",
                            R"({"name":"n","role":"r","goal":"g","edge":")" + std::string(1092, 'e') + R"("})"));
  ids.push_back(spawn_with_edge(1091));
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes);

  // A dream adds its text twice (its log entry and the last output).
  const std::string before = agent(ids[0]);
  const size_t memories = stored_memories();
  for (const char* body : {R"({})", R"({"store":false})"}) {
    expect_registry_full(send(http::Method::Post, "/agents/" + ids[0] + "/dream", body));
  }
  EXPECT_EQ(stored_memories(), memories);
  EXPECT_EQ(agent(ids[0]), before);
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes);

  // A delete makes room: one dream of 457 bytes fits, the same again not.
  ASSERT_EQ(send(http::Method::Delete, "/agents/" + ids[1]).status(), 204);
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes - 1000);
  const std::string dream = R"({"prompt":")" + std::string(420, 'p') + R"("})";
  const size_t text = std::string_view("[dream] agent=n role=r goal=g prompt=").size() + 420;
  ASSERT_EQ(send(http::Method::Post, "/agents/" + ids[0] + "/dream", dream).status(), 200);
  EXPECT_EQ(stored_memories(), memories + 1);
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes - 1000 + 2 * text);
  const std::string dreamt = agent(ids[0]);
  expect_registry_full(send(http::Method::Post, "/agents/" + ids[0] + "/dream", dream));
  EXPECT_EQ(agent(ids[0]), dreamt);
  EXPECT_EQ(stored_memories(), memories + 1);

  // A run's last line becomes its agent's last output ("store -> <id>": 45
  // bytes). It fits once; then a run is refused before its steps, storing
  // nothing; a dry run that replaces that line takes only what it adds.
  const std::string store_step = R"({"steps":[{"action":"store","payload":"kept"}]})";
  ASSERT_EQ(send(http::Method::Post, "/agents/" + ids[2] + "/protocol", store_step).status(), 200);
  EXPECT_EQ(stored_memories(), memories + 2);
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes - 1000 + 2 * text + 45);
  const size_t room = kSmallRegistryBytes - checked_registry_bytes();
  ASSERT_LT(room, 45u);
  const std::string filler = agent(ids[3]);
  expect_registry_full(send(http::Method::Post, "/agents/" + ids[3] + "/protocol", store_step));
  EXPECT_EQ(stored_memories(), memories + 2);
  EXPECT_EQ(agent(ids[3]), filler);
  auto dry_run = [&](size_t payload) {
    return send(http::Method::Post, "/agents/" + ids[2] + "/protocol",
                R"({"dry_run":true,"steps":[{"action":"store","payload":")" + std::string(payload, 'p') + R"("}]})");
  };
  const size_t dry_line = std::string_view("store (dry-run): ").size();
  expect_registry_full(dry_run(45 + room - dry_line + 1));
  EXPECT_EQ(dry_run(45 + room - dry_line).status(), 200);
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes);
}

// Log appends that succeed `allowed` times, then fail with `text`.
class LogAppendsThatRunOut : public brain_core::WalFileLayer {
 public:
  LogAppendsThatRunOut(size_t allowed, std::string text) : allowed_(allowed), text_(std::move(text)) {}
  brain_core::Status append(brain_core::File& file, std::span<const struct iovec> parts) override {
    if (allowed_.load() == 0) return brain_core::fail(text_);
    --allowed_;
    return WalFileLayer::append(file, parts);
  }

 private:
  std::atomic<size_t> allowed_;
  std::string text_;
};

// A run's last line is known only once its step has run: an engine error's
// text may be longer than the room the run set aside for it. The run is
// not refused after its stores (the memory stays and the agent records the
// run); the agent keeps the beginning of the line that fits, cut where a
// character ends, and the reply keeps the whole line.
TEST_F(AgentsInASmallRegistry, ALastLineLongerThanItsRoomIsRecordedCut) {
  const std::string id = spawn_with_edge(0);  // 5 bytes
  // 56 bytes of room are left: the run sets aside 45 for "store -> <id>".
  spawn_with_edge(kSmallRegistryBytes - 5 - 5 - 56);
  ASSERT_EQ(kSmallRegistryBytes - checked_registry_bytes(), 56u);
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // é, two bytes each
  brain_core::use_log_files(*engine_, std::make_shared<LogAppendsThatRunOut>(1, "disk full: " + wide));
  const size_t memories = stored_memories();

  const http::Response run = send(http::Method::Post, "/agents/" + id + "/protocol",
                                  R"({"steps":[{"action":"store","payload":"kept"},{"action":"store","payload":"lost"}]})");
  ASSERT_EQ(run.status(), 200) << run.body();
  EXPECT_EQ(stored_memories(), memories + 1);
  const boost::json::value outputs = boost::json::parse(run.body()).at("outputs");
  ASSERT_EQ(outputs.as_array().size(), 2u);
  EXPECT_TRUE(outputs.at(0).as_string().starts_with("store -> ")) << run.body();
  const std::string line(outputs.at(1).as_string());
  EXPECT_EQ(line, "store error: wal append failed: disk full: " + wide);

  // 43 bytes before the first é: 56 bytes would end inside the seventh.
  const boost::json::value agent_now = boost::json::parse(agent(id));
  EXPECT_EQ(agent_now.at("status").as_string(), "protocol_complete");
  EXPECT_EQ(std::string(agent_now.at("last_output").as_string()), line.substr(0, 55));
  EXPECT_EQ(checked_registry_bytes(), kSmallRegistryBytes - 1);
}

// The body of a streamed reply, asked for chunk by chunk as the server does
// (without a pool each chunk is made when it is asked for).
std::string read_stream(http::StreamSource& source) {
  std::string body;
  for (;;) {
    http::StreamPoll next = source.poll([] {});
    if (next.kind != http::StreamPoll::Kind::Chunk) {
      EXPECT_EQ(next.kind, http::StreamPoll::Kind::End);
      return body;
    }
    body += next.chunk;
  }
}

std::set<std::string> listed_ids(const boost::json::value& listing) {
  std::set<std::string> ids;
  for (const auto& agent : listing.at("agents").as_array()) ids.emplace(agent.at("id").as_string());
  return ids;
}

// A listing longer than a chunk shows the agents registered when it began
// that are still there when their turn comes, and counts what it wrote: an
// agent deleted before its turn is left out, one deleted after it has been
// written stays in the reply, one spawned meanwhile is not in it.
TEST_F(AgentsInProcess, AListingShowsWhatIsLeftOfTheAgentsItBeganWith) {
  hold_jobs(state_->submit_short_job);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(spawn_with_edge(60 * 1024));
  http::Response listing = send(http::Method::Get, "/agents");
  ASSERT_EQ(listing.status(), 200);
  ASSERT_TRUE(listing.is_stream());
  // The first chunk, written before the reply began; the next waits for
  // its job.
  std::string text;
  for (http::StreamPoll next = listing.stream()->poll([] {}); next.kind == http::StreamPoll::Kind::Chunk;
       next = listing.stream()->poll([] {})) {
    text += next.chunk;
  }
  ASSERT_EQ(held_jobs_.size(), 1u);
  std::vector<std::string> written, waiting;
  for (const std::string& id : ids) (text.find(id) != std::string::npos ? written : waiting).push_back(id);
  ASSERT_FALSE(written.empty());
  ASSERT_GE(waiting.size(), 3u);

  const std::vector<std::string> deleted(waiting.begin(), waiting.begin() + 3);
  for (const std::string& id : deleted) ASSERT_EQ(send(http::Method::Delete, "/agents/" + id).status(), 204);
  ASSERT_EQ(send(http::Method::Delete, "/agents/" + written.front()).status(), 204);
  const std::string spawned = spawn_with_edge(1);

  for (;;) {
    http::StreamPoll next = listing.stream()->poll([] {});
    if (next.kind == http::StreamPoll::Kind::End) break;
    if (next.kind == http::StreamPoll::Kind::Pending) {
      ASSERT_EQ(held_jobs_.size(), 1u);
      run_next_job();
      continue;
    }
    ASSERT_EQ(next.kind, http::StreamPoll::Kind::Chunk);
    text += next.chunk;
  }
  const boost::json::value body = boost::json::parse(text);
  std::set<std::string> expected(ids.begin(), ids.end());
  for (const std::string& id : deleted) expected.erase(id);
  EXPECT_EQ(listed_ids(body), expected);
  EXPECT_EQ(body.at("count").as_int64(), 37);
  EXPECT_EQ(listed_ids(body).count(spawned), 0u);
}

// Listings in flight hold at most the registry's bound between them: a
// listing of forty agents of 60 KiB is charged a chunk, a piece and one
// agent, so two are in flight in a registry of 3 MiB and a third is refused
// until one ends, whether it is read to its end, its client goes, or its
// reply is dropped unsent.
class AgentListingsInFlight : public AgentsInProcess {
 protected:
  static constexpr size_t kAgents = 40;
  static constexpr size_t kEdgeBytes = 60 * 1024;
  static_assert(kAgents * kEdgeBytes > kListingChunkBytes + kListingPieceBytes + kEdgeBytes,
                "a listing is charged less than it lists");
  static constexpr size_t kCharge = kListingChunkBytes + kListingPieceBytes + kEdgeBytes;
  static_assert(2 * (kCharge + 1024) < 3 * 1024 * 1024 && 3 * kCharge > 3 * 1024 * 1024,
                "two listings fit the bound, three do not");

  AgentListingsInFlight() : AgentsInProcess(std::make_shared<AgentRegistry>(AgentBook(3 * 1024 * 1024))) {
    for (size_t i = 0; i < kAgents; ++i) spawn_with_edge(kEdgeBytes);
  }

  http::Response list() { return send(http::Method::Get, "/agents"); }

  static void expect_streamed(const http::Response& r) {
    EXPECT_EQ(r.status(), 200) << r.body();
    EXPECT_TRUE(r.is_stream());
  }
  static void expect_refused(const http::Response& r) {
    EXPECT_EQ(r.status(), 503);
    EXPECT_EQ(r.body(), R"({"error_code":"TOO_MANY_LISTINGS","message":"too many agent listings in progress"})");
    EXPECT_EQ(r.header("Retry-After").value_or(""), "1");
  }
};

TEST_F(AgentListingsInFlight, ABoundedNumberAreInFlightAtOnce) {
  std::vector<http::Response> in_flight;
  for (int i = 0; i < 2; ++i) {
    in_flight.push_back(list());
    expect_streamed(in_flight.back());
  }
  expect_refused(list());

  // Read to its end: its bytes come back with the end.
  const boost::json::value whole = boost::json::parse(read_stream(*in_flight[0].stream()));
  EXPECT_EQ(whole.at("count").as_int64(), static_cast<int64_t>(kAgents));
  in_flight[0] = list();
  expect_streamed(in_flight[0]);
  expect_refused(list());

  // Its client gone: at once.
  in_flight[0].stream()->closed();
  in_flight[0] = list();
  expect_streamed(in_flight[0]);
  expect_refused(list());

  // Dropped before the server took it.
  in_flight.clear();
  for (int i = 0; i < 2; ++i) expect_streamed(in_flight.emplace_back(list()));
}

// The count of an agent follows its dream log as the oldest entries are dropped.
TEST_F(AgentsInProcess, TheCountFollowsTheDreamLogPastItsBound) {
  const std::string id = spawn("a");
  for (size_t i = 0; i < kMaxDreamLogEntries + 3; ++i) {
    // Prompts of growing length: the entries dropped and added differ.
    const std::string body = R"({"store":false,"prompt":")" + std::to_string(i) + R"("})";
    ASSERT_EQ(send(http::Method::Post, "/agents/" + id + "/dream", body).status(), 200) << i;
  }
  api::AgentRecord record;
  registry_->read([&](const AgentBook& book) { record = book.agents.begin()->second.record; });
  ASSERT_EQ(record.dream_log.size(), kMaxDreamLogEntries);
  size_t expected = std::string_view("a").size() + 2 + 2 + record.last_output->size();
  for (const std::string& entry : record.dream_log) expected += entry.size();
  EXPECT_EQ(checked_registry_bytes(), expected);
}

}  // namespace
