// The persona, per-user emotion and application endpoints over real HTTP
// against the built service on a free port of 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "../../brain_core/tests/test_support.hpp"
#include "service_process.hpp"

namespace {

namespace json = boost::json;
using brain_core::TempDir;
using velmorinth_service::http::testing::RawReply;
using namespace velmorinth_service::testing;
// Declared here too: another test file's own call() may share the translation unit.
using velmorinth_service::testing::call;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The keys of a flat JSON object, in the order the text holds them.
std::vector<std::string> keys_in_order(const std::string& body) {
  // A name counts as a key only when a colon follows its closing quote, so a value such as "Joy"
  // is passed over. Keys with capitals would be missed, and nested objects would add their own
  // keys to the list.
  static const std::regex key("\"([a-z_0-9]+)\":");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), key); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// Replaces the value of each named numeric key with N, for exact comparisons
// of replies that carry a clock or a process figure.
std::string blank_numbers(std::string body, std::initializer_list<const char*> keys) {
  // Turns "uptime_secs":12 into "uptime_secs":N. Only digits right after the colon match, so a
  // quoted or negative value stays as it is and fails the comparison. The result is no longer
  // valid JSON and is meant for text comparison alone.
  for (const char* k : keys) body = std::regex_replace(body, std::regex("\"" + std::string(k) + "\":[0-9]+"), "\"" + std::string(k) + "\":N");
  return body;
}

// One service process with a directory of its own. The directory is declared first, so it is
// destroyed after the service that works in it.
class PersonaService {
 public:
  explicit PersonaService(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = base_env(dir_.path());
    env.push_back("VELMORINTH_EMBEDDING_DIM=8");
    env.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
    // The caller's settings are added to the basic ones, which is how the development-store test
    // turns its switch on.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    service_ = start_service(kTestService, dir_.path(), env);
  }
  uint16_t port() const { return service_.port; }
  // Gives an empty text when there is no process, so it can be used in the message of a failed
  // start.
  std::string err() const { return service_.process ? service_.process->err() : ""; }

