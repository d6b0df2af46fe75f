// Changing memories over real HTTP against the running executable: update,
// forget, associate, the two deletes, the named event stream, and the
// portable profile moved from one installation to another.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/uuid_text.hpp"
#include "core/memory_id.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "semantic/embedding_fit.hpp"
#include "store_service.hpp"

using velmorinth_service::testing::bearer;
using velmorinth_service::testing::body_of;
using velmorinth_service::testing::expect_error;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::overflowing_norm_vector;
using velmorinth_service::testing::RawClient;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;
using velmorinth_service::testing::text_at;
namespace json = boost::json;

namespace {

// What the id parser says of a text, as the routes quote it.
std::string uuid_fault(std::string_view text) {
  // On success the marker text "<parsed>" is returned, which turns an expected message such as
  // "invalid uuid: <parsed>" into a visible mismatch if a text meant to be bad ever starts to
  // parse.
  auto parsed = velmorinth_service::api::parse_uuid_text(text);
  return parsed.ok() ? "<parsed>" : parsed.error();
}

// Test folders made while it lives go to memory (/dev/shm) when the system
// has it: a test of many stores then does not wait for a disk's syncs.
class FoldersInMemory {
 public:
  // Must be declared before the fixture whose folders it redirects: TMPDIR is then set when those
  // folders are made, and the reverse order of destruction restores it after the fixture is gone.
  FoldersInMemory() {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after setenv changes the variable.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    std::error_code ec;
    // The error_code form does not throw. Where /dev/shm is missing it yields false and TMPDIR
    // stays as it was, so the test still runs, in the usual folder.
    if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~FoldersInMemory() {
    // A variable that was unset at the start is removed again rather than set to an empty text,
    // since the two are different states for whoever reads TMPDIR later.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at construction; a variable that was set but blank is held as an
  // empty string.
  std::optional<std::string> old_;
};

// Services with the tokens the tests use.
struct ChangeFixture {
  // If the service did not start, the constructor returns with the tokens left empty. It cannot
  // end the test itself, so a test has to assert service.started() right after building the
  // fixture, before it uses a token.
  explicit ChangeFixture(std::vector<std::string> env = {}) : service(std::move(env)) {
    if (!service.started()) return;
    alice = service.token("alice", {"read", "write"});
    bob = service.token("bob", {"read", "write"});
    // The same user as `alice` but without the write capability, so a refusal of this token on one
    // of Alice's memories is about the capability and not about ownership.
    reader = service.token("alice", {"read"});
    // An empty user name makes a token that is bound to no user. The tests use it to act on
    // several users' memories and as the owner of records without a user.
    admin = service.token("", {"read", "write", "admin"});
  }
  RawReply post(const std::string& path, const std::string& body, const std::string& token) const {
    return service.post(path, body, bearer(token));
  }
  RawReply get(const std::string& path, const std::string& token) const {
    // A request that got no reply becomes a default RawReply, so callers can compare status and
    // body without testing an optional first.
    return service.request("GET", path, {}, bearer(token)).value_or(RawReply{});
  }
  RawReply del(const std::string& path, const std::string& token) const {
    return service.request("DELETE", path, {}, bearer(token)).value_or(RawReply{});
  }
  // Stores a memory for the token's user; its id.
  std::string store(const std::string& content, const std::string& token, const std::string& extra = "") const {
    // `content` is pasted into the JSON without escaping, so it must hold no quote or backslash.
    // `extra` follows the modality field directly and must start with a comma: passing
    // ,"pinned":true gives {"content":"...","modality":"text","pinned":true}.
    RawReply r = post("/v1/memory", R"({"content":")" + content + R"(","modality":"text")" + extra + "}", token);
    // EXPECT is used because a fatal assertion cannot return from a function that yields a value.
    // After a failure the caller goes on with whatever text_at finds in the reply.
    EXPECT_EQ(r.status, 201) << r.body;
    return text_at(body_of(r), "id");
  }
  // `options` is appended after the reason and needs its own leading comma, for example
  // ,"options":{"write_wal":false}. The reason is sent in each call because the route refuses a
  // body without one with 422.
  RawReply forget(const std::string& id, const std::string& token, const std::string& options = "") const {
    return post("/v1/mas/forget/" + id, R"({"reason":"test")" + options + "}", token);
  }

  StoreService service;
  std::string alice, bob, reader, admin;
};

// A server-sent event stream read one event at a time.
class Stream {
 public:
  // Sends the request and waits for the response head before returning, so a test can make its
  // change on the next line and expect the event here. Tests check head() for a value before they
  // read events.
  Stream(uint16_t port, const std::string& target, const std::string& token) : client_(port) {
    client_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    head_ = client_.read_stream_head();
  }
  const std::optional<RawReply>& head() const { return head_; }
  // The next whole event's text ("event: ...\ndata: ...\n\n"), or none.
  std::optional<std::string> next(std::chrono::milliseconds wait = velmorinth_service::testing::kServiceWait) {
    // One deadline covers the whole event, however many chunks it arrives in; it does not start
    // again with each chunk.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Chunk borders and event borders are independent. One chunk may carry several events or a
    // part of one, so the buffer is searched first and the network is read only while no complete
    // event is held.
    while (buf_.find("\n\n") == std::string::npos) {
      auto chunk = client_.read_chunk(deadline);
      // No chunk means that none came in time or the connection ended, and an empty chunk ends a
      // chunked body. Either way there is no next event, and text already received stays in the
      // buffer.
      if (!chunk.has_value() || chunk->empty()) return std::nullopt;
      buf_ += *chunk;
    }
    // The empty line belongs to the event, hence the 2. With "event: a\ndata: 1\n\nevent: b" in
    // the buffer the separator is at 16, so 18 characters are returned and "event: b" stays for
    // the next call.
    const size_t end = buf_.find("\n\n") + 2;
    std::string event = buf_.substr(0, end);
    buf_.erase(0, end);
    return event;
  }
  // "type id" of the next event.
  std::string next_brief() {
    // Trouble is reported as a text in angle brackets instead of a failure, so the caller's
    // EXPECT_EQ prints it next to the event that was wanted.
    auto e = next();
    if (!e.has_value()) return "<none>";
    const size_t data = e->find("\ndata: ");
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    if (e->rfind("event: ", 0) != 0 || data == std::string::npos) return "<malformed> " + *e;
    // "\ndata: " is 7 characters long, so the JSON starts at data + 7. The event's two closing
    // line breaks are included, which is harmless because JSON allows white space after a value.
    const json::value v = json::parse(e->substr(data + 7));
    // "event: " is 7 characters long as well. For "event: stored\ndata: ..." the data mark is at
    // 13, so substr(7, 6) gives "stored".
    return e->substr(7, data - 7) + " " + text_at(v, "memory_id");
  }

 private:
  RawClient client_;
  std::optional<RawReply> head_;
  // Bytes received but not yet returned; they may hold the start of the next event or several
  // whole ones, so they must survive between calls to next().
  std::string buf_;
};

}  // namespace

// Follows one memory through two updates and a forget while addressing it by its first id nearly
// throughout, which shows that an id stays usable after newer versions replace it.
TEST(MemoryChangeHttp, UpdateLifeCycle) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  const std::string old_id = f.store("the cat sleeps", f.alice, R"(,"tags":["pet"])");

