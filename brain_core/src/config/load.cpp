/*
 * Turns defaults, files and environment into layers, merges them, reads the result into a record,
 * then normalises and validates it. Failures travel as values and become message text only when
 * the layers are stacked or the record is refused. Two caches sit before this path for the
 * embedding dimension: configured_embedding_dim first compares the live process with its last
 * stored observation, and on a difference asks an EmbeddingDimCache, which compares fingerprints
 * before it loads. Both record their observations before loading, an order that must be kept.
 */
#include "config/load.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "config/file_layer.hpp"
#include "config/normalize.hpp"
#include "config/reader.hpp"
#include "config/schema.hpp"

extern char** environ;

namespace brain_core {

namespace fs = std::filesystem;

std::optional<fs::path> roaming_data_dir_from(const EnvSnapshot& env) {
  return roaming_data_dir_for(env_lookup(env, "XDG_DATA_HOME"), env_lookup(env, "HOME"));
}

LoadInputs process_load_inputs() {
  LoadInputs in;
  in.env = process_env_snapshot();
  std::error_code ec;
  in.cwd = fs::current_path(ec);  // an unknown working folder leaves relative names relative
  std::optional<fs::path> roaming = roaming_data_dir_from(in.env);
  // The folder is captured by value, so repeated questions during one load get the same answer
  // even if the environment changes meanwhile.
  in.roaming = [roaming] { return roaming; };
  return in;
}

namespace {

std::string layer_name(const ConfigSource& src) {
  switch (src.kind) {
    case ConfigSource::Kind::File: return src.file_display + " TOML file";
    case ConfigSource::Kind::Environment: return "`VELMORINTH_` environment variable(s)";
    case ConfigSource::Kind::Defaults: return "built-in defaults";
  }
  return "";
}

// Needs a known source, which render_config_failure checks first. The path security, pool gives
// SECURITY.POOL for the environment and default.security.pool for the other layers.
std::string key_text(const ConfigFailure& f) {
  std::string key;
  if (f.source->kind == ConfigSource::Kind::Environment) {
    for (size_t i = 0; i < f.key_path.size(); ++i) {
      if (i > 0) key += '.';
      for (char c : f.key_path[i]) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  } else {
    key = "default";
    for (const auto& part : f.key_path) key += "." + part;
  }
  return key;
}

// Calling an empty std::function would throw, so unset inputs count as having no roaming folder.
std::optional<fs::path> ask_roaming(const LoadInputs& in) {
  return in.roaming ? in.roaming() : std::nullopt;
}

}  // namespace

std::string render_config_failure(const ConfigFailure& f) {
  std::string out = f.text;
  if (f.source && !f.key_path.empty()) out += " for key " + debug_quote(key_text(f));
  if (f.source) out += " in " + layer_name(*f.source);
  return out;
}

// Order is precedence: a later layer overrides an earlier one. Merging stops at the first failure
// because the table will not be returned, but the loop goes on to find the latest failure. With
// three failures the middle one is overwritten and does not appear in the message.
Result<ConfigValue, std::string> stack_config_layers(std::vector<ConfigLayer> layers) {
  ConfigValue merged = config_table({});
  std::optional<ConfigFailure> first, latest;
  for (ConfigLayer& layer : layers) {
    if (layer.failure) {
      (first ? latest : first) = std::move(layer.failure);
    } else if (!first && layer.value) {
      merge_config_value(merged, std::move(*layer.value));
    }
  }
  if (first) {
    std::string message = render_config_failure(*first);
    if (latest) message += "\n" + render_config_failure(*latest);
    return fail(std::move(message));
  }
  return merged;
}

Result<BrainConfig, BrainError> load_config_from(const LoadInputs& in) {
  std::vector<ConfigLayer> layers;

  auto defaults_src = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Defaults, {}, {}});
  // The defaults are serialised into a table so that they go through the same merge as the other
  // layers and supply the keys those leave out.
  auto defaults = serialize_config(default_config_in(ask_roaming(in)), defaults_src);
  if (defaults.ok()) layers.push_back({std::move(defaults).value(), std::nullopt});
  else layers.push_back({std::nullopt, std::move(defaults).error()});

  for (const fs::path& name : in.files) {
    LocatedConfigFile located = locate_config_file(name, in.cwd);
    if (!located.present) continue;
    if (!located.file) continue;  // present but no regular file found: an empty layer
    auto src = std::make_shared<const ConfigSource>(
        ConfigSource{ConfigSource::Kind::File, *located.file, config_file_display(*located.file, in.cwd)});
    // A failed read is stored as a layer instead of returning here, so that later files are still
    // read and their failures can be reported too.
    auto layer = read_toml_layer(*located.file, src);
    if (layer.ok()) layers.push_back({std::move(layer).value(), std::nullopt});
    else layers.push_back({std::nullopt, std::move(layer).error()});
  }

  auto env_src = std::make_shared<const ConfigSource>(ConfigSource{ConfigSource::Kind::Environment, {}, {}});
  // Pushed last, so a variable beats the same key in a file.
  layers.push_back({build_env_layer(in.env, env_src), std::nullopt});

  auto merged = stack_config_layers(std::move(layers));
  if (!merged.ok()) return fail(BrainError::config_error(merged.error()));

  auto record = read_brain_config(merged.value());
  if (!record.ok()) return fail(BrainError::config_error(render_config_failure(record.error())));

  // Must come before validation, since it fills in values the checks look at: ann_dimensions of 0
  // with embedding_dim 768 becomes 768 and passes.
  BrainConfig config = normalize_config_paths_with(
      std::move(record).value(), NormalizeInputs{ask_roaming(in), env_lookup(in.env, "VELMORINTH_ENCRYPT_AT_REST")});
  auto valid = validate_config(config);
  if (!valid.ok()) return fail(std::move(valid).error());
  return config;
}

