// The agent routes and the maintenance routes over real HTTP against the
// running executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/agent_listing.hpp"
#include "store_service.hpp"

using velmorinth_service::handlers::kListingChunkBytes;
using velmorinth_service::handlers::kListingPieceBytes;
using velmorinth_service::testing::bearer;
using velmorinth_service::testing::body_of;
using velmorinth_service::testing::expect_error;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::keys_of;
using velmorinth_service::testing::RawClient;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;
using velmorinth_service::testing::text_at;
namespace json = boost::json;

namespace {

std::vector<std::string> strings_at(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& s : v.at(key).as_array()) out.emplace_back(s.as_string());
  return out;
}

// When no reply comes back, a default-constructed one is returned, so the caller's own check of
// status or body reports the failure and no empty optional is dereferenced.
RawReply call(const StoreService& s, std::string_view method, const std::string& path, const std::string& token,
              std::string_view body = {}) {
  return s.request(method, path, body, bearer(token)).value_or(RawReply{});
}

// Spawns an agent and returns its id.
std::string spawn(const StoreService& s, const std::string& token, const std::string& body) {
  RawReply r = s.post("/v1/agents", body, bearer(token));
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function returning void. A
  // failed spawn is recorded here, and the empty id makes the caller's later requests fail as
  // well.
  EXPECT_EQ(r.status, 201) << r.body;
  return r.status == 201 ? text_at(body_of(r), "id") : std::string();
}

// Replies of one keep-alive connection, one request after another. A test
// opens a new one after any phase that leaves it unused, so that it never
// sits idle past the service's head timeout, however long the phase takes.
class KeepAlive {
 public:
  KeepAlive(const StoreService& s, std::string token) : client_(s.port()), token_(std::move(token)) {}

  // Writes the request by hand on the one open socket. There is no Connection header because
  // HTTP/1.1 keeps a connection open by default. A failed send or a missing reply gives a default
  // reply, as in the free function of the same name.
  RawReply call(std::string_view method, const std::string& path, std::string_view body = {}) {
    std::string raw = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      token_ + "\r\n";
    // The length is announced for POST only. A body given with another method would follow the
    // headers unannounced and be taken for the start of the next request, so pass a body with POST
    // alone.
    if (method == "POST") {
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n";
    raw += body;
    if (!client_.send(raw)) return {};
    return client_.read_reply().value_or(RawReply{});
  }

 private:
  velmorinth_service::http::testing::RawClient client_;
  std::string token_;
};

// ---------------------------------------------------------------------------
// Registry

TEST(AgentsHttp, SpawnReadListAndDeleteWithTheirEncodings) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});

  // An empty registry answers an empty array and a zero count, not 404 or null.
  RawReply empty = call(service, "GET", "/v1/agents", writer);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"agents":[],"count":0})");

  RawReply created = service.post("/v1/agents", R"({"name":"scout","role":"mapper","goal":"find paths"})",
                                  bearer(writer));
  ASSERT_EQ(created.status, 201) << created.body;
  const json::value fresh = body_of(created);
  const std::string id = text_at(fresh, "id");
  const std::string created_at = text_at(fresh, "created_at");
  // Compared as text, since the order of the keys and the explicit nulls are part of what is
  // checked. The id and the time are chosen by the service, so they are taken from the reply and
  // put back in; the time stands without quotes because it is a number.
  EXPECT_EQ(created.body, R"({"id":")" + id +
                              R"(","profile":{"name":"scout","role":"mapper","goal":"find paths","edge":null,)"
                              R"("protocol":[]},"created_at":)" +
                              created_at + R"(,"last_run":null,"status":"ready","dream_log":[]})");
  // A UUID in text form has 36 characters. Eight digits, a dash, four digits and a dash fill
  // positions 0 to 13, so position 14 is the version digit.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4

  // The same body again is another agent.
  const std::string second = spawn(service, writer,
                                   R"({"name":"b","role":"r","goal":"g","edge":"sharp",)"
                                   R"("protocol":[{"action":"store","tags":[]},{"action":"search","payload":"p"}]})");
  EXPECT_NE(second, id);

  // Direct encoding by id keeps the declared order, also inside the profile
  // and its steps; the listing sorts every object's keys.
  RawReply direct = call(service, "GET", "/v1/agents/" + second, writer);
  ASSERT_EQ(direct.status, 200);
  const json::value d = body_of(direct);
  // There is no `last_output` key yet: it is left out, not null, until the agent has run. The
  // dream test below shows it between `status` and `dream_log`.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "profile", "created_at", "last_run", "status", "dream_log"}));
  EXPECT_EQ(keys_of(d.at("profile")), (std::vector<std::string>{"name", "role", "goal", "edge", "protocol"}));
  // Steps come back with just the fields they were sent with: the first keeps its empty `tags`,
  // and the second gains none.
  EXPECT_NE(direct.body.find(R"("protocol":[{"action":"store","tags":[]},{"action":"search","payload":"p"}])"),
            std::string::npos)
      << direct.body;

  // The path without "/v1" also exercises the copy of the API at the root.
  RawReply listed = call(service, "GET", "/agents", writer);
  ASSERT_EQ(listed.status, 200);
  const json::value l = body_of(listed);
  EXPECT_EQ(keys_of(l), (std::vector<std::string>{"agents", "count"}));
  EXPECT_EQ(text_at(l, "count"), "2");
  for (const auto& agent : l.at("agents").as_array()) {
    EXPECT_EQ(keys_of(agent),
              (std::vector<std::string>{"created_at", "dream_log", "id", "last_run", "profile", "status"}));
    EXPECT_EQ(keys_of(agent.at("profile")), (std::vector<std::string>{"edge", "goal", "name", "protocol", "role"}));
  }

  // Delete twice: 204 with an empty body, then 404.
  RawReply gone = call(service, "DELETE", "/v1/agents/" + id, writer);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  expect_error(call(service, "DELETE", "/v1/agents/" + id, writer), 404, "AGENT_NOT_FOUND", "agent not found");
  expect_error(call(service, "GET", "/v1/agents/" + id, writer), 404, "AGENT_NOT_FOUND", "agent not found");
}

