/*
 * Loads a JSON tokenizer definition and turns text into vocabulary ids with it. Loading builds a
 * normalizer and a pre-tokenizer as callable objects, plus a vocabulary, and a tokenizer is
 * created only once all three have parsed. Encoding decodes the UTF-8 text to code points,
 * normalizes it, splits it into words and looks each one up, whole or in greedy pieces. Encoding
 * changes none of the loaded parts.
 */
#include "emotion_engine/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/text/unicode_text.hpp"
#include "emotion_engine/lexicon.hpp"

namespace brain_core {

namespace json = boost::json;

// Ids 0, 2 and 3 must stay in step with the padding and framing ids used by onnx_model_inputs.
// Typing "[CLS]" in a text does not produce id 2: it is lowercased and split into "[", "cls" and
// "]", which all become id 1.
std::string_view builtin_tokenizer_json() {
  static constexpr std::string_view kJson = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [],
  "normalizer": {
    "type": "BertNormalizer",
    "clean_text": true,
    "handle_chinese_chars": true,
    "strip_accents": false,
    "lowercase": true
  },
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": null,
  "decoder": null,
  "model": {
    "type": "WordLevel",
    "vocab": {
        "[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "i": 4, "am": 5, "absolutely": 6, "devastated": 7,
        "love": 8, "this": 9, "amazing": 10, "wonderful": 11, "experience": 12, "hate": 13, "terrible": 14, "awful": 15,
        "situation": 16, "happy": 17, "joy": 18, "sad": 19, "sadness": 20, "angry": 21, "anger": 22, "fear": 23,
        "surprise": 24, "disgust": 25, "trust": 26, "extremely": 27, "great": 28, "horrible": 29, "okay": 30, "neutral": 31,
        "special": 32, "fantastic": 33, "thrilled": 34, "disappointed": 35, "miserable": 36, "heartbroken": 37, "calm": 38, "anxious": 39,
        "furious": 40, "delighted": 41, "crying": 42, "grief": 43, "grieving": 44, "panic": 45, "afraid": 46, "scared": 47,
        "terrified": 48, "excited": 49, "frustrated": 50, "disgusted": 51, "devastating": 52, "emotion": 53, "memory": 54, "positive": 55,
        "negative": 56, "good": 57, "bad": 58, "so": 59, "very": 60, "really": 61, "not": 62, "never": 63
    },
    "unk_token": "[UNK]"
  }
})";
  return kJson;
}

namespace {

using Text = std::u32string;

// The byte count is an upper bound on the number of code points, so the reserve is enough. The
// later steps work on whole characters and need no knowledge of UTF-8.
Text decode(std::string_view s) {
  Text out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

std::string encode_utf8(const Text& t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) utf8_append(out, c);
  return out;
}

bool is_bert_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || unicode_is_white_space(c); }

// Tab, line feed and carriage return belong to the Unicode control category, so they are let
// through first. Otherwise cleaning would delete them and "a\tb" would become one word.
bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
         t == U_UNASSIGNED;
}

// Covers ideographs; kana and Hangul lie outside these ranges and stay joined to their neighbours.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges include characters that Unicode classes as symbols, such as '$', '+' and '<',
// so "a+b" splits into three words. Beyond ASCII the category decides, and a symbol such as the
// euro sign is not punctuation.
bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_CONNECTOR_PUNCTUATION || t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION ||
         t == U_END_PUNCTUATION || t == U_INITIAL_PUNCTUATION || t == U_FINAL_PUNCTUATION ||
         t == U_OTHER_PUNCTUATION;
}

enum class UnicodeForm { NFC, NFD, NFKC, NFKD };

