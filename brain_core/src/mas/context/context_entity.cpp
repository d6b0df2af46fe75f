#include "mas/context/context_entity.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "graph/graph_store.hpp"
#include "mas/context/context_facts.hpp"
#include "mas/engine.hpp"
#include "mas/text.hpp"
#include "mas/words.hpp"

namespace brain_core {
namespace {

struct SynonymGroup {
  std::string_view kind;
  std::array<std::string_view, 6> phrases;  // unused entries are empty
};

// Phrases searched as plain substrings of the lower-cased text.
constexpr std::array<SynonymGroup, 5> kSynonymGroups = {{
    {"dog", {"dog", "golden retriever", "retriever", "canine", "puppy", "pet dog"}},
    {"cat", {"cat", "kitten", "feline"}},
    {"f1", {"formula 1", "f1", "grand prix", "red bull", "motorsport", "racing"}},
    {"google", {"google", "alphabet"}},
    {"jazz", {"jazz", "saxophone", "blue note"}},
}};

// What follows the entity name in a phrase that says what it is.
constexpr std::array<std::string_view, 4> kDefiningPhrases = {" is a ", " is an ", ", the ", " the "};

// Link types that carry a kind to a neighbour, and their weights.
struct KindLink {
  EdgeType type;
  float weight;
};
constexpr std::array<KindLink, 4> kKindLinks = {{{0, 0.85f}, {7, 1.0f}, {6, 0.95f}, {4, 0.6f}}};
// A direct neighbour weighs at least this much.
constexpr float kMinNeighbourWeight = 0.45f;

constexpr size_t kKindWordsMax = 2;

// The weight of each neighbour of `id`, in the order a walk from `id` visits
// them (the target of the oldest link first): the strongest kind-carrying
// link to it, weighted by type, and at least kMinNeighbourWeight. Memories two
// links away have no link from `id` and so weigh nothing; they are not walked.
std::vector<std::pair<MemoryId, float>> neighbour_weights(GraphStore& graph, const MemoryId& id) {
  std::vector<std::pair<MemoryId, float>> out;
  auto edges = graph.edges_view(id);
  if (!edges) return out;
  const std::vector<GraphEdge>& list = **edges;  // newest first
  for (auto e = list.rbegin(); e != list.rend(); ++e) {
    const MemoryId& x = e->target;
    if (x == id) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == x; })) continue;
    float s = 0.0f;
    for (const KindLink& link : kKindLinks) {
      std::optional<float> strongest;
      for (const GraphEdge& g : list) {
        if (g.target == x && g.edge_type == link.type && (!strongest || g.strength > *strongest)) strongest = g.strength;
      }
      // A missing link counts 0.
      s = std::max(s, strongest ? *strongest * link.weight : 0.0f);
    }
    out.emplace_back(x, std::max(s, kMinNeighbourWeight));
  }
  return out;
}

}  // namespace

bool is_capitalized(std::string_view word) {
  if (word.empty()) return false;
  size_t i = 0;
  if (!unicode_is_upper_case_letter(utf8_next(word, i))) return false;
  while (i < word.size()) {
    if (unicode_is_lower_case_letter(utf8_next(word, i))) return true;
  }
  return word.size() == 1;
}

std::string slugify_entity(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    const char32_t c = utf8_next(name, i);
    if (unicode_is_alphanumeric(c)) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      } else {
        out.append(name.substr(at, i - at));
      }
    } else if (out.empty() || out.back() != '_') {
      out.push_back('_');
    }
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::optional<std::string> RelationNames::lookup(const std::string& noun, const std::string& user) {
  auto [at, added] = found_.try_emplace(std::make_pair(noun, user));
  if (added) {
    if (auto found = find_named_relation(records_, contents_, noun, user)) at->second = std::move(found->first);
  }
  return at->second;
}

