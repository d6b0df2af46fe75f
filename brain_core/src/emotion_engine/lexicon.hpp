// The fixed word and emoji tables of the emotion heuristics: negation and
// question words, weighted positive and negative words, intensifiers, the
// three emoji sets and the keyword sets of the heuristic's class override.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brain_core {

// Heterogeneous lookup: find a std::string key with a std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// An open-addressing table: libstdc++'s unordered_map scans small tables
// linearly with string compares, which dominated the heuristic's profile.
using WordWeights = boost::unordered_flat_map<std::string, float, StringHash, std::equal_to<>>;

struct WordEntry {
  std::string_view word;
  float weight;
};

// Tables in their insertion order; every word is lower-case.
extern const std::array<std::string_view, 6> kNegationWords;
extern const std::array<std::string_view, 6> kQuestionWords;
extern const std::array<WordEntry, 17> kPositiveWords;
extern const std::array<WordEntry, 19> kNegativeWords;
extern const std::array<WordEntry, 9> kIntensifierWeights;

// Emoji substrings, UTF-8.
extern const std::array<std::string_view, 8> kPositiveEmoji;
extern const std::array<std::string_view, 7> kNegativeEmoji;
extern const std::array<std::string_view, 3> kNeutralEmoji;

// Keyword sets of the heuristic's class override.
extern const std::array<std::string_view, 5> kAngerKeywords;
extern const std::array<std::string_view, 6> kFearKeywords;
extern const std::array<std::string_view, 7> kSadnessKeywords;

template <size_t N>
std::vector<std::string> word_list(const std::array<std::string_view, N>& words) {
  return std::vector<std::string>(words.begin(), words.end());
}
template <size_t N>
WordWeights word_weights(const std::array<WordEntry, N>& entries) {
  WordWeights m;
  m.reserve(N);
  for (const WordEntry& e : entries) m.emplace(std::string(e.word), e.weight);
  return m;
}

}  // namespace brain_core
