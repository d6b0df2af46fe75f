// The memory store routes over real HTTP against the running executable.
// What a store left in the engine is read after the service has stopped, by
// opening the engine on the same data folder (the log is replayed).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/history.hpp"
#include "store_service.hpp"

using velmorinth_service::testing::bearer;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::overflowing_norm_vector;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;

namespace {

// Parses the body anew on each call and turns one top-level member into text: a string comes back
// bare, anything else in its JSON form, so the number 2 compares as "2" and an array as
// ["email","phone"]. A missing key gives "<absent>", which makes a comparison fail with a readable
// value instead of throwing. A body that is not valid JSON does throw, which ends the test.
std::string field(const RawReply& r, std::string_view key) {
  const boost::json::value v = boost::json::parse(r.body);
  const auto* member = v.as_object().if_contains(key);
  if (member == nullptr) return "<absent>";
  return member->is_string() ? std::string(member->as_string()) : boost::json::serialize(*member);
}

// What the engine holds after the service stopped.
struct Stored {
  // Stays null when the reopening failed; get() and count() dereference it and need it set.
  std::shared_ptr<brain_core::MasEngine> engine;

  // Stops the service before opening the engine on the same configuration, so a test has to finish
  // its HTTP requests before it builds a Stored. Replies already held remain usable, and ids are
  // often read from them afterwards.
  explicit Stored(StoreService& service) {
    service.stop();
    auto opened = brain_core::mas_new(service.config());
    // An ASSERT macro returns from the enclosing function and does not compile in a constructor,
    // so a failed open is recorded here and the constructor runs on with a null engine.
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error());
    if (opened) engine = *opened;
  }
  // Text that does not parse as a memory id and an id for which the engine yields no hit both end
  // as nullopt. Callers therefore test has_value() before they look into the record.
  std::optional<brain_core::RecallHit> get(const std::string& id) const {
    auto parsed = brain_core::MemoryId::parse(id);
    if (!parsed) return std::nullopt;
    auto hit = brain_core::mas_get_memory(*engine, *parsed);
    if (!hit) return std::nullopt;
    return *hit;
  }
  // Gives "<missing>" for an unknown id, so that a comparison prints it in place of dereferencing
  // an empty optional.
  std::string text(const std::string& id) const {
    auto hit = get(id);
    return hit ? std::string(hit->content.begin(), hit->content.end()) : "<missing>";
  }
  // Counts the records of the whole engine, whoever owns them. The temporary from lock() lives
  // until the end of the full expression, so the size is read while it still exists.
  size_t count() const { return engine->records.lock()->size(); }
};

// Compares whole tags, byte for byte: "person:ann" does not match "person:anna", nor "pii" the tag
// "pii:email".
bool has_tag(const brain_core::RecallHit& hit, std::string_view tag) {
  for (const auto& t : hit.record.tags) {
    if (t == tag) return true;
  }
  return false;
}

}  // namespace

