// Tests of bearer tokens: the exact token texts, the bearer envelope and its
// refusals, capabilities and the per-token rate limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/text/text_codec.hpp"
#include "security/strict_record.hpp"
#include "security/token.hpp"

using namespace brain_core;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";  // 32 bytes
// Same length as kSecret, so a signature made with it is well formed and differs just in its
// value.
const std::string kOtherSecret = "fedcba9876543210fedcba9876543210";

// The macaroon is filled in last because it is computed from user_id, capabilities and both times;
// id is not part of it. A test that changes one of those fields afterwards keeps the old macaroon.
// The claims take expiration before issued_at, and swapping these two integers would still
// compile.
SecurityToken sample_token() {
  SecurityToken t;
  t.id = "q83vEjRWeJCrze8SNFZ4kA==";
  t.user_id = "alice";
  t.capabilities = {"read", "write", "max_rps:5"};
  t.issued_at = 1700000000;
  t.expiration = 1700000900;
  t.macaroon = token_macaroon(token_claims_json(t.user_id, t.capabilities, t.expiration, t.issued_at),
                              as_bytes(kSecret));
  return t;
}

// Bearer payloads use this form: URL-safe alphabet with no "=" at the end. The default
// base64_encode call used for the macaroon keeps its padding, so the two are not interchangeable.
std::string b64url(std::string_view s) {
  return base64_encode(as_bytes(s), Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
}

// HMAC-SHA-256 yields 32 bytes, so the result is 64 hex digits. The tampering cases rely on that
// length when they cut or index the signature.
std::string mac_hex(std::string_view text, const std::string& secret = kSecret) {
  return hex_encode(hmac_sha256(as_bytes(secret), as_bytes(text)));
}

// An envelope around any payload text, signed with `secret`.
std::string envelope(std::string_view payload_text, const std::string& secret = kSecret) {
  // The MAC covers the payload text before base64, not the encoded form. The text is not checked,
  // so a test can sign something that is no token and get past the signature step. Neither
  // base64url nor hex contains a quote or backslash, so no JSON escaping is needed here.
  return "{\"payload\":\"" + b64url(payload_text) + "\",\"sig\":\"" + mac_hex(payload_text, secret) + "\"}";
}

}  // namespace

// The signature and the macaroon are computed over these texts, so a change in escaping, spacing
// or member order would change both. The expected strings are therefore spelled out instead of
// being built with the encoder.
TEST(SecurityToken, TextsAreByteExactWithEscapes) {
  SecurityToken t;
  t.id = "a+b/c==";
  // The length counts the bytes after C++ escapes: six in q"b\s/, three in 7f c3 a9, five control
  // characters with short escapes, then 01 and 1f, 16 in all. Keep it in step with the literal,
  // since a larger count would read past its end.
  t.user_id = std::string("q\"b\\s/\x7f\xc3\xa9\n\t\b\f\r\x01\x1f", 16);
  t.capabilities = {"read", ""};
  // The largest uint64_t, 2^64 - 1. It must appear digit for digit; a detour through double would
  // round it.
  t.expiration = 18446744073709551615ull;
  t.issued_at = 0;
  t.macaroon = "m";
  const std::string user = R"("q\"b\\s/)" "\x7f\xc3\xa9" R"(\n\t\b\f\r\u0001\u001f")";
  EXPECT_EQ(token_claims_json(t.user_id, t.capabilities, t.expiration, t.issued_at),
            "{\"user_id\":" + user + ",\"capabilities\":[\"read\",\"\"],\"expiration\":18446744073709551615,"
            "\"issued_at\":0}");
  // The full token wraps the same claims: id goes in front and macaroon behind, with the order
  // between them unchanged.
  EXPECT_EQ(token_json(t), "{\"id\":\"a+b/c==\",\"user_id\":" + user +
                               ",\"capabilities\":[\"read\",\"\"],\"expiration\":18446744073709551615,"
                               "\"issued_at\":0,\"macaroon\":\"m\"}");
  EXPECT_EQ(capabilities_json({}), "[]");
}

