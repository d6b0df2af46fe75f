// Emotion analysis: the keyword heuristic on the reference texts, the
// surface signals, the legacy scorer, the class helpers and the ONNX
// post-processing with made-up outputs, and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "emotion_engine/analysis.hpp"
#include "core/log.hpp"
#include "emotion_test_support.hpp"
#include "log_capture.hpp"

using namespace brain_core;

namespace {

const EmotionEngine& lexicon_engine() {
  static const EmotionEngine engine = [] {
    EmotionEnvironment env;
    return emotion_engine_load(test_config(), env);
  }();
  return engine;
}

EmotionAnalysis heuristic(std::string_view text) { return emotion_analyze(lexicon_engine(), text); }

void expect_in_range(const EmotionAnalysis& a, std::string_view what) {
  EXPECT_TRUE(a.valence >= -1.0f && a.valence <= 1.0f) << what;
  EXPECT_TRUE(a.arousal >= 0.0f && a.arousal <= 1.0f) << what;
  EXPECT_TRUE(a.dominance >= 0.0f && a.dominance <= 1.0f) << what;
  EXPECT_TRUE(a.intensity >= 0.0f && a.intensity <= 1.0f) << what;
  EXPECT_TRUE(a.confidence >= 0.0f && a.confidence <= 1.0f) << what;
  EXPECT_TRUE(a.text_intensity >= 0.0f && a.text_intensity <= 1.0f) << what;
  EXPECT_LE(static_cast<int>(a.primary_emotion), 7) << what;
  if (a.emoji_valence) {
    EXPECT_TRUE(*a.emoji_valence >= -1.0f && *a.emoji_valence <= 1.0f) << what;
  }
}

OnnxOutput f32_out(std::string name, std::vector<float> v) { return OnnxOutput{std::move(name), std::move(v)}; }
OnnxOutput other_out(std::string name) { return OnnxOutput{std::move(name), std::nullopt}; }

}  // namespace

TEST(EmotionHeuristic, EmptyText) {
  EmotionAnalysis a = heuristic("");
  EXPECT_EQ(a.valence, 0.0f);
  EXPECT_EQ(a.arousal, 0.0f);
  EXPECT_EQ(a.dominance, 0.5f);
  EXPECT_EQ(a.intensity, 0.0f);
  EXPECT_EQ(a.confidence, 0.0f);
  EXPECT_EQ(a.text_intensity, 0.0f);
  EXPECT_FALSE(a.emoji_valence.has_value());
  EXPECT_FALSE(a.sarcasm);
  EXPECT_EQ(a.primary_emotion, EmotionClass::Neutral);
}

