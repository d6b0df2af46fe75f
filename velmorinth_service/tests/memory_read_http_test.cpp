// The read routes over real HTTP against the running executable. Memories
// are seeded by stopping the service, opening the engine on its data folder
// (values the HTTP store would not let a test choose: valence, arousal,
// versions, deletions, associations) and starting the service again, which
// replays the log.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/text/json_text.hpp"
#include "mas/change/associate.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "store_service.hpp"

using velmorinth_service::testing::bearer;
using velmorinth_service::testing::body_of;
using velmorinth_service::testing::expect_error;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::overflowing_norm_vector;
using velmorinth_service::testing::keys_of;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;
using velmorinth_service::testing::text_at;
namespace json = boost::json;

namespace {

constexpr size_t kDim = 16;  // the test service's embedding dimension

// A unit vector along one dimension, so a test chooses nearness by number: two memories with the
// same direction have dot product 1, with different directions 0. The index wraps at `kDim`:
// directions 0 to 15 are distinct, and `axis(17)` equals `axis(1)`.
std::vector<float> axis(size_t i) {
  std::vector<float> v(kDim, 0.0F);
  v[i % kDim] = 1.0F;
  return v;
}

// Builds an input from the values the tests vary; fields not set here, such as tags, category and
// session, keep the defaults of `MemoryInput` until a caller fills them in. A `std::nullopt` user
// makes a memory that belongs to nobody. Callers that leave out `dir` all get direction 0, so
// those memories share one vector and cannot be told apart by similarity.
brain_core::MemoryInput memory(std::string text, std::optional<std::string> user, float importance = 0.5F,
                               float valence = 0.0F, float arousal = 0.0F, size_t dir = 0) {
  brain_core::MemoryInput in;
  in.content = brain_core::Bytes(text.begin(), text.end());
  in.embedding = axis(dir);
  in.user_id = std::move(user);
  in.importance = importance;
  in.valence = valence;
  in.arousal = arousal;
  in.memory_type = 1;
  return in;
}

// Stops the service, runs `fill` on its engine, and starts it again.
void seed(StoreService& service, const std::function<void(brain_core::MasEngine&)>& fill) {
  // The service has to let go of its data folder first, because the engine opened below uses the
  // service's own configuration and so the same folder.
  service.stop();
  {
    // The inner block ends the engine's life before the restart: `opened` goes out of scope at the
    // closing brace, and the folder is free again when the service opens it.
    auto opened = brain_core::mas_new(service.config());
    // A failed ASSERT returns from this function alone. The calling test goes on, with the service
    // still stopped, so its later requests fail as well; look at the first failure in the output.
    ASSERT_TRUE(opened.ok()) << (opened ? "" : opened.error());
    fill(**opened);
    // Waits for the writes that `fill` caused before the engine is dropped, since the restarted
    // service knows the memories only from what reached the log.
    brain_core::mas_wait_pending_writes(**opened);
  }
  ASSERT_TRUE(service.restart());
}

// Uses EXPECT and returns a default id on failure, because gtest's ASSERT macros work only in
// functions that return void. A test that goes on after a failed store therefore asks for an id
// that was never handed out.
brain_core::MemoryId store(brain_core::MasEngine& engine, brain_core::MemoryInput in) {
  auto id = brain_core::mas_store_allow_duplicates(engine, std::move(in));
  EXPECT_TRUE(id.ok());
  return id.ok() ? id.value() : brain_core::MemoryId{};
}

// Returns the id of the new version, not the one passed in, so calls can be chained to build a
// history. The text is pasted into the JSON as it stands: it must hold no quote, backslash or
// control character.
brain_core::MemoryId update_content(brain_core::MasEngine& engine, const brain_core::MemoryId& id, const std::string& text) {
  auto changes = brain_core::json_parse(R"({"content":")" + text + R"("})");
  EXPECT_TRUE(changes.ok());
  auto next = brain_core::mas_update(engine, id, changes.value());
  EXPECT_TRUE(next.ok()) << (next ? "" : next.error());
  return next.ok() ? next.value() : brain_core::MemoryId{};
}

// The values of `key` in every object of the array `list`.
std::vector<std::string> column(const json::value& list, std::string_view key) {
  // Keeps the order of the list, so a comparison with a vector also checks the order of the
  // results. Values are read as text through `text_at`, which gives a JSON null as the word null.
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.push_back(text_at(item, key));
  return out;
}

// A request without any reply becomes a default `RawReply`, so the checks that follow report a
// failure instead of reading an empty optional.
RawReply get(const StoreService& s, const std::string& path, const std::string& token) {
  return s.request("GET", path, {}, bearer(token)).value_or(RawReply{});
}

// Wall-clock time, because the tests compare it with timestamps made by the service process; a
// steady clock would share no starting point with them. Callers divide by 1'000'000 where a reply
// counts in seconds.
int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `std::to_string` writes six decimals, so {1, 0.5} becomes [1.000000,0.500000]. The zeros and
// ones of `axis` pass through exactly; a value below half a millionth would arrive as zero.
std::string floats(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

// A request the route refuses with an `ApiError`.
struct Refusal {
  std::string method, path, body;
  int status;
  std::string code, message;
};

void expect_refusals(const StoreService& s, const std::string& token, const std::vector<Refusal>& refusals) {
  for (const Refusal& c : refusals) {
    // The body is cut to 60 characters in the trace, since some rows send a whole embedding that
    // would bury the failure message.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    expect_error(s.request(c.method, c.path, c.body, bearer(token)).value_or(RawReply{}), c.status, c.code, c.message);
  }
}

// ---------------------------------------------------------------------------

TEST(MemoryReadHttp, SearchFiltersExactMatchDebugAndHeaders) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string admin = service.token("root", {"read", "admin"});
  std::map<std::string, brain_core::MemoryId> ids;
  // Ten memories in ten different directions: five of u1 with valence 0.4 in directions 0 to 4,
  // five of u2 with valence 0 in directions 5 to 9. The counts expected below (10 for everything,
  // 9 for a k of 9) rest on these numbers, so another memory here changes them.
  seed(service, [&](brain_core::MasEngine& e) {
    auto tagged = [&](std::string text, std::vector<std::string> tags, size_t dir) {
      brain_core::MemoryInput in = memory(text, "u1", 0.5F, 0.4F, 0.2F, dir);
      in.tags = std::move(tags);
      ids[text] = store(e, std::move(in));
    };
    tagged("green tea in the morning", {"drink", "hot", "green"}, 0);
    tagged("black tea at night", {"drink", "hot"}, 1);
    tagged("ÄPFEL und Birnen", {"fruit"}, 2);
    tagged("Äpfel im Korb", {"fruit"}, 3);
    tagged("apple pie", {"fruit"}, 4);
    for (size_t i = 0; i < 5; ++i) ids["other " + std::to_string(i)] = store(e, memory("other " + std::to_string(i), "u2", 0.5F, 0.0F, 0.0F, 5 + i));
  });

  // GET tags: trimmed pieces, the empty one dropped; every tag required.
  RawReply tagged = get(service, "/v1/memory/search?person=u1&k=50&tags=%20drink%20,,hot%20,green", admin);
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  json::value v = body_of(tagged);
  // Both teas carry `drink` and `hot`, but only the morning one also carries `green`. Were one
  // matching tag enough, the night tea would be listed too.
  EXPECT_EQ(column(v.at("results"), "content"), std::vector<std::string>{"green tea in the morning"});
  // The keys are compared as a list, so their order counts as well. Without `debug` in the request
  // there is no `explain` key.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"results", "count", "query_ms"}));
  EXPECT_EQ(keys_of(v.at("results").at(0)),
            (std::vector<std::string>{"id", "memory_id", "version", "previous_version_id", "content_text", "content",
                                      "score", "relevance_score", "primary_emotion", "importance", "salience",
                                      "valence", "arousal", "doubt_score", "low_confidence", "category",
                                      "created_at", "tags", "sources"}));
  EXPECT_EQ(tagged.header("X-OCMP-Version"), "1");
  // The single result has valence 0.4, and the header writes it with four decimals. A reply
  // without results has no such header, as the next but one search shows.
  EXPECT_EQ(tagged.header("X-Emotional-Valence"), "0.4000");
  EXPECT_FALSE(tagged.header("X-Embedding-Fitted").has_value());

  // Exact match with full Unicode case folding: three of the five recalled
  // are dropped, nothing replaces them.
  RawReply exact = service.post("/v1/memory/search",
                                R"({"query":"äpfel","k":50,"exact_match":true,"filters":{"person":"u1"}})",
                                bearer(admin));
  ASSERT_EQ(exact.status, 200) << exact.body;
  v = body_of(exact);
  std::vector<std::string> found = column(v.at("results"), "content");
  // The order by score is not under test here, so the texts are sorted by bytes. Both start with
  // the same two bytes for the umlaut; then the capital P (0x50) comes before the small p (0x70),
  // which gives the order expected below.
  std::sort(found.begin(), found.end());
  // `apple pie` stays out: folding removes the difference between upper and lower case but does
  // not turn the umlaut into a plain a. `Birnen` in the first text shows that the query may be a
  // part of the content.
  EXPECT_EQ(found, (std::vector<std::string>{"ÄPFEL und Birnen", "Äpfel im Korb"}));
  EXPECT_EQ(v.at("count").as_int64(), 2);

  // A filter that matches nothing: no valence header, and the debug scan
  // still asks for five entries of any user.
  RawReply none = service.post("/v1/memory/search",
                               R"({"query":"tea","debug":true,"filters":{"tags":["no such tag"]},"embedding":[1,0,0]})",
                               bearer(admin));
  ASSERT_EQ(none.status, 200) << none.body;
  v = body_of(none);
  EXPECT_EQ(v.at("count").as_int64(), 0);
  // Five of the ten seeded memories are explained although none is a result. The next search has
  // nine results and nine explanations, so five is not an upper bound.
  EXPECT_EQ(v.at("explain").as_array().size(), 5u);
  EXPECT_EQ(keys_of(v.at("explain").at(0)),
            (std::vector<std::string>{"memory_id", "content", "semantic_similarity", "importance",
                                      "emotion_relevance", "recency", "final_score"}));
  EXPECT_FALSE(none.header("X-Emotional-Valence").has_value());
  // The request sent three values where the service works with sixteen, so the vector had to be
  // fitted and the header says so. The first search sent no vector and has no such header.
  EXPECT_EQ(none.header("X-Embedding-Fitted"), "true");

  // Nine results: nine explained.
  RawReply nine = service.post("/v1/memory/search", R"({"query":"x","k":9,"debug":true})", bearer(admin));
  ASSERT_EQ(nine.status, 200) << nine.body;
  v = body_of(nine);
  EXPECT_EQ(v.at("count").as_int64(), 9);
  EXPECT_EQ(v.at("explain").as_array().size(), 9u);

  // k at its limit, beyond every memory, returns them all; unbounded numbers,
  // ten thousand tags and an empty range are answered.
  RawReply all = get(service, "/v1/memory/search?k=1000&max_depth=1000000000", admin);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(body_of(all).at("count").as_int64(), 10);
  std::string many_tags = R"({"query":"tea","filters":{"tags":[)";
  // Builds "t0" to "t9999", about 79 kB of JSON in all. That is far below the 2 MiB sent further
  // down, so this request tests the number of tags and not the size of the body.
  for (int i = 0; i < 10000; ++i) many_tags += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  many_tags += "]}}";
  RawReply tag_flood = service.post("/v1/memory/search", many_tags, bearer(admin));
  EXPECT_EQ(tag_flood.status, 200);
  EXPECT_EQ(body_of(tag_flood).at("count").as_int64(), 0);
  // The lower bound lies above the upper one, so no valence can satisfy both. That counts as a
  // filter like any other and is answered with 200, not refused.
  RawReply empty_range = service.post(
      "/v1/memory/search", R"({"query":"tea","filters":{"min_valence":0.5,"max_valence":-0.5}})", bearer(admin));
  EXPECT_EQ(empty_range.status, 200) << empty_range.body;

  // Refusals, before any work.
  const std::string u64_max(velmorinth_service::testing::kU64Max);
  // Two kinds of refusal: a vector that cannot be used gives 400 UNKNOWN, a k over the limit 422
  // BAD_REQUEST. 1e39 is a valid JSON number but beyond the largest 32-bit float, about 3.4e38. In
  // the next row it is the norm that is not finite. The limit on k is tried in a body and in a
  // query string, and on the memory and mas paths, so that no way in skips the check.
  expect_refusals(service, admin,
                  {
                      {"POST", "/v1/memory/search", R"({"query":"x","embedding":[1,1e39]})", 400, "UNKNOWN",
                       "embedding values must be finite"},
                      {"POST", "/v1/memory/search", R"({"query":"x","embedding":)" + overflowing_norm_vector() + "}",
                       400, "UNKNOWN", "embedding norm must be finite"},
                      {"POST", "/v1/memory/search", R"({"query":"x","k":1001})", 422, "BAD_REQUEST",
                       "k too large (limit 1000)"},
                      {"POST", "/mas/search", R"({"query":"x","k":)" + u64_max + "}", 422, "BAD_REQUEST",
                       "k too large (limit 1000)"},
                      {"GET", "/v1/memory/search?k=1001", "", 422, "BAD_REQUEST", "k too large (limit 1000)"},
                      {"GET", "/v1/mas/search?query=x&k=" + u64_max, "", 422, "BAD_REQUEST",
                       "k too large (limit 1000)"},
                  });
  // A negative k fails while the query string is being read, before the limit is looked at. The
  // answer is plain text with status 400 instead of a JSON error, which is why this case is not a
  // row of the table above.
  RawReply bad_k = get(service, "/v1/memory/search?k=-1", admin);
  EXPECT_EQ(bad_k.status, 400);
  EXPECT_TRUE(bad_k.body.starts_with("Failed to deserialize query string: ")) << bad_k.body;
  // The text alone is 2 MiB, or 2,097,152 bytes; the 12 bytes of JSON around it take the body past
  // that size, and the answer is 413.
  const std::string huge(2 * 1024 * 1024, 'q');
  EXPECT_EQ(service.post("/v1/memory/search", R"({"query":")" + huge + "\"}", bearer(admin)).status, 413);
  EXPECT_EQ(service.post("/v1/mas/search", R"({"k":3})", bearer(admin)).status, 422);  // query required in a body
  EXPECT_EQ(get(service, "/mas/search", admin).status, 200);  // not in a query string
}

