// The text rules of the context window: which words of a query are keywords,
// whether a query asks about the present or a preference, how well a memory's
// text, category and tags match the query, which memories of an entity are
// worth showing, and how a memory's text is shortened into one line. Fixed
// word lists and weights, no learned models.
//
// Everything here is a pure function of its arguments and takes no lock. The
// rules that weigh recency take the current time as an argument (`now`,
// microseconds) so the caller decides which clock they follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mas/record.hpp"

namespace brain_core {

// The keyword set of a query: normalised words of more than 2 bytes that are
// not keyword stop words.
using KeywordSet = std::set<std::string>;

// The working record of one entity of a context window.
struct ContextEntityGroup {
  std::string key;                  // slug of the name, then "_" and the kind when there is one
  std::string name;                 // the entity name found in the group's first memory
  std::vector<RecallHit> memories;  // every hit with this key, in the order added
  std::optional<std::string> kind;  // the kind found for the group's first memory
};

// Token estimate of a text: one token per started 4 bytes.
inline size_t estimate_tokens(std::string_view text) { return (text.size() + 3) / 4; }

// Copy of `text` with "/", ":", ">" and "|" replaced by spaces.
std::string replace_path_separators(std::string_view text);

// The keyword set of `text`.
KeywordSet extract_query_keywords(std::string_view text);

// Share of the query keywords that are also keywords of `text`; 0 when `q` is
// empty.
float keyword_overlap(std::string_view text, const KeywordSet& q);

// Whether the ASCII-lower-cased text contains " now", " current", " latest",
// " today" or " right now" (a marker opening the text does not count).
bool has_recency_marker(std::string_view text);
// The same with " like", " likes", " prefer", " enjoys", " favorite",
// " favourite".
bool has_preference_marker(std::string_view text);

// Bonus for a query that asks where (for a memory in a location category), for
// a preference (for a memory in a preference category) or about a deadline
// both mention. `ql` and `cl` are ASCII-lower-cased; the category as stored.
float intent_bonus(std::string_view ql, const std::optional<std::string>& category, std::string_view cl);

// Best match of a memory's tags with the query: 0.15 per shared keyword plus
// 0.15, at most 0.35, or 0.25 when a tag's kind name occurs in the query.
float tag_match_score(const KeywordSet& q, std::string_view ql, const std::vector<std::string>& tags);

// Recency of a memory: 1 / (days since max(created_at, updated_at) + 1); 0
// when that time is not positive. An age in the future counts as 0 days.
double context_recency(const MemoryRecord& record, int64_t now);

// How worth showing a hit is: keyword overlap, importance and the hit's score;
// with `recency` a quarter of it is the memory's recency.
float fact_score(const RecallHit& hit, const KeywordSet& q, bool recency, int64_t now);

// Orders hits in the memory order: greater fact_score first, then greater
// updated_at, then the smaller id. Each score is computed once; a NaN score
// sorts after every number.
void sort_in_memory_order(std::vector<RecallHit>& hits, const KeywordSet& q, bool recency, int64_t now);

// The fact_score of the group's best memory, raised by 0.25 (at most 1) when
// the query states a preference and the group is about one.
float group_score(const ContextEntityGroup& group, const KeywordSet& q, bool recency, bool preference, int64_t now);

// At most max(n, 1) of the hits in the memory order. With `recency` each
// memory may fill a slot (location, deadline or role) and a slot keeps only
// its newest memory among those seen before the output filled up.
std::vector<RecallHit> select_fact_memories(const std::vector<RecallHit>& memories, const KeywordSet& q,
                                            bool recency, size_t n, int64_t now);

// `text` cut to at most `limit` bytes at a character boundary, trailing white
// space removed and "..." appended (no tail when limit < 4); unchanged when it
// fits; empty when not even one character fits.
std::string truncate_text(std::string_view text, size_t limit);

// The text's white space collapsed; its first sentence when that is at least
// 24 bytes long, else all of it; cut to `limit` bytes with truncate_text.
std::string compact_fact_text(std::string_view text, size_t limit);

// One line of the window: the group's label ("Rex (dog)") then ": " and the
// compacted texts of its chosen memories joined with "; ".
std::string render_fact_line(const ContextEntityGroup& group, const KeywordSet& q, size_t n, bool recency,
                             size_t limit, int64_t now);

// The last normalised piece of a path-like text ("personal/location" gives
// "location", "work > Projects" gives "projects"); none when there is none or
// it is a context stop word.
std::optional<std::string> category_leaf_name(std::string_view text);

// The kind a tag names ("topic:jazz/concerts" gives "concerts", "pii" gives
// "pii"); none for the tags of users, persons, sessions, namespaces and
// categories.
std::optional<std::string> tag_kind_name(std::string_view tag);

}  // namespace brain_core
