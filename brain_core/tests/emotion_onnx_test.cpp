// The ONNX back-end against a real ONNX Runtime library. No Debian package
// ships one, so scripts/setup.sh fetches it and the test target names it in
// VELMORINTH_TEST_ONNXRUNTIME; without it these tests are skipped, saying why
// (the missing-library path is covered by the set-up tests). Models are
// written by the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "emotion_engine/analysis.hpp"
#include "core/log.hpp"
#include "emotion_test_support.hpp"
#include "log_capture.hpp"
#include "onnx_model_builder.hpp"
#include "test_support.hpp"

using namespace brain_core;
using namespace brain_core::onnx_test;
namespace fs = std::filesystem;

namespace {

class EmotionOnnx : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests can rely on library_
  // naming an existing path.
  void SetUp() override {
    const char* lib = std::getenv("VELMORINTH_TEST_ONNXRUNTIME");
    // An empty variable counts as unset. The null test comes first because the second condition
    // dereferences the pointer.
    if (lib == nullptr || *lib == '\0') GTEST_SKIP() << "VELMORINTH_TEST_ONNXRUNTIME not set";
    if (!fs::exists(lib)) {
      GTEST_SKIP() << "no ONNX Runtime library at " << lib << " (scripts/setup.sh fetches it with npm)";
    }
    library_ = lib;
  }

  fs::path write_model(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    write_bytes(p, Bytes(bytes.begin(), bytes.end()));
    return p;
  }

  // Loads with the real runtime and the model given as configuration. Callers that expect no
  // particular warnings may leave out logs; the records are copied out before the capture ends.
  EmotionEngine load(const fs::path& model, std::vector<CapturedLog>* logs = nullptr) {
    LogCapture capture(module_logger(kEmotionLogTarget));
    EmotionEnvironment env;
    env.onnxruntime_library = library_;
    EmotionEngine e = emotion_engine_load(test_config(model.string()), env);
    if (logs != nullptr) *logs = capture.records();
    return e;
  }

  // Outputs "logits", "mask" (and "tt") echo the inputs as floats.
  static std::string echo_model(bool token_type_ids) {
    Graph g;
    g.inputs = {value_info("input_ids", kInt64, {1, 64}), value_info("attention_mask", kInt64, {1, 64})};
    g.nodes = {node("Cast", {"input_ids"}, {"logits"}, kFloat), node("Cast", {"attention_mask"}, {"mask"}, kFloat)};
    g.outputs = {value_info("logits", kFloat, {1, 64}), value_info("mask", kFloat, {1, 64})};
    // The third input is optional so that both kinds of model, with and without token types, can
    // be built from one graph.
    if (token_type_ids) {
      g.inputs.push_back(value_info("token_type_ids", kInt64, {1, 64}));
      g.nodes.push_back(node("Cast", {"token_type_ids"}, {"tt"}, kFloat));
      g.outputs.push_back(value_info("tt", kFloat, {1, 64}));
    }
    return model(g);
  }

  std::string library_;
  TempDir dir_;
};

}  // namespace