  RawReply r = f.post("/v1/mas/update/" + old_id, R"({"content":"the cat sleeps all day","importance":0.9})", f.alice);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string new_id = text_at(body_of(r), "memory_id");
  // The whole body is compared as text, so the names, the order of the fields and the absence of
  // others are fixed too.
  EXPECT_EQ(r.body, R"({"status":"ok","memory_id":")" + new_id + R"(","previous_memory_id":")" + old_id + R"("})");
  EXPECT_NE(new_id, old_id);

  // The old id reads as the new version; history lists both, oldest first.
  json::value got = body_of(f.get("/v1/memory/" + old_id, f.alice));
  EXPECT_EQ(text_at(got, "id"), new_id);
  EXPECT_EQ(text_at(got, "content"), "the cat sleeps all day");
  auto history_ids = [&] {
    std::vector<std::string> ids;
    json::value h = body_of(f.get("/v1/memory/" + old_id + "/history", f.alice));
    // A reply without a history yields an empty list, so a refused read appears as a list mismatch
    // instead of an exception from at().
    if (!h.is_object() || !h.as_object().contains("history")) return ids;
    for (const auto& item : h.at("history").as_array()) ids.push_back(text_at(item, "id"));
    return ids;
  };
  EXPECT_EQ(history_ids(), (std::vector<std::string>{old_id, new_id}));

  // Updating through the superseded id changes the newest version again.
  r = f.post("/mas/update/" + old_id, R"({"tags":["pet","cat"]})", f.alice);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string third = text_at(body_of(r), "memory_id");
  // The reply names the id given in the request, not the version that was the newest until now:
  // that was new_id, as the history checked next shows by listing it between the two.
  EXPECT_EQ(text_at(body_of(r), "previous_memory_id"), old_id);
  EXPECT_EQ(history_ids(), (std::vector<std::string>{old_id, new_id, third}));

  // The forget hits the newest version. Since the old id resolves to that version, reading through
  // the old id must now fail too, while the history still lists all three ids.
  ASSERT_EQ(f.forget(third, f.alice).body, R"({"status":"ok"})");
  expect_error(f.get("/v1/memory/" + old_id, f.alice), 404, "UNKNOWN", "memory not found");
  EXPECT_EQ(history_ids(), (std::vector<std::string>{old_id, new_id, third}));
  // A read of the deleted memory answers 404, but an update of it answers 400 with a message of
  // its own. Clients can tell the cases apart, so both are fixed here.
  expect_error(f.post("/v1/mas/update/" + old_id, R"({"importance":0.1})", f.alice), 400, "UNKNOWN",
               "memory is deleted");
}

TEST(MemoryChangeHttp, UpdateRefusals) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  const std::string id = f.store("a memory of alice", f.alice);
  // A well-formed id that was not stored. It passes the id parser and reaches the lookup, unlike
  // "not-a-uuid" in the table below.
  const std::string unknown = brain_core::MemoryId::random_v4().to_string();
  struct Case {
    std::string path, body, token;
    int status;
    std::string code, message;
  };
  // The rows for `reader` and `bob` separate two refusals: the reader is Alice without the write
  // capability and gets NO_WRITE, while Bob may write but does not own the memory and gets
  // USER_ID_MISMATCH.
  const std::vector<Case> cases = {
      {"/v1/mas/update/" + id, R"(["not","an","object"])", f.alice, 400, "UNKNOWN", "changes must be a JSON object"},
      {"/v1/mas/update/" + id, R"("text")", f.alice, 400, "UNKNOWN", "changes must be a JSON object"},
      {"/v1/mas/update/" + id, R"({"tags":[1]})", f.alice, 400, "UNKNOWN", "tags must contain strings"},
      {"/v1/mas/update/" + unknown, R"({})", f.alice, 400, "UNKNOWN", "memory not found"},
      {"/v1/mas/update/not-a-uuid", R"({})", f.alice, 400, "UNKNOWN", "invalid uuid: " + uuid_fault("not-a-uuid")},
      {"/v1/mas/update/" + id, R"({})", f.reader, 403, "NO_WRITE", "missing write capability"},
      {"/v1/mas/update/" + id, R"({})", f.bob, 403, "USER_ID_MISMATCH", "user_id mismatch"},
      {"/v1/mas/forget/" + id, R"({"reason":"x"})", f.bob, 403, "USER_ID_MISMATCH", "user_id mismatch"},
      {"/v1/mas/forget/" + id, R"({"reason":"x"})", f.reader, 403, "NO_WRITE", "missing write capability"},
      {"/v1/mas/forget/" + unknown, R"({"reason":"x"})", f.alice, 400, "UNKNOWN", "memory not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    expect_error(f.post(c.path, c.body, c.token), c.status, c.code, c.message);
  }
  // Not JSON at all, or a forget without its reason: the router's rejection.
  RawReply r = f.post("/v1/mas/update/" + id, "{nope", f.alice);
  EXPECT_EQ(r.status, 400);
  // Only the fixed beginning is compared; what follows is the JSON parser's own description of the
  // fault.
  EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
  EXPECT_EQ(f.post("/v1/mas/forget/" + id, "{}", f.alice).status, 422);
  // The memory is untouched by all of it; the admin may change anyone's.
  EXPECT_EQ(text_at(body_of(f.get("/v1/memory/" + id, f.alice)), "id"), id);
  EXPECT_EQ(f.post("/v1/mas/update/" + id, R"({"importance":0.2})", f.admin).status, 200);
}

// An update's vector reaches the vector tiers every user shares: a value
// beyond the f32 range is refused as a store refuses it, and a vector of
// another length is fitted as a store fits it, so the new version is found
// by vector search.
TEST(MemoryChangeHttp, UpdateEmbeddingIsCheckedAndFittedAsAStoreDoes) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  // Taken from the running configuration so that the vectors below have the right length whatever
  // dimension the service uses.
  const size_t dim = f.service.config().embedding_dim;
  // A unit vector along axis i, which must be below dim. Vectors of different axes are at right
  // angles, so the stored notes cannot be mistaken for near neighbours of each other.
  auto axis = [&](size_t i) {
    std::vector<float> v(dim, 0.0F);
    v[i] = 1.0F;
    return v;
  };
  // std::to_string writes six decimals. The axis vectors hold just 0 and 1 and come through
  // exactly; other values are rounded, which is close enough for the nearest-neighbour search at
  // the end.
  auto floats = [](const std::vector<float>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(v[i]);
    return out + "]";
  };
  const std::string id = f.store("first note", f.alice, R"(,"embedding":)" + floats(axis(0)));
  f.store("second note", f.alice, R"(,"embedding":)" + floats(axis(1)));

  // The same vector a store refuses; nothing changes.
  std::string huge_text = "[1e39";
  // Counting from 1, as the first value is already written: the text has exactly dim values. Its
  // length is therefore correct, and the refusal can only come from 1e39, which a double can hold
  // but a float (up to about 3.4e38) cannot.
  for (size_t i = 1; i < dim; ++i) huge_text += ",0";
  huge_text += "]";
  expect_error(f.post("/v1/memory", R"({"content":"x","modality":"text","embedding":)" + huge_text + "}", f.alice), 400,
               "UNKNOWN", "embedding values must be finite");
  // The second text is negative and also too short, so it shows that the range check applies to
  // the values as sent, even where the vector would need fitting.
  for (const std::string& bad : {huge_text, std::string("[0.5,-1e39]")}) {
    SCOPED_TRACE(bad);
    expect_error(f.post("/v1/mas/update/" + id, R"({"embedding":)" + bad + "}", f.alice), 400, "UNKNOWN",
                 "embedding values must be finite");
  }
  // The message differs from the one above: here the norm is what is refused, so a check of the
  // single values alone would not be enough.
  expect_error(f.post("/v1/mas/update/" + id, R"({"embedding":)" + overflowing_norm_vector() + "}", f.alice), 400,
               "UNKNOWN", "embedding norm must be finite");
  // A read gives the newest version's id. Getting the original id back therefore proves that none
  // of the refused updates made a new version.
  EXPECT_EQ(text_at(body_of(f.get("/v1/memory/" + id, f.alice)), "id"), id);

