/*
 * Turns a message into open questions and carries the engine to and from JSON. `process_text` is
 * the main path: it splits the text, passes each piece through `curiosity_normalize_word`, joins
 * the surviving neighbours into concepts, and tests each concept against `concept_confidence`
 * before touching `knowledge_gaps` and `question_history`. The wording comes from
 * `generate_question`. Nothing here raises a confidence or removes a gap; the code only reads the
 * former and adds to the latter. The stop words are rebuilt from a table here, both for a new
 * engine and after a load.
 */
#include "persona/curiosity.hpp"

#include <algorithm>
#include <array>

#include "core/text/unicode_text.hpp"

namespace brain_core {

namespace {

// Entries must be lower case, because they are compared with words that are already lower-cased.
// The array size must match the list: a larger number would leave empty entries, which would end
// up in the set too.
constexpr std::array<std::string_view, 123> kDefaultStopWords = {
    "a",       "about",   "above",      "after",    "again",     "against", "all",   "am",      "an",
    "and",     "any",     "are",        "as",       "at",        "be",      "because", "been",  "before",
    "being",   "below",   "between",    "both",     "but",       "by",      "can",   "did",     "do",
    "does",    "doing",   "down",       "during",   "each",      "few",     "for",   "from",    "further",
    "had",     "has",     "have",       "having",   "he",        "her",     "here",  "hers",    "herself",
    "him",     "himself", "his",        "how",      "i",         "if",      "in",    "into",    "is",
    "it",      "its",     "itself",     "just",     "me",        "more",    "most",  "my",      "myself",
    "no",      "nor",     "not",        "of",       "off",       "on",      "once",  "only",    "or",
    "other",   "our",     "ours",       "ourselves", "out",      "over",    "own",   "same",    "she",
    "should",  "so",      "some",       "such",     "than",      "that",    "the",   "their",   "theirs",
    "them",    "themselves", "then",    "there",    "these",     "they",    "this",  "those",   "through",
    "to",      "too",     "under",      "until",    "up",        "very",    "was",   "we",      "were",
    "what",    "when",    "where",      "which",    "while",     "who",     "whom",  "why",     "with",
    "would",   "you",     "your",       "yours",    "yourself",  "yourselves",
};

// A kept word is at least this many UTF-8 bytes long.
constexpr size_t kMinWordBytes = 3;

// The underscore is not kept, so "snake_case" becomes "snakecase" and the "_" inside a concept can
// only be the joiner put there by `process_text`.
bool keeps_character(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
  }
  return unicode_is_alphabetic(c) || unicode_is_numeric(c);
}

}  // namespace

std::unordered_set<std::string> default_stop_words() {
  std::unordered_set<std::string> words;
  words.reserve(kDefaultStopWords.size());
  for (std::string_view w : kDefaultStopWords) words.emplace(w);
  return words;
}

// A plain `CuriosityEngine{}` has an empty stop-word set and would let words such as "the"
// through, so new engines should come from here.
CuriosityEngine curiosity_engine_new() {
  CuriosityEngine engine;
  engine.stop_words = default_stop_words();
  return engine;
}

std::optional<std::string> curiosity_normalize_word(std::string_view word) {
  std::string kept;
  kept.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    const size_t start = i;
    bool valid = true;
    // Moves `i` past the character just read, which is why the loop header has no increment.
    const char32_t c = utf8_next(word, i, &valid);
    // Copies the original bytes of the character. Punctuation inside a word vanishes without
    // splitting it: "E-mail," ends as "email".
    if (valid && keeps_character(c)) kept.append(word.substr(start, i - start));
  }
  if (kept.empty()) return std::nullopt;
  std::string lowered = unicode_to_lower(kept);
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

std::string generate_question(std::string_view topic) {
  std::string phrase(topic);
  std::replace(phrase.begin(), phrase.end(), '_', ' ');
  // The trailing blank in the prefix makes it match a whole word, so "however_late" still gets the
  // "What is" form.
  if (phrase.starts_with("how ")) return "How does " + phrase + " work?";
  if (phrase.starts_with("why ")) return "Why is " + phrase + " important?";
  return "What is " + phrase + "?";
}

