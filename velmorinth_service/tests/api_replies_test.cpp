// Every reply record's exact text in the direct form and in the value form,
// and the helpers the memory handlers use while building replies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "api/portable_profile.hpp"
#include "api/replies_agents.hpp"
#include "api/replies_memory.hpp"
#include "api/replies_persona.hpp"
#include "api/replies_tokens.hpp"
#include "core/text/json_text.hpp"

namespace velmorinth_service::api {
namespace {

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. If the text
// does not parse, the failure is recorded and a default id is returned, so the optional-like
// result is never read without a value.
MemoryId id_of(const char* text) {
  auto id = MemoryId::parse(text);
  EXPECT_TRUE(id.ok()) << text;
  return id.ok() ? *id : MemoryId{};
}

// These ids are written out again inside the expected texts below, so changing one here means
// changing those literals as well.
const MemoryId kId = id_of("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
const MemoryId kOld = id_of("00112233-4455-4677-8899-aabbccddeeff");

// A memory with every optional value set and numbers that show both forms.
MemoryView full_view() {
  MemoryView v;
  v.id = kId;
  v.version = 2;
  v.previous_version_id = kOld;
  v.content_text = "line\n\ttab \x1f caf\xC3\xA9";
  v.content = "as stored";
  // 0.7 has no exact 32-bit form, so the two forms differ: the direct one writes 0.7 and the value
  // form 0.699999988079071. A number such as 0.25 is exact and reads the same in both.
  v.score = 0.7F;
  v.relevance_score = 1.0F;
  v.primary_emotion = "Joy";
  v.importance = 1e-7F;
  // Negative zero keeps its sign in both forms, and the NaN on the next line becomes null, as JSON
  // has no text for it.
  v.salience = -0.0F;
  v.valence = std::nanf("");
  v.arousal = 0.1F;
  v.doubt_score = 0.25F;
  v.low_confidence = true;
  v.category = "work";
  v.created_at = -5;
  v.tags = {"a", "b"};
  v.sources = {0, 3};
  return v;
}

// A memory without previous version, category, tags or sources.
MemoryView bare_view() {
  // Valence, arousal, doubt score and the confidence flag are not set here, so the expected texts
  // also fix the defaults of the record: 0.0 and false.
  MemoryView v;
  v.id = kId;
  v.version = 1;
  v.content_text = "x";
  v.content = "x";
  v.score = 1.0F;
  v.relevance_score = 1.0F;
  v.primary_emotion = "None";
  v.importance = 0.5F;
  v.salience = 0.5F;
  v.created_at = 1700000000;
  return v;
}

// The direct form keeps the record's own field order and the shortest text of each 32-bit float.
// The id appears twice, as `id` and as `memory_id`. The content line is an ordinary literal
// because a raw string would not turn \xC3\xA9 into bytes.
const char* const kFullViewDirect =
    R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
    R"("version":2,"previous_version_id":"00112233-4455-4677-8899-aabbccddeeff",)"
    "\"content_text\":\"line\\n\\ttab \\u001f caf\xC3\xA9\",\"content\":\"as stored\","
    R"("score":0.7,"relevance_score":1.0,"primary_emotion":"Joy","importance":1e-7,"salience":-0.0,)"
    R"("valence":null,"arousal":0.1,"doubt_score":0.25,"low_confidence":true,"category":"work",)"
    R"("created_at":-5,"tags":["a","b"],"sources":[0,3]})";

// The value form sorts keys by name and writes floats after widening them to double. That exposes
// the 32-bit rounding: 0.1 becomes 0.10000000149011612 and 1e-7 becomes 1.0000000116860974e-7.
// Array elements keep their order; only object keys are sorted.
const char* const kFullViewValue =
    R"({"arousal":0.10000000149011612,"category":"work","content":"as stored",)"
    "\"content_text\":\"line\\n\\ttab \\u001f caf\xC3\xA9\","
    R"("created_at":-5,"doubt_score":0.25,"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
    R"("importance":1.0000000116860974e-7,"low_confidence":true,)"
    R"("memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
    R"("previous_version_id":"00112233-4455-4677-8899-aabbccddeeff","primary_emotion":"Joy",)"
    R"("relevance_score":1.0,"salience":-0.0,"score":0.699999988079071,"sources":[0,3],"tags":["a","b"],)"
    R"("valence":null,"version":2})";

// Without a previous version or category the keys stay and hold null, and empty lists are written
// as []. A reader of this record can therefore count on the same set of keys each time.
const char* const kBareViewDirect =
    R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
    R"("version":1,"previous_version_id":null,"content_text":"x","content":"x","score":1.0,)"
    R"("relevance_score":1.0,"primary_emotion":"None","importance":0.5,"salience":0.5,"valence":0.0,)"
    R"("arousal":0.0,"doubt_score":0.0,"low_confidence":false,"category":null,"created_at":1700000000,)"
    R"("tags":[],"sources":[]})";

ExplainEntry explain_entry() {
  ExplainEntry e;
  e.memory_id = kId;
  e.content = "c";
  e.semantic_similarity = 0.7F;
  e.importance = 1.0F;
  e.emotion_relevance = 0.0F;
  e.recency = 0.1F;
  // Infinity is written as null, just like NaN in the full memory view, so both kinds of
  // non-finite number are covered.
  e.final_score = std::numeric_limits<float>::infinity();
  return e;
}

const char* const kExplainDirect =
    R"({"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","content":"c","semantic_similarity":0.7,)"
    R"("importance":1.0,"emotion_relevance":0.0,"recency":0.1,"final_score":null})";
const char* const kExplainValue =
    R"({"content":"c","emotion_relevance":0.0,"final_score":null,"importance":1.0,)"
    R"("memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","recency":0.10000000149011612,)"
    R"("semantic_similarity":0.699999988079071})";

// Pairs one record with its expected text in each form. The record's type is hidden behind
// `write`, which lets records of different types share one list.
struct RecordCase {
  const char* name;
  std::function<std::string(JsonForm)> write;
  std::string direct;
  std::string value;
};

template <class T>
std::function<std::string(JsonForm)> writes(T record) {
  // The lambda owns its record, so a case stays usable after the function that built the record
  // has returned, and later changes to the local variable do not reach it.
  return [record = std::move(record)](JsonForm form) { return reply_json(record, form); };
}

std::vector<RecordCase> memory_cases() {
  std::vector<RecordCase> cases;

  StoreMemoryResponse store;
  store.id = kId;
  // 255 is the top of the unsigned 8-bit range and has to appear as a number, not as a character.
  store.layer = 255;
  store.primary_emotion = "Trust";
  store.valence = -0.7F;
  store.arousal = 1e-7F;
  store.importance = 1.0F;
  cases.push_back({"StoreMemoryResponse", writes(store),
                   R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("layer":255,"primary_emotion":"Trust","valence":-0.7,"arousal":1e-7,"importance":1.0})",
                   R"({"arousal":1.0000000116860974e-7,"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","importance":1.0,)"
                   R"("layer":255,"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","primary_emotion":"Trust",)"
                   R"("valence":-0.699999988079071})"});

  cases.push_back({"MemoryView full", writes(full_view()), kFullViewDirect, kFullViewValue});
  cases.push_back({"MemoryView bare", writes(bare_view()), kBareViewDirect,
                   R"({"arousal":0.0,"category":null,"content":"x","content_text":"x","created_at":1700000000,)"
                   R"("doubt_score":0.0,"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","importance":0.5,)"
                   R"("low_confidence":false,"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("previous_version_id":null,"primary_emotion":"None","relevance_score":1.0,"salience":0.5,)"
                   R"("score":1.0,"sources":[],"tags":[],"valence":0.0,"version":1})"});

  cases.push_back({"ExplainEntry", writes(explain_entry()), kExplainDirect, kExplainValue});

  // `explain` is left unset, and its key is then missing from both expected texts. This differs
  // from the optional fields of a memory view, which are written as null.
  SearchResponse plain;
  plain.results = {full_view()};
  plain.count = 1;
  plain.query_ms = 12;
  cases.push_back({"SearchResponse without explanation", writes(plain),
                   std::string(R"({"results":[)") + kFullViewDirect + R"(],"count":1,"query_ms":12})",
                   R"({"count":1,"query_ms":12,"results":[)" + std::string(kFullViewValue) + "]}"});

  SearchResponse explained;
  // Two different results show the comma between records and that results are written in list
  // order, in the value form too.
  explained.results = {bare_view(), full_view()};
  explained.count = 2;
  // The value is 2^64, one more than an unsigned 64-bit integer can hold, so it must be written
  // digit for digit as 18446744073709551616. The cast comes before the shift because shifting a
  // 64-bit value by 64 is undefined.
  explained.query_ms = static_cast<unsigned __int128>(1) << 64;
  explained.explain = std::vector<ExplainEntry>{explain_entry()};
  cases.push_back({"SearchResponse with explanation", writes(explained),
                   std::string(R"({"results":[)") + kBareViewDirect + "," + kFullViewDirect +
                       R"(],"count":2,"query_ms":18446744073709551616,"explain":[)" + kExplainDirect + "]}",
                   std::string(R"({"count":2,"explain":[)") + kExplainValue +
                       R"(],"query_ms":18446744073709551616,"results":[)" +
                       R"({"arousal":0.0,"category":null,"content":"x","content_text":"x","created_at":1700000000,)"
                       R"("doubt_score":0.0,"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","importance":0.5,)"
                       R"("low_confidence":false,"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                       R"("previous_version_id":null,"primary_emotion":"None","relevance_score":1.0,"salience":0.5,)"
                       R"("score":1.0,"sources":[],"tags":[],"valence":0.0,"version":1},)" +
                       kFullViewValue + "]}"});

  SearchResponse empty_explained;
  // A list that is set but empty still writes `"explain":[]`. What decides whether the key appears
  // is whether the optional is set, not whether it has entries.
  empty_explained.explain = std::vector<ExplainEntry>{};
  cases.push_back({"SearchResponse with an empty explanation", writes(empty_explained),
                   R"({"results":[],"count":0,"query_ms":0,"explain":[]})",
                   R"({"count":0,"explain":[],"query_ms":0,"results":[]})"});

  ContextWindowResponse window;
  window.context = "- fact one\n";
  window.tokens_used = 42;
  window.facts_count = 1;
  window.compression_ratio = 0.7F;
  window.profile_used = "balanced";
  window.max_doubt_score = 0.25F;
  window.low_confidence = false;
  window.omitted_facts_count = 3;
  // The fact is filled by position, so the order of these values must follow the member order of
  // ContextFact. The value form sorts keys inside the nested fact as well: doubt_score comes
  // before entity_key there.
  window.facts = {ContextFact{"fact one", "user:u1", 0.1F, "episodic", 0.25F, 7}};
  cases.push_back({"ContextWindowResponse", writes(window),
                   R"({"context":"- fact one\n","tokens_used":42,"facts_count":1,"compression_ratio":0.7,)"
                   R"("profile_used":"balanced","max_doubt_score":0.25,"low_confidence":false,"omitted_facts_count":3,)"
                   R"("facts":[{"content":"fact one","entity_key":"user:u1","relevance_score":0.1,"layer":"episodic",)"
                   R"("doubt_score":0.25,"token_cost":7}]})",
                   R"({"compression_ratio":0.699999988079071,"context":"- fact one\n",)"
                   R"("facts":[{"content":"fact one","doubt_score":0.25,"entity_key":"user:u1","layer":"episodic",)"
                   R"("relevance_score":0.10000000149011612,"token_cost":7}],"facts_count":1,"low_confidence":false,)"
                   R"("max_doubt_score":0.25,"omitted_facts_count":3,"profile_used":"balanced","tokens_used":42})"});

  // A value-initialised window fixes the starting values: empty strings, zeros, false and an empty
  // fact list, with no key left out.
  cases.push_back({"ContextWindowResponse empty", writes(ContextWindowResponse{}),
                   R"({"context":"","tokens_used":0,"facts_count":0,"compression_ratio":0.0,"profile_used":"",)"
                   R"("max_doubt_score":0.0,"low_confidence":false,"omitted_facts_count":0,"facts":[]})",
                   R"({"compression_ratio":0.0,"context":"","facts":[],"facts_count":0,"low_confidence":false,)"
                   R"("max_doubt_score":0.0,"omitted_facts_count":0,"profile_used":"","tokens_used":0})"});

  // The members are already in alphabetical order and hold no floats, so both forms give the same
  // text.
  cases.push_back({"ImportSummary", writes(ImportSummary{3, 1, 4, "u1"}),
                   R"({"imported":3,"skipped":1,"total":4,"user_id":"u1"})",
                   R"({"imported":3,"skipped":1,"total":4,"user_id":"u1"})"});

  // The status is not set here, yet `ok` is expected in the reply, so this case also checks the
  // record's default.
  UpdateResult update;
  update.memory_id = kId;
  update.previous_memory_id = kOld;
  cases.push_back({"UpdateResult", writes(update),
                   R"({"status":"ok","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("previous_memory_id":"00112233-4455-4677-8899-aabbccddeeff"})",
                   R"({"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("previous_memory_id":"00112233-4455-4677-8899-aabbccddeeff","status":"ok"})"});

  cases.push_back({"MemoryIdResponse", writes(MemoryIdResponse{kId}),
                   R"({"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})",
                   R"({"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})"});