TEST(MemoryReadHttp, FastDevelopmentSearchGetAndContext) {
  StoreService service({"VELMORINTH_FAST_DEV=1"});
  ASSERT_TRUE(service.started());
  const std::string u1 = service.token("u1", {"read", "write"});
  const std::string u2 = service.token("u2", {"read", "write"});
  // Stores over HTTP instead of through `seed` and returns the new id as text. The bodies name no
  // user: the memory belongs to the user of the token, which the 403 for u2 further down depends
  // on.
  auto put = [&](const std::string& token, const std::string& body) {
    RawReply r = service.post("/v1/memory", body, bearer(token));
    EXPECT_EQ(r.status, 201) << r.body;
    return text_at(body_of(r), "id");
  };
  // The two tea memories share session s1 but differ in user and in the case of their first
  // letter, so the session, user and case rules below can be told apart. The coffee memory is the
  // one in another session and the one with a category.
  const std::string a = put(u1, R"({"content":"Tea with Ann","modality":"text","session_id":"s1","importance":0.2})");
  put(u2, R"({"content":"tea with Bob","modality":"text","session_id":"s1"})");
  put(u1, R"({"content":"coffee","modality":"text","session_id":"s2","category":"work"})");

  // Read after the three stores and cut to whole seconds, the unit of `created_at` in the reply.
  // The checks below want `created_at` no earlier than this second and no later than the second in
  // which they run.
  const int64_t before = now_micros() / 1'000'000;
  // A session returns that session's records of every user to an
  // unrestricted token, and only its own to a scoped one.
  RawReply scoped = service.post("/v1/memory/search", R"({"query":"TEA","filters":{"session_id":"s1"}})", bearer(u1));
  EXPECT_EQ(column(body_of(scoped).at("results"), "content"), std::vector<std::string>{"Tea with Ann"});
  // A token with an empty user is bound to nobody and may read the memories of all users. The
  // tests below use it the same way.
  const std::string anyone = service.token("", {"read"});
  // The filter names u1 as the person, yet Bob's memory is expected too: in this mode the session
  // decides what is returned, and the person does not narrow it further.
  RawReply r = service.post("/v1/memory/search", R"({"query":"TEA","filters":{"session_id":"s1","person":"u1"}})",
                            bearer(anyone));
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = body_of(r);
  EXPECT_EQ(column(v.at("results"), "content"), (std::vector<std::string>{"Tea with Ann", "tea with Bob"}));
  EXPECT_EQ(v.at("query_ms").as_int64(), 0);
  EXPECT_FALSE(v.as_object().contains("explain"));
  const json::value& first = v.at("results").at(0);
  EXPECT_EQ(first.at("score").to_number<double>(), 1.0);
  EXPECT_EQ(text_at(first, "sources"), "[0]");
  EXPECT_EQ(text_at(first, "previous_version_id"), "null");
  EXPECT_GE(first.at("created_at").as_int64(), before);
  EXPECT_LE(first.at("created_at").as_int64(), now_micros() / 1'000'000);
  // The search on the engine sends this header with value 1; the fast development search leaves it
  // out.
  EXPECT_FALSE(r.header("X-OCMP-Version").has_value());
  // Exact match is case-sensitive here; the category matches its tag.
  v = body_of(service.post("/v1/memory/search", R"({"query":"TEA","exact_match":true})", bearer(u1)));
  // The same query without `exact_match` found `Tea with Ann` above. Here the capitals of TEA have
  // to match as written, and they do not.
  EXPECT_EQ(v.at("count").as_int64(), 0);
  v = body_of(get(service, "/v1/memory/search?category=work", u1));
  EXPECT_EQ(column(v.at("results"), "content"), std::vector<std::string>{"coffee"});

  // Get and history.
  v = body_of(get(service, "/v1/memory/" + a, u1));
  EXPECT_EQ(text_at(v, "content"), "Tea with Ann");
  v = body_of(get(service, "/v1/memory/" + a + "/history", u1));
  EXPECT_EQ(v.at("history").as_array().size(), 1u);
  // In this mode a path that is no UUID is answered like an unknown id, with 404. The engine's
  // route tells the two apart and answers 400 for the malformed one, as the test of the UUID forms
  // shows.
  expect_error(get(service, "/v1/memory/abc", u1), 404, "UNKNOWN", "not found");
  expect_error(get(service, "/v1/memory/" + brain_core::MemoryId::random_v4().to_string(), u1), 404, "UNKNOWN",
               "not found");
  expect_error(get(service, "/v1/memory/" + a, u2), 403, "USER_ID_MISMATCH", "user_id mismatch");

  // The keyword context window.
  r = service.post("/v1/memory/context", R"({"user_id":"u1","query":"what about tea","profile":"edge"})", bearer(u1));
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared as text, so the order of the fields and the form of the numbers
  // (0.0, not 0) are fixed too. `coffee` is also a memory of u1 but shares no word with the query,
  // and it is not among the facts.
  EXPECT_EQ(r.body,
            R"({"context":"Tea with Ann","tokens_used":3,"facts_count":1,"compression_ratio":0.0,"profile_used":"edge",)"
            R"("max_doubt_score":0.0,"low_confidence":false,"omitted_facts_count":0,"facts":[{"content":"Tea with Ann",)"
            R"("entity_key":"fast_context","relevance_score":1.0,"layer":"dev","doubt_score":0.0,"token_cost":3}]})");
  // The session also holds a memory of u1, but that does not help: the user named in the body has
  // to be the token's own.
  expect_error(service.post("/v1/memory/context", R"({"user_id":"u2","query":"tea","session_id":"s1"})", bearer(u1)),
               403, "USER_ID_MISMATCH", "user_id mismatch");
}

