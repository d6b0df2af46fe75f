/*
 * Writes tokens as compact JSON, signs them with an HMAC key, and turns a bearer text back into a
 * token. Encoding builds the token text, MACs those exact bytes, and wraps their base64url form
 * and the hex signature in an envelope. Validation runs the same path backwards: envelope,
 * decodings, signature, and only then the token's own JSON. The JSON writers append to a caller's
 * string, so the claims, token and capability texts share one format. The remaining functions
 * answer questions from the capability strings alone.
 */
#include "security/token.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text/json_text.hpp"
#include "core/text/text_codec.hpp"
#include "security/strict_record.hpp"

namespace brain_core {

namespace {

// The largest 64-bit value has 20 digits, so the 24-byte buffer cannot run out and the error code
// needs no check. to_chars writes no terminating zero; r.ptr marks the end of the digits.
void append_unsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so an empty list gives [] and two items a and
    // b give ["a","b"].
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i]);
  }
  out.push_back(']');
}

// The four claim members, shared by the claims text and the token text so
// the two can never disagree about how a claim is written.
void append_claims_members(std::string& out, std::string_view user_id, const std::vector<std::string>& capabilities,
                           uint64_t expiration, uint64_t issued_at) {
  // These names, their order and the lack of white space are part of the signed bytes. Changing
  // any of them changes the macaroon computed for the same claims.
  out += "\"user_id\":";
  append_json_string(out, user_id);
  out += ",\"capabilities\":";
  append_list(out, capabilities);
  out += ",\"expiration\":";
  append_unsigned(out, expiration);
  out += ",\"issued_at\":";
  append_unsigned(out, issued_at);
}

// validate_bearer reads the decoded values by position, 0 for payload and 1 for sig, so this order
// and those indices must change together.
constexpr std::array<RecordField, 2> kBearerFields{{
    {"payload", RecordFieldKind::kText},
    {"sig", RecordFieldKind::kText},
}};

// Positions 0 to 5 are the indices validate_bearer uses to fill the token. Each kind also decides
// whether text, number or list holds the value.
constexpr std::array<RecordField, 6> kTokenFields{{
    {"id", RecordFieldKind::kText},
    {"user_id", RecordFieldKind::kText},
    {"capabilities", RecordFieldKind::kTextList},
    {"expiration", RecordFieldKind::kUnsigned},
    {"issued_at", RecordFieldKind::kUnsigned},
    {"macaroon", RecordFieldKind::kText},
}};

BrainError token_error(std::string text) { return BrainError::security_error(std::move(text)); }

}  // namespace

// The id and the macaroon stay out of this text; the macaroon is computed from it and so could not
// be part of it.
std::string token_claims_json(std::string_view user_id, const std::vector<std::string>& capabilities,
                              uint64_t expiration, uint64_t issued_at) {
  std::string out;
  out.reserve(96 + user_id.size());
  out.push_back('{');
  append_claims_members(out, user_id, capabilities, expiration, issued_at);
  out.push_back('}');
  return out;
}

std::string token_json(const SecurityToken& token) {
  std::string out;
  out.reserve(160 + token.id.size() + token.user_id.size());
  out += "{\"id\":";
  append_json_string(out, token.id);
  out.push_back(',');
  append_claims_members(out, token.user_id, token.capabilities, token.expiration, token.issued_at);
  out += ",\"macaroon\":";
  append_json_string(out, token.macaroon);
  out.push_back('}');
  return out;
}

std::string capabilities_json(const std::vector<std::string>& capabilities) {
  std::string out;
  append_list(out, capabilities);
  return out;
}

std::string token_macaroon(std::string_view claims_json, const HmacSha256Key& secret) {
  const Digest32 mac = secret.mac(as_bytes(claims_json));
  return base64_encode(mac, Base64Alphabet::kStandard, Base64Padding::kPadded);
}

