// The TOML file layers of the configuration: finding a configuration file,
// reading it as a layer, and how messages show its path.
//
// A name is a layer only when the name as written exists (file or folder,
// links followed; a relative name is taken against the working folder). The
// file read is then: a rooted name if it is a regular file; for a relative
// name the first regular file among working-folder/name, parent/name, ... up
// to the root. When none is found the layer is empty. The document's
// top-level table is the layer; integers are signed 64-bit values, floats
// 64-bit, and TOML dates and times become texts in their TOML form.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/value.hpp"
#include "core/result.hpp"

namespace brain_core {

// The outcome of one metadata query made while locating a file: enough to
// tell whether the file found (or not found) could have changed. Which path
// each query looked at follows from the working folder, the name and the
// earlier outcomes, so the path itself is not kept.
struct FileProbe {
  int error = 0;  // errno of a failed stat, else 0
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileProbe&) const = default;
};

// One metadata query (stat, following links) of `path`.
FileProbe file_probe(const std::filesystem::path& path);

struct LocatedConfigFile {
  bool present = false;                     // the name exists: the layer is added
  std::optional<std::filesystem::path> file;  // the regular file to read, if any
};

// Locates `name` against `cwd`. Every metadata query made is appended to
// `probes` when it is given.
LocatedConfigFile locate_config_file(const std::filesystem::path& name, const std::filesystem::path& cwd,
                                     std::vector<FileProbe>* probes = nullptr);

// The path relative to `cwd` when that form has fewer components, else as found.
std::string config_file_display(const std::filesystem::path& found, const std::filesystem::path& cwd);

// Reads and parses the file. A read error gives the OS text, a file that is
// not UTF-8 "stream did not contain valid UTF-8", bad TOML the parser's text;
// each failure names `src` and no key.
Result<ConfigValue, ConfigFailure> read_toml_layer(const std::filesystem::path& file, const ConfigSourceRef& src);

}  // namespace brain_core
