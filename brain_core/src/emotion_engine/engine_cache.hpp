// An emotion engine kept between calls, for callers that would otherwise build
// one per text (the persona scores every chat message).
//
// `get` returns the engine that `emotion_engine_load` would build now from
// the configuration (loaded as `load_config_or_defaults_from` does) and the
// environment, but builds it again only when something it was built from may
// have changed: the configuration files' identities (device, inode, size,
// modification time of every file the search looked at), the environment
// snapshot, the working folder, the roaming folder, the emotion environment,
// the resolved model path, or the identity of the model file (and, for an
// ONNX model, of the tokenizer beside it). A file rewritten in place with the
// same size within the file system's time resolution is not noticed.
//
// Thread-safe. The engine handed out is immutable and may outlive the cache's
// next rebuild.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "emotion_engine/engine.hpp"

namespace brain_core {

class EmotionEngineCache {
 public:
  std::shared_ptr<const EmotionEngine> get(const LoadInputs& inputs, const EmotionEnvironment& env);

  // How many configurations the cache has loaded and engines it has built.
  uint64_t config_loads() const;
  uint64_t engine_builds() const;

 private:
  struct ModelKey {
    std::optional<std::filesystem::path> model_path;
    std::optional<std::string> onnxruntime_library;
    std::vector<FileProbe> probes;  // the model file, then the tokenizer for an ONNX model
    bool operator==(const ModelKey&) const = default;
  };

  mutable std::mutex mu_;
  std::optional<ConfigFingerprint> config_key_;
  std::optional<BrainConfig> config_;
  std::optional<ModelKey> model_key_;
  std::shared_ptr<const EmotionEngine> engine_;
  uint64_t config_loads_ = 0;
  uint64_t engine_builds_ = 0;
};

// The process-wide cache over this process's configuration inputs and environment.
std::shared_ptr<const EmotionEngine> shared_emotion_engine();

}  // namespace brain_core
