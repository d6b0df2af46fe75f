/*
 * Scores the memories of a context window against the query, orders them and turns each entity
 * group into one line of text. The keyword set taken from the query runs through nearly all of it:
 * word overlap feeds the score of a memory, that score decides the memory order, and the best
 * score in a group, raised for preference questions, becomes the score of the group. Rendering a
 * line first selects the memories to show, then shortens each to a byte limit and joins them
 * behind the entity name. A recency question changes both the score and the selection. Nothing
 * here takes a lock or keeps state between calls, and the current time comes in as an argument.
 */
#include "mas/context/context_facts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <utility>

#include "core/clock.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "mas/text.hpp"
#include "mas/words.hpp"

namespace brain_core {
namespace {

// Words too common to be keywords (besides every word of at most 2 bytes).
constexpr std::array<std::string_view, 12> kKeywordStopWords = {
    "and", "are", "for", "how", "the", "who", "does", "from", "like", "tell", "what", "with",
};

// Tag prefixes that name an owner or a scope, never a kind.
constexpr std::array<std::string_view, 5> kKindlessTagPrefixes = {"ns", "user", "person", "session", "category"};

// The markers begin with a space, so one opening the text does not count.
constexpr std::array<std::string_view, 5> kRecencyMarkers = {" now", " current", " latest", " today", " right now"};
constexpr std::array<std::string_view, 6> kPreferenceMarkers = {" like",     " likes",    " prefer",
                                                                " enjoys",   " favorite", " favourite"};

// Matched as substrings without a leading space, so "live" also covers "lives" and a query may
// open with the word.
constexpr std::array<std::string_view, 4> kLocationIntentWords = {"where", "live", "location", "office"};
constexpr std::array<std::string_view, 4> kPreferenceIntentWords = {"prefer", "like", "preference", "want"};

// The space on both sides means a phrase counts only inside the text: "office" as the last word,
// or followed by a full stop, does not match.
constexpr std::array<std::string_view, 5> kLocationSlotPhrases = {" lives ", " moved ", " relocated ", " located ",
                                                                  " office "};
constexpr std::array<std::string_view, 4> kRoleSlotPhrases = {" works at ", " works for ", " role is ", " title is "};

constexpr std::string_view kPathSeparators = "/:>|";

// The comparison is exact in case while the phrase lists are lower case, so the text has to be
// lower-cased first.
template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

template <size_t N>
bool fact_word_listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool has_part(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The pieces of `text` between path separators, empty pieces included.
std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Running up to i == text.size() emits the piece after the last separator; an empty text
  // therefore gives one empty piece, and "a//b" gives "a", "" and "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || kPathSeparators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// A score for sorting, greater first, with NaN after every number.
bool fact_score_before(float a, float b) {
  // A plain a > b breaks the strict weak ordering std::sort needs once a NaN appears. Here two
  // NaNs compare as equal and each number comes before them.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// The slot of a memory under a recency question: one memory per slot is shown.
std::optional<std::string_view> fact_slot(const RecallHit& hit) {
  const std::string text = ascii_to_lower(collapse_whitespace(bytes_to_text(hit.content)));
  // The tests run in a fixed order and the first match decides: "she works at the office downtown"
  // is a location, because " office " is tried before " works at ".
  if (hit.record.category && has_part(*hit.record.category, "location")) return "location";
  if (contains_any(text, kLocationSlotPhrases)) return "location";
  if (has_part(text, "deadline")) return "deadline";
  if (contains_any(text, kRoleSlotPhrases)) return "role";
  return std::nullopt;
}

// `text` without the White_Space characters at its end.
std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    // Steps back over UTF-8 continuation bytes to where the last character begins, since white
    // space may take several bytes.
    size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    size_t pos = last;
    const char32_t c = utf8_next(text, pos);
    // If decoding does not end exactly at the end of the text, the tail is not one whole character
    // and is left as it is.
    if (pos != text.size() || !unicode_is_white_space(c)) break;
    text.remove_suffix(text.size() - last);
  }
  return text;
}

}  // namespace

std::string replace_path_separators(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (kPathSeparators.find(c) != std::string_view::npos) c = ' ';
  }
  return out;
}

KeywordSet extract_query_keywords(std::string_view text) {
  KeywordSet out;
  for (std::string_view piece : unicode_split_white_space(text)) {
    std::optional<std::string> word = normalize_word(piece);
    // The length is in bytes after normalising, so a single two-byte letter is dropped as well.
    if (!word || word->size() <= 2 || fact_word_listed(kKeywordStopWords, *word)) continue;
    out.insert(std::move(*word));
  }
  return out;
}

float keyword_overlap(std::string_view text, const KeywordSet& q) {
  if (q.empty()) return 0.0f;
  const KeywordSet words = extract_query_keywords(text);
  const size_t shared = std::count_if(words.begin(), words.end(), [&](const std::string& w) { return q.contains(w); });
  // The share is taken of the query's keywords, not the text's: with "dog" and "rex" asked for, a
  // text holding only "rex" gives 0.5, however often it repeats it.
  return static_cast<float>(shared) / static_cast<float>(q.size());
}