  // An access token with these capabilities for this user.
  Headers token(const std::string& user, const std::string& caps_json) {
    RawReply r = call(port(), "POST", "/auth/token", {{"Content-Type", "application/json"}},
                      R"({"user_id":")" + user + R"(","capabilities":)" + caps_json + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    json::object o = json::parse(r.body).as_object();
    return {{"Authorization", "Bearer " + std::string(o["token"].as_string())}};
  }

 private:
  TempDir dir_;
  RunningService service_;
};

// Takes its argument by value, so adding the content type leaves the suite's shared admin headers
// unchanged.
Headers with_json(Headers h) {
  h.emplace_back("Content-Type", "application/json");
  return h;
}

// Nothing is escaped: a quote or backslash in either argument would break the JSON. The person is
// fixed, since these tests vary only the application and the text.
std::string experience_body(const std::string& app_id, const std::string& content) {
  return R"({"app_id":")" + app_id + R"(","content":")" + content + R"(","person_id":"u1","person_name":"Ann"})";
}

class PersonaHttp : public ::testing::Test {
 protected:
  // One service serves the whole suite, so ages and message counts carry over from test to test.
  // Tests therefore read a value first and check how far it has moved, and do not depend on their
  // order.
  static void SetUpTestSuite() {
    service_ = new PersonaService();
    // A failure returns before the token is requested and leaves admin_ null, which the teardown
    // can still delete.
    ASSERT_NE(service_->port(), 0) << service_->err();
    admin_ = new Headers(service_->token("", R"(["read","write","admin"])"));
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete service_;
  }
  static uint16_t port() { return service_->port(); }
  static RawReply get(const std::string& target) { return call(port(), "GET", target, *admin_); }
  // Without a body no JSON content type is sent, as for the ageing requests, which carry their
  // input in the path.
  static RawReply post(const std::string& target, const std::string& body = {}) {
    return call(port(), "POST", target, body.empty() ? *admin_ : with_json(*admin_), body);
  }
  static uint64_t age_now() {
    RawReply r = get("/v1/brain/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("age_days").to_number<uint64_t>();
  }

  static PersonaService* service_;
  static Headers* admin_;
};
PersonaService* PersonaHttp::service_ = nullptr;
Headers* PersonaHttp::admin_ = nullptr;

}  // namespace

// A fresh persona, before any message or ageing.
TEST(PersonaHttpFresh, InitialEmotionAndStatusBodies) {
  // Needs a service of its own, because the one shared by the suite may already have aged or taken
  // messages.
  PersonaService s;
  ASSERT_NE(s.port(), 0) << s.err();
  const Headers h = s.token("", R"(["read"])");

  RawReply emotion = call(s.port(), "GET", "/v1/brain/emotion", h);
  ASSERT_EQ(emotion.status, 200) << emotion.body;
  EXPECT_EQ(emotion.header("Content-Type"), "application/json");
  // The long decimals are single-precision values written out as doubles: 0.7f becomes
  // 0.699999988079071 and 0.3f becomes 0.30000001192092896, while 0.5 is exact. Computing them in
  // double precision would change this text.
  EXPECT_EQ(emotion.body, R"({"arousal":0.699999988079071,"dominance":0.5,"mood":"curious","primary_emotion":"curiosity",)"
            R"("valence":0.30000001192092896})");
  // The root copy answers the same.
  EXPECT_EQ(call(s.port(), "GET", "/brain/emotion", h).body, emotion.body);

  RawReply status = call(s.port(), "GET", "/v1/brain/status", h);
  ASSERT_EQ(status.status, 200) << status.body;
  // Memory, uptime and log size differ from run to run, so only their presence and place are
  // checked; all the rest must match exactly.
  EXPECT_EQ(blank_numbers(status.body, {"memory_mb", "uptime_secs", "wal_bytes"}),
            R"({"age_days":0,"hot_buffer":0,"is_conscious":true,"l1_count":0,"l2_count":0,"memories_processed":0,)"
            R"("memory_mb":N,"mood":"curious","name":"Velmorinth","stage":"Infant { days: 0 }","status":"ok",)"
            R"("uptime_secs":N,"wal_bytes":N})");

  RawReply apps = call(s.port(), "GET", "/v1/app/list", h);
  ASSERT_EQ(apps.status, 200);
  EXPECT_EQ(blank_numbers(apps.body, {"timestamp"}), R"({"applications":[],"count":0,"timestamp":N})");
}

// Any token may register, so a name or mode over its limit is refused whole
// with 422 and the registry holds nothing of it.
TEST(PersonaHttpFresh, ApplicationNamesAndModesAreBounded) {
  PersonaService s;
  ASSERT_NE(s.port(), 0) << s.err();
  // The read capability alone is enough to register.
  const Headers reader = with_json(s.token("ann", R"(["read"])"));
  struct Case {
    size_t name_bytes, mode_bytes;
    std::string refusal;  // empty: registered
  };
  // Both limits are inclusive: 256 and 64 pass, 257 and 65 do not. Each refused case breaks one
  // limit only, so the message shows which check answered.
  const Case cases[] = {
      {256, 64, ""},
      {257, 1, "app_name too long (limit 256)"},
      {1, 65, "context_mode too long (limit 64)"},
      {1'000'000, 1, "app_name too long (limit 256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name_bytes) + " " + std::to_string(c.mode_bytes));
    // The filler letters take one byte each, so the lengths in the table are byte counts.
    const std::string body = R"({"app_name":")" + std::string(c.name_bytes, 'n') + R"(","context_mode":")" +
                             std::string(c.mode_bytes, 'm') + R"("})";
    RawReply r = call(s.port(), "POST", "/v1/app/register", reader, body);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 422) << r.body;
    const json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("error_code").as_string(), "BAD_REQUEST");
    EXPECT_EQ(v.at("message").as_string(), c.refusal);
  }
  RawReply listed = call(s.port(), "GET", "/v1/app/list", reader);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Only the first of the four cases registered, so a count of 1 shows that the refused ones left
  // nothing behind.
  EXPECT_EQ(json::parse(listed.body).at("count").as_int64(), 1) << listed.body.substr(0, 300);
}