// ICU normalizes UTF-16, so the text is converted there and back. On an ICU error the input comes
// back unchanged rather than failing the encoding.
Text normalize_form(const Text& in, UnicodeForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = nullptr;
  switch (form) {
    case UnicodeForm::NFC: n = unorm2_getNFCInstance(&status); break;
    case UnicodeForm::NFD: n = unorm2_getNFDInstance(&status); break;
    case UnicodeForm::NFKC: n = unorm2_getNFKCInstance(&status); break;
    case UnicodeForm::NFKD: n = unorm2_getNFKDInstance(&status); break;
  }
  if (U_FAILURE(status) || in.empty()) return in;
  std::u16string src;
  src.reserve(in.size());
  for (char32_t c : in) {
    if (c <= 0xFFFF) {
      src.push_back(static_cast<char16_t>(c));
    } else {
      // A code point above U+FFFF takes two units: U+1F600 becomes D83D DE00.
      src.push_back(static_cast<char16_t>(U16_LEAD(c)));
      src.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  constexpr size_t kMaxUnits = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  // ICU takes lengths as int32_t, so a longer text is returned as it is instead of having its
  // length narrowed.
  if (src.size() > kMaxUnits) return in;
  // Most text keeps its length; a compatibility form can grow one character
  // into eighteen (U+FDFA), so the first guess is retried at the exact length
  // that the normaliser reports.
  std::u16string dst(std::min(src.size() * 2 + 16, kMaxUnits), u'\0');
  int32_t len = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when entered with a failure status, so the overflow of the first
    // attempt must be cleared before the second.
    status = U_ZERO_ERROR;
    len = unorm2_normalize(n, reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                           reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR || len <= 0) break;
    dst.assign(static_cast<size_t>(len), u'\0');
  }
  // A retry that fills the buffer exactly leaves no room for a terminator. ICU reports that as a
  // warning, which U_FAILURE does not count as an error.
  if (U_FAILURE(status)) return in;
  Text out;
  out.reserve(static_cast<size_t>(len));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // Advances i by one unit, or by two for a surrogate pair.
    U16_NEXT(dst.data(), i, len, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Decomposition splits "é" into "e" and a combining acute, and the mark is then dropped. The
// result is not recomposed, so a Hangul syllable leaves as its separate jamo.
Text strip_accents(const Text& in) {
  Text decomposed = normalize_form(in, UnicodeForm::NFD);
  Text out;
  out.reserve(decomposed.size());
  for (char32_t c : decomposed) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.push_back(c);
  }
  return out;
}

Text lowercase(const Text& in) { return decode(unicode_to_lower(encode_utf8(in))); }

using Normalizer = std::function<Text(const Text&)>;
using PreTokenizer = std::function<std::vector<Text>(const std::vector<Text>&)>;

// The returned function holds its own copies of the four flags, so it can outlive this call.
Normalizer bert_normalizer(bool clean_text, bool chinese, bool strip, bool lower) {
  return [=](const Text& in) {
    Text t;
    t.reserve(in.size());
    for (char32_t c : in) {
      if (clean_text) {
        // Dropped characters leave no gap. Since invalid UTF-8 decodes to U+FFFD, a stray byte
        // inside a word disappears and the two halves join. This test precedes the white space
        // one, so a vertical tab, being a control character, is removed rather than turned into a
        // space.
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
        if (is_bert_whitespace(c)) c = ' ';
      }
      // The added spaces make each ideograph a word of its own once a pre-tokenizer splits at
      // white space: "ab中c" becomes "ab 中 c".
      if (chinese && is_chinese_char(c)) {
        t.push_back(' ');
        t.push_back(c);
        t.push_back(' ');
      } else {
        t.push_back(c);
      }
    }
    if (strip) t = strip_accents(t);
    if (lower) t = lowercase(t);
    return t;
  };
}

// Splits every piece at white space (dropped) and, when `punctuation`, also
// isolates each punctuation character as a piece of its own.
PreTokenizer whitespace_splitter(bool punctuation) {
  // With punctuation on, "don't stop" gives "don", "'", "t", "stop"; with it off, "don't" and
  // "stop". A word does not run across two input pieces, and empty words are not emitted.
  return [=](const std::vector<Text>& pieces) {
    std::vector<Text> out;
    for (const Text& piece : pieces) {
      Text word;
      for (char32_t c : piece) {
        if (unicode_is_white_space(c)) {
          if (!word.empty()) out.push_back(std::move(word));
          // A moved-from string has an unspecified value, so it is cleared before it collects the
          // next word.
          word.clear();
        } else if (punctuation && is_bert_punctuation(c)) {
          if (!word.empty()) out.push_back(std::move(word));
          word.clear();
          out.push_back(Text(1, c));
        } else {
          word.push_back(c);
        }
      }
      if (!word.empty()) out.push_back(std::move(word));
    }
    return out;
  };
}

// Keys are UTF-8 text. The prefix and the length limit matter only when word_piece is set; their
// initial values apply when a definition omits them.
struct Vocabulary {
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;
  std::string unk_token;
  bool word_piece = false;
  std::string continuing_prefix = "##";
  uint64_t max_input_chars_per_word = 100;
};

Result<std::string> string_field(const json::object& o, std::string_view key, std::string_view where) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    return fail(std::string(where) + ": missing text field \"" + std::string(key) + "\"");
  }
  return std::string(v->get_string());
}