void process_text(CuriosityEngine& engine, std::string_view text) {
  // The split yields views into `clean`, so this string has to outlive the loop below.
  const std::string clean = utf8_lossy(text);
  std::vector<std::string> words;
  for (std::string_view raw : unicode_split_white_space(clean)) {
    auto word = curiosity_normalize_word(raw);
    // The length is tested after normalizing and in bytes: "ab" is dropped, while one character of
    // three UTF-8 bytes passes.
    if (!word.has_value() || word->size() < kMinWordBytes || engine.stop_words.contains(*word)) continue;
    words.push_back(std::move(*word));
  }
  if (words.empty()) return;

  std::vector<std::string> concepts;
  if (words.size() == 1) {
    concepts.push_back(std::move(words.front()));
  } else {
    // Pairs overlap and bridge dropped words: "state of the art museum" gives "state_art" and
    // "art_museum".
    for (size_t i = 0; i + 1 < words.size(); ++i) concepts.push_back(words[i] + "_" + words[i + 1]);
  }

  for (std::string& concept_name : concepts) {
    const auto known = engine.concept_confidence.find(concept_name);
    // A confidence of exactly 0.3 is not a gap.
    const bool gap = known == engine.concept_confidence.end() || known->second < kGapConfidence;
    // Once the set is full, new concepts get no question either.
    if (!gap || engine.knowledge_gaps.size() >= kMaxKnowledgeGaps) continue;
    // Must run before the insert below, which moves the name away.
    std::string question = generate_question(concept_name);
    // A gap already in the set asks nothing again.
    if (!engine.knowledge_gaps.insert(std::move(concept_name)).second) continue;
    auto& history = engine.question_history;
    if (std::find(history.begin(), history.end(), question) == history.end()) history.push_back(std::move(question));
  }

  auto& history = engine.question_history;
  if (history.size() > kMaxQuestionHistory) {
    // Drops from the front, where the oldest are: with 503 entries the first three go.
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxQuestionHistory));
  }
}

void json_write(JsonWriter& w, const CuriosityEngine& v) {
  w.begin_object();
  w.field("curiosity_level", v.curiosity_level);
  w.field("knowledge_gaps", v.knowledge_gaps);
  w.field("recently_learned", v.recently_learned);
  w.field("learning_satisfaction", v.learning_satisfaction);
  w.field("question_history", v.question_history);
  w.field("exploration_topics", v.exploration_topics);
  w.field("concept_confidence", v.concept_confidence);
  w.field("learning_rate", v.learning_rate);
  w.field("novelty_threshold", v.novelty_threshold);
  w.end_object();
}

Status json_read(const JsonValue& v, const JsonPath& p, CuriosityEngine& out) {
  auto st = json_read_record(v, p,
                             {json_field("curiosity_level", out.curiosity_level),
                              json_field("knowledge_gaps", out.knowledge_gaps),
                              json_field("recently_learned", out.recently_learned),
                              json_field("learning_satisfaction", out.learning_satisfaction),
                              json_field("question_history", out.question_history),
                              json_field("exploration_topics", out.exploration_topics),
                              json_field("concept_confidence", out.concept_confidence),
                              json_field("learning_rate", out.learning_rate),
                              json_field("novelty_threshold", out.novelty_threshold)});
  if (!st) return st;
  // Equality compares the stop words as well, so without this refill a loaded engine could differ
  // from the one that was saved.
  out.stop_words = default_stop_words();
  return ok_status();
}

std::string curiosity_engine_to_json(const CuriosityEngine& engine) { return json_write_text(engine); }

Result<CuriosityEngine> curiosity_engine_from_json(std::string_view text) {
  return json_read_text<CuriosityEngine>(text, "curiosity");
}

}  // namespace brain_core
