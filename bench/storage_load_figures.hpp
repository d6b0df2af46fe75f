// What the storage benchmark measures where a load reaches each of its
// sizes, and how each of those figures reads as text: the process's
// counters over the tenth of the load before the size, its memory after
// the pause's searches, the checkpoints of the stretch that led to the size
// (each tier's own time, from their log lines), the maps pieces of the load
// so far, and an orderly restart's phases from its start-up lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service_run_support.hpp"
#include "storage_report.hpp"

namespace velmorinth_bench {

// RocksDB's filter and index block misses of one key-value index (a block
// read from its file, not found in the cache), counted since its process
// started.
struct KvBlockMisses {
  uint64_t filter = 0;
  uint64_t index = 0;
};
using KvMissesByIndex = std::map<std::string, KvBlockMisses>;

// `later` less `earlier`, by index (an index that appeared counts from 0).
inline KvMissesByIndex misses_between(const KvMissesByIndex& earlier, const KvMissesByIndex& later) {
  KvMissesByIndex out;
  for (const auto& [name, m] : later) {
    auto it = earlier.find(name);
    const KvBlockMisses before = it == earlier.end() ? KvBlockMisses{} : it->second;
    out[name] = {m.filter - std::min(m.filter, before.filter), m.index - std::min(m.index, before.index)};
  }
  return out;
}

// What the process's counters did over the tenth of a load before a size.
struct Tenth {
  size_t from = 0, to = 0;
  double rate = 0;  // memories a second
  // The growth of the counters; nullopt when a restart fell inside the
  // tenth (the counters of two processes cannot be subtracted) or the
  // service gives none.
  std::optional<ProcIo> io;
  std::optional<KvMissesByIndex> misses;

