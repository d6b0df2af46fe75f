/*
 * Builds an EmotionEngine from a configuration and an environment snapshot. The model path is
 * resolved first, its extension then selects the ONNX or the legacy loader, and the word lexicons
 * are filled in last. A loader's error becomes a warning, so callers get a usable engine either
 * way.
 */
#include "emotion_engine/engine.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "config/load.hpp"
#include "core/log.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

// Empty after removing leading and trailing Unicode white space.
bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

}  // namespace

EmotionEnvironment EmotionEnvironment::from_process() {
  EmotionEnvironment env;
  // An unset variable and one that is not valid UTF-8 both leave model_path absent, so later code
  // sees a single "no path" case.
  if (const char* v = std::getenv("VELMORINTH_EMOTION_MODEL"); v != nullptr && utf8_valid(v)) {
    env.model_path = std::string(v);
  }
  env.onnxruntime_library = OnnxRuntime::library_from_environment();
  return env;
}

std::optional<fs::path> resolve_emotion_model_path(const BrainConfig& config, const EmotionEnvironment& env) {
  // A blank setting counts as unset, so it does not hide the environment's path.
  if (config.emotion_model_path.has_value() && !is_blank(*config.emotion_model_path)) {
    return fs::path(*config.emotion_model_path);
  }
  if (env.model_path.has_value() && !is_blank(*env.model_path)) {
    return fs::path(*env.model_path);
  }
  return std::nullopt;
}

bool has_onnx_extension(const fs::path& path) {
  // The final component, ignoring trailing separators; "." and ".." have no
  // file name and so no extension.
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  // Only the last dot counts: "a.onnx" and "dir/a.onnx/" pass, while "a.onnx.bak" has the
  // extension "bak" and ".onnx" has none.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return utf8_valid(ext) && ext == "onnx";
}

EmotionEngine emotion_engine_load(const BrainConfig& config, const EmotionEnvironment& env) {
  EmotionEngine engine;
  const std::optional<fs::path> model_path = resolve_emotion_model_path(config, env);
  if (model_path.has_value()) {
    // The extension alone decides; a file that fails in one loader is not tried with the other.
    if (has_onnx_extension(*model_path)) {
      auto backend = build_onnx_backend(*model_path, env.onnxruntime_library);
      if (backend) {
        engine.onnx_backend = std::move(*backend);
      } else {
        module_logger(kEmotionLogTarget)->warn("emotion engine ONNX backend unavailable: {}", backend.error());
      }
    } else {
      auto model = load_emotion_model_v1(*model_path);
      if (model) {
        engine.legacy_model = std::move(*model);
      } else {
        module_logger(kEmotionLogTarget)->warn("emotion engine legacy model unavailable: {}", model.error());
      }
    }
  }
  // The lexicons are filled even when a model loaded, because emotion_analyze needs them if an
  // ONNX run fails.
  engine.negation_words = word_list(kNegationWords);
  engine.question_words = word_list(kQuestionWords);
  engine.positive_words = word_weights(kPositiveWords);
  engine.negative_words = word_weights(kNegativeWords);
  engine.intensifier_weights = word_weights(kIntensifierWeights);
  return engine;
}

EmotionEngine emotion_engine_load(const BrainConfig& config) {
  return emotion_engine_load(config, EmotionEnvironment::from_process());
}

EmotionEngine emotion_engine_new() { return emotion_engine_load(load_config_or_defaults()); }

}  // namespace brain_core