TEST_F(PersonaHttp, StatusKeysAreSortedAndAgeKeysKeepTheRecordOrder) {
  RawReply status = get("/v1/brain/status");
  ASSERT_EQ(status.status, 200);
  const std::vector<std::string> status_keys = keys_in_order(status.body);
  // The status keys come in alphabetical order, unlike those of the ageing reply below, which
  // starts with the name and calls its memory figure memory_usage_mb. Clients that compare text
  // would notice a change in either.
  EXPECT_EQ(status_keys, (std::vector<std::string>{"age_days", "hot_buffer", "is_conscious", "l1_count", "l2_count",
                                                   "memories_processed", "memory_mb", "mood", "name", "stage",
                                                   "status", "uptime_secs", "wal_bytes"}));

  // Read first because other tests of the suite may have aged the same persona.
  const uint64_t before = age_now();
  RawReply aged = post("/v1/brain/age/8");
  ASSERT_EQ(aged.status, 200) << aged.body;
  EXPECT_EQ(keys_in_order(aged.body), (std::vector<std::string>{"name", "age_days", "memories_processed", "stage",
                                                                "mood", "memory_usage_mb", "is_conscious"}));
  json::object a = json::parse(aged.body).as_object();
  EXPECT_EQ(a["name"].as_string(), "Velmorinth");
  EXPECT_EQ(a["age_days"].to_number<uint64_t>(), before + 8);
  EXPECT_EQ(a["is_conscious"].as_bool(), true);
  // Asks again through the status route, so the new age is seen to be stored and not only echoed
  // in the reply.
  EXPECT_EQ(age_now(), before + 8);
}

// Each days text gets its reply at once; a refusal leaves the age as it was.
TEST_F(PersonaHttp, AgeDaysTable) {
  struct Case {
    std::string days;
    int status;
    std::string body;  // exact, or "" for an ageing reply
    uint64_t grows;
  };
  // There are two kinds of refusal. Text that is no u32 gets a plain path error, and 4294967296 is
  // just one too large for the type. 4294967295 does parse and is then refused by the 36500 limit
  // with a JSON error. A leading plus is accepted, so "+2" adds 2 days.
  const std::vector<Case> cases = {
      {"abc", 400, "Invalid URL: Cannot parse `days` with value `abc` to a `u32`", 0},
      {"-1", 400, "Invalid URL: Cannot parse `days` with value `-1` to a `u32`", 0},
      {"1.5", 400, "Invalid URL: Cannot parse `days` with value `1.5` to a `u32`", 0},
      {"4294967296", 400, "Invalid URL: Cannot parse `days` with value `4294967296` to a `u32`", 0},
      {"4294967295", 400, R"({"error_code":"UNKNOWN","message":"days must be at most 36500"})", 0},
      {"36501", 400, R"({"error_code":"UNKNOWN","message":"days must be at most 36500"})", 0},
      {"0", 200, "", 0},
      {"+2", 200, "", 2},
      {"36500", 200, "", 36500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("days " + c.days);
    // Read again for each case, since the accepted ones add up over the loop.
    const uint64_t before = age_now();
    // The root copy: error bodies without the request id.
    RawReply r = post("/brain/age/" + c.days);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(json::parse(r.body).at("age_days").to_number<uint64_t>(), before + c.grows);
    }
    // Checked for refusals too, where grows is 0 and the age must not have moved.
    EXPECT_EQ(age_now(), before + c.grows);
  }
  // Under "/v1" the refusal carries the request id.
  RawReply v1 = post("/v1/brain/age/99999");
  EXPECT_EQ(v1.status, 400);
  json::object body = json::parse(v1.body).as_object();
  EXPECT_EQ(body["message"].as_string(), "days must be at most 36500");
  // The id in the body must be the one in the header; if the header is absent, the "?" makes the
  // comparison fail.
  EXPECT_EQ(body["request_id"].as_string(), v1.header("X-Request-ID").value_or("?"));
  // Past a hundred years the persona is an adult.
  json::object status = json::parse(get("/v1/brain/status").body).as_object();
  // The table alone adds 36502 days. Only the start of the text is compared, as the exact number
  // depends on which tests ran before.
  EXPECT_TRUE(std::string(status["stage"].as_string()).starts_with("Adult { days: ")) << status["stage"];
}