  // Unset session and user are left out of an event altogether, not written as null. The timestamp
  // is signed, as -1 shows.
  cases.push_back({"MemoryEvent bare", writes(MemoryEvent{"deleted", kId, std::nullopt, std::nullopt, -1}),
                   R"({"event_type":"deleted","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","ts":-1})",
                   R"({"event_type":"deleted","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","ts":-1})"});
  cases.push_back({"MemoryEvent with session",
                   writes(MemoryEvent{"stored", kId, std::string("s1"), std::nullopt, 1700000000123456}),
                   R"({"event_type":"stored","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("session_id":"s1","ts":1700000000123456})",
                   R"({"event_type":"stored","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("session_id":"s1","ts":1700000000123456})"});
  // An empty session id that is set is still written, so it stays distinct from one that is
  // missing. With a user present the forms part: the direct form puts `user_id` before `ts`, the
  // sorted form after it.
  cases.push_back({"MemoryEvent with session and user",
                   writes(MemoryEvent{"updated", kId, std::string(""), std::string("u\"1"), 0}),
                   R"({"event_type":"updated","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("session_id":"","user_id":"u\"1","ts":0})",
                   R"({"event_type":"updated","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("session_id":"","ts":0,"user_id":"u\"1"})"});
  return cases;
}

std::vector<RecordCase> token_persona_agent_cases() {
  std::vector<RecordCase> cases;
  cases.push_back({"TokenResponse", writes(TokenResponse{"tok.en", 1700003600, "u1", "ref.resh", 1702592000}),
                   R"({"token":"tok.en","expires_at":1700003600,"user_id":"u1","refresh_token":"ref.resh",)"
                   R"("refresh_expires_at":1702592000})",
                   R"({"expires_at":1700003600,"refresh_expires_at":1702592000,"refresh_token":"ref.resh",)"
                   R"("token":"tok.en","user_id":"u1"})"});

  cases.push_back({"TokenList empty", writes(TokenList{}), R"({"tokens":[],"count":0})",
                   R"({"count":0,"tokens":[]})"});
  TokenList list;
  // The second token has no user and no capabilities; both keys are still written, as an empty
  // string and an empty list. Its expiry of 3 beside the first token's 30 also shows that tokens
  // keep list order and are not sorted by a value.
  list.tokens = {TokenInfo{"t1", "u1", "read_only", "access", 30, 10, 20, {"read"}},
                 TokenInfo{"t2", "", "admin", "refresh", 3, 1, 2, {}}};
  list.count = 2;
  cases.push_back({"TokenList", writes(list),
                   R"({"tokens":[{"token_id":"t1","user_id":"u1","role":"read_only","token_kind":"access",)"
                   R"("expires_at":30,"issued_at":10,"last_used":20,"capabilities":["read"]},)"
                   R"({"token_id":"t2","user_id":"","role":"admin","token_kind":"refresh","expires_at":3,)"
                   R"("issued_at":1,"last_used":2,"capabilities":[]}],"count":2})",
                   R"({"count":2,"tokens":[{"capabilities":["read"],"expires_at":30,"issued_at":10,"last_used":20,)"
                   R"("role":"read_only","token_id":"t1","token_kind":"access","user_id":"u1"},)"
                   R"({"capabilities":[],"expires_at":3,"issued_at":1,"last_used":2,"role":"admin","token_id":"t2",)"
                   R"("token_kind":"refresh","user_id":""}]})"});

  // The stage is plain text that happens to contain braces and a colon. It must stay one quoted
  // string and not be taken for a nested object. The count of 4294967295 is the unsigned 32-bit
  // maximum, which a signed 32-bit writer would turn negative.
  BrainStatus status{"Ada", 0, 4294967295U, "Infant { days: 0 }", "curious", 0, true};
  cases.push_back({"BrainStatus", writes(status),
                   R"({"name":"Ada","age_days":0,"memories_processed":4294967295,"stage":"Infant { days: 0 }",)"
                   R"("mood":"curious","memory_usage_mb":0,"is_conscious":true})",
                   R"({"age_days":0,"is_conscious":true,"memories_processed":4294967295,"memory_usage_mb":0,)"
                   R"("mood":"curious","name":"Ada","stage":"Infant { days: 0 }"})"});

  // A missing answer is written as null and the key stays, unlike the session and user of a memory
  // event. The two cases differ in each field, so neither can pass on constant text.
  cases.push_back({"ExperienceResponse without answer", writes(ExperienceResponse{true, "ok", std::nullopt}),
                   R"({"success":true,"message":"ok","brain_response":null})",
                   R"({"brain_response":null,"message":"ok","success":true})"});
  cases.push_back({"ExperienceResponse with answer", writes(ExperienceResponse{false, "m", std::string("hi")}),
                   R"({"success":false,"message":"m","brain_response":"hi"})",
                   R"({"brain_response":"hi","message":"m","success":false})"});

  cases.push_back({"RegisterResponse", writes(RegisterResponse{kId, "registered"}),
                   R"({"app_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","status":"registered"})",
                   R"({"app_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","status":"registered"})"});

  // One record holds two rules for unset values: `last_run` and the profile's `edge` appear as
  // null, while `last_output` is left out. The status `ready` comes from the record's default.
  AgentRecord spawned;
  spawned.id = kId;
  spawned.profile = AgentProfile{"scout", "explorer", "map", std::nullopt, {}};
  spawned.created_at = 1700000000000000;
  cases.push_back({"AgentRecord as spawned", writes(spawned),
                   R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","profile":{"name":"scout","role":"explorer",)"
                   R"("goal":"map","edge":null,"protocol":[]},"created_at":1700000000000000,"last_run":null,)"
                   R"("status":"ready","dream_log":[]})",
                   R"({"created_at":1700000000000000,"dream_log":[],"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("last_run":null,"profile":{"edge":null,"goal":"map","name":"scout","protocol":[],)"
                   R"("role":"explorer"},"status":"ready"})"});

  // Starts from a copy of the spawned agent, so only the fields a run changes are set again. The
  // case stored earlier owns its own copy and is not affected.
  AgentRecord ran = spawned;
  ran.profile.edge = "calm";
  // The four steps cover payload and tags both unset, payload alone, tags alone and both together.
  // Unset ones are left out, while the third step's tag list is set but empty and is written as
  // [].
  ran.profile.protocol = {AgentStep{"recall", std::nullopt, std::nullopt},
                          AgentStep{"store", std::string("p"), std::nullopt},
                          AgentStep{"tag", std::nullopt, std::vector<std::string>{}},
                          AgentStep{"all", std::string("q"), std::vector<std::string>{"x", "y"}}};
  ran.last_run = -3;
  ran.status = "dreamed";
  ran.last_output = "out";
  ran.dream_log = {"d1", "d2"};
  cases.push_back({"AgentRecord after a run", writes(ran),
                   R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","profile":{"name":"scout","role":"explorer",)"
                   R"("goal":"map","edge":"calm","protocol":[{"action":"recall"},{"action":"store","payload":"p"},)"
                   R"({"action":"tag","tags":[]},{"action":"all","payload":"q","tags":["x","y"]}]},)"
                   R"("created_at":1700000000000000,"last_run":-3,"status":"dreamed","last_output":"out",)"
                   R"("dream_log":["d1","d2"]})",
                   R"({"created_at":1700000000000000,"dream_log":["d1","d2"],)"
                   R"("id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","last_output":"out","last_run":-3,)"
                   R"("profile":{"edge":"calm","goal":"map","name":"scout","protocol":[{"action":"recall"},)"
                   R"({"action":"store","payload":"p"},{"action":"tag","tags":[]},)"
                   R"({"action":"all","payload":"q","tags":["x","y"]}],"role":"explorer"},"status":"dreamed"})"});
  return cases;
}

// The base memory for the export cases, with no category. Its floats cover a rounded number,
// negative zero and an exponent, so the two expected forms differ in importance and arousal but
// agree on valence.
PortableProfileMemory portable_memory() {
  PortableProfileMemory m;
  m.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  m.content = "likes \"tea\"";
  m.importance = 0.7F;
  m.valence = -0.0F;
  m.arousal = 1e-7F;
  m.tags = {"drink"};
  m.created_at = "2026-03-01T08:15:00.250+00:00";
  m.access_count = 4294967295U;
  return m;
}

// The case without memories must stay first, because the export writer test takes its expected
// text from cases[0].
std::vector<RecordCase> portable_cases() {
  std::vector<RecordCase> cases;
  PortableUserProfile empty;
  empty.exported_at = "2026-03-01T08:15:00.123456789+00:00";
  empty.user_id = "u1";
  cases.push_back({"PortableUserProfile without memories", writes(empty),
                   R"({"schema_version":1,"exported_at":"2026-03-01T08:15:00.123456789+00:00","user_id":"u1",)"
                   R"("stats":{"total_memories":0,"earliest_memory":null,"latest_memory":null},"memories":[]})",
                   R"({"exported_at":"2026-03-01T08:15:00.123456789+00:00","memories":[],"schema_version":1,)"
                   R"("stats":{"earliest_memory":null,"latest_memory":null,"total_memories":0},"user_id":"u1"})"});

  PortableUserProfile full = empty;
  PortableProfileMemory second = portable_memory();
  second.importance = std::nanf("");
  second.category = "food";
  second.tags = {};
  // The time is stored as text and written as given, so a string that is no time passes through
  // the writer unchanged. Checking it is not the writer's part.
  second.created_at = "not a time";
  full.memories = {portable_memory(), second};
  // The total of 5 does not match the two memories on purpose of contrast: the expected texts keep
  // 5, so the writer copies the statistics and does not count the list.
  full.stats = PortableProfileStats{5, std::string("2026-03-01T08:15:00.250+00:00"), std::string("not a time")};
  cases.push_back({"PortableUserProfile", writes(full),
                   R"({"schema_version":1,"exported_at":"2026-03-01T08:15:00.123456789+00:00","user_id":"u1",)"
                   R"("stats":{"total_memories":5,"earliest_memory":"2026-03-01T08:15:00.250+00:00",)"
                   R"("latest_memory":"not a time"},"memories":[)"
                   R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","content":"likes \"tea\"","importance":0.7,)"
                   R"("valence":-0.0,"arousal":1e-7,"tags":["drink"],"category":null,)"
                   R"("created_at":"2026-03-01T08:15:00.250+00:00","access_count":4294967295},)"
                   R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","content":"likes \"tea\"","importance":null,)"
                   R"("valence":-0.0,"arousal":1e-7,"tags":[],"category":"food","created_at":"not a time",)"
                   R"("access_count":4294967295}]})",
                   R"({"exported_at":"2026-03-01T08:15:00.123456789+00:00","memories":[)"
                   R"({"access_count":4294967295,"arousal":1.0000000116860974e-7,"category":null,"content":"likes \"tea\"",)"
                   R"("created_at":"2026-03-01T08:15:00.250+00:00","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("importance":0.699999988079071,"tags":["drink"],"valence":-0.0},)"
                   R"({"access_count":4294967295,"arousal":1.0000000116860974e-7,"category":"food",)"
                   R"("content":"likes \"tea\"","created_at":"not a time","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                   R"("importance":null,"tags":[],"valence":-0.0}],"schema_version":1,)"
                   R"("stats":{"earliest_memory":"2026-03-01T08:15:00.250+00:00","latest_memory":"not a time",)"
                   R"("total_memories":5},"user_id":"u1"})"});
  return cases;
}

