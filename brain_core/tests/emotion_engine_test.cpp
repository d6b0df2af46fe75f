// Emotion engine set-up: model path resolution, choice of back-end by
// extension, the legacy model file and its validation, the tokenizer, and the
// exact warnings of every failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "emotion_engine/analysis.hpp"
#include "emotion_engine/engine.hpp"
#include "core/log.hpp"
#include "emotion_engine/tokenizer.hpp"
#include "emotion_test_support.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"

using namespace brain_core;
namespace fs = std::filesystem;

namespace {

// A runtime library that cannot exist, so the tests never depend on whether
// the machine has ONNX Runtime installed.
const std::string kNoRuntime = "/nonexistent-velmorinth-test/libonnxruntime.so";

// With no argument the environment names no model either, so a path can only come from the
// configuration. The runtime library is pinned to the missing path in both cases.
EmotionEnvironment env_with(std::optional<std::string> model = std::nullopt) {
  EmotionEnvironment env;
  env.model_path = std::move(model);
  env.onnxruntime_library = kNoRuntime;
  return env;
}

// GoogleTest builds a fresh fixture for each test, so the folder and the engine are not shared
// between tests. Within one test engine_ is replaced by each load, and checks after a loop see
// only the last engine.
class EmotionEngineSetup : public ::testing::Test {
 protected:
  // Loads an engine and returns the warnings it logged.
  std::vector<CapturedLog> load(const BrainConfig& config, const EmotionEnvironment& env) {
    // The capture has to exist before the engine loads, because set-up warnings are logged during
    // that call. The records are taken while it is still alive.
    LogCapture capture(module_logger(kEmotionLogTarget));
    engine_ = emotion_engine_load(config, env);
    return capture.records();
  }
  // The path goes in as configuration with no environment model, so the file under test is the
  // only candidate.
  std::vector<CapturedLog> load_model_file(const fs::path& p) { return load(test_config(p.string()), env_with()); }

  TempDir dir_;
  EmotionEngine engine_;
};

}  // namespace

TEST_F(EmotionEngineSetup, NoModelPathGivesLexiconsOnlyAndNoWarning) {
  auto logs = load(test_config(), env_with());
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(engine_.legacy_model.has_value());
  EXPECT_FALSE(engine_.onnx_backend.has_value());
  // Vector equality also fixes the order of the words, not just which ones are present.
  EXPECT_EQ(engine_.negation_words,
            (std::vector<std::string>{"not", "no", "never", "neither", "nobody", "nothing"}));
  EXPECT_EQ(engine_.question_words, (std::vector<std::string>{"what", "where", "when", "why", "how", "who"}));
  // For the weighted lexicons the sizes catch added or lost entries, and one sampled weight from
  // each stands for the values. Changing a lexicon means updating these numbers.
  EXPECT_EQ(engine_.positive_words.size(), 17u);
  EXPECT_EQ(engine_.negative_words.size(), 19u);
  EXPECT_EQ(engine_.intensifier_weights.size(), 9u);
  EXPECT_FLOAT_EQ(engine_.positive_words.at("special"), 0.6f);
  EXPECT_FLOAT_EQ(engine_.negative_words.at("grieving"), -0.8f);
  EXPECT_FLOAT_EQ(engine_.intensifier_weights.at("incredibly"), 1.8f);
}

