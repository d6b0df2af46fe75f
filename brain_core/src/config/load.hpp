// Loading the configuration: the built-in defaults, then the TOML files
// "/etc/velmorinth/config.toml", "velmorinth.toml" and "brain.toml", then the
// `VELMORINTH_` environment, each layer overriding the ones before it key by
// key; the merged table is read into a `BrainConfig`, finished by
// `normalize_config_paths` and checked by `validate_config`.
//
// A failing layer does not stop the other layers from being read; the
// message shows the first failure and, after a line break, the latest one.
// A refused value names its key and its layer:
//   invalid type: found unsigned int `1`, expected a boolean for key "EDGE_MODE"
//   in `VELMORINTH_` environment variable(s)
//   invalid value signed int `-1`, expected u32 for key "default.pool_size" in velmorinth.toml TOML file
// Loading logs nothing and keeps nothing between calls, except the cache
// behind `configured_embedding_dim`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/env_layer.hpp"
#include "config/file_layer.hpp"
#include "config/value.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace brain_core {

// Everything a load reads from outside the process's code.
struct LoadInputs {
  EnvSnapshot env;            // in the order the environment lists the variables
  std::filesystem::path cwd;  // the working folder, absolute
  std::array<std::filesystem::path, 3> files = {"/etc/velmorinth/config.toml", "velmorinth.toml", "brain.toml"};
  // The roaming application-data folder, asked on every use.
  std::function<std::optional<std::filesystem::path>()> roaming;
};

// A snapshot of this process: its environment, working folder, the three
// standard file names, and the roaming folder taken from the snapshot's
// XDG_DATA_HOME and HOME.
LoadInputs process_load_inputs();

// The roaming folder as the environment `env` names it (see roaming_data_dir).
std::optional<std::filesystem::path> roaming_data_dir_from(const EnvSnapshot& env);

Result<BrainConfig, BrainError> load_config_from(const LoadInputs& inputs);
Result<BrainConfig, BrainError> load_config();

// The fallback of callers whose load failed: the normalised defaults (paths
// under the data folder, the encryption switch applied), never the raw
// defaults with their bare relative names.
BrainConfig load_config_or_defaults_from(const LoadInputs& inputs);
BrainConfig load_config_or_defaults();

// How a failure reads in a ConfigError: its text, " for key \"K\"" when it
// belongs to a key and its layer is known, " in <layer>" when the layer is known.
std::string render_config_failure(const ConfigFailure& f);

// The layers merged in order. Each is either a value (a table) or a failure.
struct ConfigLayer {
  std::optional<ConfigValue> value;
  std::optional<ConfigFailure> failure;
};
// Stacks the layers: the merged table, or the ConfigError message of the
// first failure and (after "\n") the latest one.
Result<ConfigValue, std::string> stack_config_layers(std::vector<ConfigLayer> layers);

// What a load depends on besides the inputs' own values: the identities of
// the configuration files (every metadata query the search makes) and the
// roaming folder. Two loads with equal fingerprints read the same
// configuration, except for a file rewritten in place with the same size
// within the file system's time resolution. Caches take a `Probe` on every
// call (cheap: a few stat calls) and copy the inputs only on a miss.
struct ConfigFingerprint {
  struct Probe {
    std::optional<std::filesystem::path> roaming;
    std::vector<FileProbe> files;
  };
  static Probe probe(const LoadInputs& inputs);

  EnvSnapshot env;
  std::filesystem::path cwd;
  std::array<std::filesystem::path, 3> files;
  Probe seen;

  static ConfigFingerprint of(const LoadInputs& inputs, Probe seen);
  bool matches(const LoadInputs& inputs, const Probe& now) const;
};

// The configured embedding dimension, or 768 when the load fails. Repeated
// calls read no file and parse nothing while the files' identities (device,
// inode, size, modification time of every file the search looked at), the
// working folder and the environment are unchanged.
uint64_t configured_embedding_dim();

// The cache behind configured_embedding_dim, usable on its own in tests.
// Thread-safe. A change of content that keeps a file's size and modification
// time (within the file system's time resolution) is not noticed.
class EmbeddingDimCache {
 public:
  uint64_t get(const LoadInputs& inputs);
  // How many full loads the cache has run.
  uint64_t loads() const;

 private:
  mutable std::mutex mu_;
  std::optional<ConfigFingerprint> key_;
  uint64_t dim_ = 768;
  uint64_t loads_ = 0;
};

}  // namespace brain_core