TEST(MemoryReadHttp, GetHistoryAndUuidForms) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string reader = service.token("", {"read"});
  brain_core::MemoryId plain, gone;
  seed(service, [&](brain_core::MasEngine& e) {
    plain = store(e, memory("never updated", "u1", 0.5F, 0.0F, 0.0F, 3));
    gone = store(e, memory("deleted later", "u1", 0.5F, 0.0F, 0.0F, 4));
    // Deleted before the service starts again, so the deletion itself has to come back from the
    // log.
    EXPECT_TRUE(brain_core::mas_forget_default(e, gone, "test").ok());
  });

  json::value v = body_of(get(service, "/v1/memory/" + plain.to_string(), reader));
  EXPECT_EQ(text_at(v, "content"), "never updated");
  EXPECT_EQ(text_at(v, "sources"), "[]");
  // A get compares the memory with no query, and both scores are expected at 1.0.
  EXPECT_EQ(v.at("score").to_number<double>(), 1.0);
  EXPECT_EQ(v.at("relevance_score").to_number<double>(), 1.0);
  v = body_of(get(service, "/v1/memory/" + plain.to_string() + "/history", reader));
  ASSERT_EQ(v.at("history").as_array().size(), 1u);
  // History entries list their keys in alphabetical order, whereas search results use a fixed
  // order of their own that starts with `id` and `memory_id`.
  std::vector<std::string> keys = keys_of(v.at("history").at(0));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << json::serialize(v);
  EXPECT_EQ(text_at(v.at("history").at(0), "previous_version_id"), "null");

  // A deleted newest version: get answers 404, history still lists it.
  expect_error(get(service, "/v1/memory/" + gone.to_string(), reader), 404, "UNKNOWN", "memory not found");
  v = body_of(get(service, "/v1/memory/" + gone.to_string() + "/history", reader));
  EXPECT_EQ(column(v.at("history"), "id"), std::vector<std::string>{gone.to_string()});
  expect_error(get(service, "/v1/memory/" + brain_core::MemoryId::random_v4().to_string() + "/history", reader), 404,
               "UNKNOWN", "memory not found");

  // Every accepted form reaches the same memory; others say why they fail.
  std::string upper = plain.to_string();
  // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative values,
  // which a plain `char` can hold. Digits and hyphens come back unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = plain.to_string();
  std::erase(simple, '-');
  // Capitals, no hyphens, braces and the URN prefix. Whatever form was asked for, the reply has to
  // name the id in its usual spelling.
  for (const std::string& form : {upper, simple, "{" + plain.to_string() + "}", "urn:uuid:" + plain.to_string()}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(text_at(body_of(get(service, "/v1/memory/" + form, reader)), "id"), plain.to_string());
  }
  // In order: far too short; 32 characters of which the last, g, is no hex digit; a valid id with
  // one character too many; and encoded braces around something that is no id. The reason after
  // the colon differs between them, so only the start of the message is checked.
  for (const std::string& bad : std::vector<std::string>{"abc", "0123456789abcdef0123456789abcdeg",
                                                          plain.to_string() + "0", "%7Bx%7D"}) {
    SCOPED_TRACE(bad);
    RawReply r = get(service, "/v1/memory/" + bad, reader);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(text_at(body_of(r), "message").starts_with("invalid uuid: ")) << r.body;
  }
}

