/*
 * Works out which user a token may act for and turns the loose parts of a request into checked
 * values: a modality code, header text and a vector of the right length. The three scope checks
 * share one test for unrestricted tokens and differ in what they compare; only one of them also
 * fills in a missing user. A refusal comes back as a value, so the caller has to test it and send
 * the reply. A client's vector belongs in embedding_refusal before prepare_embedding, which looks
 * only at its length.
 */
#include "handlers/memory_request.hpp"

#include <cmath>
#include <cstdio>

#include "config/load.hpp"
#include "mas/cosine.hpp"
#include "semantic/embedding_fit.hpp"

namespace velmorinth_service::handlers {

namespace {

constexpr std::string_view kAdmin = "admin";

// An empty user_id means unrestricted, so the comparisons after this test can rely on the token
// naming a user.
bool acts_for_anyone(const brain_core::SecurityToken& token) {
  return token_has_capability(token, kAdmin) || token.user_id.empty();
}

bool ascii_header_text(std::string_view value) {
  for (unsigned char b : value) {
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// What a header value may hold at all: no control byte but the tab, no DEL;
// bytes of 0x80 and above pass.
bool valid_header_value(std::string_view value) {
  // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative, fall below
  // 0x20 and be refused.
  for (unsigned char b : value) {
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

ErrorReply user_id_mismatch() { return api_error_response(403, "USER_ID_MISMATCH", "user_id mismatch"); }

bool token_has_capability(const brain_core::SecurityToken& token, std::string_view capability) {
  for (const std::string& c : token.capabilities) {
    if (c == capability) return true;
  }
  return false;
}

brain_core::Result<void, ErrorReply> enforce_user_scope(std::optional<std::string>& request_user,
                                                        const brain_core::SecurityToken& token) {
  if (acts_for_anyone(token)) return {};
  // This writes into the caller's request, so it has to run before the user id is copied into
  // tags, inputs or events.
  if (!request_user.has_value()) {
    request_user = token.user_id;
    return {};
  }
  if (*request_user == token.user_id) return {};
  return brain_core::fail(user_id_mismatch());
}

brain_core::Result<void, ErrorReply> check_user_scope(std::string_view user_id,
                                                      const brain_core::SecurityToken& token) {
  if (acts_for_anyone(token) || user_id == token.user_id) return {};
  return brain_core::fail(user_id_mismatch());
}

brain_core::Result<void, ErrorReply> check_owner_scope(const std::optional<std::string>& owner,
                                                       const brain_core::SecurityToken& token) {
  if (acts_for_anyone(token) || (owner.has_value() && *owner == token.user_id)) return {};
  return brain_core::fail(user_id_mismatch());
}

brain_core::Result<uint8_t> parse_modality(const api::ModalityParam& modality) {
  if (!modality.is_text()) return modality.code();
  std::string lower = modality.text();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kNames[] = {"text", "image", "audio", "multimodal", "sensor"};
  // The position in the table is the code, so "Audio" becomes "audio" and gives 2. Reordering the
  // names would change the codes.
  for (uint8_t code = 0; code < std::size(kNames); ++code) {
    if (lower == kNames[code]) return code;
  }
  return brain_core::fail("unknown modality: " + lower);
}

std::optional<std::string> read_header_text(const http::Request& request, std::string_view first,
                                            std::optional<std::string_view> second) {
  std::optional<std::string_view> value = request.header(first);
  if (!value.has_value() && second.has_value()) value = request.header(*second);
  if (!value.has_value() || !ascii_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::string format_valence_header(float valence) {
  if (std::isnan(valence)) return "NaN";
  if (std::isinf(valence)) return valence > 0 ? "inf" : "-inf";
  // The longest finite float has 39 digits before the point; with a sign, the point and four
  // decimals that is 45 characters, so 64 bytes hold it.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.4f", static_cast<double>(valence));
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

void set_store_headers(http::Response& response, bool fitted, const std::optional<std::string>& session_id,
                       std::optional<float> valence) {
  response.set_header("X-OCMP-Version", "1");
  if (fitted) response.set_header("X-Embedding-Fitted", "true");
  // A session id that cannot be a header value, such as one with a line break, only loses its
  // header; the reply still goes out.
  if (session_id.has_value() && valid_header_value(*session_id)) response.set_header("X-Session-ID", *session_id);
  if (valence.has_value()) response.set_header("X-Emotional-Valence", format_valence_header(*valence));
}

std::optional<ErrorReply> embedding_refusal(std::span<const float> embedding) {
  const std::optional<std::string_view> fault = brain_core::embedding_fault(embedding);
  if (!fault.has_value()) return std::nullopt;
  return ErrorReply{400, {}, api_error_unknown(*fault)};
}

std::optional<ErrorReply> k_refusal(std::optional<uint64_t> k) {
  // The limit itself is allowed: 1000 passes and 1001 is refused.
  if (!k.has_value() || *k <= kMaxResults) return std::nullopt;
  return ErrorReply{422, {}, api_error_new("k too large (limit " + std::to_string(kMaxResults) + ")", "BAD_REQUEST")};
}

PreparedEmbedding prepare_embedding(std::vector<float> embedding, std::string_view text) {
  if (embedding.empty()) return PreparedEmbedding{hash_embedding(text), false};
  return prepare_embedding(std::move(embedding), text, brain_core::configured_embedding_dim());
}

PreparedEmbedding prepare_embedding(std::vector<float> embedding, std::string_view text, uint64_t dim) {
  // Emptiness is tested before length, so a missing vector gets the hash of the text and is not
  // reported as fitted.
  if (embedding.empty()) return PreparedEmbedding{hash_embedding(text, dim), false};
  if (embedding.size() == dim) return PreparedEmbedding{std::move(embedding), false};
  return PreparedEmbedding{brain_core::resize_embedding(embedding, dim), true};
}

}  // namespace velmorinth_service::handlers