// Sends bodies that mostly break several rules at once, so the error code shows which check ran
// first: user id, then write capability, then modality. Faulty vectors follow, then one good store
// as a control, and the final count proves that the refusals left nothing in the engine.
TEST(MemoryStoreHttp, ChecksComeInOrderAndRefusalsLeaveNothing) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string reader = service.token("u1", {"read"});
  const std::string writer = service.token("u1", {"read", "write"});
  // "admin" lets the token name another user but does not stand in for "write": its case below
  // names u2 and gets NO_WRITE, not USER_ID_MISMATCH.
  const std::string admin_reader = service.token("u1", {"read", "admin"});

  struct Case {
    std::string token;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // The first case breaks three rules together (foreign user, no write capability, unknown
  // modality) and the second drops the foreign user, so each expected code pins one step of the
  // order. In the fourth, "Video" comes back as "video": the message carries the lower-cased name.
  const Case cases[] = {
      // another user's id is refused before the write test and the modality
      {reader, R"({"content":"x","modality":"video","user_id":"u2"})", 403, "USER_ID_MISMATCH", "user_id mismatch"},
      // the write test before the modality
      {reader, R"({"content":"x","modality":"video"})", 403, "NO_WRITE", "missing write capability"},
      {admin_reader, R"({"content":"x","modality":"text","user_id":"u2"})", 403, "NO_WRITE",
       "missing write capability"},
      {writer, R"({"content":"x","modality":"Video"})", 400, "INVALID_MODALITY", "unknown modality: video"},
      // a number beyond the 32-bit range arrives as infinity
      {writer, R"({"content":"x","modality":"text","embedding":[0.5,1e39]})", 400, "UNKNOWN",
       "embedding values must be finite"},
      // finite values whose squared norm overflows
      {writer, R"({"content":"x","modality":"text","embedding":)" + overflowing_norm_vector() + "}", 400, "UNKNOWN",
       "embedding norm must be finite"},
  };
  for (const Case& c : cases) {
    // Six cases over three routes make 18 refused posts. The routes must agree on status, code and
    // message; fields are read by key because the smart route's refusals carry a further member.
    for (std::string path : {"/v1/memory", "/memory", "/memory/smart"}) {
      RawReply r = service.post(path, c.body, bearer(c.token));
      EXPECT_EQ(r.status, c.status) << path << " " << c.body << " " << r.body;
      EXPECT_EQ(field(r, "error_code"), c.code) << path << " " << c.body;
      EXPECT_EQ(field(r, "message"), c.message) << path << " " << c.body;
    }
  }
  // The text store takes a vector too.
  for (const auto& [vector, message] : {std::pair<std::string, std::string>{"[0.5,1e39]", "embedding values must be finite"},
                                        {overflowing_norm_vector(), "embedding norm must be finite"}}) {
    // 1e39 lies above the largest finite 32-bit float, about 3.4e38, so it fails on the value
    // itself. The other vector has finite values and fails only once they are squared and summed,
    // hence the two different messages.
    RawReply r = service.post("/v1/mas/store",
                              R"({"content":"x","modality":"text","tags":[],"embedding":)" + vector + "}", bearer(writer));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(field(r, "message"), message);
  }
  // Has to be read before the accepted store below: the name must be absent from the text
  // altogether, not merely present with the value zero.
  auto metrics = service.request("GET", "/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->body.find("brain_memory_stored"), std::string::npos) << metrics->body;

  // The control store. Without it a count of zero would also fit a service that stores nothing at
  // all. The upper-case name shows that modality names ignore case.
  RawReply ok = service.post("/v1/memory", R"({"content":"a first memory","modality":"TEXT"})", bearer(writer));
  ASSERT_EQ(ok.status, 201) << ok.body;
  Stored stored(service);
  EXPECT_EQ(stored.count(), 1u);  // the refused stores left no record
}

// The engine's durable-write backlog is in both forms of the metrics reply;
// the key-value stores' block misses in its text.
TEST(MemoryStoreHttp, MetricsExportTheDurableWriteBacklog) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  for (const char* text : {"the backlog's first memory", "an unrelated second note about trains"}) {
    // The text is spliced into the JSON without escaping. The apostrophe in the first text is
    // harmless there, while a double quote or a backslash would break the body.
    RawReply r = service.post("/v1/memory", std::string(R"({"modality":"text","content":")") + text + R"("})", bearer(writer));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // The Accept header asks for the JSON form; the request to /metrics further down sends none and
  // is searched as text.
  auto json = service.request("GET", "/v1/metrics", {}, {{"Accept", "application/json"}});
  ASSERT_TRUE(json.has_value());
  ASSERT_EQ(json->status, 200);
  const boost::json::object m = boost::json::parse(json->body).as_object();
  for (const char* key : {"pending_writes", "backlog_peak", "backlog_waits", "backlog_wait_ms", "backlog_wait_max_ms"}) {
    EXPECT_TRUE(m.contains(key)) << key << " " << json->body;
  }
  // Every store raised the backlog before its writes ended; none waited for room.
  EXPECT_GE(m.at("backlog_peak").to_number<uint64_t>(), 1u) << json->body;
  // Two stores were sent, and how many of their writes have ended by now depends on timing, so the
  // test sets an upper bound instead of an exact number.
  EXPECT_LE(m.at("pending_writes").to_number<uint64_t>(), 2u) << json->body;
  EXPECT_EQ(m.at("backlog_waits").to_number<uint64_t>(), 0u) << json->body;
  EXPECT_EQ(m.at("backlog_wait_max_ms").to_number<double>(), 0.0) << json->body;
  // The summary keeps its keys in byte order.
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so the keys come out as the reply listed
  // them. Sorting on the service's side is thus what is_sorted tests, not an effect of parsing.
  for (const auto& kv : m) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << json->body;

  auto text = service.request("GET", "/metrics");
  ASSERT_TRUE(text.has_value());
  // The needle encloses the name between "# TYPE " and " gauge", so a longer metric name that
  // merely begins with it cannot satisfy the search. The two block-miss gauges are looked for in
  // this form alone.
  for (const char* gauge : {"brain_pending_writes", "brain_backlog_peak", "brain_backlog_waits", "brain_backlog_wait_ms",
                            "brain_backlog_wait_max_ms", "brain_kv_filter_block_misses", "brain_kv_index_block_misses"}) {
    EXPECT_NE(text->body.find(std::string("# TYPE ") + gauge + " gauge"), std::string::npos) << gauge << "\n"
                                                                                              << text->body;
  }
  // The key-value block misses come by store.
  EXPECT_NE(text->body.find("brain_kv_filter_block_misses{store=\""), std::string::npos) << text->body;
}

// Compares two stores: one through /v1/memory with everything in its body, one through /memory
// with the session in a header. Reply members and headers are checked first, then the records,
// since the user id and the tags show up only there.
TEST(MemoryStoreHttp, SingleStoreReplyHeadersAndScopeFill) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  // The tag "person:u1" has three possible sources here: the body's own tags, "who" in the
  // context, and the token's user. The tag count further down tells which of them add one.
  RawReply r = service.post("/v1/memory",
                            R"({"content":"Ann likes green tea","modality":"text","tags":["person:u1","t"],
                                "context":{"who":"u1","b":1,"a":[0.7,true]},"embedding":[1,2,3],
                                "session_id":"s1","importance":0.7})",
                            bearer(writer));
  ASSERT_EQ(r.status, 201) << r.body;
  auto reply = boost::json::parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : reply) keys.emplace_back(kv.key());
  // Comparing vectors fixes the order of the members as well as their names, and any additional
  // member would fail the test too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "memory_id", "layer", "primary_emotion", "valence", "arousal",
                                            "importance"}));
  EXPECT_EQ(reply.at("id"), reply.at("memory_id"));
  // The 32-bit value nearest to 0.7 is about 0.699999988, so printing it as a double would show a
  // long tail of digits. The closing brace in the needle also pins importance as the last member.
  EXPECT_NE(r.body.find(R"("importance":0.7})"), std::string::npos) << r.body;  // read back, shortest 32-bit form
  EXPECT_EQ(r.header("X-OCMP-Version"), "1");
  EXPECT_EQ(r.header("X-Embedding-Fitted"), "true");  // 3 values against 16
  EXPECT_EQ(r.header("X-Session-ID"), "s1");
  EXPECT_TRUE(r.header("X-Emotional-Valence").has_value());
  EXPECT_TRUE(r.header("X-Request-ID").has_value());

  // Session from the header; a missing vector is never "fitted".
  RawReply h = service.post("/memory", R"({"content":"second note","modality":0})",
                            bearer(writer, {{"X-Session-ID", "s9"}}));
  ASSERT_EQ(h.status, 201) << h.body;
  EXPECT_EQ(h.header("X-Session-ID"), "s9");
  EXPECT_FALSE(h.header("X-Embedding-Fitted").has_value());
  EXPECT_FALSE(h.header("X-Request-ID").has_value());  // the root copy has no request context

  const std::string id = field(r, "id");
  const std::string second = field(h, "id");
  Stored stored(service);
  auto hit = stored.get(id);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->record.user_id, "u1");  // filled from the scoped token
  // Body tags kept, "who" appends again, the user's tag not a second time.
  size_t person = 0;
  // Each match adds one. The body's tag and the one from "who" give 2; a sum of 1 would mean that
  // "who" was merged with the body's tag, and 3 that the token's user had added its own.
  for (const auto& t : hit->record.tags) person += t == "person:u1";
  EXPECT_EQ(person, 2u);
  EXPECT_TRUE(has_tag(*hit, "t"));
  auto s9 = stored.get(second);
  ASSERT_TRUE(s9.has_value());
  EXPECT_EQ(s9->record.session_id, "s9");
}