// Only the choice of path is tested here, so none of the files need to exist. A non-blank
// configuration wins, then a non-blank environment value, and if both are blank the result is
// empty.
TEST(EmotionModelPath, ResolutionOrderAndBlankValues) {
  struct Case {
    std::optional<std::string> config;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"/m/a.bin", "/m/b.bin", "/m/a.bin"},
      {"   ", "/m/b.bin", "/m/b.bin"},               // blank configuration: the environment wins
      {"\u00A0\u2003\n", "/m/b.bin", "/m/b.bin"},   // Unicode white space is blank too
      {std::nullopt, " /m/b.bin ", " /m/b.bin "},   // untrimmed value returned
      {"", "\t", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    BrainConfig config = test_config(c.config);
    EmotionEnvironment env;
    env.model_path = c.env;
    auto got = resolve_emotion_model_path(config, env);
    // Stops at the first mismatch in presence, so the dereference of expected below is reached
    // only when it holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.config.value_or("<none>");
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
}

// The last dot of the final path component decides. "/a/b.c/model.v2.onnx" therefore yields "onnx"
// whatever the dots in the folder or earlier in the name, and a trailing slash is ignored, unlike
// in std::filesystem::path::extension.
TEST(EmotionModelPath, OnnxExtensionIsExactAndCaseSensitive) {
  EXPECT_TRUE(has_onnx_extension("model.onnx"));
  EXPECT_TRUE(has_onnx_extension("/a/b.c/model.v2.onnx"));
  EXPECT_TRUE(has_onnx_extension("x/model.onnx/"));
  EXPECT_FALSE(has_onnx_extension("model.ONNX"));
  EXPECT_FALSE(has_onnx_extension("model.onnx.bak"));
  EXPECT_FALSE(has_onnx_extension(".onnx"));  // only dot is the first character: no extension
  EXPECT_FALSE(has_onnx_extension("onnx"));
  EXPECT_FALSE(has_onnx_extension("model."));
  EXPECT_FALSE(has_onnx_extension("x/.."));
  EXPECT_FALSE(has_onnx_extension("/"));
}

TEST_F(EmotionEngineSetup, BlankConfigUsesEnvironmentModel) {
  fs::path model = dir_.path() / "model.bin";
  write_bytes(model, encode_legacy_model(uniform_legacy_model(4, 0.1f)));
  // Three spaces count as no configuration, so the legacy file named by the environment is
  // decoded. The feature_dim of 4 checked below shows that this file was the one loaded.
  auto logs = load(test_config("   "), env_with(model.string()));
  EXPECT_TRUE(logs.empty());
  ASSERT_TRUE(engine_.legacy_model.has_value());
  EXPECT_EQ(engine_.legacy_model->feature_dim, 4u);
}

TEST_F(EmotionEngineSetup, UpperCaseOnnxExtensionIsTriedAsLegacyModel) {
  fs::path model = dir_.path() / "model.ONNX";
  // These 11 bytes run out early: the first 8 are taken as feature_dim, and the 3 left cannot hold
  // the 8-byte count of the next list. Hence the "unexpected end of input" below instead of an
  // ONNX message.
  write_bytes(model, to_bytes("not a model"));
  auto logs = load_model_file(model);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, spdlog::level::warn);
  EXPECT_EQ(logs[0].logger, "brain_core::emotion_engine");
  EXPECT_EQ(logs[0].message, "emotion engine legacy model unavailable: failed to parse model: unexpected end of input");
  EXPECT_FALSE(engine_.legacy_model.has_value());
  EXPECT_FALSE(engine_.onnx_backend.has_value());
}

// Each list is stored with its own count, so a damaged model still decodes and it is the
// validation afterwards that rejects it. That is why these reasons lack the "failed to parse
// model" part seen for truncated files.
TEST_F(EmotionEngineSetup, LegacyModelValidationMessages) {
  struct Case {
    const char* name;
    // Alters a valid model in place before it is encoded; the zero-dimension case swaps in a whole
    // new model.
    std::function<void(EmotionModelV1&)> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"zero dim", [](EmotionModelV1& m) { m = uniform_legacy_model(0, 0.0f); }, "feature_dim must be > 0"},
      {"short valence", [](EmotionModelV1& m) { m.w_valence.pop_back(); }, "w_valence length mismatch"},
      {"long arousal", [](EmotionModelV1& m) { m.w_arousal.push_back(1.0f); }, "w_arousal length mismatch"},
      {"short dominance", [](EmotionModelV1& m) { m.w_dominance.clear(); }, "w_dominance length mismatch"},
      {"7 rows", [](EmotionModelV1& m) { m.w_emotion.pop_back(); }, "emotion logits must have 8 classes"},
      {"9 rows", [](EmotionModelV1& m) { m.w_emotion.push_back(m.w_emotion[0]); },
       "emotion logits must have 8 classes"},
      {"7 biases", [](EmotionModelV1& m) { m.b_emotion.pop_back(); }, "emotion logits must have 8 classes"},
      {"row short", [](EmotionModelV1& m) { m.w_emotion[5].pop_back(); }, "w_emotion row length mismatch"},
      // The first failure in the stated order wins.
      {"valence before rows",
       [](EmotionModelV1& m) {
         m.w_valence.pop_back();
         m.w_emotion.pop_back();
       },
       "w_valence length mismatch"},
  };
  for (const Case& c : cases) {
    // A new valid model for each case keeps one kind of damage from leaking into the next. With
    // dimension 3, popping a value from row 5 leaves 2 where 3 are required, which also shows that
    // rows after the first are checked.
    EmotionModelV1 m = uniform_legacy_model(3, 0.25f);
    c.damage(m);
    fs::path model = dir_.path() / (std::string(c.name) + ".bin");
    write_bytes(model, encode_legacy_model(m));
    auto logs = load_model_file(model);
    // Exactly one warning: validation stops at the first problem, even when a model has two.
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_EQ(logs[0].message, "emotion engine legacy model unavailable: " + c.reason) << c.name;
    // A model that decoded but failed validation must not stay in the engine.
    EXPECT_FALSE(engine_.legacy_model.has_value()) << c.name;
  }
}