// The trace adds the case name to a failure message, which would otherwise show just two long
// texts. Since the checks are EXPECTs, one wrong case does not hide the ones after it.
void check_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(JsonForm::kDirect), c.direct);
    EXPECT_EQ(c.write(JsonForm::kValue), c.value);
  }
}

TEST(ReplyRecordsTest, MemoryRepliesInBothForms) { check_cases(memory_cases()); }

TEST(ReplyRecordsTest, TokenPersonaAndAgentRepliesInBothForms) { check_cases(token_persona_agent_cases()); }

TEST(ReplyRecordsTest, PortableProfileInBothForms) { check_cases(portable_cases()); }

// Parsing the output back guards against a mistake made in both the writer and an expected
// literal, such as a missing comma. It asks only whether the text parses, not whether the values
// are the same.
TEST(ReplyRecordsTest, EveryTextReadsBackAsJson) {
  for (const auto& cases : {memory_cases(), token_persona_agent_cases(), portable_cases()}) {
    for (const auto& c : cases) {
      for (auto form : {JsonForm::kDirect, JsonForm::kValue}) {
        EXPECT_TRUE(brain_core::json_parse(c.write(form)).ok()) << c.name;
      }
    }
  }
}

TEST(ReplyRecordsTest, AssembledObjectsSortTheirOwnKeysAroundValueFormRecords) {
  // As a handler assembles a listing: its own keys in any order, the records
  // inside it in the value form.
  AgentRecord agent;
  agent.id = kId;
  agent.profile = AgentProfile{"s", "r", "g", std::nullopt, {}};
  ReplyWriter w(JsonForm::kValue);
  w.begin_object();
  // `count` is written before `agents` but is expected after it, so the sorting also covers keys
  // that the caller adds. Each key must be followed by its value, and begin and end calls must
  // pair up before text() is read.
  w.key("count");
  w.uint64(1);
  w.key("agents");
  w.begin_array();
  write_reply(w, agent);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"agents":[{"created_at":0,"dream_log":[],"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","last_run":null,)"
            R"("profile":{"edge":null,"goal":"g","name":"s","protocol":[],"role":"r"},"status":"ready"}],"count":1})");
}

