// An engine for a benchmark, every file of it in one scratch folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "vector_bench_support.hpp"

namespace engine_scratch {

// A folder named after `prefix` and this process under the scratch root
// (vector_bench::scratch_root), emptied.
inline std::filesystem::path fresh_folder(const std::string& prefix) {
  const std::filesystem::path folder = vector_bench::scratch_root() / (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  return folder;
}

// An engine of dimension `dim` with the default configuration otherwise,
// its files in `folder`; ends the process when it cannot be built.
inline std::shared_ptr<brain_core::MasEngine> open_engine(const std::filesystem::path& folder, size_t dim) {
  brain_core::BrainConfig c = brain_core::default_config();
  c.db_path = folder / "brain_state.db";  // every relative path lands beside it
  c.embedding_dim = dim;
  auto engine = brain_core::mas_new(c);
  if (!engine) {
    std::fprintf(stderr, "engine failed: %s\n", engine.error().c_str());
    std::abort();
  }
  return *engine;
}

}  // namespace engine_scratch