TEST_F(EmotionEngineSetup, LegacyFileSizeTrailingBytesAndTruncation) {
  const uint64_t d = 5;
  const EmotionModelV1 m = uniform_legacy_model(d, 0.5f);
  Bytes exact = encode_legacy_model(m);
  // The fixed part is 8 for the dimension, 24 for three list counts, 12 for three biases, 8 for
  // the row count, 64 for eight row counts and 40 for the counted class biases: 156. The values
  // take 4 bytes each in 3 + 8 lists of d, so 44 * d. For d = 5 the file has 376 bytes.
  ASSERT_EQ(exact.size(), 156 + 44 * d);

  write_bytes(dir_.path() / "exact.bin", exact);
  EXPECT_TRUE(load_model_file(dir_.path() / "exact.bin").empty());
  ASSERT_TRUE(engine_.legacy_model.has_value());
  // The round trip must restore every field that the model's equality compares, not merely load
  // without a warning.
  EXPECT_EQ(*engine_.legacy_model, m);

  Bytes trailing = exact;
  // Bytes after the last field are tolerated: decoding stops once the model is complete and does
  // not demand the end of the file.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  write_bytes(dir_.path() / "trailing.bin", trailing);
  EXPECT_TRUE(load_model_file(dir_.path() / "trailing.bin").empty());
  EXPECT_TRUE(engine_.legacy_model.has_value());

  // Every cut of the file fails to decode, never reads past the end.
  for (size_t cut : {exact.size() - 1, exact.size() - 4, size_t{100}, size_t{8}, size_t{3}, size_t{0}}) {
    // The cuts fall in different fields. For d = 5 the three lists end at byte 92 and the biases
    // at 104, so 100 loses the third bias; 8 leaves only the dimension, 3 only part of it, and 0
    // is an empty file.
    write_bytes(dir_.path() / "cut.bin", Bytes(exact.begin(), exact.begin() + static_cast<long>(cut)));
    auto logs = load_model_file(dir_.path() / "cut.bin");
    ASSERT_EQ(logs.size(), 1u) << cut;
    EXPECT_EQ(logs[0].message, "emotion engine legacy model unavailable: failed to parse model: unexpected end of input")
        << cut;
  }
}

TEST(EmotionLegacyModel, HostileCountsFailWithoutAllocating) {
  // w_valence claims 2^40 values and holds three.
  Bytes b = codec_encode([](CodecWriter& w) { w.u64(3).len(uint64_t{1} << 40).f32(1.0f).f32(1.0f).f32(1.0f); });
  // The count asks for 4 TiB of floats while 12 bytes remain. It has to be checked against the
  // remaining input before any storage is reserved, or the decoder would fail on memory instead of
  // returning this error.
  auto r = decode_emotion_model_v1(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unexpected end of input");

  EmotionModelV1 m = uniform_legacy_model(1, 0.0f);
  Bytes rows = encode_legacy_model(m);
  // Overwrite the w_emotion row count (after dim, three 1-value lists and three biases).
  const size_t row_count_at = 8 + 3 * 12 + 12;
  // Eight 0xFF bytes make the count 2^64 - 1. Multiplying it by an element size would wrap around,
  // so a length check built on such a product could wrongly pass.
  for (int i = 0; i < 8; ++i) rows[row_count_at + static_cast<size_t>(i)] = 0xFF;
  auto r2 = decode_emotion_model_v1(rows);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "unexpected end of input");
}

TEST_F(EmotionEngineSetup, MissingLegacyFileWarnsWithReadFailure) {
  auto logs = load_model_file(dir_.path() / "absent.bin");
  ASSERT_EQ(logs.size(), 1u);
  // rfind with position 0 finds a match only at the start, so this is a "starts with" test. The
  // wording after the prefix is left open except for the file name.
  EXPECT_EQ(logs[0].message.rfind("emotion engine legacy model unavailable: failed to read emotion model: ", 0), 0u)
      << logs[0].message;
  EXPECT_NE(logs[0].message.find("absent.bin"), std::string::npos);
}

