#include "emotion_engine/engine_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "emotion_engine/onnx_backend.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

FileProbe probe_file(const fs::path& p) {
  FileProbe fp;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    fp.error = errno;
    return fp;
  }
  fp.device = st.st_dev;
  fp.inode = st.st_ino;
  fp.mode = st.st_mode;
  fp.size = st.st_size;
  fp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fp;
}

}  // namespace

std::shared_ptr<const EmotionEngine> EmotionEngineCache::get(const LoadInputs& inputs,
                                                             const EmotionEnvironment& env) {
  // Fingerprints are taken before the load and the build: a file that
  // changes meanwhile shows as changed at the next call, never the reverse.
  ConfigKey config_key{inputs.env, inputs.cwd, inputs.files, inputs.roaming ? inputs.roaming() : std::nullopt,
                       {}, env.model_path, env.onnxruntime_library};
  config_key.probes.reserve(8);
  for (const fs::path& name : inputs.files) (void)locate_config_file(name, inputs.cwd, &config_key.probes);

  std::lock_guard<std::mutex> lock(mu_);
  if (!config_key_.has_value() || !(*config_key_ == config_key) || !config_.has_value()) {
    config_ = load_config_or_defaults_from(inputs);
    config_key_ = std::move(config_key);
    ++config_loads_;
  }

  ModelKey model_key;
  model_key.model_path = resolve_emotion_model_path(*config_, env);
  model_key.onnxruntime_library = env.onnxruntime_library;
  if (model_key.model_path.has_value()) {
    model_key.probes.push_back(probe_file(*model_key.model_path));
    if (has_onnx_extension(*model_key.model_path)) {
      model_key.probes.push_back(probe_file(tokenizer_path_for(*model_key.model_path)));
    }
  }
  if (engine_ != nullptr && model_key_.has_value() && *model_key_ == model_key) return engine_;

  engine_ = std::make_shared<const EmotionEngine>(emotion_engine_load(*config_, env));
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
  static EmotionEngineCache cache;
  return cache.get(process_load_inputs(), EmotionEnvironment::from_process());
}

}  // namespace brain_core