// Read-only tokens are refused on each writing route and still served on the reading one. The rest
// of the test sends requests with two things wrong at once and shows which of them is reported.
TEST(AgentsHttp, CapabilitiesAndRouterRejections) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string reader = service.token("u1", {"read"});
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string id = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");

  expect_error(service.post("/v1/agents", R"({"name":"n","role":"r","goal":"g"})", bearer(reader)), 403, "NO_WRITE",
               "forbidden");
  expect_error(call(service, "DELETE", "/v1/agents/" + id, reader), 403, "NO_WRITE", "forbidden");
  expect_error(call(service, "POST", "/v1/agents/" + id + "/dream", reader, "{}"), 403, "NO_WRITE", "forbidden");
  // This agent has no protocol, so a writer would get 400 NO_STEPS for the same request. The 403
  // shows that the capability is tested before the steps are looked for.
  expect_error(call(service, "POST", "/v1/agents/" + id + "/protocol", reader, "{}"), 403, "NO_WRITE", "forbidden");
  EXPECT_EQ(call(service, "GET", "/v1/agents/" + id, reader).status, 200);

  // The path and the body are read before the capability test: plain text.
  RawReply bad_id = call(service, "GET", "/v1/agents/not-a-uuid", reader);
  EXPECT_EQ(bad_id.status, 400);
  // rfind with position 0 can match only at the start, which makes it a prefix test. The parser's
  // own wording after the prefix is left open.
  EXPECT_EQ(bad_id.body.rfind("Invalid URL: UUID parsing failed: ", 0), 0u) << bad_id.body;
  RawReply bad_body = service.post("/v1/agents", R"({"name":"n"})", bearer(reader));
  EXPECT_EQ(bad_body.status, 422) << bad_body.body;
  EXPECT_EQ(call(service, "DELETE", "/v1/agents/xyz", reader).status, 400);

  // An unregistered well-formed id (in another accepted form) is not found.
  expect_error(call(service, "GET", "/v1/agents/{00000000-0000-4000-8000-000000000000}", writer), 404,
               "AGENT_NOT_FOUND", "agent not found");
}

TEST(AgentsHttp, ScopedTokensSeeOnlyTheirOwnAgents) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read", "write"});
  const std::string bob = service.token("bob", {"read", "write"});
  const std::string admin = service.token("root", {"read", "write", "admin"});
  const std::string mine = spawn(service, alice, R"({"name":"a","role":"r","goal":"g"})");
  const std::string theirs = spawn(service, bob, R"({"name":"b","role":"r","goal":"g"})");

  RawReply listed = call(service, "GET", "/v1/agents", alice);
  EXPECT_EQ(text_at(body_of(listed), "count"), "1");
  EXPECT_NE(listed.body.find(mine), std::string::npos);
  EXPECT_EQ(listed.body.find(theirs), std::string::npos);

  // A foreign id must look just like an unknown one: a 403 would tell alice that the agent exists.
  // The protocol request carries a step, so that a missing step cannot be the cause of its
  // refusal.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/agents/" + theirs, ""},
           {"POST", "/v1/agents/" + theirs + "/dream", "{}"},
           {"POST", "/v1/agents/" + theirs + "/protocol", R"({"steps":[{"action":"x"}]})"},
           {"DELETE", "/v1/agents/" + theirs, ""},
       }) {
    expect_error(call(service, method, path, alice, body), 404, "AGENT_NOT_FOUND", "agent not found");
  }
  // Bob's agent was not touched; an unrestricted token sees both.
  RawReply b = call(service, "GET", "/v1/agents/" + theirs, bob);
  // A dream or a run would have changed the status, and a deletion would have made this read a
  // 404, so "ready" covers all the writing requests above.
  EXPECT_EQ(text_at(body_of(b), "status"), "ready");
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", admin)), "count"), "2");
}