TEST_F(EmotionEngineSetup, OnnxModelWithoutRuntimeFallsBackToHeuristics) {
  fs::path model = dir_.path() / "x" / "model.onnx";
  ASSERT_TRUE(ensure_dir(model.parent_path()).ok());
  // The content is irrelevant: the warning below concerns the library, so set-up gives up before
  // the bytes are judged as a model.
  write_bytes(model, to_bytes("onnx bytes"));
  auto logs = load_model_file(model);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, spdlog::level::warn);
  const std::string prefix = "emotion engine ONNX backend unavailable: failed to create ONNX session builder: "
                             "ONNX Runtime library " + kNoRuntime + " could not be loaded: ";
  EXPECT_EQ(logs[0].message.rfind(prefix, 0), 0u) << logs[0].message;
  EXPECT_FALSE(engine_.onnx_backend.has_value());
  EXPECT_FALSE(engine_.legacy_model.has_value());  // no legacy model is tried after an ONNX failure

  // The capture inside load has ended by now, so a second one is needed to show that analysis
  // without a back-end logs nothing further.
  LogCapture capture(module_logger(kEmotionLogTarget));
  EmotionAnalysis a = emotion_analyze(engine_, "very good");
  // The heuristic scales the 0.6 of "good" by the 1.5 of "very", giving 0.9.
  EXPECT_FLOAT_EQ(a.valence, 0.6f * 1.5f);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(EmotionEngineSetup, UnparsableTokenizerBesideModel) {
  fs::path model = dir_.path() / "x" / "model.onnx";
  ASSERT_TRUE(ensure_dir(model.parent_path()).ok());
  write_bytes(model, to_bytes("onnx bytes"));
  // The JSON breaks off after the key. The runtime library is missing here too, yet the single
  // warning names the tokenizer, so the tokenizer must be handled before the runtime is opened.
  write_bytes(model.parent_path() / "tokenizer.json", to_bytes("{\"model\": "));
  auto logs = load_model_file(model);
  ASSERT_EQ(logs.size(), 1u);
  const std::string prefix = "emotion engine ONNX backend unavailable: failed to parse tokenizer at " +
                             (model.parent_path() / "tokenizer.json").string() + ": ";
  EXPECT_EQ(logs[0].message.rfind(prefix, 0), 0u) << logs[0].message;
  EXPECT_FALSE(engine_.onnx_backend.has_value());
  EXPECT_FALSE(engine_.legacy_model.has_value());
}

TEST_F(EmotionEngineSetup, UnreadableTokenizerBesideModel) {
  fs::path model = dir_.path() / "model.onnx";
  write_bytes(model, to_bytes("onnx bytes"));
  // A folder of that name passes an existence test but cannot be read as a file. This reaches the
  // read failure, whose message differs from the parse failure, and does not fall back to the
  // built-in tokenizer.
  ASSERT_TRUE(ensure_dir(dir_.path() / "tokenizer.json").ok());  // exists, but a folder
  auto logs = load_model_file(model);
  ASSERT_EQ(logs.size(), 1u);
  const std::string prefix = "emotion engine ONNX backend unavailable: failed to read tokenizer next to emotion model " +
                             (dir_.path() / "tokenizer.json").string() + ": ";
  EXPECT_EQ(logs[0].message.rfind(prefix, 0), 0u) << logs[0].message;
}

