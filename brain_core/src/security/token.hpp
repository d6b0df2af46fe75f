// Bearer tokens: the `SecurityToken` record, its macaroon, the signed bearer
// envelope, and the two questions asked of a validated token.
//
// A token is signed twice with the service's signing secret (HMAC-SHA-256,
// the raw secret bytes as key): the macaroon inside the token covers its
// claims (user, capabilities, times), and the envelope's `sig` covers the
// exact bytes of the whole token JSON text. The bearer text a client sends
// after "Bearer " is the compact JSON envelope
//   {"payload":"<URL-safe unpadded base64 of the token JSON>","sig":"<64 hex>"}
// Everything here is computation over values: no clock, no database, no
// shared state; every function may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace brain_core {

struct SecurityToken {
  std::string id;                         // 24 characters of standard base64 for issued tokens
  std::string user_id;                    // as supplied by the issuer
  std::vector<std::string> capabilities;  // in the order given at issue, compared byte for byte
  uint64_t expiration = 0;                // Unix seconds; expired once the clock is past it
  uint64_t issued_at = 0;                 // Unix seconds
  std::string macaroon;                   // standard base64 of HMAC-SHA-256 over the claims text

  bool operator==(const SecurityToken&) const = default;
};

// The bearer envelope.
struct SignedBearer {
  std::string payload;  // URL-safe base64, unpadded, of the token JSON text
  std::string sig;      // 64 lower-case hex digits: HMAC-SHA-256 of the token JSON text

  bool operator==(const SignedBearer&) const = default;
};

// The claims text the macaroon covers:
// {"user_id":..,"capabilities":[..],"expiration":N,"issued_at":N}, no white space.
std::string token_claims_json(std::string_view user_id, const std::vector<std::string>& capabilities,
                              uint64_t expiration, uint64_t issued_at);

// The token JSON text, members id, user_id, capabilities, expiration,
// issued_at, macaroon in that order, no white space.
std::string token_json(const SecurityToken& token);

// A compact JSON array of strings, as the token texts write it.
std::string capabilities_json(const std::vector<std::string>& capabilities);

// Standard padded base64 (44 characters) of the HMAC of a claims text.
std::string token_macaroon(std::string_view claims_json, const HmacSha256Key& secret);
std::string token_macaroon(std::string_view claims_json, ByteView secret);

// The bearer text of a token. Never fails.
std::string encode_bearer(const SecurityToken& token, const HmacSha256Key& secret);
std::string encode_bearer(const SecurityToken& token, ByteView secret);

// Proves that the service signed exactly this token text, and decodes it.
// Does not look at expiry, revocation or the macaroon: the token manager's
// check does that next. Failures are security errors whose texts begin
// "invalid bearer envelope: ", "invalid bearer payload encoding: ",
// "invalid signature encoding: ", "invalid bearer token json: ", or are
// exactly "invalid signature".
Result<SecurityToken, BrainError> validate_bearer(std::string_view bearer, const HmacSha256Key& secret);
Result<SecurityToken, BrainError> validate_bearer(std::string_view bearer, ByteView secret);

// True when one of the token's capabilities equals `capability` byte for byte.
bool has_capability(const SecurityToken& token, std::string_view capability);

// The token's own requests-per-second limit: the first "max_rps:" capability
// whose rest is an optional "+" and decimal digits giving 1..4294967295.
std::optional<uint32_t> token_rate_limit(const SecurityToken& token);

// "refresh" when the token holds the exact capability "refresh", else "access".
std::string_view token_kind(const std::vector<std::string>& capabilities);

}  // namespace brain_core