// An absent or null field takes the fallback, but a value of another type is an error, so a
// wrongly typed setting does not pass as the default.
Result<bool> bool_field(const json::object& o, std::string_view key, bool fallback) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_bool()) return fail("BertNormalizer: field \"" + std::string(key) + "\" is not a bool");
  return v->get_bool();
}

Result<Normalizer> parse_normalizer(const json::value& v, int depth);
Result<PreTokenizer> parse_pre_tokenizer(const json::value& v, int depth);

// Bounds the recursion through nested Sequence parts. The outermost part has depth 0, so depth 16
// still loads and 17 is refused.
constexpr int kMaxNesting = 16;

Result<Normalizer> parse_normalizer(const json::value& v, int depth) {
  // A null part, like an absent one, passes the text through unchanged.
  if (v.is_null()) return Normalizer([](const Text& t) { return t; });
  if (!v.is_object() || depth > kMaxNesting) return fail("normalizer must be an object or null");
  const json::object& o = v.get_object();
  auto type = string_field(o, "type", "normalizer");
  if (!type) return fail(type.error());
  if (*type == "BertNormalizer") {
    auto clean = bool_field(o, "clean_text", true);
    auto chinese = bool_field(o, "handle_chinese_chars", true);
    auto lower = bool_field(o, "lowercase", true);
    // All three results must be checked here, because *lower is read next as the fallback for
    // strip_accents.
    if (!clean || !chinese || !lower) return fail(!clean ? clean.error() : !chinese ? chinese.error() : lower.error());
    // An unset strip_accents follows lowercase.
    auto strip = bool_field(o, "strip_accents", *lower);
    if (!strip) return fail(strip.error());
    return bert_normalizer(*clean, *chinese, *strip, *lower);
  }
  if (*type == "Lowercase") return Normalizer(lowercase);
  if (*type == "StripAccents") return Normalizer(strip_accents);
  if (*type == "NFC") return Normalizer([](const Text& t) { return normalize_form(t, UnicodeForm::NFC); });
  if (*type == "NFD") return Normalizer([](const Text& t) { return normalize_form(t, UnicodeForm::NFD); });
  if (*type == "NFKC") return Normalizer([](const Text& t) { return normalize_form(t, UnicodeForm::NFKC); });
  if (*type == "NFKD") return Normalizer([](const Text& t) { return normalize_form(t, UnicodeForm::NFKD); });
  if (*type == "Sequence") {
    const json::value* list = o.if_contains("normalizers");
    if (list == nullptr || !list->is_array()) return fail("Sequence normalizer without a \"normalizers\" list");
    std::vector<Normalizer> steps;
    for (const json::value& item : list->get_array()) {
      auto step = parse_normalizer(item, depth + 1);
      if (!step) return fail(step.error());
      steps.push_back(std::move(*step));
    }
    // The steps are copied into the function and run in list order, each on the output of the one
    // before. An empty list leaves the text unchanged.
    return Normalizer([steps](const Text& t) {
      Text out = t;
      for (const Normalizer& s : steps) out = s(out);
      return out;
    });
  }
  return fail("unsupported normalizer type \"" + *type + "\"");
}