TEST_F(PersonaHttp, RegistrationsAreListedAndExperiencesCounted) {
  // The unknown field "extra" must not cause a refusal.
  const std::string reg = R"({"app_name":"chat","context_mode":"companion","extra":1})";
  RawReply first = post("/v1/app/register", reg);
  // The same registration sent again creates a second application with its own id; names are not
  // unique.
  RawReply second = post("/v1/app/register", reg);
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(keys_in_order(first.body), (std::vector<std::string>{"app_id", "status"}));
  const std::string id1(json::parse(first.body).at("app_id").as_string());
  const std::string id2(json::parse(second.body).at("app_id").as_string());
  // The form of a random UUID: the third group starts with the version 4, and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id1, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id1;
  EXPECT_NE(id1, id2);
  EXPECT_EQ(first.body, R"({"app_id":")" + id1 + R"(","status":"registered"})");

  // Fetches the list and indexes it by id. Comparing the count with the size of the map also
  // catches repeated ids, which would leave the map smaller than the count. The raw text is
  // returned as well, for the check on key order.
  auto listed = [&] {
    RawReply r = get("/v1/app/list");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(keys_in_order(r.body).front(), "applications");
    json::object o = json::parse(r.body).as_object();
    std::map<std::string, json::object> by_id;
    for (const json::value& a : o["applications"].as_array()) {
      by_id[std::string(a.at("app_id").as_string())] = a.as_object();
    }
    EXPECT_EQ(o["count"].as_int64(), static_cast<int64_t>(by_id.size()));
    return std::make_pair(r.body, by_id);
  };
  auto [text, apps] = listed();
  // Exactly two holds only while no other test of this suite registers an application on the
  // shared service.
  ASSERT_EQ(apps.size(), 2u) << text;
  for (const std::string& id : {id1, id2}) {
    json::object& a = apps[id];
    EXPECT_EQ(a["app_name"].as_string(), "chat");
    EXPECT_EQ(a["context_mode"].as_string(), "companion");
    EXPECT_EQ(a["interaction_count"].as_int64(), 0);
    EXPECT_EQ(a["is_active"].as_bool(), true);
    // Until its first interaction an application's last activity is its time of connection.
    EXPECT_EQ(a["connected_at"], a["last_activity"]);
  }
  // Each application object is written with its keys in byte order.
  EXPECT_NE(text.find(R"({"app_id":")" + id1 + R"(","app_name":"chat","connected_at":)"), std::string::npos) << text;

  const uint64_t processed_before = json::parse(get("/v1/brain/status").body).at("memories_processed").to_number<uint64_t>();
  RawReply exp = post("/v1/brain/experience", experience_body(id1, "I love learning with you"));
  ASSERT_EQ(exp.status, 200) << exp.body;
  EXPECT_EQ(keys_in_order(exp.body), (std::vector<std::string>{"success", "message", "brain_response"}));
  json::object e = json::parse(exp.body).as_object();
  EXPECT_EQ(e["success"].as_bool(), true);
  EXPECT_EQ(e["message"].as_string(), "Experience processed");
  EXPECT_FALSE(e["brain_response"].as_string().empty());

  // An application that never registered: processed all the same.
  RawReply stranger = post("/v1/brain/experience", experience_body("never-registered", "hello"));
  EXPECT_EQ(stranger.status, 200) << stranger.body;
  EXPECT_EQ(json::parse(stranger.body).at("success").as_bool(), true);

  auto [text2, after] = listed();
  // The unregistered sender must not have gained an entry in the list.
  ASSERT_EQ(after.size(), 2u) << text2;
  // Both applications have the same name, so 1 here and 0 for id2 show that interactions are
  // counted by id.
  EXPECT_EQ(after[id1]["interaction_count"].as_int64(), 1);
  EXPECT_GE(after[id1]["last_activity"].as_int64(), after[id1]["connected_at"].as_int64());
  EXPECT_EQ(after[id2]["interaction_count"].as_int64(), 0);
  // Two messages were sent, and the stranger's counts for the persona even though no application
  // is credited with it.
  EXPECT_EQ(json::parse(get("/v1/brain/status").body).at("memories_processed").to_number<uint64_t>(), processed_before + 2);
}

