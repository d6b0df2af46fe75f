// What a store takes (`MemoryInput`) and the store's small rules over it that
// the update path and the per-user views share: scope tags, the personal-data
// tag test, the request context's two keys, the store keywords, the
// categories whose facts supersede older ones, and the clamping of the
// caller's affect overrides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

// One memory as a caller hands it to the store. `content` is the caller's
// bytes, stored unchanged; the embedding may have any length and is fitted to
// the engine's dimension.
struct MemoryInput {
  std::optional<int64_t> ttl_days;
  std::optional<int64_t> created_at;  // microseconds since the Unix epoch
  Bytes content;
  std::vector<float> embedding;
  std::vector<std::string> tags;
  std::optional<std::string> context;  // JSON request metadata
  std::optional<std::string> user_id;
  std::optional<std::string> category;
  std::optional<std::string> session_id;
  std::optional<std::string> idempotency_key;
  std::optional<float> importance;  // clamped to [0, 1]
  std::optional<float> valence;     // clamped to [-1, 1]
  std::optional<float> arousal;     // clamped to [0, 1]
  std::optional<uint32_t> access_count;
  std::optional<uint8_t> memory_type;
  bool pinned = false;
  bool link_recent = false;
  uint8_t modality = 0;
  // The content's near-duplicate signature, when the caller had it worked
  // out ahead by mas_sign_input (beside other requests, off the store's
  // serial part); empty: the store works it out.
  std::vector<uint64_t> text_signature;
};

// Receives one store's result of a batch (mas_store_many) as soon as it is
// final, with its input's index.
using StoreAnswered = std::function<void(size_t index, const Result<MemoryId>& result)>;

// Appends `tag` unless the same bytes are already in the list.
void push_tag_unique(std::vector<std::string>& tags, std::string tag);

// "user:<id>", "category:<c>", "session:<s>", in this order, for the present
// fields, each only when not already in the list. Values are taken as given.
void add_scope_tags(std::vector<std::string>& tags, const std::optional<std::string>& user_id,
                    const std::optional<std::string>& category, const std::optional<std::string>& session_id);

// A tag "pii", or a tag beginning "pii:".
bool has_pii_tag(const std::vector<std::string>& tags);

// Removes every tag beginning "profile:", keeping the others in order.
void remove_profile_tags(std::vector<std::string>& tags);

// The context parsed as one JSON value; none when absent or not valid JSON.
std::optional<JsonValue> parse_context_json(const std::optional<std::string>& context);

// The boolean "infer_emotion" of a context object; true in every other case.
bool context_infer_emotion(const std::optional<std::string>& context);

// The string "embedding_provider" of a context object, or none.
std::optional<std::string> context_embedding_provider(const std::optional<std::string>& context);

// Adds the text's store keywords to `out`: alphanumeric-trimmed,
// ASCII-lower-cased words of at least 3 bytes that are not stop words.
void extract_store_keywords(std::string_view text, std::set<std::string>& out);

// Categories whose new facts supersede the user's older ones: "work",
// "profile", "profile/...", ".../location", ".../relationship" (byte-exact,
// case-sensitive).
bool supersedes_older_facts(std::string_view category);

// Shared keywords a superseding match needs in this category: 1 for
// location, relationship and "profile", else 2.
size_t supersede_keyword_overlap(std::string_view category);

// `v` clamped to [lo, hi]; a NaN becomes `lo`.
float clamp_unit(float v, float lo, float hi);

struct BrainConfig;
// Whether a memory with these tags is personal data: the configuration has an
// archive key or passphrase, and either `encrypt_all` is on or a tag is "pii"
// or begins "pii:". Such content is sealed in the archive and stripped from
// the tiers as the `pii_strip_*` switches say (`tier_content`).
bool is_personal_data(const BrainConfig& config, const std::vector<std::string>& tags);

// The tiers that keep a copy of a memory's content, each under its own strip
// switch: `pii_strip_l0`, `pii_strip_l1` and `pii_strip_l2`.
enum class ContentTier : uint8_t { kHot, kEpisodic, kSemantic };

// Whether a tier's copy of a memory goes without its content: personal data
// where the tier's switch is on.
bool strips_content(const BrainConfig& config, ContentTier tier, bool personal);

// The content a tier's copy of a memory keeps: nothing where
// `strips_content`, otherwise all of it. Every path that writes a tier
// (store, update, replay, rebuild, promotion) takes its copy from here, so no
// tier holds in plain text what a store would have stripped.
ByteView tier_content(const BrainConfig& config, ContentTier tier, bool personal, ByteView content);

}  // namespace brain_core