// Runs two services, one in ordinary mode and one in fast mode, because the modes read the
// idempotency key from different places. Each block has its own StoreService, so no key recorded
// in the first can answer in the second.
TEST(MemoryStoreHttp, BodyKeyWinsInTheEngineHeaderKeyInFastMode) {
  {
    StoreService service;
    ASSERT_TRUE(service.started());
    const std::string writer = service.token("u1", {"read", "write"});
    const std::string body_k1 = R"({"content":"keyed memory one","modality":"text","idempotency_key":"k1"})";
    // Sends two keys that disagree, k1 in the body and k2 in the header. The requests after it
    // find out which of them was recorded.
    RawReply first = service.post("/v1/memory", body_k1, bearer(writer, {{"Idempotency-Key", "k2"}}));
    ASSERT_EQ(first.status, 201) << first.body;
    RawReply again = service.post("/v1/memory", body_k1, bearer(writer));
    EXPECT_EQ(field(again, "id"), field(first, "id"));  // recorded under k1
    // The text differs from the first one, so the content cannot lead back to the first memory and
    // only a recorded k2 could.
    RawReply by_header = service.post("/v1/memory", R"({"content":"another text entirely","modality":"text"})",
                                      bearer(writer, {{"Idempotency-Key", "k2"}}));
    ASSERT_EQ(by_header.status, 201);
    EXPECT_NE(field(by_header, "id"), field(first, "id"));  // k2 was never recorded
    // A third text under k1, this time in a header and on the text store. As the content matches
    // nothing before it, the first id can come back only through the key, which also shows that
    // both routes share their recorded keys.
    RawReply text_store = service.post(
        "/v1/mas/store", R"({"content":"yet another text","modality":"text","embedding":[],"tags":[]})",
        bearer(writer, {{"X-Idempotency-Key", "k1"}}));
    EXPECT_EQ(field(text_store, "memory_id"), field(first, "id"));  // header fallback of the text store
  }
  {
    StoreService service({"VELMORINTH_FAST_DEV=1"});
    ASSERT_TRUE(service.started());
    const std::string reader = service.token("u1", {"read"});
    const std::string body_k1 = R"({"content":"fast memory","modality":"hologram","idempotency_key":"k1"})";
    // fast mode: no write test, no modality test
    RawReply first = service.post("/v1/memory", body_k1, bearer(reader, {{"Idempotency-Key", "k2"}}));
    ASSERT_EQ(first.status, 201) << first.body;
    // The reply carries fixed values instead of an analysis of the text: emotion "None", valence
    // and arousal 0.0, and importance 0.5, although the request gave no importance.
    EXPECT_EQ(field(first, "primary_emotion"), "None");
    EXPECT_NE(first.body.find(R"("valence":0.0,"arousal":0.0,"importance":0.5})"), std::string::npos) << first.body;
    EXPECT_FALSE(first.header("X-OCMP-Version").has_value());
    // Text and body key both equal those of the first request, and still a new id is expected. In
    // this mode neither of them leads back to the earlier memory.
    RawReply body_only = service.post("/v1/memory", body_k1, bearer(reader));
    EXPECT_NE(field(body_only, "id"), field(first, "id"));  // the body key is not consulted
    // k2 was recorded from Idempotency-Key and is found here through X-Idempotency-Key, so the two
    // header names lead to the same key. The different text, and the first id in the reply, show
    // that the content plays no part.
    RawReply by_header = service.post("/v1/memory", R"({"content":"other","modality":"text"})",
                                      bearer(reader, {{"X-Idempotency-Key", "k2"}}));
    EXPECT_EQ(field(by_header, "id"), field(first, "id"));
    // scope still comes first
    RawReply other = service.post("/v1/memory", R"({"content":"x","modality":"text","user_id":"u2"})",
                                  bearer(reader));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(field(other, "error_code"), "USER_ID_MISMATCH");
  }
}

