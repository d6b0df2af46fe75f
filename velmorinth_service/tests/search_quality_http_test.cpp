// Search quality over real HTTP, as a new user meets it: memories stored with
// POST "/v1/memory" (no client embeddings, the service's default dimension),
// then searched by words. The right memory comes first with a score above
// the rest, and one user's memories never lend their words to another's
// context window.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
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
  std::vector<std::string> tags;
};

// The hits of a search for `query` (k results at most) as the token's user.
std::vector<Hit> search_hits(const StoreService& service, const std::string& query, int k, const std::string& token) {
  json::object body;
  body["query"] = query;
  body["k"] = k;
  RawReply r = service.post("/v1/memory/search", json::serialize(body), bearer(token));
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<Hit> hits;
  if (r.status != 200) return hits;
  const json::value reply = json::parse(r.body);
  for (const json::value& v : reply.at("results").as_array()) {
    Hit h{std::string(v.at("content").as_string()), v.at("score").to_number<double>(), {}};
    for (const json::value& t : v.at("tags").as_array()) h.tags.emplace_back(t.as_string());
    hits.push_back(std::move(h));
  }
  return hits;
}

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
    return search_hits(service, query, k, token);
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

// Twelve facts of one user, each with a question a new user would ask of it
// in other words or other forms of its words.
struct Fact {
  const char* text;
  const char* query;
};
const std::vector<Fact> kFacts = {
    {"Alice prefers green tea in the morning", "tea"},
    {"Alice drives a blue Toyota", "what car does Alice drive"},
    {"Alice runs five kilometres every Sunday", "running on Sunday"},
    {"Alice is allergic to peanuts", "is Alice allergic to a peanut"},
    {"Alice works as a nurse at the city hospital", "where does Alice work"},
    {"Alice's sister Emma lives in Lisbon", "sister"},
    {"Alice plays the violin in an orchestra", "violin"},
    {"Alice was born in Toronto", "where was Alice born"},
    {"Alice has a cat named Whiskers", "cats"},
    {"Alice is learning Japanese", "learn Japanese"},
    {"Alice's favourite book is Dune", "favourite books"},
    {"Alice cooks pasta for dinner every Friday", "cooking dinner"},
};
// Her memories that hold the letters of a query but not its words, and four
// more: twenty in all.
const std::vector<std::string> kDecoys = {
    "Alice's team meets on Tuesday",        "Alice ordered a steak instead of fish",
    "Alice carpools with her neighbour",    "Alice sang in the cathedral choir",
    "Alice bought new running shoes",       "Alice visited Paris last spring",
    "Alice keeps a diary",                  "Alice's phone number changed in May",
};

struct TextOnlyFixture {
  StoreService service;
  std::string alice;
  std::string writer;