// A registry filled to its bound (a small one) lists whole: every agent in
// the list encoding, as it reads by id, in a reply sent in chunks; a scoped
// token's listing holds its own agents.
TEST(AgentsHttp, AFullRegistryListsWhole) {
  // 4 MiB, low enough for the loop below to reach the bound after a few hundred agents.
  constexpr size_t kBound = size_t{4} << 20;
  StoreService service({"VELMORINTH_AGENT_REGISTRY_BYTES=" + std::to_string(kBound)});
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read", "write"});
  const std::string bob = service.token("bob", {"read", "write"});
  const std::string admin = service.token("root", {"read", "admin"});
  std::map<std::string, std::string> owner_of;
  {
    // Two owners take turns, so that a scoped listing has foreign agents to leave out between its
    // own.
    KeepAlive a(service, alice), b(service, bob);
    // Texts JSON escapes (quotes, a backslash, a control character) and
    // non-ASCII ones, of growing sizes, until the bound refuses one.
    for (size_t i = 0;; ++i) {
      // The raw literal holds JSON escapes, not the characters themselves. The service decodes
      // them to a quote, a backslash, U+0001 and é, and has to escape them again when it writes
      // the agent. The edge grows by 97 bytes each round: 1000 for agent 0, 1970 for agent 10.
      const std::string edge = R"(q\"\\\u0001\u00e9)" + std::string(1000 + 97 * i, 'e');
      KeepAlive& owner = i % 2 == 0 ? a : b;
      RawReply r = owner.call("POST", "/v1/agents",
                              R"({"name":"n)" + std::to_string(i) + R"(","role":"r","goal":"g","edge":")" + edge +
                                  R"(","protocol":[{"action":"search","payload":"p"}]})");
      // This refusal is the loop's normal way out; any other status than 201 ends the test.
      if (r.status == 422) {
        expect_error(r, 422, "BAD_REQUEST", "agent registry full");
        break;
      }
      ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
      const std::string id = text_at(body_of(r), "id");
      owner_of[id] = i % 2 == 0 ? "alice" : "bob";
      // Some agents get a dream and some a run, so the listing also holds records with a
      // `last_output` and a changed status; agents 0 and 35 get both. The empty protocol request
      // works because each agent was spawned with a step of its own.
      if (i % 5 == 0) {
        ASSERT_EQ(owner.call("POST", "/v1/agents/" + id + "/dream", "{}").status, 200);
      }
      if (i % 7 == 0) {
        ASSERT_EQ(owner.call("POST", "/v1/agents/" + id + "/protocol", "{}").status, 200);
      }
    }
  }
  // The edges of n agents take about 1000n + 48.5n² bytes, which alone would reach 4 MiB near n =
  // 283. The other bytes of each agent lower that number, so the check asks only for more than
  // 200.
  ASSERT_GT(owner_of.size(), 200u);

  RawReply listed = call(service, "GET", "/v1/agents", admin);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("Transfer-Encoding").value_or(""), "chunked");
  const json::value all = body_of(listed);
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"agents", "count"}));
  EXPECT_EQ(text_at(all, "count"), std::to_string(owner_of.size()));
  ASSERT_EQ(all.at("agents").as_array().size(), owner_of.size());
  KeepAlive reads(service, admin);
  for (const json::value& agent : all.at("agents").as_array()) {
    std::vector<std::string> keys = keys_of(agent);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    const std::string id = text_at(agent, "id");
    ASSERT_EQ(owner_of.count(id), 1u) << id;
    // Boost.JSON compares objects without regard to the order of their keys, so the sorted listing
    // entry and the direct encoding are equal when their contents are.
    EXPECT_EQ(agent, body_of(reads.call("GET", "/v1/agents/" + id))) << id;
  }

  const json::value own = body_of(call(service, "GET", "/v1/agents", alice));
  size_t alices = 0;
  for (const auto& [id, owner] : owner_of) alices += owner == "alice" ? 1 : 0;
  EXPECT_EQ(text_at(own, "count"), std::to_string(alices));
  // An id that was never spawned would get an empty owner from operator[] and so fail the
  // comparison too.
  for (const json::value& agent : own.at("agents").as_array()) EXPECT_EQ(owner_of[text_at(agent, "id")], "alice");
}

// What the kernel takes at most of a reply its client does not read, on
// the server's side: the send buffer grows up to tcp_wmem's maximum.
size_t most_unread_reply_bytes() {
  // The file holds three numbers: the smallest, the default and the largest send buffer in bytes.
  // If it is missing or one of them cannot be read, the stream tests false and 16 MiB is assumed.
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, usual = 0, most = 0;
  return limits >> least >> usual >> most ? most : size_t{16} << 20;
}

// Listings in flight hold about the registry's bound between them. Two
// large agents: a listing is charged one chunk and the larger agent, so two
// listings fit and a third is refused (503) while two clients hold theirs
// unread. An unread listing stays in flight whatever the machine's speed:
// its first agent alone is more than the kernel takes of a reply nobody
// reads. When one of those clients goes, a listing is served again.
TEST(AgentsHttp, ListingsBeyondTheBoundAreRefusedWhileOthersAreInFlight) {
  // Twice the kernel's limit plus 1 MiB, but at least 8 MiB. With a limit of 4 MiB this gives 9
  // MiB; with 3 MiB it would be 7, so the floor of 8 applies.
  const size_t agent_bytes = std::max<size_t>(size_t{8} << 20, 2 * most_unread_reply_bytes() + (size_t{1} << 20));
  // Room for two listings, each charged an agent, a chunk and a piece, plus 256 KiB to spare. The
  // spare part is far below the 8 MiB or more that a third listing would need.
  const size_t bound = 2 * (agent_bytes + kListingChunkBytes + kListingPieceBytes) + (size_t{256} << 10);
  StoreService service({"VELMORINTH_AGENT_REGISTRY_BYTES=" + std::to_string(bound)});
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  // An agent's bytes: 5 for its profile, each dream's text in its log and
  // the last one again as its last output.
  constexpr size_t kDreamText = 1536 * 1024;
  // The division rounds up to whole texts, and one is taken off because the last text counts
  // twice, in the log and as the last output. For 9 MiB that is 6 texts of 1.5 MiB, so 5 dreams.
  const size_t dreams = (agent_bytes + kDreamText - 1) / kDreamText - 1;
  // The fixed start of a dream's text is 37 bytes long here. Taking it off the prompt makes the
  // whole text, not the prompt, exactly kDreamText bytes. The literal must match the name, role
  // and goal spawned below.
  const std::string prompt(kDreamText - std::string_view("[dream] agent=n role=r goal=g prompt=").size(), 'z');
  for (int a = 0; a < 2; ++a) {
    const std::string id = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");
    for (size_t d = 0; d < dreams; ++d) {
      RawReply r = call(service, "POST", "/v1/agents/" + id + "/dream", writer,
                        R"({"store":false,"prompt":")" + prompt + R"("})");
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    }
  }

  const std::string request = "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + writer +
                              "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(std::make_unique<RawClient>(service.port(), 16 * 1024));
    ASSERT_TRUE(unread.back()->send(request));
    // Waiting for the head proves that the service has admitted this listing. The body is left
    // unread, so the listing is still in flight when the third request arrives.
    std::optional<RawReply> head = unread.back()->read_stream_head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
  }
  RawReply refused = call(service, "GET", "/v1/agents", writer);
  expect_error(refused, 503, "TOO_MANY_LISTINGS", "too many agent listings in progress");
  // The refusal is temporary, and the client is told to try again after one second.
  EXPECT_EQ(refused.header("Retry-After").value_or(""), "1");
  // Other agent routes are served meanwhile.
  EXPECT_EQ(service.post("/v1/agents", R"({"name":"m","role":"r","goal":"g"})", bearer(writer)).status, 201);

  // The service notices the client's leaving when its write fails.
  unread.front()->close();
  const auto deadline = std::chrono::steady_clock::now() + velmorinth_service::testing::kServiceWait;
  // Until that write fails the listing keeps its share, so a 503 is still a correct answer for a
  // while. Any other refusal fails the check, and the deadline ends the wait. The second client
  // goes on holding its own listing throughout.
  for (;;) {
    RawReply again = call(service, "GET", "/v1/agents", writer);
    if (again.status == 200) {
      // The two large agents and the small one spawned while the listings were held.
      EXPECT_EQ(text_at(body_of(again), "count"), "3");
      break;
    }
    expect_error(again, 503, "TOO_MANY_LISTINGS", "too many agent listings in progress");
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
}

