// ONNX Runtime, loaded at run time.
//
// The shared library is opened with dlopen at first use, from the path the
// deployment names in ORT_DYLIB_PATH, else as "libonnxruntime.so.1" and then
// "libonnxruntime.so" through the system's library search. A missing library
// is an ordinary error value: callers fall back without a model. Only the
// small part of the runtime's C interface that the emotion model needs is
// declared, by this file's own declarations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brain_core {

class OnnxRuntime;

// A 64-bit integer input tensor of shape `shape`.
struct OnnxInt64Input {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<int64_t> values;
};

// One output of a run: its name and, when it is a tensor of 32-bit floats,
// all its elements in order whatever its shape (absent for any other type).
struct OnnxOutput {
  std::string name;
  std::optional<std::vector<float>> f32;
};

// A loaded model. Not synchronised: callers serialise runs themselves.
class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs the model and reads every declared output. Errors carry the
  // runtime's message unchanged.
  Result<std::vector<OnnxOutput>> run(const std::vector<OnnxInt64Input>& inputs);

 private:
  friend class OnnxRuntime;
  OnnxSession() = default;

  std::shared_ptr<const OnnxRuntime> runtime_;
  void* session_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Session options under construction (graph optimisation level set apart).
class OnnxSessionOptions {
 public:
  ~OnnxSessionOptions();
  OnnxSessionOptions(OnnxSessionOptions&& o) noexcept;
  OnnxSessionOptions& operator=(OnnxSessionOptions&&) = delete;

  // ORT_ENABLE_ALL (99): every graph optimisation.
  Status enable_all_optimizations();

 private:
  friend class OnnxRuntime;
  OnnxSessionOptions() = default;

  std::shared_ptr<const OnnxRuntime> runtime_;
  void* options_ = nullptr;
};

class OnnxRuntime : public std::enable_shared_from_this<OnnxRuntime> {
 public:
  // The runtime from the library `named` (a path or a file name for the
  // system's search), else from "libonnxruntime.so.1", then
  // "libonnxruntime.so". Each library is opened once per process; a failure
  // is remembered and returned again.
  static Result<std::shared_ptr<const OnnxRuntime>> open(const std::optional<std::string>& named);
  static Result<std::shared_ptr<const OnnxRuntime>> load(const std::string& library);
  // The library the deployment names in ORT_DYLIB_PATH, if any.
  static std::optional<std::string> library_from_environment();

  std::string version() const;

  Result<OnnxSessionOptions> create_session_options() const;
  Result<std::unique_ptr<OnnxSession>> create_session(const OnnxSessionOptions& options,
                                                      const std::filesystem::path& model) const;

  ~OnnxRuntime();
  struct Api;

 private:
  OnnxRuntime() = default;
  friend class OnnxSession;
  friend class OnnxSessionOptions;

  void* library_ = nullptr;
  const Api* api_ = nullptr;
  void* env_ = nullptr;
  const char* (*version_string_)() = nullptr;
};

}  // namespace brain_core