// The smart route differs from the plain one in its reply, with members in sorted order and
// numbers kept as text, and in what it adds to the record. The reply is checked over HTTP, the
// category and the tags in the reopened engine.
TEST(MemoryStoreHttp, SmartStoreSortsItsReplyAndKeepsNumberText) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  const std::string reader = service.token("", {"read"});
  // No category is sent, so the one found in the record later was derived from the text. "who" has
  // to become the tag "person:ann" even though "smart_store" is false beside it.
  RawReply r = service.post("/memory/smart",
                            R"({"content":"My sister lives in Oslo and likes tea","modality":"text","importance":0.7,
                                "context":{"smart_store":false,"who":"ann"}})",
                            bearer(writer, {{"X-Session-ID", "s3"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  // rfind with position 0 can match only at the very start, which makes this a prefix test; other
  // tests here use the same idiom. "action" before "arousal" fits the sorted order.
  EXPECT_EQ(r.body.rfind("{\"action\":\"created\",\"arousal\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(",\"layer\":0,\"memory_id\":"), std::string::npos) << r.body;
  // As a 32-bit float 0.7 is about 0.699999988, and the digits searched for are how that number
  // would begin if it were widened before printing.
  EXPECT_EQ(r.body.find("0.69999998"), std::string::npos) << r.body;  // numbers keep their text
  EXPECT_EQ(r.header("X-Session-ID"), "s3");
  EXPECT_EQ(r.header("X-OCMP-Version"), "1");

  // Gives neither a category nor an importance. Its record must end up with an empty category, so
  // the text is not forced into one.
  RawReply plain = service.post("/memory/smart", R"({"content":"I always drink tea","modality":"text"})",
                                bearer(writer));
  ASSERT_EQ(plain.status, 201) << plain.body;
  // A category in the request has to survive unchanged. The body also shows that a context which
  // is an array, not an object, does not make the store fail.
  RawReply kept = service.post("/memory/smart",
                               R"({"content":"Ann works nights","modality":"text","category":"travel",
                                   "memory_type":5,"context":["not","an","object"]})",
                               bearer(writer));
  ASSERT_EQ(kept.status, 201) << kept.body;

  RawReply refused = service.post("/memory/smart", R"({"content":"x","modality":"text"})", bearer(reader));
  EXPECT_EQ(refused.status, 403);
  // Even a refusal on this route says "action":"created", so a client has to judge by the status
  // or the error code and not by the action.
  EXPECT_EQ(refused.body, R"({"action":"created","error_code":"NO_WRITE","message":"missing write capability"})");

  Stored stored(service);
  auto first = stored.get(field(r, "id"));
  ASSERT_TRUE(first.has_value());
  // The category is optional, and an empty optional never equals a string, so this also fails when
  // no category was set.
  EXPECT_EQ(first->record.category, "personal/preference");
  EXPECT_TRUE(has_tag(*first, "person:ann"));
  auto second = stored.get(field(plain, "id"));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->record.category.has_value());
  auto third = stored.get(field(kept, "id"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->record.category, "travel");
}

namespace {

struct PiiCase {
  std::string content;
  int status;
};

// The personal-data table under one policy: stores three texts and returns
// the replies, then what the engine kept.
struct PiiRun {
  // One reply for each entry of kPiiTexts, in the same order.
  std::vector<RawReply> replies;
  // Runs parallel to the replies. A refused text keeps its place as nullopt, so one index fits the
  // texts, the replies and the hits.
  std::vector<std::optional<brain_core::RecallHit>> hits;
};

// The tests address these by position: 0 holds two kinds in separate places, 1 holds one number
// that counts as two kinds, and 2 must pass untouched under every policy.
const std::vector<std::string> kPiiTexts = {
    "mail ann@example.com or call 555-123-4567",  // email and phone
    "ssn 123-45-6789",                            // ssn and phone
    "nothing personal here",
};

// Starts a fresh service with the given environment, posts all texts, and only then stops it to
// read the records, as Stored ends the HTTP part. It returns a value, so a failed start can be
// recorded with EXPECT but not with ASSERT.
PiiRun run_pii(std::vector<std::string> env) {
  PiiRun run;
  StoreService service(std::move(env));
  EXPECT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  for (const std::string& text : kPiiTexts) {
    // The body is built as a JSON object and serialized, so the texts need no escaping by hand.
    // The tag "own" marks where the caller's tags stand in relation to those a policy adds.
    boost::json::object body{{"content", text}, {"modality", "text"}, {"embedding", boost::json::array{}},
                             {"tags", boost::json::array{"own"}}};
    run.replies.push_back(service.post("/v1/mas/store", boost::json::serialize(body), bearer(writer)));
  }
  Stored stored(service);
  for (const RawReply& r : run.replies) {
    // Looks up an id only for a stored text. A blocked reply has none, and nullopt is pushed for
    // it to keep the positions aligned.
    run.hits.push_back(r.status == 201 ? stored.get(field(r, "memory_id")) : std::nullopt);
  }
  return run;
}

// A missing record becomes a single "<missing>" tag, so at(0) stays valid and the comparisons fail
// with a visible value.
std::vector<std::string> tags_of(const std::optional<brain_core::RecallHit>& hit) {
  return hit ? hit->record.tags : std::vector<std::string>{"<missing>"};
}

}  // namespace