// ---------------------------------------------------------------------------
// Dreams

TEST(AgentsHttp, DreamTextStoreAndAgentRecord) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string id = spawn(service, writer, R"({"name":"scout","role":"mapper","goal":"find paths"})");
  const std::string dream = "/v1/agents/" + id + "/dream";

  // An empty object takes the defaults: the prompt is "reflect" and the dream is stored.
  RawReply first = call(service, "POST", dream, writer, "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::value f = body_of(first);
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"agent_id", "dream", "stored_memory_id"}));
  EXPECT_EQ(text_at(f, "agent_id"), id);
  EXPECT_EQ(text_at(f, "dream"), "[dream] agent=scout role=mapper goal=find paths prompt=reflect");
  const std::string memory_id = text_at(f, "stored_memory_id");
  ASSERT_EQ(memory_id.size(), 36u) << first.body;

  // The stored memory: the caller's, with the request's tags first.
  RawReply tagged = call(service, "POST", dream, writer, R"({"prompt":"","tags":["b","dream","a"]})");
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  const json::value t = body_of(tagged);
  // An empty prompt is kept as given; the default replaces only a missing one.
  EXPECT_EQ(text_at(t, "dream"), "[dream] agent=scout role=mapper goal=find paths prompt=");
  RawReply memory = call(service, "GET", "/v1/memory/" + text_at(t, "stored_memory_id"), writer);
  ASSERT_EQ(memory.status, 200) << memory.body;
  std::vector<std::string> tags = strings_at(body_of(memory), "tags");
  ASSERT_GE(tags.size(), 5u) << memory.body;
  // The request's three tags come first, then the two the service adds. "dream" appears twice
  // because duplicates are not removed. Only the first five are compared, so further tags may
  // follow them.
  EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 5),
            (std::vector<std::string>{"b", "dream", "a", "dream", "agent:scout"}));
  EXPECT_EQ(text_at(body_of(memory), "content"), "[dream] agent=scout role=mapper goal=find paths prompt=");

  // "store": false stores nothing but still records the dream.
  RawReply unstored = call(service, "POST", dream, writer, R"({"store":false,"prompt":"p"})");
  ASSERT_EQ(unstored.status, 200);
  // text_at writes values that are not strings as their JSON text, so "null" here is the JSON null
  // of a dream that was not stored.
  EXPECT_EQ(text_at(body_of(unstored), "stored_memory_id"), "null");

  const json::value agent = body_of(call(service, "GET", "/v1/agents/" + id, writer));
  EXPECT_EQ(text_at(agent, "status"), "dreamed");
  EXPECT_EQ(text_at(agent, "last_output"), "[dream] agent=scout role=mapper goal=find paths prompt=p");
  // One entry for each of the three dreams, oldest first, with the unstored one among them.
  EXPECT_EQ(strings_at(agent, "dream_log"),
            (std::vector<std::string>{"[dream] agent=scout role=mapper goal=find paths prompt=reflect",
                                      "[dream] agent=scout role=mapper goal=find paths prompt=",
                                      "[dream] agent=scout role=mapper goal=find paths prompt=p"}));
  EXPECT_NE(text_at(agent, "last_run"), "null");
  EXPECT_EQ(keys_of(agent), (std::vector<std::string>{"id", "profile", "created_at", "last_run", "status",
                                                      "last_output", "dream_log"}));

  // A large prompt is accepted whole.
  const std::string prompt(1 << 20, 'z');
  RawReply big = call(service, "POST", dream, writer, R"({"store":false,"prompt":")" + prompt + R"("})");
  ASSERT_EQ(big.status, 200);
  // The length is enough to show that nothing was cut: the fixed start plus 1,048,576 bytes of
  // prompt.
  EXPECT_EQ(text_at(body_of(big), "dream").size(), std::string("[dream] agent=scout role=mapper goal=find paths prompt=").size() + prompt.size());
}