  // Four values, fitted to the dimension: the new version is the nearest
  // memory to its fitted vector.
  const std::vector<float> short_vector{0.0F, 0.0F, 0.0F, 1.0F};
  RawReply r = f.post("/v1/mas/update/" + id, R"({"embedding":)" + floats(short_vector) + "}", f.alice);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string new_id = text_at(body_of(r), "memory_id");
  // The expected vector comes from the engine's own fitting function, so the test does not carry a
  // second copy of the fitting rule.
  const std::vector<float> fitted = brain_core::resize_embedding(short_vector, dim);
  // The query text occurs in neither note, which leaves the vector to decide the ranking, and k is
  // 1 so that the new version has to come first.
  r = f.post("/v1/memory/search", R"({"query":"zzz","k":1,"embedding":)" + floats(fitted) + "}", f.alice);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value results = body_of(r).at("results");
  ASSERT_EQ(results.as_array().size(), 1u) << r.body;
  EXPECT_EQ(text_at(results.at(0), "id"), new_id) << r.body;
}

// Forgets several memories with different options in one process and restarts once. Each is gone
// before the restart whatever the options; the restart then shows which forgets were lasting.
TEST(MemoryChangeHttp, ForgetOptionsDecideWhatARestartBringsBack) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  struct Case {
    std::string options;
    bool back_after_restart;  // no log record: the forget does not outlive the process
  };
  // Only write_wal decides the outcome: the two rows that turn it off come back, with or without
  // the other options, and leaving it out behaves like having it on.
  const std::vector<Case> cases = {
      {"", false},
      {R"(,"options":{})", false},
      {R"(,"options":{"tombstone_only":true})", false},
      {R"(,"options":{"write_wal":false})", true},
      {R"(,"options":{"tombstone_only":true,"write_wal":false,"purge_graph":false})", true},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(f.store("memory number " + std::to_string(i) + " about forgetting", f.alice));
    ASSERT_EQ(f.forget(ids.back(), f.alice, cases[i].options).status, 200) << cases[i].options;
    expect_error(f.get("/v1/memory/" + ids.back(), f.alice), 404, "UNKNOWN", "memory not found");
  }
  ASSERT_TRUE(f.service.restart());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(f.get("/v1/memory/" + ids[i], f.alice).status, cases[i].back_after_restart ? 200 : 404)
        << cases[i].options;
  }
}

TEST(MemoryChangeHttp, DoubleForgetAnswersTwiceAndAnnouncesTwicePinnedStays) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  const std::string id = f.store("forget me twice", f.alice);
  const std::string pinned = f.store("keep me pinned", f.alice, R"(,"pinned":true)");
  // Opened after the two stores, so their "stored" events are not on this stream and the first
  // event to expect is that of a forget.
  Stream s(f.service.port(), "/v1/memory/stream", f.alice);
  ASSERT_TRUE(s.head().has_value());
  EXPECT_EQ(f.forget(id, f.alice).body, R"({"status":"ok"})");
  EXPECT_EQ(f.forget(id, f.alice).body, R"({"status":"ok"})");
  expect_error(f.forget(pinned, f.alice), 400, "UNKNOWN", "cannot forget pinned memory");
  // A stream cannot show directly that something was not sent. A later store gives a known event
  // to wait for; if the refused forget had been announced, its event would come before this one.
  const std::string sentinel = f.store("after the forgets", f.alice);
  EXPECT_EQ(s.next_brief(), "deleted " + id);
  EXPECT_EQ(s.next_brief(), "deleted " + id);
  EXPECT_EQ(s.next_brief(), "stored " + sentinel);  // nothing for the refused pinned forget
}

TEST(MemoryChangeHttp, AssociateRepliesAndChecks) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  const std::string a = f.store("first end of a link", f.alice);
  const std::string b = f.store("second end of a link", f.alice);
  const std::string bobs = f.store("a memory of bob", f.bob);
  const std::string gone = f.store("a forgotten memory", f.alice);
  ASSERT_EQ(f.forget(gone, f.alice).status, 200);
  const std::string unknown = brain_core::MemoryId::random_v4().to_string();
  // The ids are pasted in as they are, so that malformed ones can be sent; edge type 3 serves the
  // cases that are not about the edge.
  auto body = [](const std::string& from, const std::string& to, int edge = 3) {
    return R"({"from_id":")" + from + R"(","to_id":")" + to + R"(","edge_type":)" + std::to_string(edge) +
           R"(,"strength":0.5})";
  };
  // The accepted types include both ends of a byte, 0 and 255, so a type does not need to be one
  // of a short run of small numbers.
  for (int edge : {0, 1, 2, 10, 11, 255}) {
    RawReply r = f.post("/v1/mas/associate", body(a, b, edge), f.alice);
    EXPECT_EQ(r.status, 200) << edge << " " << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
  struct Case {
    std::string body, token;
    int status;
    std::string code, message;
  };
  // The first row has two bad ids and expects the message for from_id, which fixes the order of
  // the checks. Ownership is tried with Bob's memory at either end, because checking one end would
  // let a user link to a stranger's memory.
  const std::vector<Case> cases = {
      {body("bad", "worse"), f.alice, 400, "UNKNOWN", "invalid from_id uuid: " + uuid_fault("bad")},
      {body(a, "worse"), f.alice, 400, "UNKNOWN", "invalid to_id uuid: " + uuid_fault("worse")},
      {body(unknown, b), f.alice, 400, "UNKNOWN", "from_id not found"},
      {body(a, unknown), f.alice, 400, "UNKNOWN", "to_id not found"},
      {body(a, gone), f.alice, 400, "UNKNOWN", "cannot associate deleted memories"},
      {body(a, bobs), f.alice, 403, "USER_ID_MISMATCH", "user_id mismatch"},
      {body(bobs, a), f.alice, 403, "USER_ID_MISMATCH", "user_id mismatch"},
      {body(a, b), f.reader, 403, "NO_WRITE", "missing write capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(f.post("/v1/mas/associate", c.body, c.token), c.status, c.code, c.message);
  }
  // 300 does not fit in eight bits, and the answer is 422 instead of the 400 given for bad ids
  // above.
  EXPECT_EQ(f.post("/v1/mas/associate", body(a, b, 300), f.alice).status, 422);
  // The same pair of memories that Alice was refused above: the unrestricted token may link
  // memories of different users.
  EXPECT_EQ(f.post("/v1/mas/associate", body(a, bobs), f.admin).status, 200);
}

TEST(MemoryChangeHttp, DeleteMemoryAndDeleteUser) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  const std::string one = f.store("alice memory one", f.alice);
  f.store("alice memory two", f.alice);
  const std::string pinned = f.store("alice pinned fact", f.alice, R"(,"pinned":true)");
  // Differs from "alice" only in the capital letter, to catch a delete that compares user names
  // without regard to case.
  const std::string upper = f.service.token("Alice", {"read", "write"});
  const std::string other = f.store("Alice is another user", upper);

  // Opened with the unrestricted token, so that events of Alice and Bob both arrive, and after the
  // first stores, so that those are not on it.
  Stream s(f.service.port(), "/v1/memory/stream", f.admin);
  ASSERT_TRUE(s.head().has_value());

  // For a missing write capability this route gives the code UNKNOWN, where the /v1/mas routes
  // give NO_WRITE; the message is the same.
  expect_error(f.del("/v1/memory/" + one, f.reader), 403, "UNKNOWN", "missing write capability");
  expect_error(f.del("/v1/memory/" + one, f.bob), 403, "USER_ID_MISMATCH", "user_id mismatch");
  expect_error(f.del("/v1/memory/not-a-uuid", f.alice), 400, "UNKNOWN", "invalid uuid: " + uuid_fault("not-a-uuid"));
  expect_error(f.del("/v1/memory/" + pinned, f.alice), 400, "UNKNOWN", "cannot forget pinned memory");
  EXPECT_EQ(f.del("/v1/memory/" + one, f.alice).body, R"({"status":"ok"})");
  // The second delete of the same memory is also answered with ok, here through the path without
  // the version prefix.
  EXPECT_EQ(f.del("/memory/" + one, f.alice).body, R"({"status":"ok"})");

  expect_error(f.del("/v1/memory/user/alice", f.reader), 403, "UNKNOWN", "missing write capability");
  expect_error(f.del("/v1/memory/user/alice", f.bob), 403, "USER_ID_MISMATCH", "user_id mismatch");
  // Two of three: the one forgotten above is not counted again, the pinned one stays.
  const std::string two_more = f.store("alice memory three", f.alice);
  RawReply r = f.del("/v1/memory/user/alice", f.alice);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted":2})");
  EXPECT_EQ(f.get("/v1/memory/" + pinned, f.alice).status, 200);
  EXPECT_EQ(f.get("/v1/memory/" + two_more, f.alice).status, 404);
  EXPECT_EQ(f.get("/v1/memory/" + other, upper).status, 200);  // user ids compare exactly
  // A user without memories is not an error; the count is simply 0.
  EXPECT_EQ(f.del("/memory/user/nobody", f.admin).body, R"({"deleted":0})");

  // The deletes announced nothing: the first event is the next store.
  const std::string sentinel = f.store("after the deletes", f.bob);
  // Both single deletes came before this store and the delete of the whole user came after it.
  // Finding the two stores next to each other therefore covers both routes.
  EXPECT_EQ(s.next_brief(), "stored " + two_more);
  EXPECT_EQ(s.next_brief(), "stored " + sentinel);
}