// Hostile messages get their reply or refusal at once, and the persona keeps
// answering afterwards.
TEST_F(PersonaHttp, HostileExperienceBodies) {
  const uint64_t processed_before = json::parse(get("/v1/brain/status").body).at("memories_processed").to_number<uint64_t>();

  // A body over the 2 MiB route limit never reaches the persona.
  const std::string over = experience_body("a", std::string(2 * 1024 * 1024, 'x'));
  RawReply too_big = post("/v1/brain/experience", over);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_TRUE(too_big.body.starts_with("Failed to buffer the request body: ")) << too_big.body.substr(0, 100);

  // A message just under the limit is processed.
  std::string big_text;
  while (big_text.size() < 2 * 1024 * 1024 - 200) big_text += "I love to think about curious things. ";
  // The loop stops at the first length of at least 2097152 - 200 bytes. One sentence is 38 bytes,
  // so the overshoot is at most 37, which leaves 163 bytes for the 64 bytes of surrounding JSON.
  RawReply big = post("/v1/brain/experience", experience_body("a", big_text));
  EXPECT_EQ(big.status, 200) << big.body.substr(0, 200);

  // Broken UTF-8 inside the message is refused by the body decoder.
  const std::string head = R"({"app_id":"a","content":"ab)";
  // The byte C3 opens a two-byte sequence, but 28 is a plain "(" and cannot continue it.
  RawReply broken = post("/v1/brain/experience", head + "\xC3\x28\"," + R"("person_id":"u1","person_name":"Ann"})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: content: invalid unicode code point"))
      << broken.body;

  RawReply missing = post("/v1/brain/experience", R"({"app_id":"a","content":"hi","person_id":"u1"})");
  // This body is valid JSON that lacks person_name, hence 422, whereas text that cannot be parsed
  // gets 400.
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << missing.body;

  // Only the message within the limit was counted, and the persona answers.
  RawReply after = post("/v1/brain/experience", experience_body("a", "good morning"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(get("/v1/brain/emotion").status, 200);
  // Two were counted, the large message and the last one; the three refused bodies added nothing.
  EXPECT_EQ(json::parse(get("/v1/brain/status").body).at("memories_processed").to_number<uint64_t>(), processed_before + 2);
}

TEST_F(PersonaHttp, PerUserEmotionView) {
  for (const char* text : {"I am so happy, what a joy and delight", "happy happy joy, wonderful and great day",
                           "I feel sad, full of grief and sorrow"}) {
    // The body is the bare text, not JSON, and the user comes from the query.
    RawReply stored = call(port(), "POST", "/test/store?user_id=mood-user", *admin_, text);
    ASSERT_EQ(stored.status, 200) << stored.body;
  }
  RawReply view = get("/v1/brain/emotion/mood-user");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(keys_in_order(view.body),
            (std::vector<std::string>{"arousal", "dominance", "memory_count", "primary_emotion", "valence"}));
  json::object v = json::parse(view.body).as_object();
  // Two joyful messages outnumber the sad one, which was stored last, so neither the latest
  // message nor an even mix decides the result.
  EXPECT_EQ(v["primary_emotion"].as_string(), "Joy") << view.body;
  EXPECT_EQ(v["memory_count"].as_int64(), 3);
  // The third message alone reads as sadness: the view counts classes, it
  // does not echo one.
  ASSERT_EQ(call(port(), "POST", "/test/store?user_id=sad-user", *admin_, "I feel sad, full of grief and sorrow").status,
            200);
  json::object sad = json::parse(get("/v1/brain/emotion/sad-user").body).as_object();
  EXPECT_EQ(sad["primary_emotion"].as_string(), "Sadness");
  EXPECT_EQ(sad["memory_count"].as_int64(), 1);
  // One sad memory alone must score lower than the mixture of two joyful and one sad.
  EXPECT_LT(sad["valence"].as_double(), v["valence"].as_double());

  // An unknown user gets 200 with this baseline and not an error. Its extra message field tells
  // "no memories" apart from a view that happens to be neutral.
  const std::string neutral =
      R"({"arousal":0.0,"dominance":0.5,"memory_count":0,"message":"no memories found for user; returning neutral baseline",)"
      R"("primary_emotion":"None","valence":0.0})";
  EXPECT_EQ(get("/v1/brain/emotion/nobody-here").body, neutral);
  // Compared byte for byte: another case is another user.
  EXPECT_EQ(get("/v1/brain/emotion/MOOD-USER").body, neutral);

  // A scoped token reads its own view only; an unrestricted one any.
  const Headers own = service_->token("mood-user", R"(["read"])");
  RawReply mine = call(port(), "GET", "/v1/brain/emotion/mood-user", own);
  EXPECT_EQ(mine.status, 200);
  // The same bytes as the admin's view: the kind of token decides access, not content.
  EXPECT_EQ(mine.body, view.body);
  // The write capability does not help either: access to a user's view depends on the token's
  // user.
  const Headers other = service_->token("someone-else", R"(["read","write"])");
  RawReply refused = call(port(), "GET", "/v1/brain/emotion/mood-user", other);
  EXPECT_EQ(refused.status, 403);
  json::object r = json::parse(refused.body).as_object();
  EXPECT_EQ(r["error_code"].as_string(), "USER_ID_MISMATCH");
  EXPECT_EQ(r["message"].as_string(), "user_id mismatch");
  RawReply legacy = call(port(), "GET", "/brain/emotion/mood-user", other);
  EXPECT_EQ(legacy.status, 403);
  // At the root the error has no request id, so the whole body can be compared.
  EXPECT_EQ(legacy.body, R"({"error_code":"USER_ID_MISMATCH","message":"user_id mismatch"})");
  const Headers unscoped = service_->token("", R"(["read"])");
  EXPECT_EQ(call(port(), "GET", "/v1/brain/emotion/mood-user", unscoped).body, view.body);
}

TEST_F(PersonaHttp, Routing) {
  struct Route {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  };
  // These requests carry no token and still get 405 or 404, so the method and path are settled
  // before authentication. A null allow marks the 404 rows, where no Allow header is checked.
  for (const Route& r : std::vector<Route>{{"DELETE", "/v1/brain/status", 405, "GET,HEAD"},
                                           {"POST", "/v1/brain/emotion", 405, "GET,HEAD"},
                                           {"GET", "/v1/brain/experience", 405, "POST"},
                                           {"GET", "/brain/age/3", 405, "POST"},
                                           {"GET", "/v1/app/register", 405, "POST"},
                                           {"POST", "/app/list", 405, "GET,HEAD"},
                                           {"DELETE", "/v1/brain/emotion/u1", 405, "GET,HEAD"},
                                           {"POST", "/v1/brain/age", 404, nullptr},
                                           {"GET", "/v1/brain", 404, nullptr},
                                           {"GET", "/v1/brain/status/x", 404, nullptr},
                                           {"GET", "/v1/app", 404, nullptr}}) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    RawReply reply = call(port(), r.method, r.target);
    EXPECT_EQ(reply.status, r.status);
    if (r.allow) {
      EXPECT_EQ(reply.header("Allow"), r.allow);
    }
  }
  // Every route sits behind the authentication layer, under "/v1" and at the root.
  for (const char* target : {"/v1/brain/status", "/brain/emotion", "/v1/brain/emotion/u1", "/app/list"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(port(), "GET", target).status, 401);
  }
  EXPECT_EQ(call(port(), "POST", "/v1/brain/age/1").status, 401);
  // The body lacks all the required fields, so a 401 also shows that the token is checked before
  // the body is decoded.
  EXPECT_EQ(call(port(), "POST", "/brain/experience", {{"Content-Type", "application/json"}}, "{}").status, 401);
  // HEAD has to be answered wherever GET is, as the Allow values above promise.
  EXPECT_EQ(call(port(), "HEAD", "/v1/brain/status", *admin_).status, 200);
}