TEST(MemoryStoreHttp, PersonalDataUnderEachPolicy) {
  using Tags = std::vector<std::string>;
  {
    PiiRun run = run_pii({});  // unset: allow
    for (size_t i = 0; i < kPiiTexts.size(); ++i) {
      ASSERT_EQ(run.replies[i].status, 201) << run.replies[i].body;
      ASSERT_TRUE(run.hits[i].has_value());
      EXPECT_EQ(std::string(run.hits[i]->content.begin(), run.hits[i]->content.end()), kPiiTexts[i]);
      EXPECT_EQ(run.hits[i]->record.tags[0], "own");
      // std::count matches the whole tag, so this looks for the plain marker "pii" and not for
      // tags that begin with it.
      EXPECT_EQ(std::count(run.hits[i]->record.tags.begin(), run.hits[i]->record.tags.end(), "pii"), 0);
    }
    EXPECT_EQ(run.replies[0].header("X-OCMP-Version"), "1");
    EXPECT_TRUE(run.replies[0].header("X-Emotional-Valence").has_value());
  }
  {
    // The policy names in these blocks are spelled "Tag", "REDACT" and "block"; each takes effect,
    // so their case does not matter.
    PiiRun run = run_pii({"VELMORINTH_PII_POLICY=Tag"});
    ASSERT_EQ(run.replies[0].status, 201);
    auto t0 = tags_of(run.hits[0]);
    EXPECT_EQ(t0.at(0), "own");
    const Tags want0 = {"pii", "pii:email", "pii:phone"};
    // std::search wants the three tags next to each other and in this order, anywhere in the list.
    // Other tags may stand before or after the run but not within it.
    EXPECT_TRUE(std::search(t0.begin(), t0.end(), want0.begin(), want0.end()) != t0.end()) << ::testing::PrintToString(t0);
    auto t1 = tags_of(run.hits[1]);
    // The digits of the ssn match the phone rule too, so both kinds are listed, ssn first.
    const Tags want1 = {"pii", "pii:ssn", "pii:phone"};
    EXPECT_TRUE(std::search(t1.begin(), t1.end(), want1.begin(), want1.end()) != t1.end()) << ::testing::PrintToString(t1);
    auto t2 = tags_of(run.hits[2]);
    EXPECT_EQ(std::count(t2.begin(), t2.end(), "pii"), 0);
  }
  {
    PiiRun run = run_pii({"VELMORINTH_PII_POLICY=REDACT"});
    ASSERT_TRUE(run.hits[0].has_value());
    // Each match is replaced as a whole by one marker, and the words between the matches stay as
    // they were.
    EXPECT_EQ(std::string(run.hits[0]->content.begin(), run.hits[0]->content.end()),
              "mail [REDACTED] or call [REDACTED]");
    auto t0 = tags_of(run.hits[0]);
    // Under this policy the run opens with "pii:redacted" where tagging has "pii"; the kinds after
    // it are the same, so they are still known once the text is gone.
    const Tags want0 = {"pii:redacted", "pii:email", "pii:phone"};
    EXPECT_TRUE(std::search(t0.begin(), t0.end(), want0.begin(), want0.end()) != t0.end()) << ::testing::PrintToString(t0);
    ASSERT_TRUE(run.hits[1].has_value());
    // The number counts as ssn and as phone, yet one marker takes its place: two kinds found on
    // the same digits do not give two replacements.
    EXPECT_EQ(std::string(run.hits[1]->content.begin(), run.hits[1]->content.end()), "ssn [REDACTED]");
    ASSERT_TRUE(run.hits[2].has_value());
    EXPECT_EQ(std::string(run.hits[2]->content.begin(), run.hits[2]->content.end()), kPiiTexts[2]);
  }
  {
    PiiRun run = run_pii({"VELMORINTH_PII_POLICY=block"});
    EXPECT_EQ(run.replies[0].status, 422);
    EXPECT_EQ(field(run.replies[0], "error_code"), "PII_BLOCKED");
    EXPECT_EQ(field(run.replies[0], "message"), "PII detected; request blocked");
    // The kinds appear twice in the reply, joined by a bare comma in the hint and as a JSON array
    // in "pii_types", which field() returns in serialized form.
    EXPECT_EQ(field(run.replies[0], "hint"), "Detected: email,phone");
    EXPECT_EQ(field(run.replies[0], "pii_types"), R"(["email","phone"])");
    EXPECT_EQ(run.replies[1].status, 422);
    EXPECT_EQ(field(run.replies[1], "hint"), "Detected: ssn,phone");
    // Blocking is decided for each request by its text, so a text without personal data is still
    // stored under this policy.
    EXPECT_EQ(run.replies[2].status, 201);
  }
}

namespace {

// Builds one bulk entry by splicing, without escaping. "extra" goes in after the tags and must
// therefore begin with its own comma: content x with extra ,"user_id":"u2" ends in
// "tags":[],"user_id":"u2"}.
std::string bulk_item(const std::string& content, const std::string& extra = "") {
  return R"({"content":")" + content + R"(","modality":"text","embedding":[],"tags":[])" + extra + "}";
}

}  // namespace

// Covers how a batch counts and joins its items, and that a batch refused for one bad item stores
// none of them. The record count at the end relies on every request above it, so a new request in
// this test may change the expected total.
TEST(MemoryStoreHttp, BulkDuplicatesAndWholeBatchRefusals) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  // "write_l2" does not count as "write" for this route.
  const std::string almost = service.token("", {"read", "write_l2"});
  const std::string twins = "[" + bulk_item("the same words", R"(,"user_id":"a","session_id":"s")") + "," +
                            bulk_item("the same words", R"(,"user_id":"a","session_id":"s")") + "]";

  // Without "allow_duplicates" duplicates are allowed, so two equal items in one batch get two
  // ids.
  RawReply allowed = service.post("/v1/memory/bulk", R"({"memories":)" + twins + "}", bearer(writer));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(field(allowed, "stored"), "2");
  EXPECT_EQ(field(allowed, "unique_ids"), "2");
  EXPECT_EQ(allowed.body.rfind("{\"ids\":[\"", 0), 0u);

  RawReply refused = service.post("/v1/memory/bulk", R"({"allow_duplicates":false,"memories":)" + twins + "}",
                                  bearer(writer));
  ASSERT_EQ(refused.status, 200) << refused.body;
  // "stored" counts the items handled, "unique_ids" the distinct memories behind them. Both items
  // lead to one memory that existed already, which gives 2 and 1 although no record was added.
  EXPECT_EQ(field(refused, "stored"), "2");
  EXPECT_EQ(field(refused, "unique_ids"), "1");

  // The texts differ and only the key is shared, so the single id comes from the key and not from
  // similar content.
  const std::string keyed = "[" + bulk_item("one text", R"(,"idempotency_key":"bk")") + "," +
                            bulk_item("other text", R"(,"idempotency_key":"bk")") + "]";
  RawReply same_key = service.post("/memory/bulk", R"({"memories":)" + keyed + "}", bearer(writer));
  EXPECT_EQ(field(same_key, "unique_ids"), "1") << same_key.body;

  RawReply empty = service.post("/memory/bulk", R"({"memories":[]})", bearer(writer));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"ids":[],"stored":0,"unique_ids":0})");

  // The batch is empty and is still refused: the capability is tested whether or not there is
  // anything to store. The error code is "UNKNOWN" here, where the single store says "NO_WRITE".
  RawReply no_write = service.post("/memory/bulk", R"({"memories":[]})", bearer(almost));
  EXPECT_EQ(no_write.status, 403);
  EXPECT_EQ(no_write.body, R"({"error_code":"UNKNOWN","message":"missing write capability"})");

  // Fifty valid items come before the faulty one. If the batch were stored item by item while
  // being checked, they would show up in the final count.
  std::string long_batch = "[";
  for (int i = 0; i < 50; ++i) long_batch += bulk_item("item number " + std::to_string(i)) + ",";
  long_batch += R"({"content":"last","modality":"Video","embedding":[],"tags":[]}])";
  RawReply bad_last = service.post("/memory/bulk", R"({"memories":)" + long_batch + "}", bearer(writer));
  // An unknown modality gives 422 and BAD_REQUEST in a batch, while the single store answers the
  // same name with 400 and INVALID_MODALITY.
  EXPECT_EQ(bad_last.status, 422);
  EXPECT_EQ(bad_last.body,
            R"({"error_code":"BAD_REQUEST","message":"unknown modality: video",)"
            R"("hint":"supported modalities: text, image, audio, multimodal, sensor"})");
  // The first item is valid, so this too shows that the vectors of all items are checked before
  // anything is stored.
  RawReply infinite = service.post(
      "/memory/bulk", R"({"memories":[)" + bulk_item("fine") + R"(,{"content":"x","modality":"text","embedding":[1e39],"tags":[]}]})",
      bearer(writer));
  EXPECT_EQ(infinite.status, 400);
  EXPECT_EQ(field(infinite, "message"), "embedding values must be finite");
  RawReply overflowing = service.post("/memory/bulk",
                                      R"({"memories":[)" + bulk_item("fine") +
                                          R"(,{"content":"x","modality":"text","embedding":)" +
                                          overflowing_norm_vector() + R"(,"tags":[]}]})",
                                      bearer(writer));
  EXPECT_EQ(overflowing.status, 400);
  EXPECT_EQ(field(overflowing, "message"), "embedding norm must be finite");

  Stored stored(service);
  // Two twins, then none new (both near duplicates of the first twin), one
  // for the shared key; the refused batches stored nothing.
  EXPECT_EQ(stored.count(), 3u);
}