bool has_recency_marker(std::string_view text) { return contains_any(ascii_to_lower(text), kRecencyMarkers); }

bool has_preference_marker(std::string_view text) { return contains_any(ascii_to_lower(text), kPreferenceMarkers); }

// The bonuses add up, to 0.55 at most when the category contains both "location" and "preference".
// The deadline part looks only at the two texts and needs no category.
float intent_bonus(std::string_view ql, const std::optional<std::string>& category, std::string_view cl) {
  float bonus = 0.0f;
  if (category && has_part(*category, "location")) bonus = contains_any(ql, kLocationIntentWords) ? 0.2f : 0.0f;
  if (category && has_part(*category, "preference") && contains_any(ql, kPreferenceIntentWords)) bonus += 0.15f;
  if (has_part(cl, "deadline") && has_part(ql, "deadline")) bonus += 0.2f;
  return bonus;
}

float tag_match_score(const KeywordSet& q, std::string_view ql, const std::vector<std::string>& tags) {
  if (tags.empty() || q.empty()) return 0.0f;
  float best = 0.0f;
  for (const std::string& tag : tags) {
    const KeywordSet words = extract_query_keywords(replace_path_separators(tag));
    const size_t shared = std::count_if(words.begin(), words.end(), [&](const std::string& w) { return q.contains(w); });
    // One shared word gives 0.30; two would give 0.45 and are cut to 0.35. The 0.25 for a kind
    // found in the query thus matters only when no tag shares a word.
    if (shared > 0) best = std::max(best, std::min(0.15f * static_cast<float>(shared) + 0.15f, 0.35f));
    std::optional<std::string> kind = tag_kind_name(tag);
    // An empty kind would be found in every query, hence the check before the search.
    if (kind && !kind->empty() && has_part(ql, *kind)) best = std::max(best, 0.25f);
  }
  return best;
}

double context_recency(const MemoryRecord& record, int64_t now) {
  const int64_t t = std::max(record.created_at, record.updated_at);
  if (t <= 0) return 0.0;
  const double days = static_cast<double>(age_micros(now, t)) / static_cast<double>(kMicrosPerDay);
  // Falls with age: 1.0 at zero days, 0.5 after one, 0.25 after three.
  return 1.0 / (days + 1.0);
}

float fact_score(const RecallHit& hit, const KeywordSet& q, bool recency, int64_t now) {
  const std::string text = bytes_to_text(hit.content);
  // The weights sum to 1. Overlap 0.5, importance 0.8 and recall score 0.6 give 0.05 + 0.2 + 0.39
  // = 0.64.
  const float b = clamp01(keyword_overlap(text, q) * 0.1f + hit.record.importance * 0.25f + hit.score * 0.65f);
  if (!recency) return b;
  // Under a recency question the 0.64 above, for a memory one day old, becomes 0.48 + 0.125 =
  // 0.605.
  return clamp01(0.75f * b + 0.25f * static_cast<float>(context_recency(hit.record, now)));
}

void sort_in_memory_order(std::vector<RecallHit>& hits, const KeywordSet& q, bool recency, int64_t now) {
  std::vector<float> scores;
  scores.reserve(hits.size());
  for (const RecallHit& h : hits) scores.push_back(fact_score(h, q, recency, now));
  // Indices are sorted instead of hits, so each score is computed once and stays matched to its
  // hit.
  std::vector<size_t> order(hits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (fact_score_before(scores[a], scores[b])) return true;
    if (fact_score_before(scores[b], scores[a])) return false;
    // Equal scores fall back to the newer update, then the smaller id, so the result does not
    // depend on the input order of distinct memories.
    if (hits[a].record.updated_at != hits[b].record.updated_at)
      return hits[a].record.updated_at > hits[b].record.updated_at;
    return hits[a].id < hits[b].id;
  });
  std::vector<RecallHit> sorted;
  sorted.reserve(hits.size());
  // Moving waits until the sort is done because the comparison reads `hits`; each index occurs
  // once, so no hit is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(hits[i]));
  hits = std::move(sorted);
}

float group_score(const ContextEntityGroup& group, const KeywordSet& q, bool recency, bool preference, int64_t now) {
  if (group.memories.empty()) return 0.0f;
  float best = fact_score(group.memories.front(), q, recency, now);
  for (size_t i = 1; i < group.memories.size(); ++i) {
    const float s = fact_score(group.memories[i], q, recency, now);
    if (fact_score_before(s, best)) best = s;
  }
  // The first memory in the memory order is the one with the greatest score;
  // the later keys of that order only choose among equal scores.
  float s = best;
  if (preference) {
    // One memory with a preference category is enough to raise the whole group.
    const bool about_preference =
        (group.kind && has_part(*group.kind, "preference")) ||
        std::any_of(group.memories.begin(), group.memories.end(), [](const RecallHit& h) {
          return h.record.category && has_part(*h.record.category, "preference");
        });
    if (about_preference) s = clamp01(s + 0.25f);
  }
  return s;
}

