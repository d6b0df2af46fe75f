// The temporaries a save leaves when its process is killed before the
// rename, removed once at start-up before any store opens.
//
// Every file the engine replaces is written beside its live name first and
// renamed over it; a save cut short leaves that sibling for ever. Only the
// exact names the engine's own saves give their temporaries, each in the
// folder its save writes to, are removed: one table, kSaveTemporaries in
// save_temporaries.cpp, which every new kind of save extends. Any other file
// stays, however alike: a work file with a recovery of its own (a
// compaction's), a file set aside for a reader (".damaged-", ".cut-",
// ".corrupt-"), a file the user put there.
//
// The one rule: the caller owns the engine's folders, so no live process is
// writing one of these temporaries. The service holds its instance lock
// before it builds the engine, and two engines cannot share folders anyway
// (each appends to the same log and maps the same data file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace spdlog {
class logger;
}

namespace brain_core {

struct BrainConfig;

struct RemovedTemporaries {
  std::vector<std::filesystem::path> paths;
  uint64_t bytes = 0;
};

// Removes the regular files in `config`'s folders whose names the table
// lists, and says so in one INFO line on `log` (nothing when there were
// none); a file that cannot be removed is named at WARN and left.
RemovedTemporaries remove_save_temporaries(const BrainConfig& config, spdlog::logger& log);

}  // namespace brain_core