std::string name_entity(RelationNames& names, std::string_view text, const RecallHit& hit) {
  const std::vector<WordToken> tokens = tokenize_words(text);
  const size_t n = tokens.size();
  // A relation and the name given to it: "my dog named Rex".
  for (size_t i = 0; i < n; ++i) {
    if (!relation_noun(tokens[i].lower)) continue;
    if (std::optional<std::string> name = name_after_marker(tokens, i)) return *name;
  }
  // A name after a naming word, or a capitalised word.
  for (size_t i = 0; i < n; ++i) {
    const std::string& lower = tokens[i].lower;
    if ((lower == "named" || lower == "called") && i + 1 < n && is_name_word(tokens[i + 1].word))
      return tokens[i + 1].word;
    if (lower == "name" && i + 1 < n && tokens[i + 1].lower == "is" && i + 2 < n && is_name_word(tokens[i + 2].word))
      return tokens[i + 2].word;
    if (is_capitalized(tokens[i].word) && !is_name_exclusion_word(lower)) return tokens[i].word;
  }
  // A relation without a name here: the name the user gave it elsewhere.
  for (const WordToken& t : tokens) {
    std::optional<std::string> noun = relation_noun(t.lower);
    if (!noun) continue;
    if (hit.record.user_id) {
      if (std::optional<std::string> name = names.lookup(*noun, *hit.record.user_id)) return *name;
    }
    return *noun;
  }
  for (const WordToken& t : tokens) {
    if (!is_context_stop_word(t.lower)) return t.word;
  }
  return "Memory " + hit.id.to_string().substr(0, 8);
}

std::vector<std::string> extract_kind_names(std::string_view text, std::string_view entity_lower) {
  const std::string lowered = unicode_to_lower(text);
  const std::string_view l = lowered;
  std::vector<std::string> kinds;
  for (std::string_view phrase : kDefiningPhrases) {
    const std::string pattern = std::string(entity_lower) + std::string(phrase);
    const size_t at = l.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string_view rest = l.substr(at + pattern.size());
    rest = rest.substr(0, rest.find_first_of(",.!;?"));
    const std::vector<std::string> words = next_significant_words(trim_unicode_whitespace(rest), kKindWordsMax);
    if (words.empty()) continue;
    std::string kind = words.front();
    for (size_t i = 1; i < words.size(); ++i) kind += "_" + words[i];
    kinds.push_back(std::move(kind));
    break;
  }
  for (const SynonymGroup& group : kSynonymGroups) {
    const bool mentioned = std::any_of(group.phrases.begin(), group.phrases.end(), [&](std::string_view p) {
      return !p.empty() && l.find(p) != std::string_view::npos;
    });
    if (mentioned) kinds.emplace_back(group.kind);
  }
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

void collect_kind_candidates(KindScores& scores, const MemoryRecord* record, std::string_view text,
                             std::string_view entity_lower, float weight) {
  if (record != nullptr) {
    if (record->category) {
      if (std::optional<std::string> leaf = category_leaf_name(*record->category)) scores[*leaf] += 1.6f * weight;
    }
    for (const std::string& tag : record->tags) {
      if (std::optional<std::string> kind = tag_kind_name(tag)) scores[*kind] += 1.2f * weight;
    }
  }
  for (std::string& kind : extract_kind_names(text, entity_lower)) scores[kind] += weight;
}

std::optional<std::string> best_kind(const KindScores& scores) {
  const std::pair<const std::string, float>* best = nullptr;
  for (const auto& entry : scores) {
    if (best == nullptr || entry.second > best->second ||
        (entry.second == best->second && entry.first.size() < best->first.size())) {
      best = &entry;
    }
  }
  // The map walks kinds in byte order, so among kinds equal in total and
  // length the smallest text wins.
  if (best == nullptr || !(best->second >= kMinKindScore)) return std::nullopt;
  return best->first;
}

std::optional<std::string> resolve_entity_kind(MasEngine& engine, const MemoryId& id, std::string_view name,
                                               std::string_view user) {
  const std::string entity = unicode_to_lower(name);
  std::optional<MemoryRecord> record;
  {
    auto records = engine.records.lock();
    if (auto it = records->find(id); it != records->end()) record = it->second;
  }
  std::string text;
  {
    auto contents = engine.contents.lock();
    if (auto it = contents->find(id); it != contents->end()) text = bytes_to_text(it->second);
  }
  KindScores scores;
  collect_kind_candidates(scores, record ? &*record : nullptr, text, entity, kSelfKindWeight);

  std::vector<std::pair<MemoryId, float>> neighbours;
  {
    auto graph = engine.graph.lock();
    if (*graph) neighbours = neighbour_weights(**graph, id);
  }
  if (!neighbours.empty()) {
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    for (const auto& [x, w] : neighbours) {
      // Another user's memory never names this one's kind, whoever asks.
      auto r = records->find(x);
      if (r == records->end() || !(r->second.user_id == user)) continue;
      auto c = contents->find(x);
      collect_kind_candidates(scores, &r->second, c == contents->end() ? std::string() : bytes_to_text(c->second),
                              entity, w);
    }
  }
  return best_kind(scores);
}

}  // namespace brain_core