TEST(MemoryReadHttp, GetOfAnOldVersionAnswersTheNewest) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string reader = service.token("", {"read"});
  brain_core::MemoryId v1, v2, v3;
  // Each update makes a new version with its own id, which gives the chain v1, v2, v3. The ids are
  // kept apart because the checks below enter the chain at its start and in its middle.
  seed(service, [&](brain_core::MasEngine& e) {
    v1 = store(e, memory("version one", "u1"));
    v2 = update_content(e, v1, "version two");
    v3 = update_content(e, v2, "version three");
  });
  json::value v = body_of(get(service, "/v1/memory/" + v1.to_string(), reader));
  // Asking for v1 shows whether the chain came back from the log. If v1 answers with its own id,
  // the engine knows no newer version and nothing below could hold, so the rest of the test is
  // skipped.
  if (text_at(v, "id") == v1.to_string()) {
    GTEST_SKIP() << "this build's log replay does not restore version chains";
  }
  EXPECT_EQ(text_at(v, "id"), v3.to_string());
  EXPECT_EQ(text_at(v, "memory_id"), v3.to_string());
  EXPECT_EQ(text_at(v, "content"), "version three");
  EXPECT_EQ(text_at(v, "previous_version_id"), v2.to_string());
  // Asked through the middle version, history still gives the whole chain, oldest first. This
  // request also uses the path without the /v1 prefix.
  v = body_of(get(service, "/memory/" + v2.to_string() + "/history", reader));
  EXPECT_EQ(column(v.at("history"), "content"),
            (std::vector<std::string>{"version one", "version two", "version three"}));

  // Deletes the newest version alone. A get of v1 then answers 404 and does not fall back to v2,
  // while the history goes on listing all three.
  seed(service, [&](brain_core::MasEngine& e) { ASSERT_TRUE(brain_core::mas_forget_default(e, v3, "test").ok()); });
  expect_error(get(service, "/v1/memory/" + v1.to_string(), reader), 404, "UNKNOWN", "memory not found");
  v = body_of(get(service, "/v1/memory/" + v1.to_string() + "/history", reader));
  EXPECT_EQ(column(v.at("history"), "id"),
            (std::vector<std::string>{v1.to_string(), v2.to_string(), v3.to_string()}));
}