// A modality is a name (any ASCII case), which maps to its code 0-4, or any
// integer code 0-255, kept as it is, by every store route.
TEST(MemoryStoreHttp, ModalityNamesMapToTheirCodesAndAnyCodeIsKept) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  struct Case {
    // Raw JSON that is spliced into the body: names bring their own quotes, numbers have none.
    std::string modality;
    uint8_t code;
  };
  // Names in three spellings and the same code given as a number, then 5 and 255, which lie beyond
  // the named codes and must come back unchanged.
  const std::vector<Case> cases = {{R"("text")", 0}, {R"("IMAGE")", 1}, {R"("Sensor")", 4},
                                   {"4", 4},         {"5", 5},          {"255", 255}};
  // Texts far apart, so that no store is taken for a near copy of another.
  const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember", "fjord"};
  // Pairs every id with the code its record must hold. The records are read after the loop,
  // because the service has to be stopped for that.
  std::vector<std::pair<std::string, uint8_t>> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.modality);
    // Puts the route and the word of the case into the text, so the 18 stores (six cases, three
    // routes) all have different contents.
    auto item = [&](std::string_view route) {
      return R"({"content":")" + std::string(route) + " " + words[i] + R"(","modality":)" + c.modality +
             R"(,"embedding":[],"tags":[]})";
    };
    RawReply single = service.post("/v1/memory", item("single"), bearer(writer));
    ASSERT_EQ(single.status, 201) << single.body;
    ids.emplace_back(field(single, "id"), c.code);
    RawReply text = service.post("/v1/mas/store", item("text"), bearer(writer));
    ASSERT_EQ(text.status, 201) << text.body;
    ids.emplace_back(field(text, "memory_id"), c.code);
    RawReply bulk = service.post("/v1/memory/bulk", R"({"memories":[)" + item("bulk") + "]}", bearer(writer));
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    // The bulk reply lists its ids in an array, and this batch has one item, so the first entry is
    // the one to keep.
    ids.emplace_back(std::string(boost::json::parse(bulk.body).at("ids").at(0).as_string()), c.code);
  }
  // A number beyond a code is no modality.
  RawReply over = service.post("/v1/memory", R"({"content":"x","modality":256})", bearer(writer));
  EXPECT_EQ(over.status, 422) << over.body;
  Stored stored(service);
  // Had two stores been joined into one memory, the engine would hold fewer records than there are
  // ids. The refused 256 must not add one either.
  EXPECT_EQ(stored.count(), ids.size());
  for (const auto& [id, code] : ids) {
    auto hit = stored.get(id);
    ASSERT_TRUE(hit.has_value()) << id;
    EXPECT_EQ(hit->record.modality, code) << id;
  }
}

// Stores arriving together reach the engine together; each must still see
// the ones before it as if stored one after another: one text sent by many
// callers at once is one memory, and so is one idempotency key.
TEST(MemoryStoreHttp, ConcurrentStoresSeeEachOtherAsSequentialStores) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  constexpr int kCallers = 24;
  // Sized before the threads start: each caller writes its own element, so the vector never grows
  // under them and needs no lock.
  std::vector<RawReply> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // "i" is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    callers.emplace_back([&, i] {
      // Even callers send one text; odd callers distinct texts under one key.
      const std::string body = i % 2 == 0
                                   ? R"({"content":"every caller sends these very same words","modality":"text"})"
                                   : R"({"content":"a text of its own, number )" + std::to_string(i) +
                                         R"(","modality":"text","idempotency_key":"shared-key"})";
      replies[static_cast<size_t>(i)] = service.post("/v1/memory", body, bearer(writer));
    });
  }
  for (auto& t : callers) t.join();
  // One set for each kind of caller: index 0 for the shared text, index 1 for the shared key.
  // Twelve replies go into each, and one id must remain.
  std::set<std::string> ids[2];
  for (int i = 0; i < kCallers; ++i) {
    // A caller whose store was joined to an earlier memory gets 201 as well, so the status does
    // not tell who came first.
    ASSERT_EQ(replies[static_cast<size_t>(i)].status, 201) << replies[static_cast<size_t>(i)].body;
    ids[i % 2].insert(field(replies[static_cast<size_t>(i)], "id"));
  }
  EXPECT_EQ(ids[0].size(), 1u);
  EXPECT_EQ(ids[1].size(), 1u);
  Stored stored(service);
  // 24 requests leave two records: one for the common text, one for the common key.
  EXPECT_EQ(stored.count(), 2u);
}

