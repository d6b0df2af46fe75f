// The ONNX back-end of the emotion engine: a loaded model session behind its
// lock, the tokenizer beside it, and the session's input and output names.
//
// Back-ends are cached per model file (keyed by the model's and the
// tokenizer's path and file identity), so an engine built per message shares
// the session loaded for the first one instead of reading the model again;
// replacing either file loads it afresh. Only successful loads are cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "emotion_engine/onnx_runtime.hpp"
#include "emotion_engine/tokenizer.hpp"

namespace brain_core {

// A session and the lock that serialises its runs.
struct LockedOnnxSession {
  std::mutex mu;
  std::unique_ptr<OnnxSession> session;
};

struct OnnxEmotionBackend {
  std::vector<std::string> output_names;
  std::shared_ptr<LockedOnnxSession> session;
  std::shared_ptr<const Tokenizer> tokenizer;
  uint32_t max_len = 64;
  bool has_token_type_ids = false;
};

// Builds the back-end for `model_path` with the runtime library `library`
// (see OnnxRuntime::open). The error is the reason the engine's warning
// shows ("failed to parse tokenizer at ...", "failed to load ONNX model ...").
Result<OnnxEmotionBackend> build_onnx_backend(const std::filesystem::path& model_path,
                                              const std::optional<std::string>& library);

// "tokenizer.json" beside the model ("." when the path has no parent folder).
std::filesystem::path tokenizer_path_for(const std::filesystem::path& model_path);

}  // namespace brain_core