  explicit TextOnlyFixture(std::vector<std::string> env) : service(std::move(env)) {
    alice = service.token("alice", {"read", "write"});
    writer = service.token("", {"read", "write"});
  }
  // Items without embeddings, each with its owner, in bodies of at most 10,000.
  void bulk(const std::vector<std::pair<std::string, std::string>>& items) {
    for (size_t at = 0; at < items.size(); at += 10'000) {
      json::array memories;
      for (size_t i = at; i < std::min(items.size(), at + 10'000); ++i) {
        json::object item;
        item["content"] = items[i].second;
        item["modality"] = "text";
        item["embedding"] = json::array();
        item["tags"] = json::array();
        item["user_id"] = items[i].first;
        memories.push_back(std::move(item));
      }
      json::object body;
      body["memories"] = std::move(memories);
      RawReply r = service.post("/v1/memory/bulk", json::serialize(body), bearer(writer));
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  std::vector<Hit> search(const std::string& query) { return search_hits(service, query, 5, alice); }
  // How many facts come first for their query, and what came first for the
  // others; every hit is Alice's own, and "tea" puts the tea memory above the
  // team and the steak.
  std::pair<size_t, std::string> facts_first() {
    size_t first = 0;
    std::string misses;
    for (const Fact& f : kFacts) {
      const std::vector<Hit> hits = search(f.query);
      for (const Hit& h : hits) {
        EXPECT_NE(std::find(h.tags.begin(), h.tags.end(), "user:alice"), h.tags.end()) << h.content;
      }
      if (!hits.empty() && hits[0].content == f.text) {
        ++first;
      } else {
        misses += std::string("\"") + f.query + "\" found first: " + (hits.empty() ? "nothing" : hits[0].content) + "\n";
      }
    }
    const std::vector<Hit> tea = search("tea");
    auto rank = [&](const std::string& text) {
      for (size_t i = 0; i < tea.size(); ++i) {
        if (tea[i].content == text) return i;
      }
      return tea.size();
    };
    EXPECT_LT(rank(kFacts[0].text), rank(kDecoys[0]));
    EXPECT_LT(rank(kFacts[0].text), rank(kDecoys[1]));
    return {first, misses};
  }
};

void expect_eleven_first(const std::pair<size_t, std::string>& found) {
  EXPECT_GE(found.first, 11u) << found.second;
}

// Other users' memories, and later ones of Alice's that hold none of the
// facts' words (other users' hold them too).
std::vector<std::pair<std::string, std::string>> later_memories(size_t count) {
  const std::vector<std::string> verbs = {"visited", "painted", "repaired", "watched", "cleaned",
                                          "planned", "discussed", "photographed", "ordered", "borrowed"};
  const std::vector<std::string> objects = {"the garden", "a museum", "the kitchen", "an old bridge",
                                            "the harbour", "a documentary", "the garage", "a birthday party",
                                            "the budget", "a new lamp", "the bicycle", "a lighthouse"};
  const std::vector<std::string> times = {"on Monday", "last week", "in the evening", "yesterday",
                                          "in spring", "after lunch", "before noon", "in March"};
  const std::vector<std::string> others = {"drinks green tea",         "drives to the coast",
                                           "plays the violin",         "has two cats",
                                           "is allergic to peanuts",   "cooks dinner",
                                           "runs every Sunday",        "was born in Oslo"};
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string when = times[(i / 120) % times.size()];
    if (i % 4 == 0) {
      items.emplace_back("alice", "Alice " + verbs[i % verbs.size()] + " " + objects[(i / 10) % objects.size()] + " " + when);
    } else {
      const std::string user = "user" + std::to_string(i % 40);
      const std::string name = "User" + std::to_string(i % 40);
      items.emplace_back(user, i % 3 == 0 ? name + " " + others[(i / 3) % others.size()] + " " + when
                                          : name + " " + verbs[i % verbs.size()] + " " +
                                                objects[(i / 10) % objects.size()] + " " + when);
    }
  }
  return items;
}

std::vector<std::pair<std::string, std::string>> alices_twenty() {
  std::vector<std::pair<std::string, std::string>> items;
  for (const Fact& f : kFacts) items.emplace_back("alice", f.text);
  for (const std::string& d : kDecoys) items.emplace_back("alice", d);
  return items;
}

// Before, memories stored without an embedding were found by their words only
// while the hot buffer held them, words matched as substrings ("tea" in
// "team"), and the hash embeddings' cosine ranked an unrelated memory with
// one that shares the query's words: 4 of these 12 first at 20 memories, 2
// after a restart.
TEST(SearchQualityHttp, TextOnlyFactsComeFirstAmongTwentyMemoriesAndAfterARestart) {
  TextOnlyFixture f(kDefaultDimension);
  ASSERT_TRUE(f.service.started());
  f.bulk(alices_twenty());
  expect_eleven_first(f.facts_first());
  ASSERT_TRUE(f.service.restart());
  expect_eleven_first(f.facts_first());
}

// The same after 12,000 later memories of Alice's and forty other users',
// loaded in bulk (a small dimension keeps the load short: vectors play no
// part in a search by words).
TEST(SearchQualityHttp, TextOnlyFactsComeFirstAfterTwelveThousandLaterMemoriesAndAfterARestart) {
  TextOnlyFixture f({"VELMORINTH_EMBEDDING_DIM=16"});
  ASSERT_TRUE(f.service.started());
  f.bulk(alices_twenty());
  f.bulk(later_memories(12'000));
  expect_eleven_first(f.facts_first());
  ASSERT_TRUE(f.service.restart());
  expect_eleven_first(f.facts_first());
}

// The README's store, bulk store and search: the search finds the memory
// that holds its word first.
TEST(SearchQualityHttp, TheReadmeSearchFindsItsMemoryFirst) {
  TextOnlyFixture f(kDefaultDimension);
  ASSERT_TRUE(f.service.started());
  RawReply stored = f.service.post("/v1/memory", R"({"content":"Alice prefers green tea in the morning","modality":"text"})",
                                   bearer(f.alice));
  ASSERT_EQ(stored.status, 201) << stored.body;
  f.bulk({{"alice", "Alice reads before bed"}, {"alice", "Alice runs on Sundays"}});
  RawReply r = f.service.post("/v1/memory/search", R"({"query":"tea","k":3,"filters":{"person":"alice"}})",
                              bearer(f.alice));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("results").at(0).at("content").as_string(), "Alice prefers green tea in the morning");
}

// Explain and a search's debug entries count C as the ranking does: against
// a memory stored without an embedding (its vector is the hash embedding of
// its text, a stand-in) semantic_similarity is 0 and adds nothing to
// final_score, whether the query brings an embedding or not; between two
// clients' embeddings it is their cosine. The query holds no word of any
// memory, so that the ranking's similarity is C alone. Before, the stand-in's
// cosine was shown and folded into final_score while the ranking counted 0.
TEST(SearchQualityHttp, ExplainCountsNoCosineAgainstAMemoryStoredWithoutAnEmbedding) {
  QualityFixture f;
  ASSERT_TRUE(f.service.started());
  std::string client = "[";
  for (int i = 0; i < 768; ++i) client += (i > 0 ? "," : "") + std::string(i % 2 == 0 ? "0.05" : "0.03");
  client += "]";
  f.store(kAliceMemories[0], f.alice);
  f.store(kAliceMemories[1], f.alice, R"("embedding":)" + client);

  // Each memory's (semantic_similarity, final_score) in the explain entries of `path`.
  auto explained = [&](const std::string& path, const std::string& body, const char* entries) {
    RawReply r = f.service.post(path, body, bearer(f.alice));
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::pair<double, double>> out;
    if (r.status != 200) return out;
    const json::value reply = json::parse(r.body);
    for (const json::value& e : reply.at(entries).as_array()) {
      out[std::string(e.at("content").as_string())] = {e.at("semantic_similarity").to_number<double>(),
                                                       e.at("final_score").to_number<double>()};
    }
    return out;
  };
  const std::string plain = R"({"query":"zanzibar","k":5)";
  const std::string with_vector = plain + R"(,"embedding":)" + client;
  auto text_only = explained("/v1/memory/explain", plain + "}", "results");
  auto client_query = explained("/v1/memory/explain", with_vector + "}", "results");
  ASSERT_EQ(text_only.size(), 2u);
  ASSERT_EQ(client_query.size(), 2u);
  EXPECT_EQ(text_only[kAliceMemories[0]].first, 0.0);
  EXPECT_EQ(client_query[kAliceMemories[0]].first, 0.0);
  EXPECT_NEAR(client_query[kAliceMemories[0]].second, text_only[kAliceMemories[0]].second, 1e-6);
  EXPECT_EQ(text_only[kAliceMemories[1]].first, 0.0);  // the query's own vector is a stand-in
  EXPECT_NEAR(client_query[kAliceMemories[1]].first, 1.0, 1e-6);
  EXPECT_NEAR(client_query[kAliceMemories[1]].second - text_only[kAliceMemories[1]].second, 0.4, 1e-5);

  auto debug = explained("/v1/memory/search", with_vector + R"(,"debug":true})", "explain");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[kAliceMemories[0]].first, 0.0);
  EXPECT_NEAR(debug[kAliceMemories[1]].first, 1.0, 1e-6);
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