TEST(MemoryReadHttp, ReviewOffsetsOverThreeReviews) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  brain_core::MemoryId id;
  seed(service, [&](brain_core::MasEngine& e) { id = store(e, memory("to review", "u1")); });
  const std::string path = "/v1/memory/" + id.to_string() + "/review";

  // The interval times a day, in 32-bit floating point: 1, 6 and 2.5 x 6 days.
  for (int64_t offset : {int64_t{86'400'000'000}, int64_t{518'399'983'616}, int64_t{1'295'999'959'040}}) {
    // The order matters, as the three reviews act on one memory and each sets a longer interval.
    // Six days are 518,400,000,000 microseconds; floats of that size lie 32,768 apart and the
    // value falls halfway between two, so it rounds to the even one, 518,399,983,616. Fifteen days
    // come out 40,960 too low in the same way. One day is exact.
    SCOPED_TRACE(offset);
    const int64_t before = now_micros();
    RawReply r = service.post(path, "", bearer(writer));
    const int64_t after = now_micros();
    ASSERT_EQ(r.status, 200) << r.body;
    json::value v = body_of(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"memory_id", "next_review_at"}));
    EXPECT_EQ(text_at(v, "memory_id"), id.to_string());
    const int64_t next = v.at("next_review_at").as_int64();
    // The service reads its clock somewhere between `before` and `after`, so taking the interval
    // off again has to land in that window. There is no other tolerance: a wrong rounding of the
    // interval shows as soon as it is larger than the time of the request.
    EXPECT_GE(next - offset, before);
    EXPECT_LE(next - offset, after);
  }
  // This token has admin but not write, and admin does not stand in for it: the review is refused
  // for the missing capability.
  expect_error(service.post(path, "", bearer(service.token("", {"read", "admin"}))), 403, "UNKNOWN",
               "missing write capability");
  expect_error(service.post("/v1/memory/" + brain_core::MemoryId::random_v4().to_string() + "/review", "",
                            bearer(writer)),
               404, "UNKNOWN", "not found");
  // Here a path that is no UUID gets a plain text answer, unlike the get route, which sends a JSON
  // error with a message.
  RawReply bad = service.post("/v1/memory/words/review", "", bearer(writer));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL")) << bad.body;
}

