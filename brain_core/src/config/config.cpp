/*
 * The default database path is worked out from two environment values, with every other default
 * coming from the member initialisers of BrainConfig. The functions taking arguments hold the
 * rules; those without only feed them the live environment.
 */
#include "config/config.hpp"

#include <cstdlib>

namespace brain_core {

namespace fs = std::filesystem;

std::optional<fs::path> roaming_data_dir_for(const std::optional<std::string>& xdg_data_home,
                                             const std::optional<std::string>& home) {
  if (xdg_data_home && !xdg_data_home->empty()) {
    // A relative value is passed over: "data" with HOME "/home/u" gives "/home/u/.local/share".
    fs::path p(*xdg_data_home);
    if (p.is_absolute()) return p;
  }
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_data_dir() {
  auto var = [](const char* name) -> std::optional<std::string> {
    // An unset variable becomes nullopt, as getenv returns null for it.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return roaming_data_dir_for(var("XDG_DATA_HOME"), var("HOME"));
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