TEST(SecurityToken, MacaroonIsPaddedBase64OfTheClaimsHmac) {
  const SecurityToken t = sample_token();
  // 32 MAC bytes make ten full groups of three and a rest of two, so padded base64 has 11 * 4 = 44
  // characters, the last one "=".
  ASSERT_EQ(t.macaroon.size(), 44u);
  const std::string claims = token_claims_json(t.user_id, t.capabilities, t.expiration, t.issued_at);
  auto raw = hmac_sha256(as_bytes(kSecret), as_bytes(claims));
  EXPECT_EQ(t.macaroon, base64_encode(raw));
}

TEST(SecurityToken, EncodeThenValidateRoundTrips) {
  const SecurityToken t = sample_token();
  const std::string bearer = encode_bearer(t, as_bytes(kSecret));
  const std::string text = token_json(t);
  // Comparing with the hand-built envelope fixes the writer's output to the byte: payload first,
  // then sig, without white space.
  EXPECT_EQ(bearer, envelope(text));

  auto back = validate_bearer(bearer, as_bytes(kSecret));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, t);

  // A prepared key gives the same answers as the raw secret.
  HmacSha256Key key(as_bytes(kSecret));
  EXPECT_EQ(encode_bearer(t, key), bearer);
  auto again = validate_bearer(bearer, key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, t);
}

// The signature covers the decoded payload bytes, not the envelope around them. The envelope may
// therefore be written in several ways without a new signature, while a token in another form has
// to be signed again.
TEST(SecurityToken, ValidateAcceptsOtherFormsOfTheEnvelopeAndToken) {
  const SecurityToken t = sample_token();
  const std::string text = token_json(t);
  const std::string sig = mac_hex(text);
  const std::string payload = b64url(text);
  std::string upper = sig;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<std::string> envelopes = {
      "{\"sig\":\"" + sig + "\",\"payload\":\"" + payload + "\"}",                       // member order
      " {\n\t\"payload\" : \"" + payload + "\" ,\r\"sig\":\"" + sig + "\"} \n",        // white space
      "[\"" + payload + "\",\"" + sig + "\"]",                                          // array form
      "{\"payload\":\"" + payload + "\",\"x\":[1,{\"y\":[null]}],\"sig\":\"" + sig + "\"}",  // unknown member
      "{\"payload\":\"" + payload + "\",\"sig\":\"" + upper + "\"}",                      // upper-case hex
  };
  for (const auto& e : envelopes) {
    auto r = validate_bearer(e, as_bytes(kSecret));
    ASSERT_TRUE(r.ok()) << e << "\n" << r.error().display();
    EXPECT_EQ(*r, t);
  }

  // Unknown members inside the token and the array form of the token are
  // accepted when signed; the unknown member is covered by the signature.
  const std::string extra = text.substr(0, text.size() - 1) + ",\"note\":{\"a\":[1,2]}}";
  auto r1 = validate_bearer(envelope(extra), as_bytes(kSecret));
  ASSERT_TRUE(r1.ok()) << r1.error().display();
  EXPECT_EQ(*r1, t);
  // The array form has no names, so position decides: id, user_id, capabilities, expiration,
  // issued_at, macaroon, the order token_json writes. Expiration comes before issued_at here too.
  const std::string arr = "[\"" + t.id + "\",\"alice\",[\"read\",\"write\",\"max_rps:5\"],1700000900,1700000000,\"" +
                          t.macaroon + "\"]";
  auto r2 = validate_bearer(envelope(arr), as_bytes(kSecret));
  ASSERT_TRUE(r2.ok()) << r2.error().display();
  EXPECT_EQ(*r2, t);

  // An expired token passes: expiry is the token manager's check.
  SecurityToken old = t;
  // The macaroon still belongs to the former expiration, and validation passes all the same: what
  // is checked here is the envelope signature, made afresh by encode_bearer.
  old.expiration = 1;
  EXPECT_TRUE(validate_bearer(encode_bearer(old, as_bytes(kSecret)), as_bytes(kSecret)).ok());
}