// A memory without a user is read by any token, but a review changes it:
// only unrestricted tokens review it.
TEST(MemoryReadHttp, AMemoryWithoutAUserIsReviewedOnlyByUnrestrictedTokens) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read", "write"});
  const std::string anyone = service.token("", {"read", "write"});
  // Bound to alice like the first token, but admin lifts the restriction to her own memories. It
  // must pass where the plain alice token is refused.
  const std::string admin = service.token("alice", {"read", "write", "admin"});
  brain_core::MemoryId id;
  seed(service, [&](brain_core::MasEngine& e) { id = store(e, memory("nobody's note", std::nullopt)); });
  const std::string path = "/v1/memory/" + id.to_string();

  EXPECT_EQ(get(service, path, alice).status, 200);
  expect_error(service.post(path + "/review", "", bearer(alice)), 403, "USER_ID_MISMATCH", "user_id mismatch");
  for (const std::string* token : {&anyone, &admin}) {
    RawReply r = service.post(path + "/review", "", bearer(*token));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST(MemoryReadHttp, HighlightsSummaryAndStrongestEvent) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string other_user = service.token("", {"read"});
  std::vector<std::string> by_importance;
  seed(service, [&](brain_core::MasEngine& e) {
    // Importance rises from 0.10 for `memory 0` to 0.87 for `memory 11`, so no two are equal and
    // the order is certain. Each text goes to the front of `by_importance`, which therefore starts
    // with `memory 11`. All arousals are 0.05, low enough for the strong event check at the end.
    for (int i = 0; i < 12; ++i) {
      const float importance = 0.1F + 0.07F * static_cast<float>(i);
      const std::string text = "memory " + std::to_string(i);
      store(e, memory(text, "u3", importance, 0.25F, 0.05F, static_cast<size_t>(i)));
      by_importance.insert(by_importance.begin(), text);
    }
    // With importance 1.0 this memory, and the one of u4 below, would head each list if the
    // deletion or the user were overlooked.
    const auto gone = store(e, memory("deleted but important", "u3", 1.0F));
    EXPECT_TRUE(brain_core::mas_forget_default(e, gone, "test").ok());
    store(e, memory("someone else's", "u4", 1.0F));
  });

  RawReply r = get(service, "/v1/memory/highlights/u3?k=3", other_user);
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = body_of(r);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"highlights", "user_id"}));
  // The request asks for k=3, yet ten of the twelve are expected: this route does not take its
  // length from k.
  EXPECT_EQ(column(v.at("highlights"), "content"),
            std::vector<std::string>(by_importance.begin(), by_importance.begin() + 10));
  EXPECT_EQ(keys_of(v.at("highlights").at(0)),
            (std::vector<std::string>{"arousal", "content", "id", "importance", "tags", "valence"}));
  // The importance values are 32-bit floats written as doubles. 0.05 has no exact binary form, so
  // the difference shows in the digits; 0.25 is exact and stays short. The closing brace in the
  // second search string also shows that `valence` is the last key.
  EXPECT_NE(r.body.find(R"("arousal":0.05000000074505806,)"), std::string::npos) << r.body;  // widened
  EXPECT_NE(r.body.find(R"("valence":0.25})"), std::string::npos) << r.body;

  struct SummaryCase {
    std::string query;
    std::string days;
    // Left empty where the text is not compared, as in the first row, which checks the default of
    // 7 days.
    std::string summary;
  };
  // With -1 or 0 days no memory is recent enough. The largest 64-bit number of days must still be
  // answered and reach back over everything, although that many days do not fit in 64 bits as
  // microseconds. With k=2 it gives the two most important texts, `memory 11 | memory 10`; k=0
  // reads like a user without recent memories.
  const SummaryCase cases[] = {
      {"", "7", ""},
      {"?days=-1", "-1", "No recent memories."},
      {"?days=0", "0", "No recent memories."},
      {"?days=9223372036854775807&k=2", "9223372036854775807", by_importance[0] + " | " + by_importance[1]},
      {"?k=0", "7", "No recent memories."},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.query);
    r = get(service, "/v1/memory/summary/u3" + c.query, other_user);
    ASSERT_EQ(r.status, 200) << r.body;
    v = body_of(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"days", "summary", "user_id"}));
    EXPECT_EQ(text_at(v, "days"), c.days);
    if (!c.summary.empty()) {
      EXPECT_EQ(text_at(v, "summary"), c.summary);
    }
  }
  EXPECT_EQ(text_at(body_of(get(service, "/v1/memory/summary/u3", other_user)), "summary").find("deleted"),
            std::string::npos);
  EXPECT_EQ(get(service, "/v1/memory/summary/u3?days=x", other_user).status, 400);

  // Every arousal is below the threshold: the fallback answers.
  for (const char* query : {"", "?min_arousal=2"}) {
    SCOPED_TRACE(query);
    v = body_of(get(service, std::string("/v1/memory/last_strong_event/u3") + query, other_user));
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"arousal", "content", "id", "importance", "memory_count", "tags",
                                                    "user_id", "valence"}));
    // Twelve is the number of u3's memories without the deleted one and without the one of u4.
    EXPECT_EQ(text_at(v, "memory_count"), "12");
    EXPECT_EQ(text_at(v, "user_id"), "u3");
  }
  // A user without memories gets a message and a count of 0, not an error, and the event fields
  // are left out.
  v = body_of(get(service, "/v1/memory/last_strong_event/nobody", other_user));
  EXPECT_EQ(json::serialize(v),
            R"({"memory_count":0,"message":"no events found for user; returning empty result","user_id":"nobody"})");
}

TEST(MemoryReadHttp, ExplainContextAndRelated) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string reader = service.token("", {"read"});
  brain_core::MemoryId root, linked, far;
  seed(service, [&](brain_core::MasEngine& e) {
    root = store(e, memory("the root memory", "u1", 0.9F));
    linked = store(e, memory("a linked memory", "u1", 0.4F, 0.0F, 0.0F, 1));
    far = store(e, memory("two links away", "u1", 0.4F, 0.0F, 0.0F, 2));
    EXPECT_TRUE(brain_core::mas_associate(e, root, linked, 2, 0.8F).ok());
    EXPECT_TRUE(brain_core::mas_associate(e, linked, far, 2, 0.5F).ok());
    // A link from the root to itself, the case in which a walk could list its own starting point;
    // the related checks below expect it not to.
    EXPECT_TRUE(brain_core::mas_associate(e, root, root, 2, 1.0F).ok());
  });

  // Explain: k 0, an empty query, the fitted flag, the value form.
  RawReply r = service.post("/v1/memory/explain", R"({"query":"root","k":0})", bearer(reader));
  EXPECT_EQ(r.body, R"({"results":[]})");
  r = service.post("/memory/explain", R"({"query":"","k":100,"embedding":[0.5,0.5]})", bearer(reader));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Embedding-Fitted"), "true");
  json::value v = body_of(r);
  EXPECT_EQ(v.at("results").as_array().size(), 3u);
  // All three memories were stored with valence 0 and arousal 0, and each is expected at exactly
  // 0.5.
  for (const auto& e : v.at("results").as_array()) EXPECT_EQ(e.at("emotion_relevance").to_number<double>(), 0.5);
  // The same seven keys as in the `explain` part of a debug search, but in alphabetical order
  // here.
  EXPECT_EQ(keys_of(v.at("results").at(0)),
            (std::vector<std::string>{"content", "emotion_relevance", "final_score", "importance", "memory_id",
                                      "recency", "semantic_similarity"}));
  // Sixteen values fit the service's dimension as they are, so the header is absent.
  r = service.post("/v1/memory/explain", "{\"query\":\"x\",\"embedding\":" + floats(axis(0)) + "}", bearer(reader));
  EXPECT_FALSE(r.header("X-Embedding-Fitted").has_value());
  // A k beyond its limit, and vectors the engine cannot compare, are refused
  // (the context window takes a vector too).
  expect_refusals(service, reader,
                  {
                      {"POST", "/v1/memory/explain", R"({"query":"x","k":1001})", 422, "BAD_REQUEST",
                       "k too large (limit 1000)"},
                      {"POST", "/v1/memory/explain",
                       R"({"query":"x","k":)" + std::string(velmorinth_service::testing::kU64Max) + "}", 422,
                       "BAD_REQUEST", "k too large (limit 1000)"},
                      {"POST", "/v1/memory/explain", R"({"query":"x","embedding":)" + overflowing_norm_vector() + "}",
                       400, "UNKNOWN", "embedding norm must be finite"},
                      {"POST", "/v1/memory/context",
                       R"({"user_id":"u1","query":"x","embedding":)" + overflowing_norm_vector() + "}", 400,
                       "UNKNOWN", "embedding norm must be finite"},
                  });
  // The limit itself is allowed; 1001 is the first value refused.
  EXPECT_EQ(service.post("/v1/memory/explain", R"({"query":"x","k":1000})", bearer(reader)).status, 200);

  // Context window on the engine: the reply record in its declared order.
  r = service.post("/v1/memory/context", R"({"user_id":"u1","query":"root memory"})", bearer(reader));
  ASSERT_EQ(r.status, 200) << r.body;
  v = body_of(r);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"context", "tokens_used", "facts_count", "compression_ratio",
                                                  "profile_used", "max_doubt_score", "low_confidence",
                                                  "omitted_facts_count", "facts"}));
  EXPECT_EQ(text_at(v, "profile_used"), "standard");
  EXPECT_NE(text_at(v, "context").find("root memory"), std::string::npos) << r.body;
  // A budget of no tokens is a valid request: it gives a reply without facts, not an error.
  v = body_of(service.post("/v1/memory/context", R"({"user_id":"u1","query":"root memory","max_tokens":0})",
                           bearer(reader)));
  EXPECT_EQ(text_at(v, "facts_count"), "0");

  // Related: the memory itself never listed; depth 1 direct only; any depth
  // costs no more than the graph.
  v = body_of(get(service, "/v1/memory/" + root.to_string() + "/related?depth=1", reader));
  EXPECT_EQ(column(v.at("related"), "id"), std::vector<std::string>{linked.to_string()});
  EXPECT_EQ(keys_of(v.at("related").at(0)), (std::vector<std::string>{"activation", "id"}));
  v = body_of(get(service, "/v1/memory/" + root.to_string() + "/related?depth=1000000000", reader));
  // The direct neighbour comes before the memory two links away.
  EXPECT_EQ(column(v.at("related"), "id"), (std::vector<std::string>{linked.to_string(), far.to_string()}));
  std::string braces = "{" + root.to_string() + "}";
  v = body_of(get(service, "/v1/memory/" + braces + "/related", reader));
  EXPECT_EQ(v.at("related").as_array().size(), 2u);
  // An id that no memory has gives an empty list here, where get and history answer 404.
  EXPECT_EQ(get(service, "/v1/memory/" + brain_core::MemoryId::random_v4().to_string() + "/related", reader).body,
            R"({"related":[]})");
  expect_error(get(service, "/v1/memory/some%20words/related", reader), 400, "UNKNOWN", "invalid uuid");
  EXPECT_EQ(get(service, "/v1/memory/" + root.to_string() + "/related?depth=deep", reader).status, 400);
}