// Rebuilds the same empty profile and compares it with the direct text of the first case. Both
// paths must agree, because the import reads what portable_profile_json writes.
TEST(ReplyRecordsTest, TheExportWriterWritesTheDirectForm) {
  const auto cases = portable_cases();
  PortableUserProfile empty;
  empty.exported_at = "2026-03-01T08:15:00.123456789+00:00";
  empty.user_id = "u1";
  EXPECT_EQ(portable_profile_json(empty), cases[0].direct);
}

TEST(ReplyRecordsTest, MemoryEventsAreAlwaysDirect) {
  // The call takes no form argument. That the text is direct shows in its order: `user_id` stands
  // before `ts`, and sorting would swap them.
  EXPECT_EQ(serialize_memory_event(MemoryEvent{"associated", kId, std::nullopt, std::string("u1"), 9}),
            R"({"event_type":"associated","memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","user_id":"u1","ts":9})");
}

TEST(ReplyHelpersTest, SmartStoreReplyAddsActionSortsKeysAndKeepsNumberTexts) {
  StoreMemoryResponse store;
  store.id = kId;
  store.layer = 1;
  store.primary_emotion = "Joy";
  store.valence = 0.1F;
  store.arousal = 1e-7F;
  store.importance = 1.0F;
  // Called without a form, reply_json gives the direct text, which is why 0.1 and 1e-7 appear
  // below in their short form and not widened to double.
  const std::string single = reply_json(store);
  EXPECT_EQ(smart_store_reply(single),
            R"({"action":"created","arousal":1e-7,"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","importance":1.0,)"
            R"("layer":1,"memory_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","primary_emotion":"Joy",)"
            R"("valence":0.1})");
  // An action already present stays; a body that is no object passes unchanged.
  EXPECT_EQ(smart_store_reply(R"({"b":0.50,"action":"updated"})"), R"({"action":"updated","b":0.50})");
  // An array is valid JSON but has no place for an `action` key, so it comes back as it was. The
  // next check does the same with text that does not parse at all, so a caller gets a body back in
  // either case.
  EXPECT_EQ(smart_store_reply("[1,2]"), "[1,2]");
  EXPECT_EQ(smart_store_reply("not json"), "not json");
}