// The expected messages show the order of the checks: the envelope is parsed, payload and
// signature are decoded, the signature is compared, and the token JSON is read last. A payload
// with a wrong signature thus reports "invalid signature" even when its bytes are no JSON at all,
// as with the absurd payload.
TEST(SecurityToken, EveryTamperingIsRefusedWithItsMessage) {
  const SecurityToken t = sample_token();
  const std::string text = token_json(t);
  const std::string good = envelope(text);
  const std::string payload = b64url(text);
  const std::string sig = mac_hex(text);

  // The same token, one claim changed and correctly re-encoded, keeping the old signature.
  std::string tampered = text;
  // The replacement has the same length, so one byte of the payload text changes and nothing else
  // moves.
  tampered.replace(tampered.find("alice"), 5, "alicf");
  // The same token with other spacing, and with another member order.
  std::string spaced = text;
  // The space goes in just after the opening brace. The JSON means the same, but the MAC is over
  // bytes, so the old signature no longer fits.
  spaced.insert(1, " ");
  const std::string reordered = "{\"user_id\":\"alice\",\"id\":\"" + t.id + text.substr(text.find(",\"capabilities\""));
  // A padded payload: the same bytes with "=" kept.
  std::string padded = base64_encode(as_bytes(text), Base64Alphabet::kUrlSafe, Base64Padding::kPadded);
  // Padding appears when the text length is not a multiple of three. If sample_token changed to
  // such a length, the padded case below would send a valid envelope and fail for a misleading
  // reason.
  ASSERT_NE(padded, payload) << "the sample must need padding";

  struct Case {
    std::string name;
    std::string bearer;
    std::string message;  // full text, or prefix when it ends in ": "
  };
  // 4194304 characters, a multiple of four, so as a payload it is valid base64 and decodes to zero
  // bytes; the refusal comes from the signature. Sent alone, the same text already fails as an
  // envelope.
  const std::string absurd(4 << 20, 'A');
  // Base64 cases: "abcde" leaves one character over, whose six bits cannot fill a byte, and "ab"
  // gives one byte but leaves nonzero bits in its last character. Hex cases: 63 digits are odd and
  // fail to decode, whereas 62, 66 or 0 digits decode to 31, 33 or 0 bytes and are refused at the
  // comparison. The flipped digit becomes 0, or 1 if it was 0, so it is sure to differ and remains
  // valid hex.
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "invalid bearer envelope: "},
      {"empty", "", "invalid bearer envelope: "},
      {"not json", "Bearer abc", "invalid bearer envelope: "},
      {"trailing garbage", good + "x", "invalid bearer envelope: "},
      {"two values", good + good, "invalid bearer envelope: "},
      {"missing sig", "{\"payload\":\"" + payload + "\"}", "invalid bearer envelope: missing field `sig`"},
      {"duplicate payload", "{\"payload\":\"" + payload + "\",\"payload\":\"" + payload + "\",\"sig\":\"" + sig + "\"}",
       "invalid bearer envelope: duplicate field `payload`"},
      {"sig not a string", "{\"payload\":\"" + payload + "\",\"sig\":5}", "invalid bearer envelope: "},
      {"short array", "[\"" + payload + "\"]", "invalid bearer envelope: "},
      {"long array", "[\"" + payload + "\",\"" + sig + "\",\"x\"]", "invalid bearer envelope: "},
      {"top-level string", "\"" + payload + "\"", "invalid bearer envelope: "},
      {"padded payload", "{\"payload\":\"" + padded + "\",\"sig\":\"" + sig + "\"}",
       "invalid bearer payload encoding: "},
      {"standard alphabet", "{\"payload\":\"ab+/\",\"sig\":\"" + sig + "\"}", "invalid bearer payload encoding: "},
      {"impossible length", "{\"payload\":\"abcde\",\"sig\":\"" + sig + "\"}", "invalid bearer payload encoding: "},
      {"trailing bits", "{\"payload\":\"ab\",\"sig\":\"" + sig + "\"}", "invalid bearer payload encoding: "},
      {"63 hex digits", "{\"payload\":\"" + payload + "\",\"sig\":\"" + sig.substr(1) + "\"}",
       "invalid signature encoding: "},
      {"non-hex digit", "{\"payload\":\"" + payload + "\",\"sig\":\"" + sig.substr(2) + "zz\"}",
       "invalid signature encoding: "},
      {"62 hex digits", "{\"payload\":\"" + payload + "\",\"sig\":\"" + sig.substr(2) + "\"}", "invalid signature"},
      {"66 hex digits", "{\"payload\":\"" + payload + "\",\"sig\":\"" + sig + "00\"}", "invalid signature"},
      {"empty sig", "{\"payload\":\"" + payload + "\",\"sig\":\"\"}", "invalid signature"},
      {"one sig byte flipped", "{\"payload\":\"" + payload + "\",\"sig\":\"" + sig.substr(0, 63) +
                                   (sig[63] == '0' ? "1" : "0") + "\"}",
       "invalid signature"},
      {"re-signed with another key", envelope(text, kOtherSecret), "invalid signature"},
      {"tampered claim", "{\"payload\":\"" + b64url(tampered) + "\",\"sig\":\"" + sig + "\"}", "invalid signature"},
      {"other spacing", "{\"payload\":\"" + b64url(spaced) + "\",\"sig\":\"" + sig + "\"}", "invalid signature"},
      {"other member order", "{\"payload\":\"" + b64url(reordered) + "\",\"sig\":\"" + sig + "\"}",
       "invalid signature"},
      {"absurd payload", "{\"payload\":\"" + absurd + "\",\"sig\":\"" + sig + "\"}", "invalid signature"},
      {"absurd sig", "{\"payload\":\"" + payload + "\",\"sig\":\"" + std::string(1 << 20, 'a') + "\"}",
       "invalid signature"},
      {"absurd garbage", absurd, "invalid bearer envelope: "},
      // Signed, but not a token: refused at the last step.
      {"signed non-json", envelope("hello"), "invalid bearer token json: "},
      {"time as text", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":"5","issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: "},
      {"negative time", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":-5,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: invalid value: integer `-5`, expected u64"},
      {"negative zero", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":-0,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: "},
      {"fractional time", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":5.0,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: "},
      {"time beyond u64", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":18446744073709551616,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: "},
      {"capability not a string", envelope(R"({"id":"i","user_id":"u","capabilities":["read",1],"expiration":5,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: "},
      {"capabilities null", envelope(R"({"id":"i","user_id":"u","capabilities":null,"expiration":5,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: "},
      {"missing macaroon", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":5,"issued_at":1})"),
       "invalid bearer token json: missing field `macaroon`"},
      {"duplicate id", envelope(R"({"id":"i","id":"j","user_id":"u","capabilities":[],"expiration":5,"issued_at":1,"macaroon":"m"})"),
       "invalid bearer token json: duplicate field `id`"},
      {"trailing text", envelope(R"({"id":"i","user_id":"u","capabilities":[],"expiration":5,"issued_at":1,"macaroon":"m"} x)"),
       "invalid bearer token json: "},
      {"deep nesting", envelope("{\"zz\":" + std::string(5000, '[') + std::string(5000, ']') + "}"),
       "invalid bearer token json: "},
  };
  for (const auto& c : cases) {
    auto r = validate_bearer(c.bearer, as_bytes(kSecret));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), BrainError::Kind::SecurityError) << c.name;
    const std::string& msg = r.error().message();
    // A prefix case also demands some detail after the colon, so a bare "invalid bearer envelope:
    // " would fail. The other messages must match in full.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.message) && msg.size() > c.message.size()) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
    EXPECT_EQ(r.error().display(), "security error: " + msg);
  }
}

