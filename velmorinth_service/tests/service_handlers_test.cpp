// The service endpoints' pieces in process: readiness bodies, the audit view
// and its path rule, the Accept rule, the Prometheus text, and the event
// stream's filters, scope, lag and clean-up.
#include "handlers/service.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../brain_core/tests/test_support.hpp"
#include "auth/auth_layer.hpp"
#include "core/digest.hpp"
#include "core/text/text_codec.hpp"
#include "events/event_hub.hpp"
#include "http/stream.hpp"
#include "process/app_state.hpp"
#include "process/metrics_registry.hpp"
#include "security/token_manager.hpp"
#include "token_state_support.hpp"

namespace velmorinth_service::handlers {
namespace {

namespace fs = std::filesystem;
using brain_core::TempDir;

TEST(ReadyReply, AllPassingAndFailingBodies) {
  // The probes are listed in a different order from the expected body: `checks` comes out sorted
  // by name, whatever order the probes ran in.
  std::vector<ProbeResult> all = {{"db", true}, {"wal", true}, {"semantic", true}, {"episodic", true}, {"graph", true}};
  http::Response ok = ready_reply(all, 3, 10000, false);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(),
            R"({"checks":{"db":true,"episodic":true,"graph":true,"semantic":true,"wal":true},"encrypt_at_rest":false,)"
            R"("queue_depth":3,"queue_limit":10000,"status":"ready"})");

