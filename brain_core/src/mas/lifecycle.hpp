// The engine's life: `mas_new` builds it from a configuration, step by
// step (its folders, its keys, its stores opened side by side, the engine
// over them, the log and the snapshots loaded into it), and the fall-back
// that builds it from the default configuration when that fails. Closing it
// is its destructor's (mas/engine.hpp): the durable writes end first.
//
// Construction normalises and validates the configuration, opens the
// write-ahead log and the hot buffer, makes the empty maps and the
// near-duplicate index, loads the emotion engine, and replays the log from
// its start into the maps so that a restarted engine holds the same
// memories.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/instance_lock.hpp"
#include "core/result.hpp"
#include "mas/engine.hpp"

namespace brain_core {

// Builds the engine from a configuration (normalised and validated here) and
// replays the log into its maps. Errors: "invalid MAS config: ...", "failed
// to open MAS wal: ...".
Result<std::shared_ptr<MasEngine>> mas_new(BrainConfig config, std::shared_ptr<Clock> clock = system_clock());

// mas_new with the configuration; when that fails, logs the error at ERROR
// and builds the engine from the default configuration once more (a WARN
// says so), in the default folders, which no caller's lock covers: the
// engine first takes their instance lock (core/instance_lock.hpp, by the
// folder rule alone) and holds it for its life. `held` is the instance lock
// the caller holds already (the service's, on its configured folders), or
// none; when it is the default folders' own, no second one is taken. When
// another process holds it, the fall-back is refused with an ERROR naming
// both data folders, before anything in the default folders is touched.
// The engine, or the fatal text "fatal MAS initialization failure; primary
// error: <E1>; fallback error: <E2>".
Result<std::shared_ptr<MasEngine>> mas_new_or_default(const BrainConfig& config, const InstanceLock* held = nullptr,
                                                      std::shared_ptr<Clock> clock = system_clock());

// mas_new_or_default; when both attempts fail, writes the fatal text to
// standard error and ends the process with status 1.
std::shared_ptr<MasEngine> mas_init(const BrainConfig& config, const InstanceLock* held = nullptr,
                                    std::shared_ptr<Clock> clock = system_clock());

}  // namespace brain_core