// The decoder behind the token reader, tested with a small record of its own: one text, one
// unsigned number and one list of texts. "R" is the record name that appears in the length and
// type messages.
TEST(SecurityToken, StrictRecordSkipsUnknownMembersOfAnyShape) {
  constexpr RecordField fields[] = {{"a", RecordFieldKind::kText}, {"n", RecordFieldKind::kUnsigned},
                                    {"l", RecordFieldKind::kTextList}};
  // The members named a, n and l inside "z" must be skipped with it and not be taken for the
  // record's own fields.
  auto r = decode_strict_record(
      R"({"z":{"a":"no","n":[{"l":1}]},"l":["x","\u00e9\n"],"q":[[],{}],"n":18446744073709551615,"a":"y","w":-1.5e3})",
      "R", fields);
  ASSERT_TRUE(r.ok()) << r.error();
  // Results are indexed by position in `fields`, not by order in the document: here l comes first
  // in the text but is entry 2.
  EXPECT_EQ((*r)[0].text, "y");
  EXPECT_EQ((*r)[1].number, 18446744073709551615ull);
  EXPECT_EQ((*r)[2].list, (std::vector<std::string>{"x", "\xc3\xa9\n"}));

  EXPECT_EQ(decode_strict_record(R"({"a":"y","n":1})", "R", fields).error(), "missing field `l`");
  // The array form needs one value for each field, so two values for three fields are refused
  // before l could be reported as missing.
  EXPECT_EQ(decode_strict_record(R"(["y",1])", "R", fields).error(),
            "invalid length 2, expected struct R with 3 elements");
  EXPECT_EQ(decode_strict_record(R"(5)", "R", fields).error(), "invalid type: integer `5`, expected struct R");
  EXPECT_EQ(decode_strict_record(R"({"a":"y","n":1,"l":[["x"]]})", "R", fields).error(),
            "invalid type: sequence, expected a string");
  EXPECT_FALSE(decode_strict_record("{\"a\":\"\xff\",\"n\":1,\"l\":[]}", "R", fields).ok());  // not UTF-8
}