  double memories() const { return static_cast<double>(std::max<size_t>(1, to - from)); }
};

// What a load run measured at one of its sizes.
struct AtSize {
  Tenth tenth;
  double bytes_per_memory = 0;
  ProcMemory memory;  // after the searches; peak_mib over the whole load
  double search_p50 = 0, search_p99 = 0;
  // recall@10 of the first searches against an exact scan of their user's memories.
  double search_recall = 0;
  // The checkpoints of the stretch of the load that led to the size.
  std::vector<Checkpoint> checkpoints;
};

struct LoadRun {
  double first_rate = 0;
  std::map<size_t, AtSize> at;
};

// The tiers as a checkpoint's line names their own times.
inline const std::vector<std::string> kCheckpointTiers = {"episodic", "semantic", "graph", "maps"};

// "read() 1.2 MB in 35.0 calls a memory stored; RocksDB block misses ...".
inline std::string misses_text(const Tenth& t);
inline std::string tenth_counters_text(const Tenth& t) {
  const std::string read = !t.io ? "read() n/a (a restart fell inside)"
                                 : "read() " + bytes_text(static_cast<double>(t.io->read_chars) / t.memories()) +
                                       " in " + fixed(static_cast<double>(t.io->read_calls) / t.memories(), " calls", 1) +
                                       " a memory stored";
  return read + "; RocksDB block misses " + misses_text(t);
}

// The misses a memory stored over the tenth, summed and by index.
inline std::string misses_text(const Tenth& t) {
  if (!t.misses) return "n/a (the service reports none)";
  double filter = 0, index = 0;
  std::string by;
  for (const auto& [name, m] : *t.misses) {
    filter += static_cast<double>(m.filter), index += static_cast<double>(m.index);
    by += (by.empty() ? "" : ", ") + name + " " + fixed(static_cast<double>(m.filter) / t.memories(), "", 2) + "/" +
          fixed(static_cast<double>(m.index) / t.memories(), "", 2);
  }
  return "filter " + fixed(filter / t.memories(), "", 2) + ", index " + fixed(index / t.memories(), "", 2) +
         " (by index, filter/index: " + by + ")";
}

// Filter and index block misses together, a memory stored.
inline double total_misses(const Tenth& t) {
  double sum = 0;
  for (const auto& [name, m] : t.misses.value_or(KvMissesByIndex{})) sum += static_cast<double>(m.filter + m.index);
  return sum / t.memories();
}

// "N, median / longest own time (waiting before: median / longest)".
inline std::string checkpoint_times_text(const std::vector<Checkpoint>& cps) {
  if (cps.empty()) return "none";
  std::vector<double> own, waited;
  for (const Checkpoint& cp : cps) own.push_back(cp.ms), waited.push_back(cp.waited_ms);
  return std::to_string(cps.size()) + ", " + fixed(median(own), " ms", 0) + " / " + fixed(percentile(own, 1.0), " ms", 0) +
         " (waiting before: " + fixed(median(waited), " ms", 0) + " / " + fixed(percentile(waited, 1.0), " ms", 0) + ")";
}

// Each tier's own time, median / longest, and how many of its writes were
// of its full file.
inline std::string tier_times_text(const std::vector<Checkpoint>& cps) {
  std::string out;
  for (const std::string& tier : kCheckpointTiers) {
    std::vector<double> ms;
    size_t full = 0;
    for (const Checkpoint& cp : cps) {
      if (auto it = cp.tier_ms.find(tier); it != cp.tier_ms.end()) ms.push_back(it->second);
      for (const TierBytes& t : cp.tiers) full += t.tier == tier && t.full;
    }
    if (ms.empty()) continue;
    out += (out.empty() ? "" : "; ") + tier + " " + fixed(median(ms), "", 0) + " / " + fixed(percentile(ms, 1.0), " ms", 0) +
           (full ? " (" + std::to_string(full) + " full)" : "");
  }
  return out.empty() ? "n/a (the lines give no tier's time)" : out;
}

// Per tier, the median bytes a checkpoint wrote beside the full file and
// the median of those that wrote it whole, each with its count.
inline std::string tier_bytes_text(const std::vector<Checkpoint>& cps) {
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> bytes;  // {delta, full}
  for (const Checkpoint& cp : cps) {
    for (const TierBytes& t : cp.tiers) {
      (t.full ? bytes[t.tier].second : bytes[t.tier].first).push_back(static_cast<double>(t.bytes));
    }
  }
  if (bytes.empty()) return "n/a (the checkpoint line gives no bytes)";
  auto part = [](const char* what, const std::vector<double>& b) {
    return b.empty() ? std::string() : std::string(" ") + what + " " + bytes_text(median(b)) + " (" + std::to_string(b.size()) + ")";
  };
  std::string out;
  for (const auto& [tier, b] : bytes) out += (out.empty() ? "" : "; ") + tier + part("delta", b.first) + part("full", b.second);
  return out;
}

// The maps pieces' own times in the order written (a checkpoint that wrote
// the maps beside their full file, not the full file whole) in the
// stretches of `run` up to `size`.
inline std::vector<double> maps_piece_ms(const LoadRun& run, size_t size) {
  std::vector<double> out;
  for (const auto& [at, a] : run.at) {
    if (at > size) break;
    for (const Checkpoint& cp : a.checkpoints) {
      auto tier = std::find_if(cp.tiers.begin(), cp.tiers.end(), [](const TierBytes& t) { return t.tier == "maps"; });
      auto ms = cp.tier_ms.find("maps");
      if (tier != cp.tiers.end() && !tier->full && ms != cp.tier_ms.end()) out.push_back(ms->second);
    }
  }
  return out;
}

// The median time of the last 5 maps pieces of a load and of its pieces 4
// to 8; nullopt before the load has 8.
struct MapsPieces {
  size_t count = 0;
  double last = 0, early = 0;
  double ratio() const { return last / std::max(1.0, early); }
};
inline std::optional<MapsPieces> maps_pieces(const std::vector<double>& ms) {
  if (ms.size() < 8) return std::nullopt;
  auto median_of = [&](size_t first, size_t last) {  // pieces [first, last], counted from 1
    return median(std::vector<double>(ms.begin() + static_cast<ptrdiff_t>(first - 1), ms.begin() + static_cast<ptrdiff_t>(last)));
  };
  return MapsPieces{ms.size(), median_of(ms.size() - 4, ms.size()), median_of(4, 8)};
}

// A start's phases shortly: the phases of the engine's and of the log's
// start-up lines that took at least a tenth of `seconds`, the time to the
// first answered search ("engine: stores opened 2.25 s (semantic state
// 2.24 s), ...; log: maps and tiers in 1.12 s (...)"). The start's own
// lines, printed in full beside it, name each file's bytes and time.
inline std::string start_phases_text(double seconds, const std::vector<std::string>& startup) {
  std::string engine, log;
  for (const std::string& line : startup) {
    std::string_view text = line;
    std::string* part = nullptr;
    if (const size_t built = text.find("engine built in "); built != std::string_view::npos) {
      part = &engine;
      text.remove_prefix(built);
    } else if (text.find(" log records in ") != std::string_view::npos && text.find("start-up: ") != std::string_view::npos) {
      part = &log;
      text.remove_prefix(text.find("start-up: ") + 10);
    } else {
      continue;
    }
    std::vector<StartPhase> phases = start_phases(text);
    // The engine's line is one phase ("engine built in") made of the others.
    if (phases.size() == 1 && !phases.front().parts.empty()) phases = phases.front().parts;
    // The log's line ends with its sum.
    std::erase_if(phases, [](const StartPhase& p) { return p.name == "total"; });
    *part = phases_text(phases, seconds * 1000);
  }
  std::string out = engine.empty() ? "" : "engine: " + engine;
  if (!log.empty()) out += (out.empty() ? "" : "; ") + std::string("log: ") + log;
  return out.empty() ? "n/a (no phase line)" : out;
}

}  // namespace velmorinth_bench