// Four streams watch the same series of changes, and each must show exactly its own part in the
// order the changes were made. The streams are opened before the changes because they carry events
// from then on.
TEST(MemoryChangeHttp, StreamFramingAndFilters) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  // Stored too early for the streams. The first event of each is a later one, so opening a stream
  // does not replay the past.
  const std::string before = f.store("stored before any stream", f.alice);

  Stream all(f.service.port(), "/v1/memory/stream", f.admin);
  // No user is named in the query, yet the events of Bob below must not appear here: the token
  // alone limits the stream to Alice.
  Stream mine(f.service.port(), "/v1/memory/stream", f.alice);
  Stream mine_filtered(f.service.port(), "/memories/stream?user_id=alice", f.alice);
  // Combines two filters and adds a parameter the route does not know, which must be ignored
  // instead of refused.
  Stream session(f.service.port(), "/v1/memories/stream?user_id=alice&session_id=s1&other=x", f.admin);
  for (Stream* s : {&all, &mine, &mine_filtered, &session}) {
    ASSERT_TRUE(s->head().has_value());
    EXPECT_EQ(s->head()->status, 200);
    EXPECT_EQ(s->head()->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s->head()->header("Cache-Control"), "no-cache");
  }
  expect_error(f.get("/v1/memory/stream?user_id=bob", f.alice), 403, "USER_ID_MISMATCH", "user_id mismatch");
  // A parameter given twice is refused, even with the unrestricted token, instead of one of the
  // two values being picked.
  EXPECT_EQ(f.get("/v1/memory/stream?user_id=a&user_id=b", f.admin).status, 400);

  const std::string a1 = f.store("alice stores one", f.alice);
  const std::string b1 = f.store("bob stores one", f.bob);
  const std::string a2 = f.store("alice stores in a session", f.alice, R"(,"session_id":"s1")");
  RawReply up = f.post("/v1/mas/update/" + a1, R"({"importance":0.8})", f.alice);
  const std::string a1v2 = text_at(body_of(up), "memory_id");
  // The link runs from a2 to the updated version of a1. Its event carries the id of the from end,
  // which is why "associated" is followed by a2 in the list below.
  ASSERT_EQ(f.post("/v1/mas/associate",
                   R"({"from_id":")" + a2 + R"(","to_id":")" + a1v2 + R"(","edge_type":2,"strength":1})", f.alice)
                .status,
            200);
  ASSERT_EQ(f.forget(a2, f.alice).status, 200);
  // Bob's update falls between Alice's forget and her last store, so a leak into her stream would
  // show up between "deleted" and the final "stored".
  ASSERT_EQ(f.post("/v1/mas/update/" + b1, R"({"importance":0.8})", f.bob).status, 200);
  const std::string last = f.store("alice stores last", f.alice);

  // Framing: one named event, its data line the event's JSON, an empty line.
  auto first = all.next();
  ASSERT_TRUE(first.has_value());
  // The time stamp cannot be known beforehand, so it is matched as digits while the rest of the
  // event, including the order of its fields, is matched exactly.
  EXPECT_TRUE(std::regex_match(*first, std::regex("event: stored\ndata: \\{\"event_type\":\"stored\",\"memory_id\":\"" +
                                                  a1 + "\",\"user_id\":\"alice\",\"ts\":[0-9]+\\}\n\n")))
      << *first;
  EXPECT_EQ(all.next_brief(), "stored " + b1);

  const std::vector<std::string> alices = {"stored " + a1,         "stored " + a2,  "updated " + a1v2,
                                           "associated " + a2,     "deleted " + a2, "stored " + last};
  for (const std::string& want : alices) EXPECT_EQ(mine.next_brief(), want);
  // With user_id in its query the stream is expected to give just the stores; the updated,
  // associated and deleted events that the stream above received for the same user are left out.
  for (const std::string& want : {"stored " + a1, "stored " + a2, "stored " + last}) {
    EXPECT_EQ(mine_filtered.next_brief(), want);
  }
  // Of the four stores made while the stream was open, just a2 has session s1. Its later link and
  // forget are not shown either, which the silence checked next confirms.
  EXPECT_EQ(session.next_brief(), "stored " + a2);
  EXPECT_FALSE(session.next(std::chrono::milliseconds(300)).has_value());  // nothing else, not even a heartbeat
  EXPECT_NE(before, a1);
}