// With VELMORINTH_FAST_DEV on, the views read the development store and never
// the engine.
TEST(PersonaHttpFastDev, DevelopmentStoreViews) {
  // The switch is passed in the environment of a separate process, so the suite's shared service
  // keeps using the engine.
  PersonaService s({"VELMORINTH_FAST_DEV=1"});
  ASSERT_NE(s.port(), 0) << s.err();
  const Headers h = s.token("", R"(["read"])");
  EXPECT_EQ(call(s.port(), "GET", "/v1/brain/emotion", h).body,
            R"({"arousal":0.0,"dominance":0.5,"memory_count":0,"primary_emotion":"None","valence":0.0})");
  // Unlike the engine's baseline for an unknown user, this body has no message field.
  EXPECT_EQ(call(s.port(), "GET", "/v1/brain/emotion/anyone", h).body,
            R"({"arousal":0.0,"dominance":0.5,"memory_count":0,"primary_emotion":"None","valence":0.0})");
  json::object status = json::parse(call(s.port(), "GET", "/v1/brain/status", h).body).as_object();
  EXPECT_EQ(status["hot_buffer"].as_int64(), 0);
  EXPECT_EQ(status["l1_count"].as_int64(), 0);
  EXPECT_EQ(status["l2_count"].as_int64(), 0);
  EXPECT_EQ(status["wal_bytes"].as_int64(), 0);
  EXPECT_EQ(status["name"].as_string(), "Velmorinth");
  // The persona itself is the same in both modes.
  RawReply exp = call(s.port(), "POST", "/v1/brain/experience", with_json(h), experience_body("a", "hello"));
  // A token with only the read capability and an application that never registered are enough here
  // as well.
  EXPECT_EQ(exp.status, 200) << exp.body;
}