// A capability matches as a whole string: case, a missing letter or a trailing space makes it a
// different one. token_kind follows the same rule, so "Refresh" does not make a refresh token.
TEST(SecurityToken, CapabilitiesAreComparedExactly) {
  SecurityToken t = sample_token();
  EXPECT_TRUE(has_capability(t, "read"));
  EXPECT_FALSE(has_capability(t, "Read"));
  EXPECT_FALSE(has_capability(t, "rea"));
  EXPECT_FALSE(has_capability(t, "read "));
  EXPECT_FALSE(has_capability(t, "admin"));
  EXPECT_EQ(token_kind(t.capabilities), "access");
  EXPECT_EQ(token_kind({"read", "refresh"}), "refresh");
  EXPECT_EQ(token_kind({"Refresh"}), "access");
}

// A limit is valid when "max_rps:" in lower case is followed by at most one "+" and decimal digits
// giving 1 to 4294967295. An entry of 0 is passed over and the search goes on, so {0, 5} yields 5,
// while {3, 9} stops at 3. 4294967296 is one past uint32_t and gives no limit instead of wrapping
// to 0.
TEST(SecurityToken, RateLimitTakesTheFirstValidMaxRps) {
  struct Case {
    std::vector<std::string> caps;
    std::optional<uint32_t> limit;
  } cases[] = {
      {{"max_rps:0", "max_rps:5"}, 5},
      {{"max_rps:+7"}, 7},
      {{"max_rps:007"}, 7},
      {{"read", "max_rps:3", "max_rps:9"}, 3},
      {{"max_rps:4294967295"}, 4294967295u},
      {{"max_rps:-7"}, std::nullopt},
      {{"max_rps: 5"}, std::nullopt},
      {{"max_rps:5 "}, std::nullopt},
      {{"MAX_RPS:5"}, std::nullopt},
      {{"max_rps:4294967296"}, std::nullopt},
      {{"max_rps:"}, std::nullopt},
      {{"max_rps:+"}, std::nullopt},
      {{"max_rps:++5"}, std::nullopt},
      {{"max_rps:+-5"}, std::nullopt},
      {{"max_rps:5x"}, std::nullopt},
      {{"max_rps:1.5"}, std::nullopt},
      {{"max_rps:0"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SecurityToken t;
    t.capabilities = c.caps;
    // The guard on empty() is needed for the last case, since back() on an empty vector is
    // undefined.
    EXPECT_EQ(token_rate_limit(t), c.limit) << (c.caps.empty() ? "" : c.caps.back());
  }
}