TEST(MemoryChangeHttp, ExportOfAUserWithoutMemoriesIsExact) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  RawReply r = f.get("/v1/memory/export/carol", f.admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The export time is taken from the reply itself, checked for its form first, and then put into
  // the expected text so that the complete body can be compared.
  const std::string at = text_at(body_of(r), "exported_at");
  // The fraction may be missing or have 3, 6 or 9 digits, and the offset is written as +00:00 and
  // not as Z.
  EXPECT_TRUE(std::regex_match(at, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                              "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00")))
      << at;
  EXPECT_EQ(r.body, R"({"schema_version":1,"exported_at":")" + at +
                        R"(","user_id":"carol","stats":{"total_memories":0,"earliest_memory":null,)"
                        R"("latest_memory":null},"memories":[]})");
  expect_error(f.get("/v1/memory/export/carol", f.alice), 403, "USER_ID_MISMATCH", "user_id mismatch");
}

// A large export streams: the head comes before the memories are all read,
// stores answer while the client holds the stream half read, and the
// document that arrives is whole (the stores made meanwhile are not in it).
TEST(MemoryChangeHttp, ExportStreamsWhileStoresGoOn) {
  // Declared before the fixture so that the store's folder is made in memory and TMPDIR is put
  // back after the service is gone.
  FoldersInMemory in_memory;
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  constexpr int kMemories = 1500;
  // The test fills the store itself through the engine, which is much quicker than 1500 requests.
  // The service is stopped first because two processes must not work on the same store.
  f.service.stop();
  {
    auto opened = brain_core::mas_new(f.service.config());
    ASSERT_TRUE(opened.ok()) << (opened ? "" : opened.error());
    for (int i = 0; i < kMemories; ++i) {
      const std::string text = "erin memory " + std::to_string(i) + " " + std::string(400, 'x');
      brain_core::MemoryInput in;
      in.content = brain_core::Bytes(text.begin(), text.end());
      in.embedding = std::vector<float>(16, 0.0F);
      // The vectors go round the 16 axes, so neighbours differ, but memory 0 and memory 16 have
      // the same one. The store call that allows duplicates keeps such memories from being merged.
      in.embedding[static_cast<size_t>(i) % 16] = 1.0F;
      in.user_id = "erin";
      // Each memory is 1,000,000 units later than the one before, so the order of creation is the
      // order of the index, which the checks on the exported list rely on.
      in.created_at = 1'700'000'000'000'000 + int64_t{i} * 1'000'000;
      in.context = R"({"infer_emotion": false})";
      ASSERT_TRUE(brain_core::mas_store_allow_duplicates(**opened, std::move(in)).ok());
    }
    // Waits for the writes still under way. The engine is closed at the end of this block, and the
    // restarted service must find all 1500 memories.
    brain_core::mas_wait_pending_writes(**opened);
  }
  ASSERT_TRUE(f.service.restart());

  // A raw client is used because the body has to be read chunk by chunk; the fixture's get() would
  // return only after the whole reply.
  RawClient client(f.service.port());
  client.send("GET /v1/memory/export/erin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + f.admin + "\r\n\r\n");
  std::optional<RawReply> head = client.read_stream_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type").value_or(""), "application/json");
  EXPECT_EQ(head->header("transfer-encoding").value_or(""), "chunked");
  // One chunk is read and then no more, which leaves the export open and unfinished while the
  // stores below are made.
  std::optional<std::string> first = client.read_chunk();
  ASSERT_TRUE(first.has_value());
  std::string body = *first;

  // f.store expects a 201 each time, so an export that blocked writers until the client had read
  // it to the end would fail here.
  for (const char* text : {"erin bought a red bicycle", "the garden needs water", "a letter from grandmother"}) {
    f.store(text, f.admin, R"(,"user_id":"erin")");
  }

  size_t chunks = 1;
  for (;;) {
    std::optional<std::string> chunk = client.read_chunk();
    ASSERT_TRUE(chunk.has_value()) << "the stream stopped after " << chunks << " chunks";
    // An empty chunk is the regular end of a chunked body. A missing one, caught above, means that
    // the stream broke off and the document is incomplete.
    if (chunk->empty()) break;
    body += *chunk;
    ++chunks;
  }
  // The memories hold more than 600,000 characters of text, and more than three chunks shows that
  // they were sent in pieces and not as one block.
  EXPECT_GT(chunks, 3u);
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  // The parse reports through an error code, so a damaged document fails here with its beginning
  // printed instead of throwing.
  ASSERT_FALSE(ec) << body.substr(0, 200);
  EXPECT_EQ(doc.at("stats").at("total_memories"), kMemories);
  const json::array& memories = doc.at("memories").as_array();
  ASSERT_EQ(memories.size(), static_cast<size_t>(kMemories));
  // Samples the indexes 0, 499, 998 and 1497. The space after the number keeps it whole: without
  // it, "erin memory 0" would be a prefix test that says nothing about further digits.
  for (int i = 0; i < kMemories; i += 499) {
    EXPECT_TRUE(text_at(memories[static_cast<size_t>(i)], "content").starts_with("erin memory " + std::to_string(i) + " "));
  }
  // The statistics are sent ahead of the list, so they are compared with its first and last
  // entries to show that both describe the same set of memories.
  EXPECT_EQ(text_at(doc.at("stats"), "earliest_memory"), text_at(memories.front(), "created_at"));
  EXPECT_EQ(text_at(doc.at("stats"), "latest_memory"), text_at(memories.back(), "created_at"));
  // Stored after the export began: in the next one.
  EXPECT_EQ(body_of(f.get("/v1/memory/export/erin", f.admin)).at("stats").at("total_memories"), kMemories + 3);
}

TEST(MemoryChangeHttp, ExportImportIntoAFreshInstallation) {
  ChangeFixture from;
  ASSERT_TRUE(from.service.started());
  from.store("likes green tea", from.alice, R"(,"tags":["drink","tea"],"category":"taste","importance":0.75)");
  from.store("moved to the coast", from.alice, R"(,"importance":0.25)");
  from.store("is afraid of spiders", from.alice, R"(,"tags":["fear"])");
  // Belongs to Bob and must not appear in Alice's export, which is why exactly three memories are
  // expected.
  from.store("not alice's", from.bob);
  RawReply exported = from.get("/memory/export/alice", from.alice);
  ASSERT_EQ(exported.status, 200) << exported.body;
  const json::value doc = body_of(exported);
  ASSERT_EQ(doc.at("memories").as_array().size(), 3u) << exported.body;
  EXPECT_EQ(doc.at("stats").at("total_memories"), 3);

  // Everything but the ids and the export time, in the export's order.
  auto comparable = [](const json::value& profile) {
    json::array out;
    // The loop takes a copy of each memory, so removing the id does not change the profile, which
    // is compared and read again afterwards.
    for (json::value m : profile.at("memories").as_array()) {
      m.as_object().erase("id");
      out.push_back(m);
    }
    return json::serialize(out);
  };

  // A second service with a store of its own. The tokens of `from` belong to the other
  // installation, so requests here use those of `to`.
  ChangeFixture to;
  ASSERT_TRUE(to.service.started());
  // The exported text is inserted unchanged, so the import is tested with exactly what the export
  // route produced.
  const std::string import_body = R"({"profile":)" + exported.body + "}";
  RawReply r = to.post("/v1/memory/import", import_body, to.alice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"imported":3,"skipped":0,"total":3,"user_id":"alice"})");
  RawReply again = to.get("/v1/memory/export/alice", to.alice);
  // The creation times are part of the comparison, so an import must keep them instead of using
  // the time of the import.
  EXPECT_EQ(comparable(body_of(again)), comparable(doc));
  EXPECT_EQ(text_at(body_of(again).at("stats"), "earliest_memory"), text_at(doc.at("stats"), "earliest_memory"));

  // Again: every memory is known by its import key.
  EXPECT_EQ(to.post("/v1/memory/import", import_body, to.alice).body,
            R"({"imported":0,"skipped":3,"total":3,"user_id":"alice"})");
  // Without duplicate skipping everything is stored a second time.
  EXPECT_EQ(to.post("/v1/memory/import", R"({"skip_duplicates":false,"profile":)" + exported.body + "}", to.alice).body,
            R"({"imported":3,"skipped":0,"total":3,"user_id":"alice"})");
  // Three from the first import and three from the one without skipping; the repeat between them
  // added none.
  EXPECT_EQ(body_of(to.get("/v1/memory/export/alice", to.alice)).at("stats").at("total_memories"), 6);

  // Another target: its own keys, so nothing is skipped; a scoped token may not.
  expect_error(to.post("/v1/memory/import", R"({"target_user_id":"bob","profile":)" + exported.body + "}", to.alice),
               403, "USER_ID_MISMATCH", "user_id mismatch");
  // The same installation has already imported these ids for Alice. All three are still stored, so
  // the keys that mark a memory as imported are kept separately for each target user.
  EXPECT_EQ(to.post("/v1/memory/import", R"({"target_user_id":"bob","profile":)" + exported.body + "}", to.bob).body,
            R"({"imported":3,"skipped":0,"total":3,"user_id":"bob"})");
}