Result<BrainConfig, BrainError> load_config() { return load_config_from(process_load_inputs()); }

BrainConfig load_config_or_defaults_from(const LoadInputs& in) {
  auto loaded = load_config_from(in);
  if (loaded.ok()) return std::move(loaded).value();
  // One refused key discards the file settings as a whole. From the environment, just the
  // encryption variable and whatever the roaming callback answers still count. This result is not
  // passed to validate_config.
  return normalize_config_paths_with(default_config_in(ask_roaming(in)),
                                     NormalizeInputs{ask_roaming(in), env_lookup(in.env, "VELMORINTH_ENCRYPT_AT_REST")});
}

BrainConfig load_config_or_defaults() { return load_config_or_defaults_from(process_load_inputs()); }

ConfigFingerprint::Probe ConfigFingerprint::probe(const LoadInputs& in) {
  Probe p;
  p.files.reserve(8);
  // The located path is dropped; the search runs for the outcomes it appends.
  for (const fs::path& name : in.files) (void)locate_config_file(name, in.cwd, &p.files);
  p.roaming = ask_roaming(in);
  return p;
}

ConfigFingerprint ConfigFingerprint::of(const LoadInputs& in, Probe seen) {
  return ConfigFingerprint{in.env, in.cwd, in.files, std::move(seen)};
}

bool ConfigFingerprint::matches(const LoadInputs& in, const Probe& now) const {
  // The comparison of environments depends on order, so the same variables listed differently
  // count as a change and cause a reload.
  return seen.files == now.files && env == in.env && cwd == in.cwd && files == in.files && seen.roaming == now.roaming;
}

uint64_t EmbeddingDimCache::get(const LoadInputs& in) {
  // The fingerprint is taken before the load: a file changed during the load
  // then shows as a changed fingerprint at the next call, never the reverse.
  ConfigFingerprint::Probe probe = ConfigFingerprint::probe(in);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (key_ && key_->matches(in, probe)) return dim_;
  }
  // The lock is not held while loading, so two threads that miss together may both load; the one
  // that stores last sets the cached value. A failed load is cached as 768 under its fingerprint
  // as well, and is not retried until something in that fingerprint changes.
  auto loaded = load_config_from(in);
  uint64_t dim = loaded.ok() ? loaded.value().embedding_dim : 768;
  std::lock_guard<std::mutex> lock(mu_);
  key_ = ConfigFingerprint::of(in, std::move(probe));
  dim_ = dim;
  ++loads_;
  return dim;
}

uint64_t EmbeddingDimCache::loads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loads_;
}

namespace {

// What the last full check of this process saw, kept so that the next call
// can confirm nothing changed without copying the environment: the
// environment entries in their order, the working folder, and the outcome of
// every file query of the search. Any difference sends the call to the cache.
struct ProcessDimFront {
  std::vector<std::string> environment;  // "NAME=value" as the process lists them
  std::string cwd_text;
  fs::path cwd;
  std::array<fs::path, 3> files;
  std::vector<FileProbe> probes;
  uint64_t dim = 768;
};

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Compares in place, without building strings. The final size test catches removed variables:
// three stored entries against two present ones leave i at 2.
bool environment_is(const std::vector<std::string>& entries) {
  size_t i = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++i) {
    if (i >= entries.size() || entries[i] != *e) return false;
  }
  return i == entries.size();
}

// A path that does not fit the buffer with its terminator makes getcwd fail; the caller then goes
// without the front.
std::optional<std::string> working_folder_text() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Runs from cheap to costly: memory, one getcwd, then the stat calls. The roaming folder needs no
// test of its own because process_load_inputs derives it from the environment.
bool front_still_holds(const ProcessDimFront& f) {
  if (!environment_is(f.environment)) return false;
  auto cwd = working_folder_text();
  if (!cwd || *cwd != f.cwd_text) return false;
  std::vector<FileProbe> probes;
  probes.reserve(f.probes.size() + 1);
  for (const fs::path& name : f.files) (void)locate_config_file(name, f.cwd, &probes);
  return probes == f.probes;
}

}  // namespace

uint64_t configured_embedding_dim() {
  static EmbeddingDimCache cache;
  static std::mutex front_mu;
  static std::shared_ptr<const ProcessDimFront> front;
  std::shared_ptr<const ProcessDimFront> seen;
  {
    std::lock_guard<std::mutex> lock(front_mu);
    // Copying the pointer keeps this observation alive while it is checked outside the lock, even
    // if another thread replaces front.
    seen = front;
  }
  if (seen && front_still_holds(*seen)) return seen->dim;

  // The front is taken before the load: a change during the load shows as a
  // difference at the next call, never the reverse.
  auto fresh = std::make_shared<ProcessDimFront>();
  fresh->environment = environment_entries();
  auto cwd_text = working_folder_text();
  LoadInputs in = process_load_inputs();
  fresh->cwd = in.cwd;
  fresh->files = in.files;
  for (const fs::path& name : in.files) (void)locate_config_file(name, in.cwd, &fresh->probes);
  // Where no front can be stored, this cache can still spare the reload.
  fresh->dim = cache.get(in);
  // Without a readable working folder there is nothing to compare against.
  if (cwd_text && fs::path(*cwd_text) == in.cwd) {
    fresh->cwd_text = std::move(*cwd_text);
    std::lock_guard<std::mutex> lock(front_mu);
    front = fresh;
  }
  return fresh->dim;
}

}  // namespace brain_core
