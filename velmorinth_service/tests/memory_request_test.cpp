// The memory handlers' request helpers: user scope, modality, header rules,
// store reply headers, embedding preparation and the hash embedding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "handlers/memory_request.hpp"
#include "handlers/memory_store.hpp"

using namespace velmorinth_service;
using namespace velmorinth_service::handlers;

namespace {

// The token is filled in by hand and never signed, as the scope checks are given the token itself
// and not a bearer text.
brain_core::SecurityToken token(std::string user, std::vector<std::string> caps) {
  brain_core::SecurityToken t;
  t.user_id = std::move(user);
  t.capabilities = std::move(caps);
  return t;
}

// A modality parameter holds either a text or a number; this builds the text form, and the code 9
// below uses the other.
api::ModalityParam text_modality(std::string s) { return api::ModalityParam{std::move(s)}; }

}  // namespace

// A token that has the "admin" capability or names no user may act for anyone, and a request
// without a user is then left without one. Otherwise an absent user is filled from the token, an
// equal one passes and a different one is refused with 403.
TEST(UserScope, TruthTable) {
  struct Case {
    std::string token_user;
    std::vector<std::string> caps;
    std::optional<std::string> request_user;
    bool allowed;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"u1", {"read", "write"}, std::nullopt, true, "u1"},  // filled from the token
      {"u1", {"read"}, "u1", true, "u1"},
      {"u1", {"read", "write"}, "u2", false, "u2"},
      {"u1", {"admin"}, "u2", true, "u2"},           // admin acts for anyone
      {"u1", {"admin"}, std::nullopt, true, std::nullopt},  // and fills nothing
      {"u1", {"Admin"}, "u2", false, "u2"},          // capability compared byte for byte
      {"u1", {" admin"}, "u2", false, "u2"},
      {"", {"read"}, "u2", true, "u2"},              // a token without a user is unrestricted
      {"", {"read"}, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // enforce_user_scope may write to its argument, so it gets a copy; the case's own value is
    // needed again for the second check below.
    std::optional<std::string> user = c.request_user;
    auto r = enforce_user_scope(user, token(c.token_user, c.caps));
    EXPECT_EQ(r.ok(), c.allowed) << c.token_user << " " << c.request_user.value_or("<none>");
    // Checked for refusals as well: a refused request keeps the user it named and is not switched
    // to the token's.
    EXPECT_EQ(user, c.after);
    if (!r.ok()) {
      EXPECT_EQ(r.error().status, 403);
      EXPECT_EQ(r.error().body_json(), R"({"error_code":"USER_ID_MISMATCH","message":"user_id mismatch"})");
    }
    // check_user_scope takes a definite user and fills nothing in, so cases without one are
    // skipped. For the rest both functions must give the same verdict.
    if (c.request_user.has_value()) {
      EXPECT_EQ(check_user_scope(*c.request_user, token(c.token_user, c.caps)).ok(), c.allowed);
    }
  }
}

// The five words map to the codes 0 to 4 whatever their ASCII case, while a numeric code is handed
// through as it is. An unknown word fails, and the message quotes it after lower-casing, so
// "Video" is reported as "video".
TEST(ParseModality, TextsCodesAndFailures) {
  EXPECT_EQ(parse_modality(text_modality("TEXT")).value(), 0);
  EXPECT_EQ(parse_modality(text_modality("Image")).value(), 1);
  EXPECT_EQ(parse_modality(text_modality("audio")).value(), 2);
  EXPECT_EQ(parse_modality(text_modality("multimodal")).value(), 3);
  EXPECT_EQ(parse_modality(text_modality("Sensor")).value(), 4);
  EXPECT_EQ(parse_modality(api::ModalityParam{uint8_t{9}}).value(), 9);  // codes are not range-checked
  auto video = parse_modality(text_modality("Video"));
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error(), "unknown modality: video");
  auto blank = parse_modality(text_modality(" text"));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "unknown modality:  text");  // no trimming
  EXPECT_EQ(parse_modality(text_modality("ÉTEXT")).error(), "unknown modality: Étext");  // ASCII letters only
}

