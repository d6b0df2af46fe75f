// Who may read the service's data files.
//
// The data folder holds memories, tokens, keys and the salt, in clear unless
// encryption at rest is on. Start-up sets the process umask to 077 before it
// creates anything, so folders and files made from then on are 0700 and 0600.
// Files made earlier keep their modes (changing them is the operator's
// choice); start-up names, in one WARN, those that other users can read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace velmorinth_service {

// The umask every service process runs with.
inline constexpr unsigned kServiceUmask = 077;

// The data folder, each entry directly inside it, and every configured path
// (the signing-secret file included) that exists and grants read access to
// its group or to others; sorted, each once.
std::vector<std::filesystem::path> data_paths_readable_by_others(const brain_core::BrainConfig& config);

// The WARN text naming those paths (at most `shown` of them, then how many
// more); empty when there are none.
std::string readable_data_files_warning(const std::vector<std::filesystem::path>& paths, size_t shown = 20);

}  // namespace velmorinth_service