TEST(EmotionHeuristic, ReferenceTexts) {
  struct Case {
    std::string text;
    float valence, arousal, dominance, confidence, intensity;
    EmotionClass cls;
    bool sarcasm;
  };
  const Case cases[] = {
      // one hit, negated: 0.7 x -0.7
      {"i am not happy", -0.49f, 0.245f, 0.3f, 0.2f, 0.245f, EmotionClass::Neutral, false},
      // intensified: 0.6 x 1.5
      {"very good", 0.9f, 0.45f, 0.6f, 0.4f, 0.45f, EmotionClass::Joy, false},
      // "this," loses its comma; the anger keyword decides the class. Capital I adds 1/24 text intensity.
      {"I hate this, it is great", (-0.8f + 0.7f) / 2.0f, 0.5f * (1.0f / 24.0f) + 0.75f / 2.0f, 0.5f, 0.8f * 2 / 6,
       1.0f / 24.0f + (0.5f * (1.0f / 24.0f) + 0.75f / 2.0f), EmotionClass::Anger, false},
      // -0.6 x 1.3; the text begins with a question word and the valence is negative.
      {"why is this so bad", -0.78f, 0.39f, 0.3f, 0.16f, 0.39f, EmotionClass::Sadness, true},
      // a question word in the middle does not count, nor a leading space
      {"so bad why", -0.78f, 0.39f, 0.3f, 0.8f / 3, 0.39f, EmotionClass::Sadness, false},
      {" why so bad", -0.78f, 0.39f, 0.3f, 0.8f / 3, 0.39f, EmotionClass::Sadness, false},
      // a prefix test: "however" begins with "how"
      {"however bad", -0.6f, 0.3f, 0.3f, 0.4f, 0.3f, EmotionClass::Sadness, true},
      // below -0.55 and calm: Sadness; below -0.5 and aroused: Anger; in between: Disgust
      {"bad!", -0.6f, 0.3f + 0.5f / 3.0f, 0.3f, 0.8f, 1.0f / 3.0f + 0.3f + 0.5f / 3.0f, EmotionClass::Sadness, false},
      {"awful awful awful awful good", -0.52f, 0.38f, 0.3f, 0.8f, 0.38f, EmotionClass::Disgust, false},
      {"bad!!", -0.6f, 0.3f + 0.5f * (2.0f / 3.0f), 0.3f, 0.8f, 1.0f, EmotionClass::Anger, false},
      // keyword sets on tokens that have no lexicon weight still need one hit
      {"furious", 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, EmotionClass::Neutral, false},
      {"furious and sad", -0.7f, 0.35f, 0.3f, 0.8f / 3, 0.35f, EmotionClass::Anger, false},
      {"scared and sad", -0.7f, 0.35f, 0.3f, 0.8f / 3, 0.35f, EmotionClass::Fear, false},
      {"miserable", -0.8f, 0.4f, 0.3f, 0.8f, 0.4f, EmotionClass::Sadness, false},
      // threshold rules
      {"terrible", -0.8f, 0.4f, 0.3f, 0.8f, 0.4f, EmotionClass::Sadness, false},
      {"terrible!!!", -0.8f, 0.9f, 0.3f, 0.8f, 1.0f, EmotionClass::Anger, false},
      {"great!!!", 0.7f, 0.85f, 0.6f, 0.8f, 1.0f, EmotionClass::Joy, false},
      {"nice!!!", 0.6f, 0.8f, 0.6f, 0.8f, 1.0f, EmotionClass::Joy, false},
      {"good", 0.6f, 0.3f, 0.6f, 0.8f, 0.3f, EmotionClass::Joy, false},
      {"not good", -0.42f, 0.21f, 0.3f, 0.4f, 0.21f, EmotionClass::Neutral, false},
      // the heuristic never says Trust; positive, not above 0.5, is Neutral
      {"rather good and nice", (0.72f + 0.6f) / 2.0f, (0.36f + 0.3f) / 2.0f, 0.6f, 0.4f, (0.36f + 0.3f) / 2.0f,
       EmotionClass::Joy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EmotionAnalysis a = heuristic(c.text);
    EXPECT_NEAR(a.valence, c.valence, 1e-6f);
    EXPECT_NEAR(a.arousal, c.arousal, 1e-6f);
    EXPECT_FLOAT_EQ(a.dominance, c.dominance);
    EXPECT_NEAR(a.confidence, c.confidence, 1e-6f);
    EXPECT_NEAR(a.intensity, c.intensity, 1e-6f);
    EXPECT_EQ(a.primary_emotion, c.cls);
    EXPECT_EQ(a.sarcasm, c.sarcasm);
  }
}

TEST(EmotionHeuristic, ComputesInSinglePrecision) {
  // The stated example values are the f32 products and quotients, bit for bit.
  EXPECT_EQ(heuristic("i am not happy").valence, 0.7f * -0.7f);
  EXPECT_EQ(heuristic("very good").valence, 0.6f * 1.5f);
  EXPECT_EQ(heuristic("very good").arousal, 0.5f * (0.6f * 1.5f));
  EXPECT_EQ(heuristic("why is this so bad").valence, -0.6f * 1.3f);
  EXPECT_EQ(heuristic("i am not happy").confidence, 0.8f * 1.0f / 4.0f);
}

TEST(EmotionHeuristic, UnicodeTokenisation) {
  // Full lower-casing, Unicode white space, punctuation stripped at the ends only.
  EXPECT_FLOAT_EQ(heuristic("\u00A0HAPPY\u2003").valence, 0.7f);
  EXPECT_FLOAT_EQ(heuristic("«Wonderful»").valence, 0.8f);
  EXPECT_FLOAT_EQ(heuristic("NOT\u3000happy").valence, 0.7f * -0.7f);
  EXPECT_EQ(heuristic("good's").confidence, 0.0f);  // "good's" keeps its inner apostrophe: no hit
  EXPECT_EQ(heuristic("!!! ...").confidence, 0.0f);  // pieces without letters vanish
}

TEST(EmotionSignals, TextIntensity) {
  EXPECT_FLOAT_EQ(text_intensity("WOW!!!"), 1.0f);
  EXPECT_FLOAT_EQ(text_intensity("wow!"), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(text_intensity("Ab"), 0.5f);
  EXPECT_FLOAT_EQ(text_intensity("ÉCOLE"), 4.0f / 6.0f);  // É is two bytes and not A..Z
  EXPECT_FLOAT_EQ(text_intensity(""), 0.0f);
}

TEST(EmotionSignals, EmojiValence) {
  EXPECT_FALSE(emoji_valence("no emoji here").has_value());
  EXPECT_FLOAT_EQ(*emoji_valence("\U0001F600\U0001F600\U0001F622"), 0.0f);  // each entry counted once
  EXPECT_FLOAT_EQ(*emoji_valence("\U0001F610"), 0.0f);
  EXPECT_FLOAT_EQ(*emoji_valence("\U0001F600"), 0.7f);
  EXPECT_FLOAT_EQ(*emoji_valence("\U0001F600\U0001F603\U0001F62D"), (0.7f * 2 - 0.7f) / 3.0f);
  EXPECT_FLOAT_EQ(*emoji_valence("\u263A\uFE0F"), 0.7f);
  EXPECT_FALSE(emoji_valence("\u263A").has_value());  // without the variation selector: nothing
  EXPECT_FALSE(emoji_valence("\u2639").has_value());
  EXPECT_FLOAT_EQ(*emoji_valence("\u2639\uFE0F"), -0.7f);
}

TEST(EmotionSignals, Sarcasm) {
  EXPECT_FALSE(detect_sarcasm("Oh great, just perfect", 0.0f));
  EXPECT_TRUE(detect_sarcasm("Oh great, just perfect", -0.3f));
  EXPECT_TRUE(detect_sarcasm("Yeah right", 0.9f));
  EXPECT_TRUE(detect_sarcasm("AS IF", 0.0f));
  EXPECT_TRUE(detect_sarcasm("she has if nothing", 0.0f));  // substring, inside words too
  EXPECT_FALSE(detect_sarcasm("amazing", -0.2f));           // strictly below -0.2
}

TEST(EmotionClassRules, FromValenceArousal) {
  struct Case {
    float v, a;
    EmotionClass cls;
  };
  const Case cases[] = {
      {0.5f, 0.4f, EmotionClass::Joy},     {-0.6f, 0.5f, EmotionClass::Sadness}, {-0.6f, 0.55f, EmotionClass::Anger},
      {-0.4f, 0.75f, EmotionClass::Fear},  {0.0f, 0.81f, EmotionClass::Surprise}, {0.5f, 0.3f, EmotionClass::Trust},
      {-0.5f, 0.5f, EmotionClass::Disgust}, {0.45f, 0.9f, EmotionClass::Surprise}, {0.0f, 0.0f, EmotionClass::Neutral},
      {std::nanf(""), 0.1f, EmotionClass::Neutral},
  };
  for (const Case& c : cases) EXPECT_EQ(emotion_class_from_va(c.v, c.a), c.cls) << c.v << " " << c.a;
  auto [cls, conf] = emotion_class_confidence_from_va(-0.6f, 0.8f);
  EXPECT_EQ(cls, EmotionClass::Anger);
  EXPECT_FLOAT_EQ(conf, 0.7f);
  EXPECT_EQ(emotion_class_label(EmotionClass::Trust), "trust");
  EXPECT_EQ(emotion_class_label(EmotionClass::Neutral), "neutral");
}

TEST(EmotionClassRules, SoftmaxArgmax) {
  EXPECT_EQ(softmax_argmax({}), std::make_pair(EmotionClass::Neutral, 0.0f));
  const std::vector<float> equal(8, 1.0f);
  auto [cls, conf] = softmax_argmax(equal);
  EXPECT_EQ(cls, EmotionClass::Trust);  // the last of equals
  EXPECT_FLOAT_EQ(conf, 1.0f / 8.0f);
  const std::vector<float> eleven = {0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0};
  EXPECT_EQ(softmax_argmax(eleven).first, EmotionClass::Neutral);  // index 9
  const std::vector<float> first = {3, 1, 1};
  EXPECT_EQ(softmax_argmax(first).first, EmotionClass::Neutral);  // index 0
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> nan_beats_inf = {0, inf, std::nanf(""), 0};
  auto nan_result = softmax_argmax(nan_beats_inf);
  EXPECT_EQ(nan_result.first, EmotionClass::Sadness);  // positive NaN is above +inf in total order
  EXPECT_EQ(nan_result.second, 0.0f);                  // the sum is NaN: not above epsilon
  const std::vector<float> neg_zero = {0.0f, -0.0f, 0.0f};
  EXPECT_EQ(softmax_argmax(neg_zero).first, EmotionClass::Sadness);  // +0 above -0
  const std::vector<float> sharp = {0, 0, 0, 20};
  EXPECT_EQ(softmax_argmax(sharp).first, EmotionClass::Anger);
  EXPECT_NEAR(softmax_argmax(sharp).second, 1.0f, 1e-6f);
}

TEST(EmotionClassRules, PadFromOutputs) {
  Pad p = pad_from_outputs(std::vector<float>{});
  EXPECT_EQ(p.valence, 0.0f);
  EXPECT_EQ(p.arousal, 0.0f);
  EXPECT_EQ(p.dominance, 0.5f);
  p = pad_from_outputs(std::vector<float>{1.0f, 0.0f, 100.0f});
  EXPECT_FLOAT_EQ(p.valence, std::tanh(1.0f));
  EXPECT_FLOAT_EQ(p.arousal, 0.5f);
  EXPECT_FLOAT_EQ(p.dominance, 1.0f);
}

TEST(EmotionLegacyScorer, HashedCountsAndTies) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);

  // With all logits equal the last class wins.
  EmotionModelV1 m = uniform_legacy_model(4, 0.0f);
  EmotionAnalysis a = legacy_analyze(m, "anything at all");
  EXPECT_EQ(a.primary_emotion, EmotionClass::Trust);
  EXPECT_FLOAT_EQ(a.confidence, 0.5f);
  EXPECT_FLOAT_EQ(a.dominance, 0.5f);

  // One feature: every token counts into x[0], unnormalised.
  EmotionModelV1 one = uniform_legacy_model(1, 0.0f);
  one.w_valence = {0.25f};
  one.w_arousal = {1.0f};
  one.b_arousal = -1.0f;
  one.w_emotion[2] = {1.0f};
  a = legacy_analyze(one, "Sad, SAD day!");  // three tokens after stripping
  EXPECT_FLOAT_EQ(a.valence, std::tanh(0.75f));
  EXPECT_FLOAT_EQ(a.arousal, 1.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_EQ(a.primary_emotion, EmotionClass::Sadness);
  EXPECT_FLOAT_EQ(a.confidence, 1.0f / (1.0f + std::exp(-3.0f)));
  const float ti = text_intensity("Sad, SAD day!");
  EXPECT_FLOAT_EQ(a.text_intensity, ti);
  EXPECT_FLOAT_EQ(a.intensity, std::fmin(1.0f, a.arousal + 0.4f * ti));

  // Tokens land on fnv1a64(token) mod D.
  EmotionModelV1 two = uniform_legacy_model(2, 0.0f);
  two.w_valence = {1.0f, -1.0f};
  const float expected = (fnv1a64("joy") % 2 == 0) ? std::tanh(1.0f) : std::tanh(-1.0f);
  EXPECT_FLOAT_EQ(legacy_analyze(two, "JOY").valence, expected);
}

TEST(EmotionLegacyScorer, EngineUsesLegacyBeforeHeuristics) {
  EmotionEngine engine = lexicon_engine();
  engine.legacy_model = uniform_legacy_model(4, 0.0f);
  EXPECT_EQ(emotion_analyze(engine, "very good").primary_emotion, EmotionClass::Trust);
}

TEST(EmotionOnnxScorer, InputIdsFramedCutAndPadded) {
  OnnxModelInputs in = onnx_model_inputs({10, 11, 12}, 64);
  ASSERT_EQ(in.input_ids.size(), 64u);
  EXPECT_EQ(std::vector<int64_t>(in.input_ids.begin(), in.input_ids.begin() + 6),
            (std::vector<int64_t>{2, 10, 11, 12, 3, 0}));
  EXPECT_EQ(std::count(in.attention_mask.begin(), in.attention_mask.end(), 1), 5);
  EXPECT_EQ(in.attention_mask[4], 1);
  EXPECT_EQ(in.attention_mask[5], 0);

  std::vector<uint32_t> hundred(100);
  for (uint32_t i = 0; i < 100; ++i) hundred[i] = 100 + i;
  in = onnx_model_inputs(hundred, 64);
  ASSERT_EQ(in.input_ids.size(), 64u);
  EXPECT_EQ(in.input_ids[0], 2);
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(in.input_ids[i], static_cast<int64_t>(99 + i));  // no 3, no zeros
  EXPECT_EQ(std::count(in.attention_mask.begin(), in.attention_mask.end(), 1), 64);

  // 62 tokens fill the 64 positions exactly, with the closing 3.
  in = onnx_model_inputs(std::vector<uint32_t>(62, 7), 64);
  EXPECT_EQ(in.input_ids[63], 3);
  in = onnx_model_inputs(std::vector<uint32_t>(63, 7), 64);
  EXPECT_EQ(in.input_ids[63], 7);
}

TEST(EmotionOnnxScorer, SingleOutputOfElevenValuesUnderAnyName) {
  std::vector<float> v(11, 0.0f);
  v[0] = 0.5f;
  v[1] = 1.0f;
  v[2] = -1.0f;
  v[9] = 10.0f;  // maximum at index 9: Neutral
  auto s = onnx_scores_from_outputs({f32_out("whatever", v)}, {"whatever"});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FLOAT_EQ(s->pad.valence, std::tanh(0.5f));
  EXPECT_FLOAT_EQ(s->pad.arousal, 1.0f / (1.0f + std::exp(-1.0f)));
  EXPECT_FLOAT_EQ(s->pad.dominance, 1.0f / (1.0f + std::exp(1.0f)));
  EXPECT_EQ(s->primary, EmotionClass::Neutral);  // softmax over all 11 values

  v[9] = 0.0f;
  v[5] = 10.0f;
  s = onnx_scores_from_outputs({f32_out("whatever", v)}, {"whatever"});
  EXPECT_EQ(s->primary, EmotionClass::Surprise);
}

TEST(EmotionOnnxScorer, IntegerFirstOutputThenLogits) {
  std::vector<float> logits(11, 0.0f);
  logits[0] = -1.0f;
  logits[3 + 6] = 4.0f;  // entries 3..10 are the classes: class 6
  auto s = onnx_scores_from_outputs({other_out("ids"), f32_out("logits", logits)}, {"ids", "logits"});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FLOAT_EQ(s->pad.valence, std::tanh(-1.0f));
  EXPECT_EQ(s->primary, EmotionClass::Disgust);
  EXPECT_FLOAT_EQ(s->confidence, softmax_argmax(std::span<const float>(logits).subspan(3, 8)).second);
}

TEST(EmotionOnnxScorer, OutputSelection) {
  // PAD plus a separate emotion output: the emotion logits decide.
  std::vector<float> emo = {0, 0, 0, 0, 9, 0, 0, 0};
  auto s = onnx_scores_from_outputs({f32_out("pad", {0.1f, 0.2f, 0.3f}), f32_out("emotions", emo)}, {"pad", "emotions"});
  EXPECT_EQ(s->primary, EmotionClass::Fear);

  // Every look-up falls back to the first declared output, so a lone PAD
  // output is its own class logits.
  s = onnx_scores_from_outputs({f32_out("pad_logits", {3.0f, 3.0f})}, {"pad_logits"});
  EXPECT_EQ(s->primary, EmotionClass::Joy);
  EXPECT_FLOAT_EQ(s->confidence, 0.5f);

  // PAD alone, short, and a first output that is not f32: the class from valence and arousal.
  s = onnx_scores_from_outputs({other_out("ids"), f32_out("pad_logits", {3.0f, 3.0f})}, {"ids", "pad_logits"});
  EXPECT_EQ(s->primary, EmotionClass::Joy);
  EXPECT_FLOAT_EQ(s->confidence, std::fmin(1.0f, 0.5f * std::tanh(3.0f) + 0.5f * (1.0f / (1.0f + std::exp(-3.0f)))));

  // PAD short, combined output of 8 values gives the logits.
  s = onnx_scores_from_outputs({f32_out("emotion_pad", {0, 0, 0}), f32_out("output", {0, 0, 7, 0, 0, 0, 0, 0})},
                               {"emotion_pad", "output"});
  EXPECT_EQ(s->primary, EmotionClass::Sadness);

  // Combined output alone, at most 10 values: class and confidence from valence and arousal.
  s = onnx_scores_from_outputs({other_out("ids"), f32_out("output_0", {-3.0f, 3.0f, 0.0f})}, {"ids", "output_0"});
  EXPECT_EQ(s->primary, EmotionClass::Anger);
  EXPECT_FLOAT_EQ(s->confidence, std::fmin(1.0f, 0.5f * std::fabs(std::tanh(-3.0f)) +
                                                     0.5f * (1.0f / (1.0f + std::exp(-3.0f)))));

  // Nothing usable: the reason lists the declared outputs.
  auto none = onnx_scores_from_outputs({other_out("a"), f32_out("b", {1.0f})}, {"a", "b"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "emotion ONNX output did not expose a supported tensor; available outputs: a, b");
  // An empty first output name is not looked up.
  none = onnx_scores_from_outputs({f32_out("", {1.0f, 2.0f, 3.0f})}, {""});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "emotion ONNX output did not expose a supported tensor; available outputs: ");
}

TEST(EmotionAnalysisHostileInput, NeverFailsAndStaysInRange) {
  std::string huge;
  for (int i = 0; i < 40000; ++i) huge += "so very bad and NOT happy!! ";
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::vector<std::string> texts = {
      "",
      std::string("\0\0\0", 3),
      "\xFF\xFE\xFD",
      "\xC3",
      "happy\xED\xA0\x80sad",
      "\U0001F600\U0001F622\U0001F610\u263A\uFE0F",
      std::string(100000, '!'),
      std::string(100000, 'A'),
      huge,
      all_bytes,
      "\u0130\u0130\u0130 \u03A3 \uFDFD",
      std::string(5000, ' ') + "why",
  };
  const EmotionEngine& engine = lexicon_engine();
  EmotionEngine with_legacy = engine;
  with_legacy.legacy_model = uniform_legacy_model(3, 0.3f);
  for (const std::string& t : texts) {
    expect_in_range(emotion_analyze(engine, t), t.substr(0, 20));
    expect_in_range(emotion_analyze(with_legacy, t), t.substr(0, 20));
  }
}

TEST(EmotionAnalysisHostileInput, ConcurrentAnalysesOverOneEngine) {
  const EmotionEngine& engine = lexicon_engine();
  const EmotionAnalysis expected = emotion_analyze(engine, "I am absolutely devastated and furious!");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        EmotionAnalysis a = emotion_analyze(engine, "I am absolutely devastated and furious!");
        if (a.valence != expected.valence || a.primary_emotion != expected.primary_emotion) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