// A full engine: the dream still answers 200 and is recorded, the store's
// failure is counted, and a protocol store step carries the engine's text.
TEST(AgentsHttp, FailedStoresAreCountedAndDoNotFailTheRun) {
  // With room for a single memory, the first dream takes the place and each later store has to
  // fail.
  StoreService service({"VELMORINTH_MEMORY_LIMIT=1"});
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string id = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");
  const std::string dream = "/v1/agents/" + id + "/dream";
  RawReply first = call(service, "POST", dream, writer, R"({"prompt":"one"})");
  ASSERT_EQ(first.status, 200) << first.body;
  // If this first store had failed, the null below would prove nothing about a full engine, so the
  // test stops here in that case.
  ASSERT_NE(text_at(body_of(first), "stored_memory_id"), "null");
  RawReply full = call(service, "POST", dream, writer, R"({"prompt":"two"})");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(text_at(body_of(full), "stored_memory_id"), "null");
  const json::value agent = body_of(call(service, "GET", "/v1/agents/" + id, writer));
  // Both dreams are in the log: recording a dream does not depend on storing it.
  EXPECT_EQ(strings_at(agent, "dream_log").size(), 2u);
  EXPECT_EQ(text_at(agent, "last_output"), "[dream] agent=n role=r goal=g prompt=two");

  // The second step shows that the run goes on after a step whose store failed, and that each step
  // still gives one output line.
  RawReply run = call(service, "POST", "/v1/agents/" + id + "/protocol", writer,
                      R"({"steps":[{"action":"store","payload":"three"},{"action":"other"}]})");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::vector<std::string> lines = strings_at(body_of(run), "outputs");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("store error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("MEMORY_LIMIT_EXCEEDED"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "skipped action other");

  RawReply metrics = service.request("GET", "/metrics", {}, {{"Accept", "application/json"}}).value_or(RawReply{});
  ASSERT_EQ(metrics.status, 200);
  const json::value m = body_of(metrics);
  // The type test and if_contains give a null pointer where at() would throw, so a reply without
  // the counters fails with its body printed.
  const json::value* counts = m.is_object() ? m.as_object().if_contains("error_counts") : nullptr;
  ASSERT_NE(counts, nullptr) << metrics.body;
  // The key joins the error's code and the route's pattern, with ":id" in place of the agent's id,
  // so failures of different agents add up in one counter. One dream and one step failed above,
  // hence 1 and 1.
  EXPECT_EQ(text_at(*counts, "dream_store_failed|/v1/agents/:id/dream"), "1") << metrics.body;
  EXPECT_EQ(text_at(*counts, "protocol_store|/v1/agents/:id/protocol"), "1") << metrics.body;
}

// ---------------------------------------------------------------------------
// Protocol runs

TEST(AgentsHttp, ProtocolRunsOutputLinesAndAgentState) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string bare = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");
  const std::string run = "/v1/agents/" + bare + "/protocol";

  // Neither the request nor the agent has steps. The next check shows that such a refusal does not
  // count as a run, since the status stays "ready".
  expect_error(call(service, "POST", run, writer, "{}"), 400, "NO_STEPS", "no protocol steps provided");
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents/" + bare, writer)), "status"), "ready");

  // Actions match exactly: other spellings are skipped with their text.
  RawReply skipped =
      call(service, "POST", run, writer, R"({"steps":[{"action":"Store"},{"action":"STORE"},{"action":" store"}]})");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  const json::value s = body_of(skipped);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"agent_id", "dry_run", "outputs"}));
  EXPECT_EQ(text_at(s, "dry_run"), "false");
  // The last line has two spaces: one from the message and one from the action's own text "
  // store", which is repeated untrimmed.
  EXPECT_EQ(strings_at(s, "outputs"),
            (std::vector<std::string>{"skipped action Store", "skipped action STORE", "skipped action  store"}));

  // Two stores of one run get keys of their own positions: two memories.
  // 70 characters whose first word a search names.
  const std::string long_text = "xxxx " + std::string(65, 'x');
  RawReply stored = call(service, "POST", run, writer,
                         R"({"steps":[{"action":"store","payload":")" + long_text +
                             R"("},{"action":"store","payload":"short one","tags":[]}]})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::vector<std::string> lines = strings_at(body_of(stored), "outputs");
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("store -> ", 0), 0u) << line;
  EXPECT_NE(lines[0], lines[1]);
  // "store -> " is 9 characters long, so the rest of the line from position 9 is the memory's id.
  RawReply kept = call(service, "GET", "/v1/memory/" + lines[0].substr(9), writer);
  ASSERT_EQ(kept.status, 200) << kept.body;
  std::vector<std::string> tags = strings_at(body_of(kept), "tags");
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 2), (std::vector<std::string>{"protocol", "agent:n"}));

  // A dry run stores nothing and still searches; the summary cuts long
  // contents to 64 characters and always appends "...".
  RawReply dry = call(service, "POST", run, writer,
                      R"({"dry_run":true,"steps":[{"action":"store"},{"action":"search","payload":"xxxx"}]})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  const json::value d = body_of(dry);
  EXPECT_EQ(text_at(d, "dry_run"), "true");
  const std::vector<std::string> out = strings_at(d, "outputs");
  ASSERT_EQ(out.size(), 2u);
  // The store step had no payload, so the line shows the default text "protocol note".
  EXPECT_EQ(out[0], "store (dry-run): protocol note");
  EXPECT_EQ(out[1].rfind("search:xxxx -> ", 0), 0u) << out[1];
  // The first 64 of the 70 characters are "xxxx " and 59 more x, followed by the dots.
  EXPECT_NE(out[1].find(long_text.substr(0, 64) + "..."), std::string::npos) << out[1];
  // Only the uncut content has 65 x in a row, so finding them would mean that the summary was not
  // shortened.
  EXPECT_EQ(out[1].find(std::string(65, 'x')), std::string::npos) << out[1];

  const json::value agent = body_of(call(service, "GET", "/v1/agents/" + bare, writer));
  EXPECT_EQ(text_at(agent, "status"), "protocol_complete");
  // The latest run was the dry one, so a dry run is recorded on the agent like any other.
  EXPECT_EQ(text_at(agent, "last_output"), out.back());
  // Runs leave the log alone; dreams are what fill it.
  EXPECT_EQ(strings_at(agent, "dream_log"), std::vector<std::string>{});
  EXPECT_EQ(agent.at("profile").at("protocol").as_array().size(), 0u);  // request steps are not kept

  // Without request steps the agent's own protocol runs; a search without a
  // payload searches for the goal.
  const std::string planned =
      spawn(service, writer, R"({"name":"p","role":"r","goal":"nothing matches","protocol":[{"action":"search"}]})");
  // An empty `steps` array counts as none given, the same as leaving it out.
  RawReply own = call(service, "POST", "/v1/agents/" + planned + "/protocol", writer, R"({"steps":[]})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(strings_at(body_of(own), "outputs").at(0).rfind("search:nothing matches -> ", 0), 0u) << own.body;
}

// `n` steps of the action, each with its position in the payload.
std::string steps_of(std::string_view action, size_t n) {
  // Builds a JSON array: for "x" and 2, the payloads are "step 0" and "step 1"; for 0 it is "[]".
  // The action is inserted as it stands, so it must not need JSON escaping.
  std::string steps;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) steps += ',';
    steps += R"({"action":")" + std::string(action) + R"(","payload":"step )" + std::to_string(i) + R"("})";
  }
  return "[" + steps + "]";
}

