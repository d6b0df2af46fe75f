// The pieces of the read routes that need no running service: search
// parameters and the engine question they make, the case-blind text match,
// and the keyword context window of fast development mode.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../brain_core/tests/mas_test_support.hpp"
#include "../../brain_core/tests/test_support.hpp"
#include "auth/auth_layer.hpp"
#include "events/event_hub.hpp"
#include "handlers/memory_read.hpp"
#include "handlers/memory_store.hpp"
#include "in_process_route.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "process/metrics_registry.hpp"
#include "routes.hpp"
#include "security/token_manager.hpp"

using namespace velmorinth_service;
using namespace velmorinth_service::handlers;

namespace {

using Tags = std::vector<std::string>;

// The text is cut at commas, each piece is trimmed at both ends and empty pieces are dropped, so "
// red , ,green,  blue " gives three tags. Blanks inside a piece stay, as in "x y", and commas
// alone give an empty list.
TEST(MemoryRead, QueryStringTags) {
  struct Case {
    std::string text;
    Tags tags;
  };
  const Case cases[] = {
      {" red , ,green,  blue ", {"red", "green", "blue"}},
      {"one", {"one"}},
      {",,", {}},
      {"", {}},
      {"\xE3\x80\x80wide\xE3\x80\x80,x y", {"wide", "x y"}},  // ideographic spaces are white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_query_tags(c.text), c.tags);
  }
  api::SearchQueryParams absent;
  EXPECT_FALSE(search_params_from_query(absent).filters.tags.has_value());
  api::SearchQueryParams empty;
  // This leaves the parameter present but without a tag. search_params_from_query keeps that as an
  // empty list, distinct from the absent parameter above, and search_recall_query then turns the
  // empty list into no filter at all.
  empty.tags = " , ";
  ASSERT_TRUE(search_params_from_query(empty).filters.tags.has_value());
  EXPECT_TRUE(search_recall_query(search_params_from_query(empty), {}).tags == std::nullopt)
      << "an empty list asks for no tag filter";
  EXPECT_EQ(search_params_from_query(api::SearchQueryParams{}).query, "");
}

// The bias word supplies a bound just where the request gives none: "positive" alone sets the
// minimum to 0.1, but beside a minimum of -0.5 the request's own value stays. "negative" does the
// same to the maximum with -0.1. With "negative" and a minimum of 0.2 the query runs from 0.2 to
// -0.1; the bounds are neither swapped nor refused.
TEST(MemoryRead, ValenceBiasTable) {
  struct Case {
    std::optional<std::string> bias;
    std::optional<float> min, max;
    std::optional<float> want_min, want_max;
  };
  const Case cases[] = {
      {"positive", {}, {}, 0.1F, {}},
      {"negative", {}, {}, {}, -0.1F},
      {"Positive", {}, {}, {}, {}},  // case-sensitive: no bound
      {"neutral", {}, {}, {}, {}},
      {"positive", -0.5F, {}, -0.5F, {}},
      {"negative", 0.2F, {}, 0.2F, -0.1F},  // an empty range, searched as asked
      {"negative", {}, 0.3F, {}, 0.3F},
      {{}, 0.4F, 0.6F, 0.4F, 0.6F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias.value_or("<none>"));
    SearchParams p;
    p.filters.valence_bias = c.bias;
    p.filters.min_valence = c.min;
    p.filters.max_valence = c.max;
    brain_core::RecallQuery q = search_recall_query(p, {});
    EXPECT_EQ(q.min_valence, c.want_min);
    EXPECT_EQ(q.max_valence, c.want_max);
  }
}

TEST(MemoryRead, RecallQueryDefaultsCategoryAndHugeValues) {
  SearchParams p;
  p.query = "tea";
  p.filters.category = "work";
  p.filters.tags = Tags{"a", "b"};
  p.filters.person = "u1";
  p.filters.emotion_boost = 0.9F;
  brain_core::RecallQuery q = search_recall_query(p, {1.0F, 2.0F});
  // The category reaches the engine twice: as a "category:" tag placed ahead of the request's own
  // tags, and in the category field. The lists are compared element by element, so the position
  // counts too.
  EXPECT_EQ(q.tags, (Tags{"category:work", "a", "b"}));
  EXPECT_EQ(q.category, "work");
  EXPECT_EQ(q.user_id, "u1");
  // Neither k nor max_depth was set on p, so 5 and 2 are the defaults that reach the engine.
  EXPECT_EQ(q.k, 5u);
  EXPECT_EQ(q.max_depth, 2u);
  EXPECT_EQ(q.emotion_weight, 0.9F);
  EXPECT_EQ(q.embedding, (std::vector<float>{1.0F, 2.0F}));
  EXPECT_FALSE(q.created_after.has_value());

  // Unbounded numbers pass unchanged: the engine bounds its own work.
  p.k = UINT64_MAX;
  p.max_depth = 1'000'000'000;
  q = search_recall_query(p, {});
  EXPECT_EQ(q.k, UINT64_MAX);
  EXPECT_EQ(q.max_depth, 1'000'000'000u);
}

// Case is ignored on both sides, so the upper-case letter may stand in the text or in the query.
// Letters beyond ASCII take part, which a lower-casing of ASCII bytes would miss. Accents are not
// removed: "Apfel" does not contain "äpfel". The empty query counts as found.
TEST(MemoryRead, CaseBlindContainsUsesFullUnicodeLowerCase) {
  struct Case {
    const char* text;
    const char* query;
    bool found;
  };
  const Case cases[] = {
      {"Ich mag ÄPFEL sehr", "äpfel", true},
      {"Ich mag äpfel sehr", "ÄPFEL", true},
      {"ΟΔΟΣ ΑΘΗΝΑΣ", "αθην", true},
      {"Éclair", "éCLAIR", true},
      {"tea", "", true},
      {"tea", "coffee", false},
      {"Apfel", "äpfel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.query);
    EXPECT_EQ(contains_ignoring_case(c.text, c.query), c.found);
  }
}

// The cost is the length in bytes divided by four and rounded up: 5 bytes cost 2, 8 cost 2, 9 cost
// 3, and the empty text costs nothing.
TEST(MemoryRead, TokenCostCountsBytes) {
  EXPECT_EQ(context_token_cost(""), 0u);
  EXPECT_EQ(context_token_cost("abcde"), 2u);
  EXPECT_EQ(context_token_cost("abcdefgh"), 2u);
  EXPECT_EQ(context_token_cost("abcdefghi"), 3u);
  // Two complete two-byte letters and a cut-off lead byte make 5 bytes, hence 2. Counting
  // characters would give at most 3 and so a cost of 1. The broken ending must not disturb the
  // count.
  EXPECT_EQ(context_token_cost("\xC3\xA4\xC3\xA4\xC3"), 2u);
}

// The query is lower-cased, cut at blanks and punctuation, and freed of stop words: "what", "do",
// "know" and "and" go, while "you" and "about" stay. Duplicates are kept, so "tea" appears twice,
// and "c++" shrinks to "c", which shows that a single letter is long enough.
TEST(MemoryRead, FastContextTerms) {
  EXPECT_EQ(fast_context_terms("What do you KNOW about Tea, tea and c++?"),
            (Tags{"you", "about", "tea", "tea", "c"}));
  EXPECT_TRUE(fast_context_terms("how is it? !!! the").empty());
}

// A null user makes a record that belongs to nobody, which the session test below needs. The
// random id keeps records apart even when their other fields are equal.
FastDevRecord fast_dev_record(std::string content, std::optional<std::string> user, float importance,
                     std::optional<std::string> session = std::nullopt) {
  FastDevRecord r;
  r.id = brain_core::MemoryId::random_v4();
  r.content = std::move(content);
  r.user_id = std::move(user);
  r.importance = importance;
  r.session_id = std::move(session);
  return r;
}

api::ContextWindowRequest window(std::string user, std::string query, uint64_t max_tokens,
                                 std::optional<std::string> profile = std::nullopt) {
  api::ContextWindowRequest r;
  r.user_id = std::move(user);
  r.query = std::move(query);
  r.max_tokens = max_tokens;
  r.profile = std::move(profile);
  return r;
}

// Records are narrowed to the user and to those sharing a term with the query, then better matches
// come first and importance orders equal ones. So "tea is green" at 0.2 with both terms precedes
// "black tea" at 0.5 with one. "coffee" drops out in spite of its importance of 1.0, and so does
// the record of u2.
TEST(MemoryRead, FastContextWindowRanksAndCuts) {
  FastDevData data;
  data.append(fast_dev_record("tea is green", "u1", 0.2F));
  data.append(fast_dev_record("green tea at noon", "u1", 0.9F));
  data.append(fast_dev_record("black tea", "u1", 0.5F));
  data.append(fast_dev_record("green tea of another user", "u2", 1.0F));
  data.append(fast_dev_record("coffee", "u1", 1.0F));

  api::ContextWindowResponse w = fast_context_window(window("u1", "green tea", 500), data);
  EXPECT_EQ(w.context, "green tea at noon\ntea is green\nblack tea");
  EXPECT_EQ(w.facts_count, 3u);
  // The three texts are 17, 12 and 9 bytes long and cost 5, 3 and 3. The line breaks that join
  // them are not charged.
  EXPECT_EQ(w.tokens_used, 5u + 3u + 3u);
  // All candidates fit, so the whole cost of 11 was used, and 1 - 11/11 is 0.
  EXPECT_EQ(w.compression_ratio, 0.0F);
  EXPECT_EQ(w.profile_used, "standard");
  // Ends the test here if the list is short, before facts[0] is read.
  ASSERT_EQ(w.facts.size(), 3u);
  EXPECT_EQ(w.facts[0].entity_key, "fast_context");
  EXPECT_EQ(w.facts[0].layer, "dev");
  EXPECT_EQ(w.facts[0].relevance_score, 1.0F);
  EXPECT_EQ(w.facts[0].token_cost, 5u);

  // Stop words only: every record in scope, by importance.
  w = fast_context_window(window("u1", "what is the", 500), data);
  // With no terms left nothing is filtered by text, so "coffee" is back and importance alone sets
  // the order: 1.0, 0.9, 0.5, 0.2.
  EXPECT_EQ(w.context, "coffee\ngreen tea at noon\nblack tea\ntea is green");

  // The budget stops at the first candidate that does not fit.
  w = fast_context_window(window("u1", "green tea", 0), data);
  EXPECT_EQ(w.facts_count, 0u);
  // Already the first candidate does not fit: 0 of its 5 tokens are used, and 1 - 0/5 is 1.
  EXPECT_EQ(w.compression_ratio, 1.0F);
  w = fast_context_window(window("u1", "green tea", 6), data);
  EXPECT_EQ(w.facts_count, 1u);
  // The first fact costs 5 and leaves 1 token, too little for the next at 3. The base of the ratio
  // is 8, the taken fact plus the one that did not fit; the third candidate lies behind the stop
  // and does not enter it.
  EXPECT_FLOAT_EQ(w.compression_ratio, 1.0F - 5.0F / 8.0F);
}

// The profile caps the number of facts at 3, 5 or 8. Its name is trimmed and lower-cased first,
// and an unknown, empty or absent name falls back to "standard". Ten records exceed the largest
// cap, and at 2 tokens apiece the budget of 500 never interferes.
TEST(MemoryRead, FastContextProfilesAndSessions) {
  FastDevData data;
  for (int i = 0; i < 10; ++i) data.append(fast_dev_record("fact " + std::to_string(i), "u1", 0.5F));
  struct Case {
    std::optional<std::string> profile;
    size_t facts;
    const char* name;
  };
  const Case cases[] = {{"edge", 3, "edge"},          {"  Quality \t", 8, "quality"}, {"quality!", 5, "standard"},
                        {std::nullopt, 5, "standard"}, {"", 5, "standard"},           {"EDGE", 3, "edge"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<none>"));
    api::ContextWindowResponse w = fast_context_window(window("u1", "", 500, c.profile), data);
    EXPECT_EQ(w.facts_count, c.facts);
    EXPECT_EQ(w.profile_used, c.name);
    // The ratio stays 0 although records were left out: facts beyond the profile's cap do not
    // count as compression, unlike those the budget cuts off.
    EXPECT_EQ(w.compression_ratio, 0.0F);
  }

  FastDevData sessions;
  sessions.append(fast_dev_record("s1 of u2", "u2", 0.5F, "s1"));
  sessions.append(fast_dev_record("s1 of nobody", std::nullopt, 0.5F, "s1"));
  sessions.append(fast_dev_record("u1 elsewhere", "u1", 0.5F, "s2"));
  api::ContextWindowRequest r = window("u1", "", 500);
  r.session_id = "s1";
  // A session in the request replaces the user as the scope: the records of u2 and of nobody come
  // back to a request naming u1, while u1's own record in "s2" stays out. With equal importance
  // they keep the order in which they were appended.
  EXPECT_EQ(fast_context_window(r, sessions).context, "s1 of u2\ns1 of nobody");
  // A scoped token's session holds only its own user's records.
  sessions.append(fast_dev_record("s1 of u1", "u1", 0.5F, "s1"));
  // The third argument narrows the session to one user, so the record without an owner goes as
  // well as the one of u2.
  EXPECT_EQ(fast_context_window(r, sessions, std::string("u1")).context, "s1 of u1");
}

TEST(MemoryRead, RouteTableServesTheReadRoutesBesideTheStoreRoutes) {
  // The service's own route table; nothing is called.
  brain_core::TempDir dir;
  brain_core::TokenManagerOptions o;
  o.auth_db_path = dir.path() / "auth_tokens.db";
  // No engine is set here, since matching needs the table alone; a handler that ran would find
  // none to search.
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
  state->rate_limits = std::make_shared<RateWindows>();
  state->events = EventHub::create();
  state->metrics = std::make_shared<MetricsRegistry>();
  http::Router router = build_router(state, service_route_modules());
  // The table is compiled after the last route is added and before the first match, as in the
  // other tests that build a router.
  router.compile();
  struct Case {
    http::Method method;
    std::string path;
    bool reads_body;
    std::string param;  // the captured path parameter, when there is one
  };
  const Case cases[] = {
      {http::Method::Post, "/memory/search", true, ""},
      {http::Method::Get, "/memory/search", false, ""},
      {http::Method::Post, "/mas/search", true, ""},
      {http::Method::Get, "/mas/search", false, ""},
      {http::Method::Post, "/memory/explain", true, ""},
      {http::Method::Post, "/memory/context", true, ""},
      {http::Method::Get, "/memory/abc", false, "abc"},
      {http::Method::Get, "/memory/abc/history", false, "abc"},
      {http::Method::Get, "/memory/abc/related", false, "abc"},
      {http::Method::Post, "/memory/abc/review", false, "abc"},
      {http::Method::Get, "/memory/highlights/u1", false, "u1"},
      {http::Method::Get, "/memory/summary/u1", false, "u1"},
      {http::Method::Get, "/memory/last_strong_event/u1", false, "u1"},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {"/v1" + c.path, c.path}) {
      SCOPED_TRACE(path);
      http::RouteMatch m = router.match(c.method, path);
      ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found);
      // This is the pool a route starts on. A search for many results is moved to the long-job
      // pool while it is being handled, which the table does not show and the next test does.
      EXPECT_EQ(m.route->options.exec, http::Exec::short_pool);
      EXPECT_EQ(m.route->options.reads_body, c.reads_body);
      EXPECT_FALSE(m.route->layers.empty());  // behind authentication
      if (!c.param.empty()) {
        ASSERT_EQ(m.params.size(), 1u);
        EXPECT_EQ(m.params[0].second, c.param);
      }
    }
  }
  // The store routes stay where they were; a GET of "/memory" is no read.
  EXPECT_EQ(router.match(http::Method::Post, "/v1/memory").kind, http::RouteMatch::Kind::Found);
  EXPECT_EQ(router.match(http::Method::Get, "/v1/memory").kind, http::RouteMatch::Kind::MethodNotAllowed);
  // The value joins the methods with commas and no blanks, and HEAD is listed beside GET.
  EXPECT_EQ(router.match(http::Method::Delete, "/v1/memory/search").allow, "GET,HEAD,POST");
}

// A search asking for more than 100 results is answered from the long-job
// pool, behind the jobs already there; one asking for 100 or fewer, or for a
// k that is refused, is answered at once.
TEST(MemoryRead, ASearchForMoreThanAHundredResultsIsALongJob) {
  brain_core::TempDir dir;
  auto engine = brain_core::open_engine(brain_core::small_config(dir.path()));
  ASSERT_TRUE(engine);
  // Three matching memories under the token's user are fewer than the k of any search below, so an
  // accepted search must count 3 whatever it asks for.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(brain_core::mas_store_allow_duplicates(*engine, brain_core::input_for("tea " + std::to_string(i), "u1")));
  }
  brain_core::mas_wait_pending_writes(*engine);
  brain_core::TokenManagerOptions o;
  o.auth_db_path = dir.path() / "auth_tokens.db";
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
  state->rate_limits = std::make_shared<RateWindows>();
  state->mas = engine;
  std::deque<std::function<void()>> long_jobs;
  // Jobs are collected instead of run, so the loop below decides when a long search finishes.
  // Returning true reports the job as taken. The queue is captured by reference and must outlive
  // the requests.
  state->submit_long_job = [&](std::function<void()> job) {
    long_jobs.push_back(std::move(job));
    return true;
  };
  http::Router router;
  add_memory_read_routes(router, state);
  router.compile();
  // The callback returns the address of the held owner: the first star follows that address, the
  // second the owner itself. m refers to the state's own manager, so the state must keep that
  // manager while m is in use.
  const auto& m = **state->token_manager->read([](const auto& p) { return &p; });
  const std::string bearer = "Bearer " + brain_core::encode_bearer(m.issue_token("u1", {"read"}, 900), m.signing_key());

  struct Case {
    http::Method method;
    std::string target;
    std::string body;
    bool long_job;
    int status;
  };
  // The limits are tried from both sides: 100 and the default k are answered at once, 101 becomes
  // a long job, 1000 is still accepted as one, and 1001 gets its 422 without taking a place in the
  // queue.
  const Case cases[] = {
      {http::Method::Post, "/memory/search", R"({"query":"tea","k":101})", true, 200},
      {http::Method::Get, "/memory/search?query=tea&k=101", "", true, 200},
      {http::Method::Post, "/mas/search", R"({"query":"tea","k":1000})", true, 200},
      {http::Method::Post, "/memory/search", R"({"query":"tea","k":100})", false, 200},
      {http::Method::Get, "/mas/search?query=tea", "", false, 200},
      {http::Method::Post, "/memory/search", R"({"query":"tea","k":1001})", false, 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    http::Request request(c.method, c.target, {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                          c.body);
    auto answer = velmorinth_service::testing::start_route(router, request);
    // The round before popped its job, so the queue starts empty and its size speaks for this
    // request alone.
    ASSERT_EQ(long_jobs.size(), c.long_job ? 1u : 0u);
    if (c.long_job) {
      // A wait of zero asks without blocking: there must be no reply before the job has run.
      EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      std::function<void()> job = std::move(long_jobs.front());
      long_jobs.pop_front();
      // The job runs on this thread, so the reply is ready when the call returns and the zero wait
      // below holds for both kinds of search.
      job();
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const http::Response reply = answer.get();
    EXPECT_EQ(reply.status(), c.status) << reply.body();
    if (c.status == 200) {
      EXPECT_NE(reply.body().find(R"("count":3)"), std::string::npos) << reply.body();
    }
  }
  // Pending writes end before the locals go. The folder was declared first and is therefore
  // removed last, after the state and the engine handle.
  brain_core::mas_wait_pending_writes(*engine);
}

}  // namespace