  std::vector<ProbeResult> two = all;
  two[1].passed = false;  // wal
  two[3].passed = false;  // episodic
  // One failed probe would be enough for 503; two show the order of `failing`, which follows the
  // probe list (wal before episodic) and not the alphabet. The whole readiness object moves under
  // `details`, with its own status changed too.
  http::Response bad = ready_reply(two, 0, 10000, true);
  EXPECT_EQ(bad.status(), 503);
  EXPECT_EQ(bad.header("Content-Type"), "application/json");
  EXPECT_EQ(bad.body(),
            R"({"details":{"checks":{"db":true,"episodic":false,"graph":true,"semantic":true,"wal":false},)"
            R"("encrypt_at_rest":true,"queue_depth":0,"queue_limit":10000,"status":"not_ready"},)"
            R"("failing":["wal","episodic"],"status":"not_ready"})");
}

// Hashes independently of the view, so that the expected digests below do not come from the code
// under test.
std::string sha_hex(std::string_view s) {
  auto d = brain_core::sha256(brain_core::as_bytes(s));
  return brain_core::hex_encode(brain_core::ByteView(d.data(), d.size()));
}

TEST(AuditView, EmptyShortAndLongLogs) {
  EXPECT_EQ(audit_view_text("", std::nullopt),
            "-- AUDIT TAIL (0 bytes of 0 total) --\n\n-- SHA256 "
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 --\n-- CHAIN unavailable --");

  const std::string hundred(100, 'a');
  // A chain value is shown in hex only when it is exactly 32 bytes long; the 31- and 33-byte
  // values further down must both read as unavailable.
  const std::string chain(32, '\x01');
  EXPECT_EQ(audit_view_text(hundred, chain), "-- AUDIT TAIL (100 bytes of 100 total) --\n" + hundred + "\n-- SHA256 " +
                                                 sha_hex(hundred) + " --\n-- CHAIN " + brain_core::hex_encode(brain_core::as_bytes(chain)) + " --");

  std::string long_log(10000, 'b');
  // The tail is the last 4096 bytes, and 10000 - 4096 = 5904, so the c's fill exactly the part
  // that is shown.
  long_log.replace(5904, 4096, std::string(4096, 'c'));
  // 0xC3 opens a two-byte UTF-8 sequence, but the next byte is a plain 'c', so it cannot be
  // decoded. The view must put U+FFFD (EF BF BD) in its place and keep the c's on both sides.
  long_log[9000] = static_cast<char>(0xC3);  // a lone lead byte: one replacement character
  const std::string text = audit_view_text(long_log, std::string(31, 'x'));
  EXPECT_TRUE(text.starts_with("-- AUDIT TAIL (4096 bytes of 10000 total) --\nccc")) << text.substr(0, 60);
  // The literal is split because a hex escape takes in every hex digit after it, and 'c' is one.
  EXPECT_NE(text.find("c\xEF\xBF\xBD" "c"), std::string::npos);
  EXPECT_EQ(text.find('b'), text.find("bytes"));  // no byte before the tail
  EXPECT_TRUE(text.ends_with("-- CHAIN unavailable --"));
  // The digest covers all 10000 raw bytes, not the 4096 shown and not the text after the
  // replacement.
  EXPECT_NE(text.find(sha_hex(long_log)), std::string::npos);
  EXPECT_TRUE(audit_view_text("x", std::string(33, 'x')).ends_with("-- CHAIN unavailable --"));
}

TEST(AuditView, PathRule) {
  TempDir dir;
  const fs::path configured = dir.path() / "archive";
  fs::create_directories(configured);
  // The rule looks for `mas_archive` relative to the working directory, which belongs to the whole
  // process. The test moves into its own folder and has to move back, or later tests would run in
  // a directory that is about to be deleted.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(audit_log_path(std::nullopt, configured), configured / "audit.log") << "no mas_archive: the live log";
  fs::create_directories("mas_archive");
  std::ofstream("mas_archive/audit.log") << "x";
  EXPECT_EQ(audit_log_path(std::nullopt, configured), fs::path("mas_archive") / "audit.log");
  // `mas_archive/audit.log` still exists here, so this also shows that an explicitly given path
  // wins over it.
  EXPECT_EQ(audit_log_path(configured.string(), configured), configured / "audit.log") << "a folder names its audit.log";
  // A path that is not an existing folder is taken as the log file itself, with nothing appended.
  EXPECT_EQ(audit_log_path("/some/file.log", configured), fs::path("/some/file.log"));
  fs::current_path(old_cwd);
}

TEST(Metrics, AcceptRule) {
  struct Case {
    std::optional<std::string> accept;
    bool json;
  };
  // The rule is a case-insensitive search for "application/json" anywhere in the header, not real
  // content negotiation: `q=0` and the longer `JSONX` still match, while wildcards do not. A byte
  // outside ASCII rejects the header even when the text is in it.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"application/json", true},
      {"text/html, Application/JSON;q=0.5", true},
      {"application/jso", false},
      {"*/*", false},
      {"application/*", false},
      {"application/json;q=0", true},
      {"  application/json  ", true},
      {"text/plain,\tAPPLICATION/JSONX", true},
      {"application/json\x80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept.value_or("<none>"));
    EXPECT_EQ(accepts_json(c.accept ? std::optional<std::string_view>(*c.accept) : std::nullopt), c.json);
  }
}

TEST(Metrics, PrometheusTextHasTypeLines) {
  MetricsRegistry r;
  EXPECT_EQ(prometheus_text(r), "");
  r.increment_counter("brain_search_performed");
  r.increment_counter("brain_search_performed");
  // A gauge keeps its last value, so 3 then 0 prints 0, whereas the two counter increments above
  // add up to 2.
  r.set_gauge("brain_search_result_count", 3);
  r.set_gauge("brain_search_result_count", 0);
  // The labels go in as b, a and must come out sorted as a, b, with the quote inside the value
  // escaped.
  r.increment_counter("labelled", {{"b", "x\"y"}, {"a", "1"}});
  const std::string text = prometheus_text(r);
  EXPECT_NE(text.find("# TYPE brain_search_performed counter\nbrain_search_performed 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE brain_search_result_count gauge\nbrain_search_result_count 0"), std::string::npos) << text;
  EXPECT_NE(text.find("labelled{a=\"1\",b=\"x\\\"y\"} 1\n"), std::string::npos) << text;
}

TEST(DebugPage, SelfContainedWithPinnedAsyncScripts) {
  const std::string_view page = debug_page_html();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (std::string_view needle :
       {"<title>Velmorinth Debug</title>", "Velmorinth Embedded Debugger",
        "Live emotional memory inspection without a frontend build step.", "Bearer token for protected panels",
        "Memory Search", "Emotion Timeline", "WAL Status", "Memory Graph", "Token Inspector", "Load Tokens",
        "No active tokens.", "No memories matched the current filters.", "setInterval(loadHealth,5000)",
        "setInterval(loadEmotion,3000)", "setTimeout(runSearch,250)", "/v1/mas/search", "/v1/auth/tokens",
        "/v1/brain/emotion", "X-Emotional-Valence"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  // Every external script is async, pinned by integrity and fetched without credentials.
  size_t at = 0;
  // The count keeps the loop honest: if the tag's spelling changed, the search would find nothing
  // and every check inside it would be skipped.
  int scripts = 0;
  while ((at = page.find("<script async src=", at)) != std::string::npos) {
    const std::string_view tag = page.substr(at, page.find('>', at) - at);
    EXPECT_NE(tag.find("integrity=\"sha384-"), std::string::npos) << tag;
    EXPECT_NE(tag.find("crossorigin=\"anonymous\""), std::string::npos) << tag;
    ++scripts;
    // Steps past the start of this match; without it the next search would find the same tag for
    // ever.
    ++at;
  }
  EXPECT_EQ(scripts, 2);
  EXPECT_NE(page.find("if(!window.d3)"), std::string::npos) << "the graph has a fallback";
  EXPECT_NE(page.find("if(window.Chart)"), std::string::npos) << "the timeline has a fallback";
}

// The event stream through the router, with real tokens.
class EventStreamTest : public ::testing::Test {
 protected:
  EventStreamTest() {
    state_ = testing::token_state(dir_.path());
    // The routes are registered on three routers, but only `api` is mounted, under /v1, so these
    // tests can reach no route placed on the other two. Nesting comes before `compile`, and both
    // before the first request.
    http::Router api, v1, root;
    add_service_routes(api, v1, root, state_);
    router_.nest("/v1", std::move(api));
    router_.compile();
  }

  std::string bearer(std::string user, std::vector<std::string> caps) {
    // The token is issued and signed with the manager and key of the same state the routes use,
    // which is why the router accepts it.
    const brain_core::TokenManager& m = testing::token_manager(*state_);
    return "Bearer " + brain_core::encode_bearer(m.issue_token(std::move(user), std::move(caps), 900), m.signing_key());
  }
  http::Response open(std::string target, const std::string& auth) {
    return router_.handle(http::Request(http::Method::Get, std::move(target), {{"Authorization", auth}}));
  }
  // The owner defaults to the user; passing it separately models an event that belongs to someone
  // but names no user.
  void publish(std::string json, std::optional<std::string> user, std::optional<std::string> session,
               std::optional<std::string> owner = std::nullopt) {
    PublishedEvent e;
    e.json = std::move(json);
    e.event_type = "stored";
    // Has to run before `user` is moved from on the next line, or the owner would be copied from
    // an emptied string.
    e.owner_user_id = owner ? owner : user;
    e.user_id = std::move(user);
    e.session_id = std::move(session);
    state_->events->publish(std::move(e));
  }
  // Takes chunks until a poll gives anything else, so it returns instead of waiting once the queue
  // is empty. The callback does nothing because no one here needs waking.
  static std::vector<std::string> drain(http::StreamSource& s) {
    std::vector<std::string> out;
    for (;;) {
      http::StreamPoll p = s.poll([] {});
      if (p.kind != http::StreamPoll::Kind::Chunk) return out;
      out.push_back(p.chunk);
    }
  }

  // Members are destroyed in reverse order: the router goes first, then the state, and the folder
  // the state was built on last.
  TempDir dir_;
  AppStateHandle state_;
  http::Router router_;
};

TEST_F(EventStreamTest, FilterTable) {
  const std::string admin = bearer("root", {"read", "admin"});
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // An empty `user_id` is a real filter: it matches only the event whose user is the empty string,
  // not the one with no user. A session filter alone crosses users, so s1 gives both a1 and b1.
  const std::vector<Case> cases = {
      {"", {"a1", "a2", "b1", "none", "empty"}},
      {"?user_id=alice", {"a1", "a2"}},
      {"?user_id=alice&session_id=s1", {"a1"}},
      {"?session_id=s1", {"a1", "b1"}},
      {"?user_id=", {"empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The stream is opened before anything is published, and each case expects only its own five
    // events at most: what was published for earlier cases is not replayed to a new subscriber.
    http::Response r = open(std::string("/v1/events") + c.query, admin);
    ASSERT_EQ(r.status(), 200);
    ASSERT_TRUE(r.is_stream());
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    publish("a1", "alice", "s1");
    publish("a2", "alice", std::nullopt);
    publish("b1", "bob", "s1");
    publish("none", std::nullopt, std::nullopt);
    publish("empty", "", std::nullopt);
    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back("data: " + e + "\n\n");
    EXPECT_EQ(drain(*r.stream()), expected);
    // Gives up the subscription; without it the five cases would leave five subscribers and the
    // count after the loop would not be 0.
    r.stream()->closed();
  }
  EXPECT_EQ(state_->events->subscriber_count(), 0u);
  EXPECT_EQ(open("/v1/events?user_id=a&user_id=b", admin).status(), 400);
  EXPECT_EQ(open("/v1/events", "Bearer nope").status(), 401);
  EXPECT_EQ(state_->events->subscriber_count(), 0u) << "a refused request opens no stream";
}

TEST_F(EventStreamTest, ScopedTokensSeeTheirOwnUsersEventsOnly) {
  const std::string alice = bearer("alice", {"read"});
  // Naming another user is refused outright with 403 instead of opening a stream that stays empty.
  http::Response refused = open("/v1/events?user_id=bob", alice);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), R"({"error_code":"USER_ID_MISMATCH","message":"user_id mismatch"})");

  http::Response r = open("/v1/events", alice);
  ASSERT_TRUE(r.is_stream());
  publish("mine", "alice", std::nullopt);
  publish("theirs", "bob", std::nullopt);
  publish("bobs-update", std::nullopt, std::nullopt, "bob");  // an update carries no user; its owner does
  publish("ownerless", std::nullopt, std::nullopt);
  // Events are scoped by owner: bob's update is held back although its user is unset, while an
  // event with neither user nor owner reaches every scoped stream.
  EXPECT_EQ(drain(*r.stream()), (std::vector<std::string>{"data: mine\n\n", "data: ownerless\n\n"}));
  // An unrestricted token (no user) sees everything, a filter naming anyone included.
  EXPECT_EQ(open("/v1/events?user_id=bob", bearer("", {"read"})).status(), 200);
}

TEST_F(EventStreamTest, ASlowStreamGetsTheNewest1024InOrder) {
  http::Response r = open("/v1/events", bearer("root", {"read", "admin"}));
  ASSERT_TRUE(r.is_stream());
  for (int i = 0; i < 1500; ++i) publish(std::to_string(i), "u", std::nullopt);
  const std::vector<std::string> got = drain(*r.stream());
  ASSERT_EQ(got.size(), 1024u);
  // Of 1500 events the oldest 1500 - 1024 = 476 are dropped, so the first one received is number
  // 476 and the last is 476 + 1023 = 1499.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], "data: " + std::to_string(476 + i) + "\n\n");
}

TEST_F(EventStreamTest, AWaitingStreamIsWokenAndClosingFreesIt) {
  http::Response r = open("/v1/events", bearer("root", {"read", "admin"}));
  ASSERT_TRUE(r.is_stream());
  std::atomic<int> woken{0};
  // With nothing queued, the poll returns Pending and keeps the callback for the next event.
  EXPECT_EQ(r.stream()->poll([&] { ++woken; }).kind, http::StreamPoll::Kind::Pending);
  publish("x", "u", std::nullopt);
  // Checked with no wait in between: the callback has run, exactly once, by the time `publish`
  // returns.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(drain(*r.stream()), (std::vector<std::string>{"data: x\n\n"}));
  // Draining the queue does not end the subscription; only `closed` does.
  EXPECT_EQ(state_->events->subscriber_count(), 1u);
  r.stream()->closed();
  EXPECT_EQ(state_->events->subscriber_count(), 0u);
}

}  // namespace
}  // namespace velmorinth_service::handlers