TEST_F(EmotionOnnx, RuntimeLoadsAndRunsEchoModel) {
  // This test drives the wrapper directly, without engine or tokenizer: open the library, make
  // options, create the session, then run. Each step needs the result of the one before, hence the
  // assertions in between.
  auto rt = OnnxRuntime::open(library_);
  ASSERT_TRUE(rt.ok()) << rt.error();
  EXPECT_FALSE((*rt)->version().empty());
  auto options = (*rt)->create_session_options();
  ASSERT_TRUE(options.ok()) << options.error();
  ASSERT_TRUE(options->enable_all_optimizations().ok());
  auto session = (*rt)->create_session(*options, write_model("echo.onnx", echo_model(true)));
  ASSERT_TRUE(session.ok()) << session.error();
  // Names must come back in the order the graph declares them; the engine's use of the first
  // declared output depends on that.
  EXPECT_EQ((*session)->input_names(), (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ((*session)->output_names(), (std::vector<std::string>{"logits", "mask", "tt"}));

  std::vector<int64_t> ids(64), mask(64), tt(64);
  for (int i = 0; i < 64; ++i) {
    // The three inputs get clearly different patterns, so a mix-up between them would show in the
    // echoed values. The numbers are small enough for a float to hold exactly.
    ids[i] = 1000 + i;
    mask[i] = i % 2;
    tt[i] = 7;
  }
  auto out = (*session)->run({{"input_ids", {1, 64}, ids}, {"attention_mask", {1, 64}, mask},
                              {"token_type_ids", {1, 64}, tt}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 3u);
  ASSERT_TRUE((*out)[0].f32.has_value());
  ASSERT_EQ((*out)[0].f32->size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ((*(*out)[0].f32)[i], static_cast<float>(1000 + i));
    EXPECT_EQ((*(*out)[1].f32)[i], static_cast<float>(i % 2));
    EXPECT_EQ((*(*out)[2].f32)[i], 7.0f);
  }

  // A run error carries the runtime's message.
  auto bad = (*session)->run({{"input_ids", {1, 64}, ids}});
  EXPECT_FALSE(bad.ok());
}

TEST_F(EmotionOnnx, EngineScoresThroughTheModelWithBuiltInTokenizer) {
  std::vector<CapturedLog> logs;
  EmotionEngine engine = load(write_model("echo.onnx", echo_model(false)), &logs);
  EXPECT_TRUE(logs.empty());
  ASSERT_TRUE(engine.onnx_backend.has_value());
  EXPECT_FALSE(engine.onnx_backend->has_token_type_ids);
  EXPECT_EQ(engine.onnx_backend->output_names, (std::vector<std::string>{"logits", "mask"}));
  EXPECT_EQ(engine.onnx_backend->max_len, 64u);

  // "i love this" -> 2, 4, 8, 9, 3, 0...: the echoed ids are the PAD output
  // (first declared output) and the class logits; the maximum 9 sits at index 3.
  EmotionAnalysis a = emotion_analyze(engine, "i love this");
  // The first three values become the PAD scores: valence through tanh, arousal and dominance
  // through the logistic function. For 2, 4 and 8 that is about 0.964, 0.982 and 0.9997.
  EXPECT_FLOAT_EQ(a.valence, std::tanh(2.0f));
  EXPECT_FLOAT_EQ(a.arousal, 1.0f / (1.0f + std::exp(-4.0f)));
  EXPECT_FLOAT_EQ(a.dominance, 1.0f / (1.0f + std::exp(-8.0f)));
  EXPECT_EQ(a.primary_emotion, EmotionClass::Anger);
  EXPECT_FLOAT_EQ(a.intensity, std::fmin(1.0f, a.arousal));
}

TEST_F(EmotionOnnx, TokenTypeIdsDetectedAndFed) {
  EmotionEngine engine = load(write_model("tt.onnx", echo_model(true)));
  ASSERT_TRUE(engine.onnx_backend.has_value());
  EXPECT_TRUE(engine.onnx_backend->has_token_type_ids);
  // The model declares three inputs, and a run that lacks one fails. Getting tanh(2) from the
  // echoed ids therefore shows that the token types were supplied.
  EmotionAnalysis a = emotion_analyze(engine, "happy");  // 2, 17, 3
  EXPECT_FLOAT_EQ(a.valence, std::tanh(2.0f));
  EXPECT_FLOAT_EQ(a.arousal, 1.0f / (1.0f + std::exp(-17.0f)));
}

TEST_F(EmotionOnnx, IntegerFirstOutputAndLogits) {
  Graph g;
  // Eleven values are read as three PAD scores followed by eight class scores, so class 4 sits at
  // index 7. The third score stays 0 and is not checked.
  std::vector<float> w(11, 0.0f);
  w[0] = -2.0f;
  w[1] = 0.0f;
  w[3 + 4] = 5.0f;  // class 4
  g.inputs = {value_info("input_ids", kInt64, {1, 64}), value_info("attention_mask", kInt64, {1, 64})};
  g.initializers = {f32_tensor("W", {11}, w)};
  // The first output holds integers and cannot supply scores, so the engine has to pass over it
  // and take all of them from "logits". W is constant, which makes the analysed text irrelevant.
  g.nodes = {node("Identity", {"input_ids"}, {"ids"}), node("Identity", {"W"}, {"logits"})};
  g.outputs = {value_info("ids", kInt64, {1, 64}), value_info("logits", kFloat, {11})};
  EmotionEngine engine = load(write_model("m.onnx", model(g)));
  ASSERT_TRUE(engine.onnx_backend.has_value());
  EmotionAnalysis a = emotion_analyze(engine, "anything");
  EXPECT_FLOAT_EQ(a.valence, std::tanh(-2.0f));
  EXPECT_FLOAT_EQ(a.arousal, 0.5f);
  EXPECT_EQ(a.primary_emotion, EmotionClass::Fear);
}

TEST_F(EmotionOnnx, UnsupportedOutputsWarnAndFallBackPerAnalysis) {
  Graph g;
  g.inputs = {value_info("input_ids", kInt64, {1, 64}), value_info("attention_mask", kInt64, {1, 64})};
  g.nodes = {node("Identity", {"input_ids"}, {"ids"})};
  g.outputs = {value_info("ids", kInt64, {1, 64})};
  // Loading succeeds although the only output is unusable: output types come into play during
  // analysis, not at set-up.
  EmotionEngine engine = load(write_model("ints.onnx", model(g)));
  ASSERT_TRUE(engine.onnx_backend.has_value());
  LogCapture capture(module_logger(kEmotionLogTarget));
  EmotionAnalysis a = emotion_analyze(engine, "very good");
  EXPECT_FLOAT_EQ(a.valence, 0.6f * 1.5f);  // the heuristic's answer
  // A second analysis, made only for its warning. The two records expected below show that a
  // failure is reported each time and does not switch the back-end off after the first.
  emotion_analyze(engine, "again").valence;
  auto logs = capture.records();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message,
            "emotion ONNX inference failed, falling back to heuristics: "
            "emotion ONNX output did not expose a supported tensor; available outputs: ids");
  EXPECT_EQ(logs[0].level, spdlog::level::warn);
}

TEST_F(EmotionOnnx, CorruptModelWarns) {
  fs::path p = write_model("broken.onnx", "definitely not protobuf");
  std::vector<CapturedLog> logs;
  EmotionEngine engine = load(p, &logs);
  EXPECT_FALSE(engine.onnx_backend.has_value());
  ASSERT_EQ(logs.size(), 1u);
  const std::string prefix = "emotion engine ONNX backend unavailable: failed to load ONNX model " + p.string() + ": ";
  EXPECT_EQ(logs[0].message.rfind(prefix, 0), 0u) << logs[0].message;
  // Something must follow the prefix, so the reason for the refusal reaches the log. Its wording
  // is the runtime's own and is not fixed here.
  EXPECT_GT(logs[0].message.size(), prefix.size());
}

TEST_F(EmotionOnnx, SessionsAreCachedPerModelFileUntilItChanges) {
  fs::path p = write_model("cached.onnx", echo_model(false));
  EmotionEngine first = load(p);
  EmotionEngine second = load(p);
  ASSERT_TRUE(first.onnx_backend && second.onnx_backend);
  // Compares the sessions themselves, not their contents: the second load must reuse the first
  // one's session.
  EXPECT_EQ(first.onnx_backend->session, second.onnx_backend->session);

  // The path stays the same while the content changes, so a cache keyed by path alone would hand
  // back the old session. The token type input, present only in the new model, confirms that the
  // new file was read.
  write_model("cached.onnx", echo_model(true));  // replaced: a new file identity
  EmotionEngine third = load(p);
  ASSERT_TRUE(third.onnx_backend.has_value());
  EXPECT_NE(third.onnx_backend->session, first.onnx_backend->session);
  EXPECT_TRUE(third.onnx_backend->has_token_type_ids);
}

TEST_F(EmotionOnnx, ConcurrentAnalysesShareOneSession) {
  EmotionEngine engine = load(write_model("echo.onnx", echo_model(false)));
  ASSERT_TRUE(engine.onnx_backend.has_value());
  // The reference answer is computed before any thread starts, so it comes from an undisturbed
  // run.
  const EmotionAnalysis expected = emotion_analyze(engine, "i love this");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads capture engine, expected and the counter by reference, so they must all be
    // joined before the test returns. Mismatches are only counted here, over 4 * 50 = 200
    // analyses, and asserted once on the main thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (emotion_analyze(engine, "i love this").valence != expected.valence) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