TEST(MemoryChangeHttp, ImportRefusalsAndSkips) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  // The count in the stats stays 0 whatever the list holds. The replies below report a total of 6,
  // so the import counts the list and does not rely on the stats.
  auto doc = [](const std::string& user, const std::string& memories, int version = 1) {
    return R"({"schema_version":)" + std::to_string(version) + R"(,"exported_at":"2025-03-01T08:30:00+00:00","user_id":")" +
           user + R"(","stats":{"total_memories":0},"memories":[)" + memories + "]}";
  };
  // As in the other helpers the texts are pasted in without escaping. The blank content below uses
  // this: its \\t and \\n arrive as JSON escapes and are decoded to a tab and a line break.
  auto memory = [](const std::string& id, const std::string& content, const std::string& created) {
    return R"({"id":")" + id + R"(","content":")" + content +
           R"(","importance":0.5,"valence":0.1,"arousal":0.2,"tags":[],"category":null,"created_at":")" + created +
           R"(","access_count":2})";
  };
  expect_error(f.post("/v1/memory/import", R"({"profile":)" + doc("", "", 2) + "}", f.admin), 400, "UNKNOWN",
               "unsupported profile schema_version 2");
  // The profile names Alice, yet the import is refused: an empty target is not treated like a
  // missing one and does not fall back to the profile's user.
  expect_error(f.post("/v1/memory/import", R"({"target_user_id":"","profile":)" + doc("alice", "") + "}", f.admin), 400,
               "UNKNOWN", "target_user_id is required when profile.user_id is absent");
  expect_error(f.post("/v1/memory/import", R"({"profile":)" + doc("alice", "") + "}", f.reader), 403, "UNKNOWN",
               "missing write capability");
  EXPECT_EQ(f.post("/v1/memory/import", R"({"profile":)" + doc("alice", "") + "}", f.alice).body,
            R"({"imported":0,"skipped":0,"total":0,"user_id":"alice"})");
  // The version is supported but the other fields are missing. That is a fault in the shape of the
  // body, answered with 422, unlike the 400 for an unknown version.
  EXPECT_EQ(f.post("/v1/memory/import", R"({"profile":{"schema_version":1}})", f.alice).status, 422);
  // Over the route's 2 MiB: refused before decoding, nothing stored.
  RawReply big = f.post("/v1/memory/import", R"({"profile":)" + doc("alice", "") + std::string(3 << 20, ' ') + "}",
                        f.alice);
  // The padding is 3 << 20 = 3,145,728 spaces, more than the limit of 2,097,152 bytes by itself.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body.rfind("Failed to buffer the request body: ", 0), 0u) << big.body;

  // Blank text skipped; a repeated id skipped even before anything is
  // recorded; an empty id always stored; a bad time stored with the current one.
  const std::string memories = memory("k1", "one", "2025-03-01t08:30:00.250Z") + "," +
                               memory("k1", "one again", "2025-03-01T08:30:00Z") + "," +
                               memory("k2", " \\t\\n", "2025-03-01T08:30:00Z") + "," +
                               memory("", "no id", "yesterday") + "," +
                               memory("k3", "leap", "2016-12-31T23:59:60+00:00") + "," +
                               memory("k4", "far future", "10000-01-01T00:00:00+00:00");
  EXPECT_EQ(f.post("/v1/memory/import", R"({"profile":)" + doc("alice", memories) + "}", f.alice).body,
            R"({"imported":4,"skipped":2,"total":6,"user_id":"alice"})");
  const json::value exported = body_of(f.get("/v1/memory/export/alice", f.alice));
  // Keyed by content, because the ids in the export are those given by this store and not the k1,
  // k3 and k4 of the document.
  std::map<std::string, std::string> created;
  for (const auto& m : exported.at("memories").as_array()) created[text_at(m, "content")] = text_at(m, "created_at");
  // A small t and a Z are accepted on the way in. The export writes the same moment with a capital
  // T, its milliseconds and +00:00.
  EXPECT_EQ(created["one"], "2025-03-01T08:30:00.250+00:00");
  // Second 60 of the last minute of 2016 is a leap second; it is stored as the moment after it,
  // midnight of the new year.
  EXPECT_EQ(created["leap"], "2017-01-01T00:00:00+00:00");
  // The four are "one", "no id", "leap" and "far future". The map would gain an empty entry for a
  // name looked up above but not exported, so the exact times have to be checked as well as the
  // count.
  EXPECT_EQ(created.size(), 4u);
  // Skipped this time are both k1 entries, the blank k2, k3 and k4, which makes 5. The keys of the
  // first import are thus known, including that of the memory whose time could not be used.
  EXPECT_EQ(f.post("/v1/memory/import", R"({"profile":)" + doc("alice", memories) + "}", f.alice).body,
            R"({"imported":1,"skipped":5,"total":6,"user_id":"alice"})");  // only the memory without an id again
}

// A scoped token's import without a target goes to the token's own user,
// whatever user the document names (or none); an unrestricted token still
// needs a user from somewhere.
TEST(MemoryChangeHttp, AScopedImportWithoutATargetGoesToTheTokensUser) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  // The id is left empty so that neither import can be skipped as a repeat of the other.
  auto import_body = [](const std::string& user, const std::string& content) {
    return R"({"profile":{"schema_version":1,"exported_at":"x","user_id":")" + user +
           R"(","stats":{"total_memories":1},"memories":[{"id":"","content":")" + content +
           R"(","importance":0.5,"valence":0,"arousal":0,"tags":[],"category":null,)"
           R"("created_at":"2025-01-01T00:00:00Z","access_count":0}]}})";
  };
  for (const std::string document_user : {"", "bob"}) {
    SCOPED_TRACE("document of '" + document_user + "'");
    EXPECT_EQ(f.post("/v1/memory/import", import_body(document_user, "from " + document_user), f.alice).body,
              R"({"imported":1,"skipped":0,"total":1,"user_id":"alice"})");
  }
  EXPECT_EQ(body_of(f.get("/v1/memory/export/alice", f.alice)).at("stats").at("total_memories"), 2);
  // The document named Bob in the second round, so this shows that nothing was stored for him on
  // the word of a document sent by Alice.
  EXPECT_EQ(body_of(f.get("/v1/memory/export/bob", f.admin)).at("stats").at("total_memories"), 0);
  // Neither the token nor the document names a user, so there is nowhere to put the memory and the
  // import is refused.
  expect_error(f.post("/v1/memory/import", import_body("", "unplaced"), f.admin), 400, "UNKNOWN",
               "target_user_id is required when profile.user_id is absent");
}

