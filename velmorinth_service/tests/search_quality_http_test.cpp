// Search quality over real HTTP, as a new user meets it: memories stored with
// POST "/v1/memory" (no client embeddings, the service's default dimension),
// then searched by words. The right memory comes first with a score above
// the rest, and one user's memories never lend their words to another's
// context window.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "store_service.hpp"

using velmorinth_service::testing::bearer;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;
namespace json = boost::json;

namespace {

// The dimension a fresh installation runs with.
const std::vector<std::string> kDefaultDimension = {"VELMORINTH_EMBEDDING_DIM=768"};

// The README's first memory and three others of the same user.
const std::vector<std::string> kAliceMemories = {
    "Alice prefers green tea in the morning",
    "Alice is allergic to peanuts",
    "Alice works as a nurse in Berlin",
    "Alice runs along the river every evening",
};

struct Hit {
  std::string content;
  double score;
};

struct QualityFixture {
  StoreService service{kDefaultDimension};
  std::string alice = service.token("alice", {"read", "write"});

  void store(const std::string& text, const std::string& token, const std::string& extra = "") {
    json::object body;
    body["content"] = text;
    body["modality"] = "text";
    std::string raw = json::serialize(body);
    if (!extra.empty()) raw.insert(raw.size() - 1, "," + extra);
    RawReply r = service.post("/v1/memory", raw, bearer(token));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  std::vector<Hit> search(const std::string& query, int k, const std::string& token) {
    json::object body;
    body["query"] = query;
    body["k"] = k;
    RawReply r = service.post("/v1/memory/search", json::serialize(body), bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<Hit> hits;
    if (r.status != 200) return hits;
    const json::value reply = json::parse(r.body);
    for (const json::value& v : reply.at("results").as_array()) {
      hits.push_back(Hit{std::string(v.at("content").as_string()), v.at("score").to_number<double>()});
    }
    return hits;
  }
};

// The first hit is `expected`, and every other hit scores below it.
void expect_first(const std::vector<Hit>& hits, const std::string& expected) {
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].content, expected);
  for (size_t i = 1; i < hits.size(); ++i) {
    EXPECT_LT(hits[i].score, hits[0].score) << hits[i].content;
  }
}

// Before, a search for "tea" returned "Alice is allergic to peanuts" first and
// every hit scored exactly 1.0.
TEST(SearchQualityHttp, TheTeaMemoryComesFirstWithAHigherScore) {
  QualityFixture f;
  ASSERT_TRUE(f.service.started());
  for (const std::string& text : kAliceMemories) f.store(text, f.alice);
  std::vector<Hit> hits = f.search("tea", 3, f.alice);
  expect_first(hits, kAliceMemories[0]);
  for (const Hit& h : hits) EXPECT_LT(h.score, 1.0) << h.content;

  // After a restart the hot buffer is empty: the tea memory is found by its
  // vector alone and still ranks first by the word it holds.
  ASSERT_TRUE(f.service.restart());
  hits = f.search("tea", 10, f.alice);
  EXPECT_EQ(hits.size(), kAliceMemories.size());
  expect_first(hits, kAliceMemories[0]);
}

// A text-only query naming a word that one memory in the hot buffer holds
// returns that memory first.
TEST(SearchQualityHttp, AWordOnlyOneMemoryHoldsFindsItFirst) {
  QualityFixture f;
  ASSERT_TRUE(f.service.started());
  for (const std::string& text : kAliceMemories) f.store(text, f.alice);
  struct Case {
    const char* query;
    size_t expected;  // index into kAliceMemories
  };
  const Case cases[] = {
      {"tea", 0},
      {"peanuts", 1},
      {"Berlin", 2},
      {"nurse", 2},
      {"river", 3},
      {"What is Alice allergic to?", 1},
      {"Where does Alice work?", 2},
      {"green tea", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    expect_first(f.search(c.query, 10, f.alice), kAliceMemories[c.expected]);
  }
}

// Before, Alice's memory was linked to Bob's (the first hot-buffer slots,
// whoever owned them), and her context window read "Rex (informant): Rex
// barks at night".
TEST(SearchQualityHttp, AContextWindowHoldsNoWordOfAnotherUsersMemories) {
  QualityFixture f;
  ASSERT_TRUE(f.service.started());
  const std::string bob = f.service.token("bob", {"read", "write"});
  f.store("Rex is a covert informant", bob, R"("category":"secret/informant")");
  f.store("Rex barks at night", f.alice);
  const std::string admin = f.service.token("", {"read", "write", "admin"});

  auto window = [&](const std::string& token) {
    RawReply r = f.service.post("/v1/memory/context", R"({"user_id":"alice","query":"Rex","max_tokens":200})",
                                bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  auto expect_alice_only = [&](const std::string& body) {
    EXPECT_NE(body.find("barks"), std::string::npos) << body;
    for (const char* word : {"informant", "covert", "secret"}) EXPECT_EQ(body.find(word), std::string::npos) << body;
  };
  expect_alice_only(window(f.alice));
  expect_alice_only(window(admin));  // whoever asks

  // A link that does join the two (an unrestricted token may associate any
  // memories) still lends Alice's window no word of Bob's.
  std::vector<std::string> ids;
  for (const std::string& token : {bob, f.alice}) {
    RawReply r = f.service.post("/v1/memory/search", R"({"query":"Rex","k":5})", bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(std::string(json::parse(r.body).at("results").at(0).at("id").as_string()));
  }
  RawReply linked = f.service.post(
      "/v1/mas/associate", R"({"from_id":")" + ids[1] + R"(","to_id":")" + ids[0] + R"(","edge_type":7,"strength":1.0})",
      bearer(admin));
  ASSERT_EQ(linked.status, 200) << linked.body;
  expect_alice_only(window(f.alice));
  expect_alice_only(window(admin));
}

}  // namespace
