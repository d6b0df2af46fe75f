#include "config/config.hpp"

#include <cstdlib>

namespace brain_core {

namespace fs = std::filesystem;

std::optional<fs::path> roaming_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    fs::path p(xdg);
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

fs::path default_db_path_in(const std::optional<fs::path>& roaming) {
  fs::path base = roaming.has_value() ? *roaming : fs::path(".");
  return base / "velmorinth" / "brain_state.db";
}

fs::path default_db_path() { return default_db_path_in(roaming_data_dir()); }

BrainConfig default_config_in(const std::optional<fs::path>& roaming) {
  BrainConfig c;
  c.db_path = default_db_path_in(roaming);
  return c;
}

BrainConfig default_config() { return default_config_in(roaming_data_dir()); }

}  // namespace brain_core