std::vector<RecallHit> select_fact_memories(const std::vector<RecallHit>& memories, const KeywordSet& q,
                                            bool recency, size_t n, int64_t now) {
  // Works on a copy, as the hits are moved out of it below.
  std::vector<RecallHit> ordered = memories;
  sort_in_memory_order(ordered, q, recency, now);
  const size_t limit = std::max<size_t>(n, 1);
  std::vector<RecallHit> out;
  // The names are views of string literals, so they stay valid while hits are moved.
  std::vector<std::pair<std::string_view, size_t>> slots;  // slot name -> position in `out`
  for (RecallHit& hit : ordered) {
    std::optional<std::string_view> slot = recency ? fact_slot(hit) : std::nullopt;
    if (slot) {
      auto taken = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.first == *slot; });
      if (taken != slots.end()) {
        RecallHit& holder = out[taken->second];
        // A newer memory replaces the holder in place, even with a lower score, and uses up none
        // of the limit. On equal times the holder, which ranked higher, stays.
        if (hit.record.updated_at > holder.record.updated_at) holder = std::move(hit);
        continue;
      }
      slots.emplace_back(*slot, out.size());
    }
    out.push_back(std::move(hit));
    if (out.size() == limit) break;
  }
  // A replacement in a slot may have a lower score than its neighbours, so the order is restored.
  sort_in_memory_order(out, q, recency, now);
  return out;
}

std::string truncate_text(std::string_view text, size_t limit) {
  if (limit == 0) return {};
  if (text.size() <= limit) return std::string(text);
  // The dots are paid for out of the limit, and below 4 bytes they would leave no room for text,
  // so they are omitted.
  const std::string_view tail = limit >= 4 ? "..." : "";
  const std::string_view cut = utf8_prefix(text, limit - tail.size());
  if (cut.empty()) return {};
  // Trimming keeps a space from standing before the dots: "hello world" at limit 9 is cut to
  // "hello ", giving "hello...".
  std::string out(trim_trailing_white_space(cut));
  out.append(tail);
  return out;
}

std::string compact_fact_text(std::string_view text, size_t limit) {
  const std::string c = collapse_whitespace(text);
  if (c.empty()) return {};
  const size_t end = c.find_first_of(".!?");
  const std::string_view first = trim_unicode_whitespace(std::string_view(c).substr(0, end));
  // A first sentence under 24 bytes says too little or was split at an abbreviation: "Met Dr.
  // Smith at the clinic" would shrink to "Met Dr", so the whole text is used.
  const std::string_view chosen = first.size() >= 24 ? first : std::string_view(c);
  return truncate_text(chosen, limit);
}

std::string render_fact_line(const ContextEntityGroup& group, const KeywordSet& q, size_t n, bool recency,
                             size_t limit, int64_t now) {
  const size_t count = std::max<size_t>(n, 1);
  const std::vector<RecallHit> chosen = select_fact_memories(group.memories, q, recency, count, now);
  // The result reads like "Rex (golden retriever): first fact; second fact"; a group whose
  // memories have no text gives only the name and kind.
  std::string line = group.name;
  if (group.kind && !group.kind->empty()) {
    std::string kind = *group.kind;
    std::replace(kind.begin(), kind.end(), '_', ' ');
    line += " (" + kind + ")";
  }
  std::vector<std::string> parts;
  for (const RecallHit& hit : chosen) {
    const std::string text = collapse_whitespace(bytes_to_text(hit.content));
    if (!text.empty()) parts.push_back(compact_fact_text(text, limit));
    if (parts.size() == count) break;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    line += i == 0 ? ": " : "; ";
    line += parts[i];
  }
  return line;
}

std::optional<std::string> category_leaf_name(std::string_view text) {
  std::optional<std::string> leaf;
  for (std::string_view piece : split_path(text)) {
    // Each later piece that yields a word overwrites the earlier one, so trailing separators do
    // not hide the leaf. A leaf that is a stop word gives none; its parent is not tried.
    if (std::optional<std::string> word = normalize_word(piece)) leaf = std::move(word);
  }
  if (!leaf || is_context_stop_word(*leaf)) return std::nullopt;
  return leaf;
}

std::optional<std::string> tag_kind_name(std::string_view tag) {
  const std::string lowered = unicode_to_lower(tag);
  const size_t colon = lowered.find(':');
  const std::string_view t = lowered;
  // Without a colon the prefix is the whole tag, so a bare "user" is rejected too.
  const std::string_view prefix = t.substr(0, colon);
  if (fact_word_listed(kKindlessTagPrefixes, prefix)) return std::nullopt;
  if (colon != std::string_view::npos) {
    if (std::optional<std::string> leaf = category_leaf_name(t.substr(colon + 1))) return leaf;
  }
  // Reached with a colon when the part after it gave no kind; as the colon is also a path
  // separator, the prefix can then become the kind.
  return category_leaf_name(tag);
}

}  // namespace brain_core
