// Small helpers every memory handler shares: who may act for which user, the
// modality of a store, optional text headers, the headers of a store reply,
// and the embedding a memory or query is given.
//
// None of them logs, locks or touches the engine. The user-scope checks are
// the only ones that answer a client (403 USER_ID_MISMATCH); the rest return
// values and leave the reply to the caller. `prepare_embedding` and
// `hash_embedding` size vectors to the configured embedding dimension, read
// on every call (the configuration loader caches it by file identity).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.hpp"
#include "api/requests_store.hpp"
#include "core/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "security/token.hpp"
#include "semantic/hash_embedding.hpp"

namespace velmorinth_service::handlers {

// The reply of a request naming another user than its scoped token.
ErrorReply user_id_mismatch();

// A token with the exact capability (byte for byte; "admin" grants nothing
// but the scope checks below).
bool token_has_capability(const brain_core::SecurityToken& token, std::string_view capability);

// An "admin" token or one without a user acts for anyone and fills nothing.
// Otherwise an absent request user becomes the token's user, an equal one
// passes, and another one is refused.
brain_core::Result<void, ErrorReply> enforce_user_scope(std::optional<std::string>& request_user,
                                                        const brain_core::SecurityToken& token);
// The same test for a user id the caller already holds; fills nothing.
brain_core::Result<void, ErrorReply> check_user_scope(std::string_view user_id,
                                                      const brain_core::SecurityToken& token);

// The same test for a memory's owner: a scoped token passes only for a
// memory of its own user; a memory without a user only unrestricted tokens
// pass.
brain_core::Result<void, ErrorReply> check_owner_scope(const std::optional<std::string>& owner,
                                                       const brain_core::SecurityToken& token);

// The modality code: an integer as given (not limited to the five known
// codes); a text, ASCII-lower-cased, one of "text" 0, "image" 1, "audio" 2,
// "multimodal" 3, "sensor" 4; any other text fails with
// "unknown modality: " and the lower-cased text.
brain_core::Result<uint8_t> parse_modality(const api::ModalityParam& modality);

// The first header named `first`, else (only when there is none) the first
// named `second`. A value with a byte other than a tab or 0x20..0x7E counts
// as absent, and a present but refused `first` does not fall back.
std::optional<std::string> read_header_text(const http::Request& request, std::string_view first,
                                            std::optional<std::string_view> second = std::nullopt);

// "X-OCMP-Version" 1 always; "X-Embedding-Fitted" true only when fitted;
// "X-Session-ID" when the session is a valid header value; and
// "X-Emotional-Valence" with four decimals when a valence is given.
void set_store_headers(http::Response& response, bool fitted, const std::optional<std::string>& session_id,
                       std::optional<float> valence);
// The valence header's text: four digits after the point, "-0.0000" for a
// negative zero, "NaN" for not-a-number.
std::string format_valence_header(float valence);

// The refusal of a client's vector the engine could not compare with others
// (mas/cosine.hpp): 400 UNKNOWN "embedding values must be finite" (JSON
// numbers beyond the 32-bit range arrive as infinities) or "embedding norm
// must be finite" (finite values whose squared norm overflows); none for a
// usable or empty vector. Either would poison every distance computed
// against it, for every user.
std::optional<ErrorReply> embedding_refusal(std::span<const float> embedding);

// The most results a search or an explanation may ask for: a recall's tier
// searches, its locks' holds and its reply grow with k.
inline constexpr uint64_t kMaxResults = 1000;
// 422 BAD_REQUEST "k too large (limit 1000)" for a larger k; none for an
// absent one (its default applies).
std::optional<ErrorReply> k_refusal(std::optional<uint64_t> k);

struct PreparedEmbedding {
  std::vector<float> vector;
  bool fitted = false;  // a client vector was resized to the dimension
};

// A client vector of the dimension's length as it is; of another length
// resized (fitted); an empty one replaced by the hash embedding of `text`.
PreparedEmbedding prepare_embedding(std::vector<float> embedding, std::string_view text);
PreparedEmbedding prepare_embedding(std::vector<float> embedding, std::string_view text, uint64_t dim);

// The stand-in of a missing embedding (semantic/hash_embedding.hpp).
using brain_core::hash_embedding;

}  // namespace velmorinth_service::handlers
