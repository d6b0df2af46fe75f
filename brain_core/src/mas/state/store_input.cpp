/*
 * Turns a caller's tags, context, category and text into the decisions a store acts on. Personal
 * data is settled in a chain: the tag test and the configuration give one answer, the caller hands
 * it on as `personal`, and from it each tier's copy gets the content or an empty view. The two
 * context readers parse the JSON afresh at each call and fall back to a default when their key is
 * missing or of the wrong type. No function keeps state between calls.
 */
#include "mas/state/store_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/config.hpp"
#include "mas/text.hpp"

namespace brain_core {
namespace {

// Entries are matched byte for byte after lower-casing and after the length test, so a new one
// must be lower case and at least 3 bytes to have an effect.
constexpr std::array<std::string_view, 7> kStoreStopWords = {"and", "for", "the", "from", "lives", "moved", "works"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // Without the size test first, the subtraction would wrap on a shorter string and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The value of the last member named `key` of a context object, or null.
const JsonValue* context_member(const std::optional<JsonValue>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const JsonMember& m : doc->members) {
    if (m.name == key) found = &m.value;
  }
  // Points into `doc`, so callers keep the parsed value alive while they read it.
  return found;
}

}  // namespace

void push_tag_unique(std::vector<std::string>& tags, std::string tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

void add_scope_tags(std::vector<std::string>& tags, const std::optional<std::string>& user_id,
                    const std::optional<std::string>& category, const std::optional<std::string>& session_id) {
  if (user_id) push_tag_unique(tags, "user:" + *user_id);
  if (category) push_tag_unique(tags, "category:" + *category);
  if (session_id) push_tag_unique(tags, "session:" + *session_id);
}

bool has_pii_tag(const std::vector<std::string>& tags) {
  return std::any_of(tags.begin(), tags.end(),
                     [](const std::string& t) { return t == "pii" || (t.size() > 3 && starts_with(t, "pii:")); });
}

bool is_personal_data(const BrainConfig& config, const std::vector<std::string>& tags) {
  // With neither set, a memory tagged "pii" is not personal data and the strip switches leave its
  // content in place.
  const bool has_archive_key = config.archive_key.has_value() || config.archive_passphrase.has_value();
  return has_archive_key && (config.encrypt_all || has_pii_tag(tags));
}

bool strips_content(const BrainConfig& config, ContentTier tier, bool personal) {
  switch (tier) {
    case ContentTier::kHot:
      return personal && config.pii_strip_l0;
    case ContentTier::kEpisodic:
      return personal && config.pii_strip_l1;
    case ContentTier::kSemantic:
      return personal && config.pii_strip_l2;
  }
  return false;
}

ByteView tier_content(const BrainConfig& config, ContentTier tier, bool personal, ByteView content) {
  return strips_content(config, tier, personal) ? ByteView() : content;
}

void remove_profile_tags(std::vector<std::string>& tags) {
  std::erase_if(tags, [](const std::string& t) { return starts_with(t, "profile:"); });
}

std::optional<JsonValue> parse_context_json(const std::optional<std::string>& context) {
  if (!context) return std::nullopt;
  Result<JsonValue> parsed = json_parse(*context);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool context_infer_emotion(const std::optional<std::string>& context) {
  std::optional<JsonValue> doc = parse_context_json(context);
  const JsonValue* v = context_member(doc, "infer_emotion");
  // A string "false" or a number 0 is no boolean, so it leaves inference on.
  if (v == nullptr || v->kind != JsonValue::Kind::kBool) return true;
  return v->boolean;
}

std::optional<std::string> context_embedding_provider(const std::optional<std::string>& context) {
  std::optional<JsonValue> doc = parse_context_json(context);
  const JsonValue* v = context_member(doc, "embedding_provider");
  if (v == nullptr || v->kind != JsonValue::Kind::kString) return std::nullopt;
  return v->text;
}

void extract_store_keywords(std::string_view text, std::set<std::string>& out) {
  for (std::string& word : alphanumeric_words(text)) {
    if (word.size() < 3) continue;
    if (std::find(kStoreStopWords.begin(), kStoreStopWords.end(), word) != kStoreStopWords.end()) continue;
    out.insert(std::move(word));
  }
}

bool supersedes_older_facts(std::string_view category) {
  return category == "work" || category == "profile" || ends_with(category, "/location") ||
         ends_with(category, "/relationship") || starts_with(category, "profile/");
}

size_t supersede_keyword_overlap(std::string_view category) {
  // Found anywhere in the category, unlike the suffix tests above: "profile/location" needs 1
  // shared keyword, "profile/home" and "work" need 2.
  const bool loose = category.find("location") != std::string_view::npos ||
                     category.find("relationship") != std::string_view::npos || category == "profile";
  return loose ? 1 : 2;
}

float clamp_unit(float v, float lo, float hi) {
  // Comparisons with NaN are false, so std::clamp would hand it back unchanged.
  if (std::isnan(v)) return lo;
  return std::clamp(v, lo, hi);
}

}  // namespace brain_core