TEST(ReplyHelpersTest, JsonSetCreatedKeepsAnExistingValue) {
  auto doc = brain_core::json_parse(R"({"action":"updated"})");
  ASSERT_TRUE(doc.ok());
  // The call returns the value now stored under the key. For a key that exists this is the old
  // value, and the member count checked next shows that no second `action` was added.
  EXPECT_EQ(json_set_created(*doc, "action").text, "updated");
  EXPECT_EQ(doc->members.size(), 1U);
  auto fresh = brain_core::json_parse("{}");
  ASSERT_TRUE(fresh.ok());
  // With the key missing, a member is added to the document itself, holding the text `created`.
  // The returned value alone would not prove that, so the size and the name are checked too.
  EXPECT_EQ(json_set_created(*fresh, "action").text, "created");
  ASSERT_EQ(fresh->members.size(), 1U);
  EXPECT_EQ(fresh->members[0].name, "action");
}

// The limit counts characters, not bytes: with n = 2 the accented word keeps three bytes, since
// its second character takes two. The four-byte emoji counts as one. A limit beyond the end
// returns the whole text, and 0 returns an empty one.
TEST(ReplyHelpersTest, TruncateCharsCountsScalarValues) {
  // In the last case the literal is split after \xFF because a hex escape takes in as many hex
  // digits as follow, and `a` and `b` are hex digits.
  const struct {
    std::string text;
    size_t n;
    std::string expected;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 10, "h\xC3\xA9llo"},
      {"h\xC3\xA9llo", 0, ""},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"", 3, ""},
      // An invalid byte counts as one character and is kept as it was.
      {"\xFF" "ab", 2, "\xFF" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.expected) << c.text;
}

TEST(ReplyHelpersTest, KeepAsciiAlnumAndTagsContain) {
  // Both bytes of the accented letter are dropped, along with the hyphen and the exclamation mark,
  // while case and digits are kept.
  EXPECT_EQ(keep_ascii_alnum("Caf\xC3\xA9-42!"), "Caf42");
  EXPECT_EQ(keep_ascii_alnum(""), "");
  EXPECT_TRUE(tags_contain({"person:ann", "x"}, "x"));
  // A tag must match as a whole and with the same case: `Ann` does not find `ann`, and `a` does
  // not find `ab`. An empty list contains nothing, not even the empty string.
  EXPECT_FALSE(tags_contain({"person:ann"}, "person:Ann"));
  EXPECT_FALSE(tags_contain({"ab"}, "a"));
  EXPECT_FALSE(tags_contain({}, ""));
}

}  // namespace
}  // namespace velmorinth_service::api