TEST(MemoryStoreHttp, RepliesOfConcurrentStoresEqualTheirMemoriesAndAreLogged) {
  // Stores at once, their replies finished side by side: every reply carries
  // what a GET of the same memory shows, and each memory has its log line.
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u7", {"read", "write"});
  constexpr size_t kCallers = 16;
  // Sixteen callers share four texts, so each text is sent four times with a different entry
  // number.
  static const char* kTexts[] = {"I am so happy and delighted about the trip", "I am furious and angry at the delay",
                                 "I feel sad and lonely without them", "The storm was frightening and scary"};
  std::vector<RawReply> replies(kCallers);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::string body = std::string(R"({"content":")") + kTexts[i % 4] + ", entry " + std::to_string(i) +
                         R"(","modality":"text")";
      // Even callers set an importance, odd ones leave it out. i % 9 + 1 stays within 1 to 9, so
      // one digit follows "0.": caller 8 sends 0.9, caller 10 sends 0.2.
      if (i % 2 == 0) body += R"(,"importance":0.)" + std::to_string(i % 9 + 1);
      replies[i] = service.post("/v1/memory", body + "}", bearer(writer));
    });
  }
  for (auto& t : callers) t.join();
  std::set<std::string> ids;
  for (size_t i = 0; i < kCallers; ++i) {
    const RawReply& r = replies[i];
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = field(r, "id");
    ids.insert(id);
    // A request that got no reply becomes a default RawReply, so the status check reports it in
    // place of an access to an empty optional. These reads need the service running and so come
    // before stop().
    const RawReply got = service.request("GET", "/v1/memory/" + id, {}, bearer(writer)).value_or(RawReply{});
    ASSERT_EQ(got.status, 200) << got.body;
    // Both sides are compared as text, so the store reply and the GET must also write their
    // numbers in the same form.
    for (std::string_view key : {"primary_emotion", "valence", "arousal", "importance"}) {
      EXPECT_EQ(field(r, key), field(got, key)) << key << " of " << id;
    }
    EXPECT_EQ(r.header("X-Emotional-Valence").has_value(), true);
  }
  // Texts that differ only in their number are near duplicates of one user:
  // those replies carry the earlier memory, which the GET above matched too.
  EXPECT_GE(ids.size(), 4u);
  // The log is read after the service has ended, so no line can still be on its way.
  service.stop();
  const std::string log = service.log_text();
  for (const std::string& id : ids) {
    // The needle fixes the order of event, user and memory id in the line. The bodies name no
    // user, so "u7" comes from the token.
    EXPECT_NE(log.find("event=\"memory.store\" user_id=\"u7\" memory_id=" + id), std::string::npos) << id;
  }
}

// A profile fact is identified by its user and key: a second value replaces the first under the
// same id. Both outcomes answer 200, so "status" is what tells them apart.
TEST(MemoryStoreHttp, ProfileFactCreatedThenUpdated) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  const std::string reader = service.token("u1", {"read"});
  RawReply first = service.post("/v1/memory/profile", R"({"user_id":"u1","key":"city","value":"Oslo","importance":0.9})",
                                bearer(writer));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(field(first, "status"), "created");
  EXPECT_EQ(first.body.rfind("{\"id\":\"", 0), 0u);
  // Leaves out the importance and uses the other path; the fact must be found all the same.
  RawReply second = service.post("/memory/profile", R"({"user_id":"u1","key":"city","value":"Bergen"})",
                                 bearer(writer));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(field(second, "status"), "updated");
  EXPECT_EQ(field(second, "id"), field(first, "id"));

  RawReply read_only = service.post("/memory/profile", R"({"user_id":"u1","key":"k","value":"v"})", bearer(reader));
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.body, R"({"error_code":"UNKNOWN","message":"missing write capability"})");
  RawReply other = service.post("/memory/profile", R"({"user_id":"u2","key":"city","value":"Rome"})",
                                bearer(writer));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(field(other, "error_code"), "USER_ID_MISMATCH");

  Stored stored(service);
  // The record's text is the key and the value joined by ": ", and it holds the second value.
  // Together with the count of one, this shows an update in place and not a second record.
  EXPECT_EQ(stored.text(field(first, "id")), "city: Bergen");
  EXPECT_EQ(stored.count(), 1u);
}

TEST(MemoryStoreHttp, AScopedTokenNeverWritesForAnotherUser) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("u1", {"read", "write"});
  struct Case {
    std::string path;
    std::string body;
  };
  // One foreign user id for each way of naming one. The bulk route has two: beside the list, where
  // an empty list does not excuse it, and in a single item, where the valid item before it must
  // not be stored either.
  const Case foreign[] = {
      {"/v1/memory", R"({"content":"x","modality":"text","user_id":"u2"})"},
      {"/v1/memory/smart", R"({"content":"x","modality":"text","user_id":"u2"})"},
      {"/v1/mas/store", R"({"content":"x","modality":"text","embedding":[],"tags":[],"user_id":"u2"})"},
      {"/v1/memory/bulk", R"({"user_id":"u2","memories":[]})"},
      {"/v1/memory/bulk", R"({"memories":[)" + bulk_item("fine") + "," + bulk_item("x", R"(,"user_id":"u2")") + "]}"},
      {"/v1/memory/profile", R"({"user_id":"u2","key":"k","value":"v"})"},
  };
  for (const Case& c : foreign) {
    RawReply r = service.post(c.path, c.body, bearer(writer));
    EXPECT_EQ(r.status, 403) << c.path << " " << c.body;
    EXPECT_EQ(field(r, "error_code"), "USER_ID_MISMATCH") << c.path;
  }
  // Every change needs "write", the text store included.
  const std::string reader = service.token("u1", {"read"});
  RawReply text_reader = service.post(
      "/v1/mas/store", R"({"content":"x","modality":"text","embedding":[],"tags":[]})", bearer(reader));
  EXPECT_EQ(text_reader.status, 403);
  EXPECT_EQ(field(text_reader, "error_code"), "NO_WRITE");
  EXPECT_EQ(field(text_reader, "message"), "missing write capability");

  // None of these four bodies names a user, so the "u1" found in each record was filled in from
  // the token. A store that failed here would show below as an id without a record.
  RawReply single = service.post("/v1/memory", R"({"content":"mine one","modality":"text"})", bearer(writer));
  RawReply smart = service.post("/v1/memory/smart", R"({"content":"mine two","modality":"text"})", bearer(writer));
  RawReply text = service.post("/v1/mas/store", R"({"content":"mine three","modality":"text","embedding":[],"tags":[]})",
                               bearer(writer));
  RawReply bulk = service.post("/v1/memory/bulk", R"({"memories":[)" + bulk_item("mine four") + "]}", bearer(writer));
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  const std::string bulk_id = std::string(boost::json::parse(bulk.body).at("ids").as_array()[0].as_string());

  Stored stored(service);
  EXPECT_EQ(stored.count(), 4u);  // nothing of the refused requests
  for (const std::string& id : {field(single, "id"), field(smart, "id"), field(text, "memory_id"), bulk_id}) {
    auto hit = stored.get(id);
    ASSERT_TRUE(hit.has_value()) << id;
    EXPECT_EQ(hit->record.user_id, "u1") << id;
  }
}

