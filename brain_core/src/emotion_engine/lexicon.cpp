/*
 * Defines the constant tables that the header declares, as literal data with no code that runs
 * over them. The include is needed for linkage: a namespace-scope const is private to its file
 * unless an extern declaration is already visible. Each array's size is written both here and in
 * the header, so adding a word means changing both.
 */
#include "emotion_engine/lexicon.hpp"

namespace brain_core {

const std::array<std::string_view, 6> kNegationWords = {"not", "no", "never", "neither", "nobody", "nothing"};
const std::array<std::string_view, 6> kQuestionWords = {"what", "where", "when", "why", "how", "who"};

// Weights run from 0.6 to 0.8. A size larger than the list still compiles and leaves entries with
// an empty word and weight 0.
const std::array<WordEntry, 17> kPositiveWords = {{
    {"love", 0.8f}, {"great", 0.7f}, {"excellent", 0.8f}, {"amazing", 0.8f}, {"wonderful", 0.8f},
    {"happy", 0.7f}, {"joy", 0.8f}, {"beautiful", 0.7f}, {"fantastic", 0.8f}, {"brilliant", 0.8f},
    {"good", 0.6f}, {"nice", 0.6f}, {"awesome", 0.8f}, {"perfect", 0.8f}, {"delighted", 0.8f},
    {"thrilled", 0.8f}, {"special", 0.6f},
}};

// The sign is stored in the weight, so strongly negative words have the lowest values, down to
// -0.9.
const std::array<WordEntry, 19> kNegativeWords = {{
    {"hate", -0.8f}, {"terrible", -0.8f}, {"awful", -0.8f}, {"bad", -0.6f}, {"sad", -0.7f},
    {"angry", -0.7f}, {"disgusted", -0.8f}, {"disappointed", -0.7f}, {"horrific", -0.9f},
    {"dreadful", -0.8f}, {"pathetic", -0.8f}, {"miserable", -0.8f}, {"despise", -0.9f},
    {"horrible", -0.8f}, {"wretched", -0.9f}, {"devastated", -0.9f}, {"heartbroken", -0.9f},
    {"grief", -0.8f}, {"grieving", -0.8f},
}};

const std::array<WordEntry, 9> kIntensifierWeights = {{
    {"very", 1.5f}, {"extremely", 1.8f}, {"absolutely", 1.7f}, {"totally", 1.6f}, {"rather", 1.2f},
    {"quite", 1.2f}, {"so", 1.3f}, {"incredibly", 1.8f}, {"seriously", 1.5f},
}};

// The last entry is two code points, U+263A and the variation selector U+FE0F; a bare U+263A does
// not contain it.
const std::array<std::string_view, 8> kPositiveEmoji = {
    "\U0001F600", "\U0001F603", "\U0001F604", "\U0001F60A",
    "\U0001F601", "\U0001F60D", "\U0001F970", "\u263A\uFE0F",
};
const std::array<std::string_view, 7> kNegativeEmoji = {
    "\U0001F622", "\U0001F62D", "\u2639\uFE0F", "\U0001F61E", "\U0001F614", "\U0001F625", "\U0001F641",
};
const std::array<std::string_view, 3> kNeutralEmoji = {"\U0001F610", "\U0001F611", "\U0001F636"};

const std::array<std::string_view, 5> kAngerKeywords = {"hate", "angry", "anger", "furious", "frustrated"};
const std::array<std::string_view, 6> kFearKeywords = {"fear", "panic", "afraid", "scared", "anxious", "terrified"};
const std::array<std::string_view, 7> kSadnessKeywords = {"sad",       "grief",      "sadness",    "grieving",
                                                          "miserable", "devastated", "heartbroken"};

}  // namespace brain_core
