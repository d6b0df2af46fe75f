// The emotion engine: fixed word lexicons for the keyword heuristic and at
// most one model, the ONNX model (with its tokenizer) or the legacy linear
// model, chosen by the configured model file's extension. Building an engine
// never fails: a model that cannot be prepared is logged as a warning
// (logger "brain_core::emotion_engine") and left out, and analysis falls
// back to the heuristic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "emotion_engine/legacy_model.hpp"
#include "emotion_engine/lexicon.hpp"
#include "emotion_engine/onnx_backend.hpp"

namespace brain_core {

// The log target (logger name) of the engine's warnings.
inline constexpr const char* kEmotionLogTarget = "brain_core::emotion_engine";

// Immutable after construction; shared read-only across threads.
struct EmotionEngine {
  std::vector<std::string> negation_words;
  std::vector<std::string> question_words;
  WordWeights positive_words;
  WordWeights negative_words;
  WordWeights intensifier_weights;
  std::optional<EmotionModelV1> legacy_model;
  std::optional<OnnxEmotionBackend> onnx_backend;
};

// What the engine reads from the process environment, passed in so that
// tests and callers decide it.
struct EmotionEnvironment {
  // VELMORINTH_EMOTION_MODEL, absent when unset or not valid UTF-8.
  std::optional<std::string> model_path;
  // The ONNX Runtime library the deployment names (ORT_DYLIB_PATH); absent
  // for the default library names.
  std::optional<std::string> onnxruntime_library;

  static EmotionEnvironment from_process();
};

// The configured model path: `emotion_model_path` unless blank, else the
// environment's model path unless blank, else none. Blank means empty after
// trimming Unicode white space; the value returned is untrimmed.
std::optional<std::filesystem::path> resolve_emotion_model_path(const BrainConfig& config,
                                                                const EmotionEnvironment& env);

// True when the path's file name has the extension "onnx" exactly (case-
// sensitive; a name whose only dot is its first character has none).
bool has_onnx_extension(const std::filesystem::path& path);

// Builds an engine from the process's configuration (load_config; on a failed
// load, silently, the normalised defaults) and environment.
EmotionEngine emotion_engine_new();

// Builds an engine from a configuration and an environment.
EmotionEngine emotion_engine_load(const BrainConfig& config, const EmotionEnvironment& env);
// The same with the process environment.
EmotionEngine emotion_engine_load(const BrainConfig& config);

}  // namespace brain_core
