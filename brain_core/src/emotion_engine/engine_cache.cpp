/*
 * Keeps one configuration and one engine and rebuilds each only when its key no longer matches. A
 * call checks the configuration first, because the model key is derived from it.
 */
#include "emotion_engine/engine_cache.hpp"

#include <utility>

#include "config/file_layer.hpp"
#include "emotion_engine/onnx_backend.hpp"

namespace brain_core {

namespace fs = std::filesystem;

std::shared_ptr<const EmotionEngine> EmotionEngineCache::get(const LoadInputs& inputs,
                                                             const EmotionEnvironment& env) {
  // Fingerprints are taken before the load and the build: a file that
  // changes meanwhile shows as changed at the next call, never the reverse.
  ConfigFingerprint::Probe probe = ConfigFingerprint::probe(inputs);

  // Held through loading and building, so concurrent callers wait and then share one engine
  // instead of each building their own.
  std::lock_guard<std::mutex> lock(mu_);
  if (!config_.has_value() || !config_key_->matches(inputs, probe)) {
    config_ = load_config_or_defaults_from(inputs);
    config_key_ = ConfigFingerprint::of(inputs, std::move(probe));
    ++config_loads_;
  }

  ModelKey model_key;
  // Resolved on every call, since the environment can change the path while the configuration
  // stays the same.
  model_key.model_path = resolve_emotion_model_path(*config_, env);
  model_key.onnxruntime_library = env.onnxruntime_library;
  if (model_key.model_path.has_value()) {
    model_key.probes.push_back(file_probe(*model_key.model_path));
    if (has_onnx_extension(*model_key.model_path)) {
      model_key.probes.push_back(file_probe(tokenizer_path_for(*model_key.model_path)));
    }
  }
  if (engine_ != nullptr && model_key_.has_value() && *model_key_ == model_key) return engine_;

  engine_ = std::make_shared<const EmotionEngine>(emotion_engine_load(*config_, env));
  // The key is stored even if the model failed to load, so the heuristic-only engine is reused
  // until part of the key differs.
  model_key_ = std::move(model_key);
  ++engine_builds_;
  return engine_;
}

uint64_t EmotionEngineCache::config_loads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_loads_;
}

uint64_t EmotionEngineCache::engine_builds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return engine_builds_;
}

std::shared_ptr<const EmotionEngine> shared_emotion_engine() {
  // A function-local static is initialised once, even when several threads arrive together.
  static EmotionEngineCache cache;
  return cache.get(process_load_inputs(), EmotionEnvironment::from_process());
}

}  // namespace brain_core