// A run of the most steps it may have runs them all in order, over many
// chunks; one more step is refused before anything is stored, in a run and
// in a spawned protocol alike.
TEST(AgentsHttp, ProtocolStepsAreBoundedAndRunInOrder) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string id = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");
  const std::string run = "/v1/agents/" + id + "/protocol";

  // "x" is no known action, so 10,000 steps give 10,000 output lines without a single engine call.
  RawReply r = call(service, "POST", run, writer, R"({"steps":)" + steps_of("x", 10000) + "}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const std::vector<std::string> lines = strings_at(body_of(r), "outputs");
  ASSERT_EQ(lines.size(), 10000u);
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "skipped action x") << i;

  // The whole record is kept as text, so any change the refused run made, to the status, the time
  // or the output, would show in the comparison below.
  const std::string before = call(service, "GET", "/v1/agents/" + id, writer).body;
  expect_error(call(service, "POST", run, writer, R"({"steps":)" + steps_of("store", 10001) + "}"), 422,
               "BAD_REQUEST", "too many steps (limit 10000)");
  EXPECT_EQ(call(service, "GET", "/v1/agents/" + id, writer).body, before);
  // The refused steps were all stores. An empty hot buffer shows that the count was checked before
  // the first of them ran.
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/brain/status", writer)), "hot_buffer"), "0");

  expect_error(service.post("/v1/agents", R"({"name":"n","role":"r","goal":"g","protocol":)" +
                                              steps_of("x", 10001) + "}",
                            bearer(writer)),
               422, "BAD_REQUEST", "too many steps (limit 10000)");
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", writer)), "count"), "1");

  // A protocol of 1 MiB as the record writes it is kept; one byte more is refused.
  auto protocol_of_size = [](size_t bytes) {
    // The frame is 29 bytes long, so a protocol of 1,048,576 bytes gets 1,048,547 letters of
    // payload. `bytes` must be at least 29, because the unsigned subtraction would wrap around
    // below that.
    const std::string frame = R"([{"action":"x","payload":""}])";
    return R"([{"action":"x","payload":")" + std::string(bytes - frame.size(), 'p') + R"("}])";
  };
  const std::string spawn_head = R"({"name":"n","role":"r","goal":"g","protocol":)";
  expect_error(service.post("/v1/agents", spawn_head + protocol_of_size(1024 * 1024 + 1) + "}", bearer(writer)), 422,
               "BAD_REQUEST", "protocol too large (limit 1048576)");
  // Still the one agent from the start of the test: the refused protocol left nothing behind.
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", writer)), "count"), "1");
  EXPECT_EQ(service.post("/v1/agents", spawn_head + protocol_of_size(1024 * 1024) + "}", bearer(writer)).status, 201);
}

// An agent's name, role, goal and edge hold 64 KiB together, counted in
// bytes; one byte more is refused whichever field holds it, and nothing is
// registered.
TEST(AgentsHttp, AProfileHoldsAtMost64KiB) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  // "é" is two bytes: 16,384 of them are 32 KiB.
  std::string wide;
  for (int i = 0; i < 16384; ++i) wide += "\xC3\xA9";
  const std::string quarter(16384, 'q');
  // Makes a profile of exactly the limit: 32,768 bytes of name, 16,384 of role, 16,383 of goal and
  // 1 of edge are 65,536. The field named by `extra_on` gets one byte more, for 65,537.
  auto spawn_body = [&](const std::string& extra_on) {
    auto field = [&](const char* name, const std::string& text) {
      return std::string("\"") + name + "\":\"" + text + (extra_on == name ? "x" : "") + "\"";
    };
    return "{" + field("name", wide) + "," + field("role", quarter) + "," + field("goal", quarter.substr(1)) + "," +
           field("edge", "e") + "}";
  };
  for (const char* field : {"name", "role", "goal", "edge"}) {
    SCOPED_TRACE(field);
    // Counted in characters the profile would be only about 49,153 long and well within the limit,
    // so these refusals also show that bytes are counted.
    expect_error(service.post("/v1/agents", spawn_body(field), bearer(writer)), 422, "BAD_REQUEST",
                 "profile too large (limit 65536)");
  }
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", writer)), "count"), "0");

  RawReply kept = service.post("/v1/agents", spawn_body(""), bearer(writer));
  ASSERT_EQ(kept.status, 201) << kept.body.substr(0, 200);
  const json::value agent = body_of(call(service, "GET", "/v1/agents/" + text_at(body_of(kept), "id"), writer));
  // The two-byte characters come back complete, so the name was neither cut nor re-encoded.
  EXPECT_EQ(agent.at("profile").at("name").as_string(), wide);
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", writer)), "count"), "1");
}