// An import body far over the route's 2 MiB is refused with 413 whether the
// client waits for "100 Continue" or sends the body at once (reading the
// reply while it sends, as clients do); nothing is stored.
TEST(MemoryChangeHttp, ImportOfThirtyMiBIsRefused) {
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  const size_t size = size_t{30} << 20;
  // Ends after the last common header without the blank line, so each of the two clients can add
  // its own headers and then close the head.
  const std::string head = "POST /v1/memory/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer " + f.alice + "\r\nContent-Length: " + std::to_string(size) + "\r\n";
  {
    RawClient waiting(f.service.port());
    // No byte of the body is ever sent, so the refusal has to be based on the announced
    // Content-Length alone.
    ASSERT_TRUE(waiting.send(head + "Expect: 100-continue\r\n\r\n"));
    std::optional<RawReply> r = waiting.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413) << r->body;
  }
  {
    RawClient eager(f.service.port());
    ASSERT_TRUE(eager.send(head + "\r\n"));
    // 64 KiB of spaces, of which 480 would make up the announced 30 MiB.
    const std::string piece(64 * 1024, ' ');
    std::optional<RawReply> r;
    for (size_t sent = 0; sent < size && !r; sent += piece.size()) {
      // A failed send is no test failure: once the service has refused the request it may close
      // its side. The reply can still be waiting to be read, so the loop just ends.
      if (!eager.send(piece)) break;  // the service stopped reading
      // A wait of 1 ms merely looks whether the reply is there already. With the full wait, each
      // of up to 480 pieces could be held up.
      r = eager.read_reply(false, std::chrono::milliseconds(1));
    }
    // Reached without a reply when the sending stopped or everything was sent; now the reply gets
    // the normal waiting time.
    if (!r) r = eager.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413) << r->body;
  }
  EXPECT_EQ(body_of(f.get("/v1/memory/export/alice", f.alice)).at("stats").at("total_memories"), 0);
}

// 10,000 memories fit the 2 MiB limit: every one is stored, in 200 batches.
TEST(MemoryChangeHttp, ImportOfTenThousandMemories) {
  FoldersInMemory in_memory;
  ChangeFixture f;
  ASSERT_TRUE(f.service.started());
  constexpr int kMemories = 10'000;
  std::string memories;
  for (int i = 0; i < kMemories; ++i) {
    if (i > 0) memories += ",";
    // The ids k0 to k9999 are all different, so none is skipped as a repeat within the document.
    memories += R"({"id":"k)" + std::to_string(i) + R"(","content":"note )" + std::to_string(i) +
                R"(","importance":0.5,"valence":0,"arousal":0,"tags":[],"category":null,)"
                R"("created_at":"2025-01-01T00:00:00Z","access_count":0})";
  }
  const std::string body = R"({"profile":{"schema_version":1,"exported_at":"x","user_id":"erin",)"
                           R"("stats":{"total_memories":0},"memories":[)" +
                           memories + "]}}";
  // Guards the test's own condition: an entry takes about 157 bytes with its comma, so the body is
  // near 1.57 million bytes against 2,097,152. Longer entries could pass the limit and turn the
  // result into a 413.
  ASSERT_LT(body.size(), size_t{2} << 20);
  EXPECT_EQ(f.post("/v1/memory/import", body, f.admin).body,
            R"({"imported":10000,"skipped":0,"total":10000,"user_id":"erin"})");
  // 10,000 memories in batches of 50 make 200, and the last one is full as well.
  EXPECT_TRUE(f.service.wait_for_log("import batch 200 of 200: 50 items for user erin")) << f.service.log_text();
  EXPECT_EQ(body_of(f.get("/v1/memory/export/erin", f.admin)).at("stats").at("total_memories"), kMemories);
  // Every key recorded: the same document again stores nothing.
  EXPECT_EQ(f.post("/v1/memory/import", body, f.admin).body,
            R"({"imported":0,"skipped":10000,"total":10000,"user_id":"erin"})");
}

// 120 memories do not divide evenly by 50, so the last batch shows how a remainder is handled.
TEST(MemoryChangeHttp, ImportGoesInBatchesOfFifty) {
  ChangeFixture f;  // the service logs at INFO, its import batches included
  ASSERT_TRUE(f.service.started());
  std::string memories;
  for (int i = 0; i < 120; ++i) {
    if (i > 0) memories += ",";
    memories += R"({"id":"m)" + std::to_string(i) + R"(","content":"memory )" + std::to_string(i) +
                R"(","importance":0.5,"valence":0,"arousal":0,"tags":[],"category":null,)"
                R"("created_at":"2025-01-01T00:00:00+00:00","access_count":0})";
  }
  const std::string body = R"({"profile":{"schema_version":1,"exported_at":"x","user_id":"dave",)"
                           R"("stats":{"total_memories":120},"memories":[)" +
                           memories + "]}}";
  EXPECT_EQ(f.post("/v1/memory/import", body, f.admin).body,
            R"({"imported":120,"skipped":0,"total":120,"user_id":"dave"})");
  // The service's log has a writer thread of its own, so a batch's line may
  // reach the output after the reply: each line is awaited before the log is read.
  for (const char* done : {"import batch 1 of 3:", "import batch 2 of 3:", "import batch 3 of 3:"}) {
    EXPECT_TRUE(f.service.wait_for_log(done)) << done;
  }
  // Read once, after the three lines have been seen, so that the search below works on a complete
  // text.
  const std::string log = f.service.log_text();
  std::vector<std::string> batches;
  const std::regex line("import batch ([0-9]+) of 3: ([0-9]+) items for user dave");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    batches.push_back((*it)[1].str() + ":" + (*it)[2].str());
  }
  // The log need not show the batches in their order. Sorting as text is enough because the batch
  // numbers have one digit.
  std::sort(batches.begin(), batches.end());
  // 50 + 50 + 20 = 120: the last batch holds the rest and is not filled up.
  EXPECT_EQ(batches, (std::vector<std::string>{"1:50", "2:50", "3:20"})) << log;
  EXPECT_EQ(body_of(f.get("/v1/memory/export/dave", f.admin)).at("stats").at("total_memories"), 120);
}