// Builds the key object for this one call; a caller with many texts to sign can keep an
// HmacSha256Key and use the other overload.
std::string token_macaroon(std::string_view claims_json, ByteView secret) {
  return token_macaroon(claims_json, HmacSha256Key(secret));
}

std::string encode_bearer(const SecurityToken& token, const HmacSha256Key& secret) {
  const std::string text = token_json(token);
  // The MAC is taken over the JSON text itself, not its base64 form, which is why validation
  // decodes the payload before computing its own MAC.
  const Digest32 sig = secret.mac(as_bytes(text));
  std::string out = "{\"payload\":";
  // Neither base64url nor hex produces a character that needs escaping.
  out.push_back('"');
  out += base64_encode(as_bytes(text), Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
  out += "\",\"sig\":\"";
  out += hex_encode(sig);
  out += "\"}";
  return out;
}

std::string encode_bearer(const SecurityToken& token, ByteView secret) {
  return encode_bearer(token, HmacSha256Key(secret));
}

Result<SecurityToken, BrainError> validate_bearer(std::string_view bearer, const HmacSha256Key& secret) {
  auto envelope = decode_strict_record(bearer, "SignedBearer", kBearerFields);
  if (!envelope.ok()) return fail(token_error("invalid bearer envelope: " + envelope.error()));
  const std::string& payload_text = (*envelope)[0].text;
  const std::string& sig_text = (*envelope)[1].text;

  auto payload = base64_decode(payload_text, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded);
  if (!payload.ok()) return fail(token_error("invalid bearer payload encoding: " + payload.error()));
  auto sig = hex_decode(sig_text);
  if (!sig.ok()) return fail(token_error("invalid signature encoding: " + sig.error()));

  // Length first, then every byte in constant time.
  const Digest32 expected = secret.mac(*payload);
  // This check must stay ahead of the token JSON decoding, so that only bytes signed with this key
  // reach that parser.
  if (!constant_time_equal(*sig, expected)) return fail(token_error("invalid signature"));

  auto fields = decode_strict_record(as_chars(*payload), "SecurityToken", kTokenFields);
  if (!fields.ok()) return fail(token_error("invalid bearer token json: " + fields.error()));
  auto& f = *fields;
  SecurityToken token;
  // The order of kTokenFields gives the indices. Texts and the list are moved out, so each entry
  // of f can be read only once.
  token.id = std::move(f[0].text);
  token.user_id = std::move(f[1].text);
  token.capabilities = std::move(f[2].list);
  token.expiration = f[3].number;
  token.issued_at = f[4].number;
  token.macaroon = std::move(f[5].text);
  return token;
}

Result<SecurityToken, BrainError> validate_bearer(std::string_view bearer, ByteView secret) {
  return validate_bearer(bearer, HmacSha256Key(secret));
}

bool has_capability(const SecurityToken& token, std::string_view capability) {
  return std::any_of(token.capabilities.begin(), token.capabilities.end(),
                     [&](const std::string& c) { return c == capability; });
}

std::optional<uint32_t> token_rate_limit(const SecurityToken& token) {
  constexpr std::string_view kPrefix = "max_rps:";
  // The first usable entry wins, and a malformed one is skipped rather than ending the search:
  // with "max_rps:x" followed by "max_rps:+50", the prefix and plus sign are removed from the
  // second and 50 is returned.
  for (const std::string& cap : token.capabilities) {
    std::string_view rest(cap);
    if (!rest.starts_with(kPrefix)) continue;
    rest.remove_prefix(kPrefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // from_chars takes no sign, so "+-5" and "++5" fail here as they should.
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') continue;
    uint32_t v = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Refuses overflow (4294967296), trailing characters ("5x" stops before the x) and zero, so a
    // returned limit is at least 1.
    if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || v == 0) continue;
    return v;
  }
  return std::nullopt;
}

// Both results are string literals, so the returned view stays valid after the capability list is
// gone.
std::string_view token_kind(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "refresh") != capabilities.end() ? "refresh"
                                                                                               : "access";
}

}  // namespace brain_core
