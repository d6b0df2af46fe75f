// Entity naming of the context window: what a memory is about ("Rex",
// "Berlin", "dog"), the slug that keys its group, and the entity's kind ("dog",
// "sister", "location") as the memory itself, its category and tags, and the
// memories linked to it in the association graph suggest.
//
// Naming and kind extraction are word patterns with fixed weights. Kind
// resolution reads the engine's records, contents and graph, one part at a
// time (records and contents together in that order); it writes nothing, and
// the caller must hold none of those locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_id.hpp"
#include "mas/parts.hpp"
#include "mas/record.hpp"

namespace brain_core {

struct MasEngine;

// Kind text to its weighted total, for one entity.
using KindScores = std::map<std::string, float>;

// A kind needs at least this total.
inline constexpr float kMinKindScore = 0.75f;
// Weight of the memory's own evidence; graph neighbours weigh at most 1.
inline constexpr float kSelfKindWeight = 2.5f;

// Starts with an upper-case letter and has a lower-case letter after it
// ("Alice", "McDonald"), or is that one byte alone ("X"); "NASA" and "alice"
// are not.
bool is_capitalized(std::string_view word);

// Letters and digits kept (ASCII letters lower-cased), every run of other
// characters one "_", no "_" at either end: "Rex's toy" gives "rex_s_toy".
std::string slugify_entity(std::string_view name);

// The names users gave their relations ("my dog named Rex"), each looked up
// once per noun and user (find_named_relation reads every record under the
// records and contents locks) and remembered for the holder's lifetime: one
// context window.
class RelationNames {
 public:
  RelationNames(RecordsPart& records, ContentsPart& contents) : records_(records), contents_(contents) {}
  // The name the user's newest memory gives the relation `noun`, or none.
  std::optional<std::string> lookup(const std::string& noun, const std::string& user);

 private:
  RecordsPart& records_;
  ContentsPart& contents_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> found_;
};

// The entity a memory is about, from its text (white space collapsed): a name
// given to a relation ("my dog named Rex"), a name after "named", "called" or
// "name is", a capitalised word, a relation noun (or the name the user's
// newest memory gave that relation), the first word that is not a stop word,
// or "Memory " and the first 8 characters of the id.
std::string name_entity(RelationNames& names, std::string_view text, const RecallHit& hit);

// The kinds a text gives the entity `entity_lower` (lower-cased): the words of
// its defining phrase ("rex is a golden retriever" gives "golden_retriever")
// and the synonym groups it mentions ("dog", "cat", "f1", "google", "jazz"),
// sorted and without repeats.
std::vector<std::string> extract_kind_names(std::string_view text, std::string_view entity_lower);

// Adds the kind evidence of one memory with `weight`: its category leaf 1.6x,
// each tag's kind 1.2x, each kind of its text 1x.
void collect_kind_candidates(KindScores& scores, const MemoryRecord* record, std::string_view text,
                             std::string_view entity_lower, float weight);

// The kind with the greatest total (the shorter, then the smaller text on a
// tie), when that total reaches kMinKindScore.
std::optional<std::string> best_kind(const KindScores& scores);

// The entity's kind from the memory `id` (weight 2.5) and its graph
// neighbours of `user` (the strongest link of types 0, 7, 6 and 4, weighted
// 0.85, 1, 0.95 and 0.6, and at least 0.45; neighbours of other users and
// without a record are left out); none below kMinKindScore.
std::optional<std::string> resolve_entity_kind(MasEngine& engine, const MemoryId& id, std::string_view name,
                                               std::string_view user);

}  // namespace brain_core