TEST(EmotionTokenizer, BuiltInDefinitionEncodesWordsAndPunctuation) {
  auto tok = Tokenizer::builtin();
  ASSERT_TRUE(tok.ok()) << tok.error();
  auto ids = (*tok)->encode("I am ABSOLUTELY devastated!");
  ASSERT_TRUE(ids.ok());
  // Input is lower-cased before lookup, and the "!" becomes a token of its own that maps to 1, the
  // unknown id. No start or end marker is added here: ids 2 and 3 do not appear.
  EXPECT_EQ(*ids, (std::vector<uint32_t>{4, 5, 6, 7, 1}));
  // Accents are kept (so unknown), Chinese characters split, control characters dropped.
  EXPECT_EQ(*(*tok)->encode("café"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(*(*tok)->encode("so\u4E2D\u6587very"), (std::vector<uint32_t>{59, 1, 1, 60}));
  // The control character vanishes without splitting anything; the tab is what separates the two
  // words.
  EXPECT_EQ(*(*tok)->encode("not\x01\tnever"), (std::vector<uint32_t>{62, 63}));
  EXPECT_EQ(*(*tok)->encode("[CLS]"), (std::vector<uint32_t>{1, 1, 1}));  // brackets are punctuation
  EXPECT_TRUE((*tok)->encode("")->empty());
  EXPECT_TRUE((*tok)->encode("\xFF\xFE")->empty());  // invalid bytes read as U+FFFD, which cleaning drops
}

TEST(EmotionTokenizer, WordPieceAndUnsupportedDefinitions) {
  const std::string word_piece = R"({
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "Lowercase"}, {"type": "StripAccents"}]},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 8,
              "vocab": {"[UNK]": 0, "un": 1, "##happy": 2, "happy": 3, "cafe": 4, ".": 5}}
  })";
  auto tok = Tokenizer::from_json(word_piece);
  ASSERT_TRUE(tok.ok()) << tok.error();
  // NFD splits "É" into a letter and a combining accent, which StripAccents can then remove,
  // leaving "cafe". "unhappy" becomes "un" plus "##happy", ids 1 and 2; the plain "happy", id 3,
  // matches only at the start of a word. The full stop is split off as 5.
  EXPECT_EQ(*(*tok)->encode("Unhappy CAFÉ."), (std::vector<uint32_t>{1, 2, 4, 5}));
  EXPECT_EQ(*(*tok)->encode("unhappyxx"), (std::vector<uint32_t>{0}));  // longer than 8 characters
  // After "un" there is no "##x", and the whole word collapses into one unknown id instead of
  // giving 1 followed by 0.
  EXPECT_EQ(*(*tok)->encode("unx"), (std::vector<uint32_t>{0}));        // no complete split

  // In turn: an unsupported model type, an unsupported normaliser, a negative id, a missing
  // unk_token, a top level that is not an object, and bytes that are not JSON. Each must be
  // refused at loading.
  for (std::string_view bad : {
           R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})",
           R"({"normalizer": {"type": "Replace"}, "model": {"type": "WordLevel", "vocab": {}, "unk_token": "x"}})",
           R"({"model": {"type": "WordLevel", "vocab": {"a": -1}, "unk_token": "a"}})",
           R"({"model": {"type": "WordLevel", "vocab": {"a": 1}}})",
           R"([1, 2])",
           "\xFF",
       }) {
    EXPECT_FALSE(Tokenizer::from_json(bad).ok()) << bad;
  }

  // A vocabulary without its unknown token fails at encoding, not at loading.
  auto no_unk = Tokenizer::from_json(R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "[UNK]"}})");
  ASSERT_TRUE(no_unk.ok());
  EXPECT_TRUE((*no_unk)->encode("a").ok());
  // "b" needs the unknown id, which this vocabulary does not hold, so encoding reports an error
  // rather than inventing an id. "a" above never needs it.
  EXPECT_FALSE((*no_unk)->encode("b").ok());
}

// U+FDFA expands to 18 characters under compatibility normalisation, far more
// than any fixed multiple of the input: the normalised text must still come out
// whole, however many of them the text holds.
TEST(EmotionTokenizer, CompatibilityFormsExpandBeyondAnyFixedRatio) {
  const std::string kLigature = "\uFDFA";
  const std::vector<uint32_t> kWords = {1, 2, 3, 4};  // the ligature's four words
  // Joins n copies with the separator between them only, so there is no leading or trailing one.
  auto repeated = [](const std::string& piece, int n, const std::string& sep) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i == 0 ? "" : sep) + piece;
    return out;
  };
  // Both compatibility forms must give the same words. The expansion itself contains three spaces,
  // which is why WhitespaceSplit turns one character into four words.
  for (const char* form : {"NFKC", "NFKD"}) {
    const std::string json = std::string(R"({"normalizer": {"type": ")") + form + R"("},
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "unk_token": "[UNK]",
                "vocab": {"[UNK]": 0, "صلى": 1, "الله": 2, "عليه": 3, "وسلم": 4}}})";
    auto tok = Tokenizer::from_json(json);
    ASSERT_TRUE(tok.ok()) << tok.error();
    // One ligature grows from 3 bytes of UTF-8 to 33. For n = 200 the input of 799 bytes becomes
    // 6799 and must yield 800 ids; a buffer sized from the input by a smaller factor would cut the
    // text short.
    for (int n : {1, 2, 3, 200}) {
      std::vector<uint32_t> expected;
      for (int i = 0; i < n; ++i) expected.insert(expected.end(), kWords.begin(), kWords.end());
      auto ids = (*tok)->encode(repeated(kLigature, n, " "));
      ASSERT_TRUE(ids.ok()) << form << " x" << n;
      EXPECT_EQ(*ids, expected) << form << " x" << n;
    }
  }
}