Result<PreTokenizer> parse_pre_tokenizer(const json::value& v, int depth) {
  // Without a pre-tokenizer the whole normalized text stays one piece, so encode looks it up as a
  // single word, spaces included.
  if (v.is_null()) return PreTokenizer([](const std::vector<Text>& p) { return p; });
  if (!v.is_object() || depth > kMaxNesting) return fail("pre_tokenizer must be an object or null");
  const json::object& o = v.get_object();
  auto type = string_field(o, "type", "pre_tokenizer");
  if (!type) return fail(type.error());
  if (*type == "BertPreTokenizer") return whitespace_splitter(true);
  if (*type == "WhitespaceSplit") return whitespace_splitter(false);
  if (*type == "Sequence") {
    const json::value* list = o.if_contains("pretokenizers");
    if (list == nullptr || !list->is_array()) return fail("Sequence pre_tokenizer without a \"pretokenizers\" list");
    std::vector<PreTokenizer> steps;
    for (const json::value& item : list->get_array()) {
      auto step = parse_pre_tokenizer(item, depth + 1);
      if (!step) return fail(step.error());
      steps.push_back(std::move(*step));
    }
    // Each step splits the pieces left by the previous one further; piece order follows the text.
    return PreTokenizer([steps](const std::vector<Text>& p) {
      std::vector<Text> out = p;
      for (const PreTokenizer& s : steps) out = s(out);
      return out;
    });
  }
  return fail("unsupported pre_tokenizer type \"" + *type + "\"");
}

// Reads the vocabulary and the name of the unknown token. Whether that name is itself in the
// vocabulary is not checked here; unk_id reports it when an unknown word first needs it.
Result<Vocabulary> parse_model(const json::value& v) {
  if (!v.is_object()) return fail("missing model");
  const json::object& o = v.get_object();
  auto type = string_field(o, "type", "model");
  if (!type) return fail(type.error());
  Vocabulary vocab;
  if (*type == "WordPiece") {
    vocab.word_piece = true;
    if (const json::value* p = o.if_contains("continuing_subword_prefix"); p != nullptr && p->is_string()) {
      vocab.continuing_prefix = std::string(p->get_string());
    }
    if (const json::value* m = o.if_contains("max_input_chars_per_word"); m != nullptr) {
      // Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so both kinds
      // are accepted. Negative numbers, fractions and null are refused.
      if (!m->is_uint64() && !(m->is_int64() && m->get_int64() >= 0)) {
        return fail("WordPiece: max_input_chars_per_word is not a count");
      }
      vocab.max_input_chars_per_word = m->is_uint64() ? m->get_uint64() : static_cast<uint64_t>(m->get_int64());
    }
  } else if (*type != "WordLevel") {
    return fail("unsupported model type \"" + *type + "\"");
  }
  auto unk = string_field(o, "unk_token", *type);
  if (!unk) return fail(unk.error());
  vocab.unk_token = std::move(*unk);
  const json::value* words = o.if_contains("vocab");
  if (words == nullptr || !words->is_object()) return fail(*type + ": missing vocab object");
  for (const auto& [word, id] : words->get_object()) {
    uint64_t n = 0;
    if (id.is_uint64()) {
      n = id.get_uint64();
    } else if (id.is_int64() && id.get_int64() >= 0) {
      n = static_cast<uint64_t>(id.get_int64());
    } else {
      return fail(*type + ": id of \"" + std::string(word) + "\" is not a token id");
    }
    // Checked before the narrowing cast, which would turn 4294967296 into id 0. The largest
    // accepted id is 4294967295.
    if (n > std::numeric_limits<uint32_t>::max()) return fail(*type + ": id of \"" + std::string(word) + "\" out of range");
    vocab.ids.insert_or_assign(std::string(word), static_cast<uint32_t>(n));
  }
  return vocab;
}

}  // namespace

// Defined here so that the header needs neither the JSON nor the normalization types.
struct Tokenizer::Impl {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  Vocabulary vocab;

  Result<uint32_t> unk_id() const {
    auto it = vocab.ids.find(vocab.unk_token);
    if (it == vocab.ids.end()) return fail("unknown token \"" + vocab.unk_token + "\" is missing from the vocabulary");
    return it->second;
  }