// Runs the service with VELMORINTH_FAST_DEV=1, where several routes are more lenient than in the
// tests above: the token without the write capability may change memories, and ids need not be
// uuids. The cases build on each other, so their order matters for the counts at the end.
TEST(MemoryChangeHttp, FastDevelopmentBranches) {
  ChangeFixture f({"VELMORINTH_FAST_DEV=1"});
  ASSERT_TRUE(f.service.started());
  const std::string id = f.store("a dev memory", f.alice, R"(,"tags":["x"])");
  const std::string other = f.store("another dev memory", f.alice);
  // One request mixes usable and unusable values, sent with the read-only token. The export below
  // shows the result: the number in tags is dropped, the content that is not a string is ignored,
  // and the importance of 7 is kept as it is.
  EXPECT_EQ(f.post("/v1/mas/update/" + id, R"({"importance":7,"tags":["a",1,"b"],"content":5,"category":"c"})", f.reader)
                .body,
            R"({"status":"ok"})");
  // Here an unknown id gives 404, where the normal mode gives 400 with the same message. The
  // malformed id after it gets the same 404 and no parser message.
  expect_error(f.post("/v1/mas/update/" + brain_core::MemoryId::random_v4().to_string(), "{}", f.alice), 404,
               "UNKNOWN", "memory not found");
  expect_error(f.post("/v1/mas/update/nonsense", "{}", f.alice), 404, "UNKNOWN", "memory not found");
  EXPECT_EQ(f.forget("nonsense", f.reader).body, R"({"status":"ok"})");
  EXPECT_EQ(f.post("/v1/mas/associate", R"({"from_id":"x","to_id":"y","edge_type":1,"strength":1})", f.reader).body,
            R"({"status":"ok"})");
  const json::value exported = body_of(f.get("/v1/memory/export/alice", f.reader));
  ASSERT_EQ(exported.at("memories").as_array().size(), 2u) << json::serialize(exported);
  const json::value& first = exported.at("memories").at(0);
  EXPECT_EQ(text_at(first, "id"), id);
  // The importance is stored as a floating-point number, and Boost.JSON writes the double 7 as
  // 7E0.
  EXPECT_EQ(text_at(first, "importance"), "7E0");
  EXPECT_EQ(text_at(first, "tags"), R"(["a","b"])");
  EXPECT_EQ(text_at(first, "content"), "a dev memory");
  EXPECT_EQ(text_at(first, "category"), "c");
  // In this mode the two times are the same text, so an exported memory carries the time of the
  // export and not that of its store.
  EXPECT_EQ(text_at(first, "created_at"), text_at(exported, "exported_at"));

  // The answer is 204 without a body, where the normal mode sends a status object; an id that does
  // not exist gets the same answer.
  RawReply r = f.del("/v1/memory/" + other, f.reader);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(f.del("/v1/memory/nonsense", f.reader).status, 204);
  const std::string doc = json::serialize(exported);  // both memories, taken before the delete
  EXPECT_EQ(f.post("/v1/memory/import", R"({"target_user_id":"zed","profile":)" + doc + "}", f.admin).body,
            R"({"imported":2,"skipped":0,"total":2,"user_id":"zed"})");
  // The ids from the document are recognised the second time, so the repeat stores nothing for
  // zed.
  EXPECT_EQ(f.post("/v1/memory/import", R"({"target_user_id":"zed","profile":)" + doc + "}", f.admin).body,
            R"({"imported":0,"skipped":2,"total":2,"user_id":"zed"})");
  // Alice had two memories and one was deleted above, so one is left. The import put its copies
  // under zed and did not add to hers.
  EXPECT_EQ(f.del("/v1/memory/user/alice", f.alice).body, R"({"deleted":1})");
  EXPECT_EQ(f.del("/v1/memory/user/zed", f.admin).body, R"({"deleted":2})");
}

// In fast development mode a change by id keeps the owner rule: another
// user's record, or one without a user, is changed only by unrestricted
// tokens, and a refused change leaves the record as it was.
TEST(MemoryChangeHttp, FastDevelopmentChangesCheckTheOwner) {
  ChangeFixture f({"VELMORINTH_FAST_DEV=1"});
  ASSERT_TRUE(f.service.started());
  const std::string alices = f.store("alice's dev memory", f.alice);
  // Stored with the token that has no user, so the record has no owner and a scoped token must not
  // be able to claim it.
  const std::string nobodys = f.store("nobody's dev memory", f.admin);
  struct Case {
    std::string id, token, who;
  };
  const std::vector<Case> cases = {{alices, f.bob, "bob on alice's"}, {nobodys, f.alice, "alice on nobody's"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    expect_error(f.post("/v1/mas/update/" + c.id, R"({"content":"changed"})", c.token), 403, "USER_ID_MISMATCH",
                 "user_id mismatch");
    expect_error(f.forget(c.id, c.token), 403, "USER_ID_MISMATCH", "user_id mismatch");
    expect_error(f.del("/v1/memory/" + c.id, c.token), 403, "USER_ID_MISMATCH", "user_id mismatch");
    // Read with the unrestricted token, since neither refused token is a suitable witness for a
    // record it does not own.
    const RawReply kept = f.get("/v1/memory/" + c.id, f.admin);
    EXPECT_EQ(kept.status, 200) << kept.body;
    // Neither original text contains the word "changed", so finding it would mean that a refused
    // update was carried out anyway.
    EXPECT_EQ(kept.body.find("changed"), std::string::npos) << kept.body;
  }
  EXPECT_EQ(f.post("/v1/mas/update/" + alices, R"({"content":"changed"})", f.alice).status, 200);
  EXPECT_EQ(f.del("/v1/memory/" + nobodys, f.admin).status, 204);
  EXPECT_EQ(f.get("/v1/memory/" + nobodys, f.admin).status, 404);

  // An import keeps its document's ids, so Bob may hold a record under
  // Alice's id: each changes only their own, and neither is in the other's way.
  const std::string doc = R"({"schema_version":1,"exported_at":"x","user_id":"bob","stats":{"total_memories":1},)"
                          R"("memories":[{"id":")" + alices +
                          R"(","content":"bob's copy","importance":0.5,"valence":0,"arousal":0,"tags":[],)"
                          R"("category":null,"created_at":"2025-01-01T00:00:00Z","access_count":0}]})";
  // The document's id is that of Alice's existing record. It counts as imported and not as
  // skipped, so a known id of another user does not make it a duplicate.
  ASSERT_EQ(f.post("/v1/memory/import", R"({"profile":)" + doc + "}", f.bob).body,
            R"({"imported":1,"skipped":0,"total":1,"user_id":"bob"})");
  // Goes through the export because that is separated by user: from here on two records share one
  // id, and a read by id could not show which of them was changed.
  auto contents_of = [&](const std::string& user) {
    std::vector<std::string> out;
    const json::value exported = body_of(f.get("/v1/memory/export/" + user, f.admin));
    for (const auto& m : exported.at("memories").as_array()) out.push_back(text_at(m, "content"));
    return out;
  };
  // Bob uses the id that was first Alice's and reaches his own copy; the two checks that follow
  // look at both sides, since changing the wrong record would also answer 200.
  EXPECT_EQ(f.post("/v1/mas/update/" + alices, R"({"content":"bob's changed copy"})", f.bob).status, 200);
  EXPECT_EQ(contents_of("alice"), (std::vector<std::string>{"changed"}));
  EXPECT_EQ(contents_of("bob"), (std::vector<std::string>{"bob's changed copy"}));
  EXPECT_EQ(f.del("/v1/memory/" + alices, f.alice).status, 204);
  EXPECT_EQ(contents_of("alice"), std::vector<std::string>{});
  EXPECT_EQ(contents_of("bob"), (std::vector<std::string>{"bob's changed copy"}));
  EXPECT_EQ(f.forget(alices, f.bob).status, 200);
  // With Alice's record deleted and Bob's forgotten, nothing is left under the shared id, even for
  // the token that may read every user's records.
  EXPECT_EQ(f.get("/v1/memory/" + alices, f.admin).status, 404);
}