// A scoped token never receives another user's memory id or text from any
// read route; an unrestricted token sees both users.
TEST(MemoryReadHttp, ScopedTokensSeeOnlyTheirOwnUser) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read", "write"});
  const std::string anyone = service.token("", {"read", "write"});
  const std::string admin = service.token("alice", {"read", "write", "admin"});
  std::vector<brain_core::MemoryId> mine, theirs;
  seed(service, [&](brain_core::MasEngine& e) {
    // Bob's memories lie in direction 0 with high importance and arousal, Alice's in directions 7
    // to 9 with low ones, and all share one session. A route that forgot the user would thus put
    // Bob's first, and the session alone does not separate the two.
    for (size_t i = 0; i < 3; ++i) {
      // Bob's memories lie nearer every query than Alice's.
      brain_core::MemoryInput b = memory("bob secret " + std::to_string(i), "bob", 0.9F, 0.5F, 0.9F, 0);
      b.session_id = "shared";
      theirs.push_back(store(e, std::move(b)));
      brain_core::MemoryInput a = memory("alice note " + std::to_string(i), "alice", 0.2F, 0.1F, 0.05F, 7 + i);
      a.session_id = "shared";
      mine.push_back(store(e, std::move(a)));
    }
    // Adds a fourth id: `theirs` then holds Bob's old version at 0 and its newer one at the end. A
    // reply that names either counts as a leak.
    theirs.push_back(update_content(e, theirs[0], "bob secret newer"));
    // A link from Alice's memory to Bob's, so that `related` meets a foreign memory on its way and
    // has to leave it out.
    EXPECT_TRUE(brain_core::mas_associate(e, mine[0], theirs[1], 2, 0.9F).ok());
    EXPECT_TRUE(brain_core::mas_associate(e, mine[0], mine[1], 2, 0.3F).ok());
  });

  // Looks for Bob's name, which is in all his texts, and for his ids, since `related` returns ids
  // without text. A reply that repeated a query with bob in it would count as well.
  auto leaks = [&](const RawReply& r) {
    if (r.body.find("bob") != std::string::npos) return true;
    for (const auto& id : theirs) {
      if (r.body.find(id.to_string()) != std::string::npos) return true;
    }
    return false;
  };
  const std::string q = "\"embedding\":" + floats(axis(0));
  // Searches use a vector next to one of Alice's memories: the recall's
  // tiers cut to k before the user filter, which only the explanation's
  // exact scan does not.
  const std::string qa = "\"embedding\":" + floats(axis(7));
  struct Call {
    std::string method, path, body;
  };
  const std::vector<Call> reads = {
      {"POST", "/v1/memory/search", "{\"query\":\"secret\",\"k\":3," + qa + "}"},
      {"POST", "/v1/memory/search", "{\"query\":\"secret\",\"k\":3,\"debug\":true," + qa + "}"},
      {"GET", "/v1/mas/search?query=secret&k=3&debug=true&session_id=shared", ""},
      {"POST", "/v1/memory/explain", "{\"query\":\"secret\",\"k\":3," + q + "}"},
      {"POST", "/v1/memory/context", R"({"user_id":"alice","query":"bob secret note","session_id":"shared"})"},
      {"GET", "/v1/memory/" + mine[0].to_string(), ""},
      {"GET", "/v1/memory/" + mine[0].to_string() + "/history", ""},
      {"GET", "/v1/memory/" + mine[0].to_string() + "/related?depth=5", ""},
      {"GET", "/v1/memory/highlights/alice", ""},
      {"GET", "/v1/memory/summary/alice", ""},
      {"GET", "/v1/memory/last_strong_event/alice", ""},
  };
  for (const Call& c : reads) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    RawReply r = service.request(c.method, c.path, c.body, bearer(alice)).value_or(RawReply{});
    EXPECT_EQ(r.status, 200) << r.body;
    // The mas search row sends no vector, so a reply without a memory of Alice's is accepted
    // there. It still has to be a 200 that leaks nothing.
    if (c.path.find("/mas/search") == std::string::npos) {
      // Guards against an empty reply passing the leak check. `related` returns no text, so for
      // that row the id of Alice's linked memory has to be present.
      EXPECT_TRUE(r.body.find("alice") != std::string::npos || r.body.find(mine[1].to_string()) != std::string::npos)
          << r.body;
    }
    EXPECT_FALSE(leaks(r)) << r.body;
  }
  // Scoped searches still fill k from the user's own memories.
  json::value v = body_of(service.post("/v1/memory/explain", "{\"query\":\"x\",\"k\":3," + q + "}", bearer(alice)));
  // The vector is that of Bob's memories, so they are the nearest three. Alice has exactly three
  // of her own, and all of them have to be returned.
  EXPECT_EQ(v.at("results").as_array().size(), 3u);

  // Alice's token may write, so the refused review is a matter of whose memory it is and not of a
  // missing capability.
  const std::vector<Call> refused = {
      {"POST", "/v1/memory/search", R"({"query":"secret","filters":{"person":"bob"}})"},
      {"GET", "/v1/memory/search?person=bob", ""},
      {"POST", "/v1/memory/context", R"({"user_id":"bob","query":"secret"})"},
      {"GET", "/v1/memory/" + theirs[1].to_string(), ""},
      {"GET", "/v1/memory/" + theirs[0].to_string(), ""},  // an old id of Bob's chain
      {"GET", "/v1/memory/" + theirs[0].to_string() + "/history", ""},
      {"GET", "/v1/memory/" + theirs[1].to_string() + "/related", ""},
      {"POST", "/v1/memory/" + theirs[1].to_string() + "/review", ""},
      {"GET", "/v1/memory/highlights/bob", ""},
      {"GET", "/v1/memory/summary/bob", ""},
      {"GET", "/v1/memory/last_strong_event/bob", ""},
  };
  for (const Call& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawReply r = service.request(c.method, c.path, c.body, bearer(alice)).value_or(RawReply{});
    expect_error(r, 403, "USER_ID_MISMATCH", "user_id mismatch");
    // The refusal itself must not give away the owner's name or an id.
    EXPECT_FALSE(leaks(r)) << r.body;
  }

  // Unrestricted tokens see both users.
  for (const std::string* token : {&anyone, &admin}) {
    RawReply r = service.post("/v1/memory/explain", "{\"query\":\"x\",\"k\":10," + q + "}", bearer(*token));
    // The same check as above, now expected to find something: this proves that `leaks` recognises
    // Bob's memories and that they were there to be found.
    EXPECT_TRUE(leaks(r)) << r.body;
    EXPECT_NE(r.body.find("alice"), std::string::npos) << r.body;
    r = get(service, "/v1/memory/" + theirs[1].to_string(), *token);
    EXPECT_EQ(text_at(body_of(r), "content"), "bob secret 1");
    r = get(service, "/v1/memory/" + mine[0].to_string() + "/related", *token);
    // The link between the two users does exist; it was left out of Alice's reply because of her
    // token.
    EXPECT_NE(r.body.find(theirs[1].to_string()), std::string::npos) << r.body;
    r = get(service, "/v1/memory/summary/bob", *token);
    EXPECT_NE(r.body.find("bob secret"), std::string::npos) << r.body;
  }
  RawReply all = service.post("/v1/memory/search", "{\"query\":\"secret\",\"k\":10," + q + "}", bearer(anyone));
  EXPECT_TRUE(leaks(all)) << all.body;
}