// The second name is tried just when the first header is absent. A first header with an unusable
// value ends the search with nothing, even if the second would be good. A tab in the value is
// accepted; the bytes 0x7f and 0x80 are not.
TEST(ReadHeaderText, FirstNameDecidesAndBadBytesGiveNothing) {
  struct Case {
    std::vector<http::HeaderField> headers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"Idempotency-Key", "abc"}, {"X-Idempotency-Key", "xyz"}}, "abc"},
      {{{"x-idempotency-key", "xyz"}}, "xyz"},  // names compare without case
      {{{"Idempotency-Key", "a\x80"}, {"X-Idempotency-Key", "xyz"}}, std::nullopt},  // no fallback
      {{{"Idempotency-Key", "tab\there"}}, "tab\there"},
      {{{"Idempotency-Key", "del\x7f"}}, std::nullopt},
      {{{"Idempotency-Key", ""}}, ""},  // empty counts as present
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    http::Request request(http::Method::Post, "/memory", c.headers);
    EXPECT_EQ(read_header_text(request, "Idempotency-Key", "X-Idempotency-Key"), c.expected);
  }
  http::Request only_second(http::Method::Post, "/memory", {{"X-Idempotency-Key", "xyz"}});
  // The second name is optional, and without it the alternative header goes unnoticed.
  EXPECT_EQ(read_header_text(only_second, "Idempotency-Key"), std::nullopt);
}

TEST(StoreHeaders, ExactlyWhatIsAsked) {
  http::Response r(201);
  // False and null mean that the header is left out, not sent empty, so just the version and the
  // valence remain, in this order.
  set_store_headers(r, false, std::nullopt, 0.25f);
  ASSERT_EQ(r.headers().size(), 2u);
  EXPECT_EQ(r.headers()[0].name, "X-OCMP-Version");
  EXPECT_EQ(r.headers()[0].value, "1");
  EXPECT_EQ(r.headers()[1].name, "X-Emotional-Valence");
  EXPECT_EQ(r.headers()[1].value, "0.2500");

  http::Response all(201);
  // A version header set earlier must give way to the function's own value.
  all.set_header("X-OCMP-Version", "old");
  // Reading is stricter than writing: read_header_text above refuses a value for its byte 0x80,
  // while a session id with such bytes is sent back unchanged.
  set_store_headers(all, true, std::string("s9\xc3\xa9"), std::nullopt);  // bytes >= 0x80 are valid here
  EXPECT_EQ(all.header("X-OCMP-Version"), "1");
  EXPECT_EQ(all.header("X-Embedding-Fitted"), "true");
  EXPECT_EQ(all.header("X-Session-ID"), "s9\xc3\xa9");
  EXPECT_FALSE(all.header("X-Emotional-Valence").has_value());

  http::Response bad_session(201);
  // A line break inside a value would end the header line early, so this session id is left out
  // whole; it is neither escaped nor shortened.
  set_store_headers(bad_session, false, std::string("s\n1"), 0.0f);
  EXPECT_FALSE(bad_session.header("X-Session-ID").has_value());
  EXPECT_FALSE(bad_session.header("X-Embedding-Fitted").has_value());
}

// The layout is fixed at four decimals, so -0.1f, which is not exact in binary, still reads
// "-0.1000". Negative zero keeps its sign, and a NaN is written "NaN", where printf would give
// lower case.
TEST(StoreHeaders, ValenceLayout) {
  EXPECT_EQ(format_valence_header(0.25f), "0.2500");
  EXPECT_EQ(format_valence_header(-0.1f), "-0.1000");
  EXPECT_EQ(format_valence_header(1.0f), "1.0000");
  EXPECT_EQ(format_valence_header(-0.0f), "-0.0000");
  EXPECT_EQ(format_valence_header(std::nanf("")), "NaN");
  EXPECT_EQ(format_valence_header(0.0f), "0.0000");
}