  // Appends either the ids of all pieces of the word or a single unknown id. With "play" and
  // "##ing" in the vocabulary, "playing" is tried at 7, 6, 5 and 4 characters until "play"
  // matches, and the rest then matches as "##ing". An empty word appends nothing.
  Status word_piece(const Text& word, std::vector<uint32_t>& out) const {
    // The limit counts code points, not bytes: at the default, 100 characters are still searched
    // and 101 are not. It also bounds the search below, whose number of look-ups can grow with the
    // square of the word length.
    if (word.size() > vocab.max_input_chars_per_word) {
      auto unk = unk_id();
      if (!unk) return fail(unk.error());
      out.push_back(*unk);
      return ok_status();
    }
    // Held back from `out` until the whole word has matched, so a failure near the end leaves no
    // ids of earlier pieces behind.
    std::vector<uint32_t> pieces;
    size_t start = 0;
    while (start < word.size()) {
      // Greedy longest match from `start`.
      size_t end = word.size();
      bool found = false;
      while (end > start) {
        std::string candidate = encode_utf8(word.substr(start, end - start));
        // The prefix marks a piece that continues a word, so "ing" at the start of a word and
        // "##ing" inside one are separate entries.
        if (start > 0) candidate = vocab.continuing_prefix + candidate;
        if (auto it = vocab.ids.find(candidate); it != vocab.ids.end()) {
          pieces.push_back(it->second);
          found = true;
          break;
        }
        --end;
      }
      // Not even the single character at `start` matched, so the whole word becomes unknown,
      // including the parts already matched.
      if (!found) {
        auto unk = unk_id();
        if (!unk) return fail(unk.error());
        out.push_back(*unk);
        return ok_status();
      }
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    return ok_status();
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Must be defined where Impl is complete, since the unique_ptr deletes it here.
Tokenizer::~Tokenizer() = default;

// A definition that fails at any step yields an error, not a partly built tokenizer.
Result<std::shared_ptr<const Tokenizer>> Tokenizer::from_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 64;
  json::value root;
  // Syntax errors arrive through ec, but parsing can still throw, for instance when memory runs
  // out; both become a failed result.
  try {
    root = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), opts);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (ec) return fail(ec.message());
  if (!root.is_object()) return fail("tokenizer definition is not a JSON object");
  const json::object& o = root.get_object();
  auto impl = std::make_unique<Impl>();
  // Stands in for an absent member, so a missing normalizer or pre-tokenizer reads as null, while
  // a missing model is rejected by parse_model.
  static const json::value kNull;
  const json::value* norm = o.if_contains("normalizer");
  auto normalizer = parse_normalizer(norm != nullptr ? *norm : kNull, 0);
  if (!normalizer) return fail(normalizer.error());
  const json::value* pre = o.if_contains("pre_tokenizer");
  auto pre_tokenizer = parse_pre_tokenizer(pre != nullptr ? *pre : kNull, 0);
  if (!pre_tokenizer) return fail(pre_tokenizer.error());
  const json::value* model = o.if_contains("model");
  auto vocab = parse_model(model != nullptr ? *model : kNull);
  if (!vocab) return fail(vocab.error());
  impl->normalizer = std::move(*normalizer);
  impl->pre_tokenizer = std::move(*pre_tokenizer);
  impl->vocab = std::move(*vocab);
  // The constructor is private and out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

Result<std::shared_ptr<const Tokenizer>> Tokenizer::builtin() {
  // Initialised on the first call, which C++ makes safe between threads. Later calls return the
  // same tokenizer, or the same error if parsing failed.
  static const Result<std::shared_ptr<const Tokenizer>> parsed = from_json(builtin_tokenizer_json());
  return parsed;
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text) const {
  const Text normalized = impl_->normalizer(decode(text));
  const std::vector<Text> words = impl_->pre_tokenizer(std::vector<Text>{normalized});
  std::vector<uint32_t> ids;
  ids.reserve(words.size());
  for (const Text& word : words) {
    if (impl_->vocab.word_piece) {
      if (Status s = impl_->word_piece(word, ids); !s) return fail(s.error());
      continue;
    }
    // A word-level vocabulary matches the whole word or not at all. The unknown id is looked up
    // only on a miss, so a vocabulary without it still encodes texts made of known words.
    if (auto it = impl_->vocab.ids.find(encode_utf8(word)); it != impl_->vocab.ids.end()) {
      ids.push_back(it->second);
    } else {
      auto unk = impl_->unk_id();
      if (!unk) return fail(unk.error());
      ids.push_back(*unk);
    }
  }
  return ids;
}

}  // namespace brain_core