// Sends input that is oversized or oddly shaped. Body and header sizes have limits with their own
// statuses, while long vectors, many tags and a context of the wrong type are accepted.
TEST(MemoryStoreHttp, HostileBodiesGetTheirReplies) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  // Two MiB of content in a well-formed body, so the 413 is due to its size alone.
  std::string huge = R"({"content":")" + std::string(2 * 1024 * 1024, 'a') + R"(","modality":"text"})";
  RawReply too_big = service.post("/v1/memory", huge, bearer(writer));
  EXPECT_EQ(too_big.status, 413);

  std::string wide = R"({"content":"wide vector","modality":"text","embedding":[)";
  // The comma goes before every value but the first. A vector of 100000 values is not refused but
  // fitted, which the reply header reports.
  for (int i = 0; i < 100000; ++i) wide += i ? ",0.5" : "0.5";
  wide += "]}";
  RawReply fitted = service.post("/v1/memory", wide, bearer(writer));
  EXPECT_EQ(fitted.status, 201) << fitted.body.substr(0, 200);
  EXPECT_EQ(fitted.header("X-Embedding-Fitted"), "true");

  std::string many_tags = R"({"content":"tagged","modality":"text","tags":[)";
  // Ten thousand distinct tags, "t0" to "t9999", so no two of them could be merged.
  for (int i = 0; i < 10000; ++i) many_tags += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  many_tags += "]}";
  EXPECT_EQ(service.post("/v1/memory", many_tags, bearer(writer)).status, 201);

  // The context is a string, from which no "who" can be read. The store succeeds, and its record
  // must have no tags at the end.
  RawReply text_context = service.post("/v1/memory", R"({"content":"odd context","modality":"text","context":"plain"})",
                                       bearer(writer));
  EXPECT_EQ(text_context.status, 201);

  // A header of one MiB is refused with 431, the status for header fields that are too large, and
  // not with the 413 that an oversized body gets.
  RawReply long_key = service.post("/v1/memory", R"({"content":"k","modality":"text"})",
                                   bearer(writer, {{"Idempotency-Key", std::string(1024 * 1024, 'k')}}));
  EXPECT_EQ(long_key.status, 431);

  Stored stored(service);
  auto hit = stored.get(field(text_context, "id"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->record.tags.size(), 0u);
}

// The same full store is reported in three ways: 500 by bulk, 429 with a hint by the single store
// and 400 by the profile route. The order matters, because the first two requests fill the limit
// of two that the later ones run into.
TEST(MemoryStoreHttp, TheMemoryLimitAnswersByRoute) {
  StoreService service({"VELMORINTH_MEMORY_LIMIT=2"});
  ASSERT_TRUE(service.started());
  const std::string writer = service.token("", {"read", "write"});
  ASSERT_EQ(service.post("/v1/memory", R"({"content":"first of all","modality":"text"})", bearer(writer)).status, 201);
  // One memory exists, so "second entry" takes the last place and "third entry" fails. Unlike a
  // faulty modality or vector, which refuses a batch before anything is stored, the limit is met
  // halfway through.
  RawReply bulk = service.post("/v1/memory/bulk",
                               R"({"memories":[)" + bulk_item("second entry") + "," + bulk_item("third entry") + "," +
                                   bulk_item("fourth entry") + "]}",
                               bearer(writer));
  EXPECT_EQ(bulk.status, 500);
  EXPECT_EQ(field(bulk, "error_code"), "STORE_FAILED");
  EXPECT_EQ(field(bulk, "message"), "MEMORY_LIMIT_EXCEEDED");  // 500 here, not 429

  RawReply single = service.post("/memory", R"({"content":"one too many","modality":"text"})", bearer(writer));
  EXPECT_EQ(single.status, 429);
  EXPECT_EQ(single.body,
            R"({"error_code":"MEMORY_LIMIT_EXCEEDED","message":"memory limit exceeded",)"
            R"("hint":"raise VELMORINTH_MEMORY_LIMIT or delete stale memories"})");
  // This route passes the engine's limit code on as the message and gives "UNKNOWN" as the error
  // code, so a client has to look in a different member than on the single store.
  RawReply profile = service.post("/memory/profile", R"({"user_id":"u","key":"k","value":"v"})", bearer(writer));
  EXPECT_EQ(profile.status, 400);
  EXPECT_EQ(profile.body, R"({"error_code":"UNKNOWN","message":"MEMORY_LIMIT_EXCEEDED"})");

  Stored stored(service);
  EXPECT_EQ(stored.count(), 2u);  // the bulk item stored before the failure stays
}