// The eight owners' phase takes as long as the machine needs: every request
// after it comes on a connection opened after it.
TEST(AgentsHttp, AgentsPerOwnerAndInAllAreBounded) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read", "write"});
  const std::string bob = service.token("bob", {"read", "write"});
  const std::string spawn_body = R"({"name":"n","role":"r","goal":"g"})";
  std::string first, second;
  {
    KeepAlive a(service, alice);
    for (int i = 0; i < 1000; ++i) {
      RawReply r = a.call("POST", "/v1/agents", spawn_body);
      ASSERT_EQ(r.status, 201) << i << " " << r.body;
      // The first agent is deleted below to make room for its owner, the second at the end to make
      // room in the whole registry.
      if (i == 0) first = text_at(body_of(r), "id");
      if (i == 1) second = text_at(body_of(r), "id");
    }
    expect_error(a.call("POST", "/v1/agents", spawn_body), 422, "BAD_REQUEST", "too many agents (limit 1000)");
    // A listing longer than one chunk ends its connection: it comes on its own.
    EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", alice)), "count"), "1000");
    // Another owner has a bound of its own; a deleted agent makes room.
    EXPECT_EQ(service.post("/v1/agents", spawn_body, bearer(bob)).status, 201);
    EXPECT_EQ(a.call("DELETE", "/v1/agents/" + first).status, 204);
    EXPECT_EQ(a.call("POST", "/v1/agents", spawn_body).status, 201);
    // The deletion opened exactly one place, and the spawn before this line took it.
    expect_error(a.call("POST", "/v1/agents", spawn_body), 422, "BAD_REQUEST", "too many agents (limit 1000)");
  }

  // 10,000 agents in all, whatever their owners: eight more owners fill
  // theirs, bob the rest; a new owner is then refused until one is deleted.
  std::vector<std::thread> owners;
  // The threads only count their successes, because a fatal assertion inside a lambda would leave
  // just that lambda. The total is checked once they have ended.
  std::atomic<int> spawned{0};
  for (int o = 0; o < 8; ++o) {
    owners.emplace_back([&, o] {
      KeepAlive c(service, service.token("owner" + std::to_string(o), {"read", "write"}));
      for (int i = 0; i < 1000; ++i) spawned += c.call("POST", "/v1/agents", spawn_body).status == 201 ? 1 : 0;
    });
  }
  // All threads are joined before the next assertion: leaving the test with a joinable std::thread
  // would end the whole process.
  for (std::thread& t : owners) t.join();
  ASSERT_EQ(spawned.load(), 8000);
  KeepAlive b(service, bob);
  // Alice has 1000 agents, bob 1 and the eight owners 8000, which makes 9001. Bob's 999 more bring
  // the registry to 10,000 and bob to his own limit of 1000.
  for (int i = 0; i < 999; ++i) ASSERT_EQ(b.call("POST", "/v1/agents", spawn_body).status, 201) << i;
  KeepAlive carol(service, service.token("carol", {"read", "write"}));
  // Carol owns no agent, so only the limit on the whole registry can refuse her; the message names
  // 10000 and not 1000.
  expect_error(carol.call("POST", "/v1/agents", spawn_body), 422, "BAD_REQUEST", "too many agents (limit 10000)");
  EXPECT_EQ(text_at(body_of(carol.call("GET", "/v1/agents")), "count"), "0");
  // Alice's deletion leaves 9999 agents, and carol's spawn takes the free place: room in the
  // registry is not tied to the owner who gave it up.
  EXPECT_EQ(KeepAlive(service, alice).call("DELETE", "/v1/agents/" + second).status, 204);
  EXPECT_EQ(carol.call("POST", "/v1/agents", spawn_body).status, 201);
}

TEST(AgentsHttp, TheDreamLogKeepsTheNewestEntries) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string id = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");
  KeepAlive c(service, writer);
  // The bound is inclusive, so this makes 10,001 dreams, numbered 0 to 10000, one more than the
  // log holds.
  for (int i = 0; i <= 10000; ++i) {
    RawReply r = c.call("POST", "/v1/agents/" + id + "/dream", R"({"store":false,"prompt":")" + std::to_string(i) + R"("})");
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
  }
  const std::vector<std::string> log = strings_at(body_of(c.call("GET", "/v1/agents/" + id)), "dream_log");
  ASSERT_EQ(log.size(), 10000u);
  // Only the oldest entry, prompt 0, was dropped. The order of the others is unchanged, with the
  // newest last.
  EXPECT_EQ(log.front(), "[dream] agent=n role=r goal=g prompt=1");
  EXPECT_EQ(log.back(), "[dream] agent=n role=r goal=g prompt=10000");
}

// Agent requests are served while a long run of another agent's engine
// calls is in progress: none waits for the run, which records itself only
// at its end.
TEST(AgentsHttp, AgentRequestsAreServedWhileARunIsInProgress) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string id = spawn(service, writer, R"({"name":"n","role":"r","goal":"g"})");
  RawReply run;
  // The thread writes `run`, and the test reads it only after join, so no lock is needed. The run
  // has 2000 real stores, which keep it busy while the requests below are made.
  std::thread runner([&] {
    run = call(service, "POST", "/v1/agents/" + id + "/protocol", writer,
               R"({"steps":)" + steps_of("store", 2000) + "}");
  });
  // The run has begun once its first memory is in the hot buffer.
  for (;;) {
    const json::value status = body_of(call(service, "GET", "/v1/brain/status", writer));
    if (text_at(status, "hot_buffer") != "0") break;
  }
  const std::string other = spawn(service, writer, R"({"name":"o","role":"r","goal":"g"})");
  // Memories are already stored, yet the status is still "ready". A finished run would show
  // "protocol_complete", so this check also proves that the run is still going on.
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents/" + id, writer)), "status"), "ready");
  EXPECT_EQ(text_at(body_of(call(service, "GET", "/v1/agents", writer)), "count"), "2");
  EXPECT_EQ(call(service, "DELETE", "/v1/agents/" + other, writer).status, 204);
  // The checks before this line are EXPECTs, which do not return early, so the thread is joined
  // whatever they find.
  runner.join();
  ASSERT_EQ(run.status, 200) << run.body.substr(0, 200);
  const std::vector<std::string> lines = strings_at(body_of(run), "outputs");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back().rfind("store -> ", 0), 0u) << lines.back();
  const json::value agent = body_of(call(service, "GET", "/v1/agents/" + id, writer));
  EXPECT_EQ(text_at(agent, "status"), "protocol_complete");
  // The record now holds the last line of this run, written when the run ended.
  EXPECT_EQ(text_at(agent, "last_output"), lines.back());
}