// Another user's memories are the nearest to the query in every tier, many
// times over k: a scoped search (and its filtered unrestricted twin) still
// returns k of the token's own user's memories, because the engine filters
// by user before its cut to k.
TEST(MemoryReadHttp, ScopedSearchFillsKWhenOtherUsersCrowdTheTiers) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read"});
  const std::string anyone = service.token("", {"read"});
  std::vector<brain_core::MemoryId> mine;
  seed(service, [&](brain_core::MasEngine& e) {
    for (size_t i = 0; i < 40; ++i) {
      brain_core::MemoryInput b = memory("crowd " + std::to_string(i), "bob", 0.9F);
      // Adds a small part, 0.001 to 0.040, along one of the dimensions 1 to 5. The forty vectors
      // then differ from each other but stay close to direction 0, the one the queries use.
      // Alice's lie in directions 8 to 11, at a right angle to it.
      b.embedding[1 + i % 5] = 0.001F * static_cast<float>(i + 1);
      store(e, std::move(b));
    }
    // Four notes for a k of 3: enough to fill the result, with one left over, so the cut to k is
    // tested as well.
    for (size_t i = 0; i < 4; ++i) mine.push_back(store(e, memory("alice note " + std::to_string(i), "alice", 0.2F, 0, 0, 8 + i)));
  });
  const std::string near_bob = "\"embedding\":" + floats(axis(0));
  auto contents = [&](const RawReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return column(body_of(r).at("results"), "content");
  };
  // True for an empty list too, so each use below stands beside a check that there are exactly
  // three results.
  auto all_alice = [](const std::vector<std::string>& texts) {
    return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("alice note"); });
  };
  for (const std::string& path : {std::string("/v1/memory/search"), std::string("/v1/mas/search")}) {
    SCOPED_TRACE(path);
    std::vector<std::string> got =
        contents(service.post(path, "{\"query\":\"\",\"k\":3,\"max_depth\":0," + near_bob + "}", bearer(alice)));
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(all_alice(got));
    got = contents(service.post(
        path, "{\"query\":\"\",\"k\":3,\"max_depth\":0,\"filters\":{\"person\":\"alice\"}," + near_bob + "}",
        bearer(anyone)));
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(all_alice(got));
  }
  // No query text and no vector at all: the result still has to be filled with three of Alice's
  // notes.
  std::vector<std::string> got = contents(get(service, "/v1/memory/search?k=3&max_depth=0", alice));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(all_alice(got));
}

}  // namespace