// Three paths: a vector of the wanted length passes unchanged, one of another length is brought to
// it and marked as fitted, and an empty one is replaced by a hash of the text. The last is not
// marked, since the caller gave no vector that could have been changed.
TEST(PrepareEmbedding, UnchangedFittedOrHashed) {
  std::vector<float> exact{1, 2, 3, 4};
  PreparedEmbedding same = prepare_embedding(exact, "text", 4);
  EXPECT_EQ(same.vector, exact);
  EXPECT_FALSE(same.fitted);

  PreparedEmbedding resized = prepare_embedding({3, 0, 4}, "text", 8);
  EXPECT_EQ(resized.vector.size(), 8u);
  EXPECT_TRUE(resized.fitted);

  PreparedEmbedding hashed = prepare_embedding({}, "a", 8);
  // Comparing two separate calls also demands that the hash depend on nothing but the text and the
  // length.
  EXPECT_EQ(hashed.vector, hash_embedding("a", 8));
  EXPECT_FALSE(hashed.fitted);
}

// Besides being finite, the values must have a sum of squares that fits a float, whose largest
// value is about 3.4e38. 768 values of 1e17 give 7.68e36 and pass; 768 of 1e18 give 7.68e38 and
// fail, although each square of 1e36 fits. An infinity or a NaN gets the message about values, not
// the one about the norm. An empty vector is accepted, and prepare_embedding hashes the text for
// it.
TEST(PrepareEmbedding, VectorsTheEngineCannotCompareAreRefused) {
  struct Case {
    const char* name;
    std::vector<float> vector;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"ordinary", {0.0f, -1.0f, 0.5f}, nullptr},
      {"768 values of 1e17: the norm fits", std::vector<float>(768, 1e17f), nullptr},
      {"an infinity", {0.0f, std::numeric_limits<float>::infinity()}, "embedding values must be finite"},
      {"NaN", {std::nanf("")}, "embedding values must be finite"},
      {"one value whose square overflows", {0.0f, -1.0f, 3.4e38f}, "embedding norm must be finite"},
      {"768 values of 3.4e38", std::vector<float>(768, 3.4e38f), "embedding norm must be finite"},
      {"768 values of 1e18: each square fits, their sum does not", std::vector<float>(768, 1e18f),
       "embedding norm must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ErrorReply> refused = embedding_refusal(c.vector);
    if (c.message == nullptr) {
      EXPECT_FALSE(refused.has_value());
      // An accepted vector has no reply to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body_json(), std::string(R"({"error_code":"UNKNOWN","message":")") + c.message + "\"}");
  }
}

// Category and kind are decided separately, from different words: "prefers" gives a category but
// leaves the kind at 0, while "prefer " gives kind 3 and no category. Case is ignored, as "MOVED"
// shows, but blanks around a word count: "Likes" and "JOB" at the start of a text give no
// category.
TEST(SmartStore, ClassifierTable) {
  struct Case {
    std::string content;
    std::optional<std::string> category;
    uint8_t kind;
  };
  const Case cases[] = {
      {"My sister lives in Oslo and likes tea", "personal/preference", 2},
      {"I always drink tea", std::nullopt, 3},
      {"Tom went home", std::nullopt, 1},
      {"Likes tea", std::nullopt, 0},  // no blank before the word
      {"JOB interview went badly", std::nullopt, 1},
      {"She MOVED to Rome", "personal/location", 0},
      {"Ann works at the mill", "work", 0},
      {"Ann said she has a job now", "work", 2},  // " has " outranks " said "
      {"Call me when ready", std::nullopt, 3},
      {"He prefers tea", "personal/preference", 0},  // "prefers" is not "prefer "
      {"I prefer tea", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smart_category(c.content), c.category) << c.content;
    EXPECT_EQ(smart_memory_kind(c.content), c.kind) << c.content;
  }
}