TEST(AgentsHttp, ProtocolSearchOfAScopedTokenSeesOnlyItsUser) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string alice = service.token("alice", {"read", "write"});
  const std::string bob = service.token("bob", {"read", "write"});
  // The search below uses this very content as its query, so bob's memory would be an obvious hit
  // if the search were not limited to alice.
  ASSERT_EQ(service.post("/v1/memory", R"({"content":"bob secret plan","modality":"text"})", bearer(bob)).status, 201);
  const std::string id = spawn(service, alice, R"({"name":"a","role":"r","goal":"g"})");
  RawReply r = call(service, "POST", "/v1/agents/" + id + "/protocol", alice,
                    R"({"steps":[{"action":"search","payload":"bob secret plan"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing follows the arrow: a search without hits still gives its output line, with an empty
  // summary.
  EXPECT_EQ(strings_at(body_of(r), "outputs"), std::vector<std::string>{"search:bob secret plan -> "});
}

// ---------------------------------------------------------------------------
// Maintenance

const char* const kMaintenancePaths[] = {"/maintenance/compact/episodic", "/maintenance/compact/semantic",
                                         "/maintenance/compact/graph", "/maintenance/recover_from_wal"};

TEST(MaintenanceHttp, SwitchedOffByDefault) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string admin = service.token("root", {"read", "admin"});
  // The token has the admin capability, so the 503 comes from the switch and not from a missing
  // right.
  for (const char* path : kMaintenancePaths) {
    RawReply r = call(service, "POST", path, admin);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body,
              R"({"error_code":"MAINTENANCE_DISABLED","message":"maintenance operations are disabled by default until )"
              R"(the maintenance path is hardened","hint":"Set VELMORINTH_ENABLE_MAINTENANCE=1 only if you explicitly )"
              R"(want the experimental maintenance endpoints."})")
        << path;
  }
}

// Which environments switch the routes on; fast development mode answers
// success before any check.
TEST(MaintenanceHttp, SwitchValuesAndFastDevelopment) {
  struct Case {
    std::string env;
    int status;
  };
  // "yes" and "2" look like consent but are not on-values, so the routes stay off; "TRUE" counts
  // because case is ignored.
  const Case cases[] = {{"VELMORINTH_ENABLE_MAINTENANCE=yes", 503},
                        {"VELMORINTH_ENABLE_MAINTENANCE=2", 503},
                        {"VELMORINTH_ENABLE_MAINTENANCE=TRUE", 200},
                        {"VELMORINTH_FAST_DEV=1", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    // Each case starts a service of its own, because the variable is handed over in the
    // environment the process starts with.
    StoreService service({c.env});
    ASSERT_TRUE(service.started());
    // In fast development mode even a token without "admin" gets success.
    const std::string token = service.token("u1", c.env.rfind("VELMORINTH_FAST_DEV", 0) == 0
                                                      ? std::vector<std::string>{"read"}
                                                      : std::vector<std::string>{"read", "admin"});
    RawReply r = call(service, "POST", "/v1/maintenance/compact/graph", token);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST(MaintenanceHttp, SwitchedOnAdminsOnly) {
  StoreService service({"VELMORINTH_ENABLE_MAINTENANCE=True"});
  ASSERT_TRUE(service.started());
  const std::string admin = service.token("root", {"read", "admin"});
  const std::string writer = service.token("u1", {"read", "write"});
  for (const char* path : kMaintenancePaths) {
    // Each path is tried under "/v1" and at the root. The prefix is a std::string because two C
    // strings could not be joined with +.
    for (const std::string prefix : {"/v1", ""}) {
      RawReply ok = call(service, "POST", prefix + path, admin);
      EXPECT_EQ(ok.status, 200) << prefix << path << " " << ok.body;
      EXPECT_EQ(ok.body, R"({"status":"ok"})");
      // The routes are switched on here, so the refusal rests on the capability alone; being able
      // to write is not enough.
      expect_error(call(service, "POST", prefix + path, writer), 403, "ADMIN_REQUIRED", "admin capability required");
    }
  }
}

TEST(MaintenanceHttp, RecoveryBesideRunningStoresLosesNoAcknowledgedStore) {
  StoreService service({"VELMORINTH_ENABLE_MAINTENANCE=1"});
  ASSERT_TRUE(service.started());
  const std::string admin = service.token("root", {"read", "write", "admin"});
  std::vector<std::string> before;
  // These ten are acknowledged before any recovery starts; the writer thread below adds others
  // that overlap with the recoveries.
  for (int i = 0; i < 10; ++i) {
    RawReply r = service.post("/v1/memory", R"({"content":"before )" + std::to_string(i) + R"(","modality":"text"})",
                              bearer(admin));
    ASSERT_EQ(r.status, 201) << r.body;
    before.push_back(text_at(body_of(r), "id"));
  }
  std::atomic<bool> stop{false};
  std::vector<std::string> during;
  std::thread writer([&] {
    // Goes on until told to stop, but for at least five rounds, so there are stores to check even
    // when the three recoveries finish quickly.
    for (int i = 0; !stop.load() || i < 5; ++i) {
      RawReply r = service.post(
          "/v1/memory", R"({"content":"during )" + std::to_string(i) + R"(","modality":"text"})", bearer(admin));
      // Only a 201 is a promise to keep the memory, so only those ids are looked up later. A store
      // that is refused meanwhile is not counted as lost.
      if (r.status == 201) during.push_back(text_at(body_of(r), "id"));
    }
  });
  for (int round = 0; round < 3; ++round) {
    RawReply r = call(service, "POST", "/v1/maintenance/recover_from_wal", admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  stop = true;
  // After the join `during` no longer changes and can be read without a lock.
  writer.join();
  // Guards the loop below against passing on an almost empty list, should most of the overlapping
  // stores have been refused.
  EXPECT_GE(during.size(), 5u);
  for (const auto& ids : {before, during}) {
    for (const std::string& id : ids) {
      RawReply got = call(service, "GET", "/v1/memory/" + id, admin);
      EXPECT_EQ(got.status, 200) << id << " " << got.body;
    }
  }
}

}  // namespace
