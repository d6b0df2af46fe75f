#include "mas/checkpoint/save_temporaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "core/file_io.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// The folders the engine's saves write to.
enum class SaveFolder {
  kEpisodic,           // config.episodic_path
  kGraph,              // its "graph" folder
  kSemantic,           // config.semantic_path
  kArchive,            // config.archive_path
  kLog,                // the folder of config.wal_path
  kIdempotencyFilter,  // the folder of config.idempotency_bloom_path
  kSalt,               // the folder of config.salt_path
};

// One temporary name. In `name`, "<pid>" and "<n>" stand for decimal
// numbers, "<log>" for the log file's stem, "<bloom>" and "<salt>" for the
// file names of the idempotency filter and the installation salt.
struct SaveTemporary {
  SaveFolder folder;
  std::string_view name;
};

// Every temporary name the engine's saves use. "<file>.tmp-<pid>-<n>" is
// AtomicFileWriter's (write_file_atomic's) name for a save of <file>.
constexpr SaveTemporary kSaveTemporaries[] = {
    // The entry list, saved by the store, and the checkpoint's entry list
    // linked over it at start-up (mas/snapshot/episodic_snapshot.cpp).
    {SaveFolder::kEpisodic, "episodic.idx.tmp-<pid>-<n>"},
    {SaveFolder::kEpisodic, "episodic.idx.link-tmp"},
    // The vector index, saved by the store (episodic/graph_file.cpp), and by
    // builds that wrote it under a name of their own.
    {SaveFolder::kEpisodic, "episodic.hnsw.tmp-<pid>-<n>"},
    {SaveFolder::kEpisodic, "episodic.hnsw.tmp"},
    // A checkpoint's episodic files and their mark.
    {SaveFolder::kEpisodic, "episodic.snap.idx.snap-tmp"},
    {SaveFolder::kEpisodic, "episodic.hnsw.snap-tmp"},
    {SaveFolder::kEpisodic, "episodic.snap.mark.tmp-<pid>-<n>"},
    // A checkpoint's delta pieces' mark and its full rewrite from the delta
    // files (mas/snapshot/episodic_chain.cpp).
    {SaveFolder::kEpisodic, "episodic.snap.mark.piece-tmp"},
    {SaveFolder::kEpisodic, "episodic.snap.mark.rewrite-tmp"},
    {SaveFolder::kEpisodic, "episodic.snap.idx.rewrite-tmp"},
    {SaveFolder::kEpisodic, "episodic.hnsw.rewrite-tmp"},
    {SaveFolder::kGraph, "graph.snap.mark.tmp-<pid>-<n>"},
    {SaveFolder::kSemantic, "semantic_state.bin.tmp-<pid>-<n>"},
    // The mark of the semantic state's pieces (mas/checkpoint/semantic_snapshot.cpp).
    {SaveFolder::kSemantic, "semantic_state.mark.tmp-<pid>-<n>"},
    // audit.chain's save (archive/audit_log.cpp).
    {SaveFolder::kArchive, "audit.tmp"},
    // The maps snapshot (mas/snapshot/maps_snapshot_file.cpp) and its mark.
    {SaveFolder::kLog, "<log>.maps.snap.tmp"},
    {SaveFolder::kLog, "<log>.maps.snap.mark.tmp-<pid>-<n>"},
    // The word index (mas/snapshot/word_snapshot_file.cpp) and its mark.
    {SaveFolder::kLog, "<log>.words.snap.tmp-<pid>-<n>"},
    {SaveFolder::kLog, "<log>.words.snap.mark.tmp-<pid>-<n>"},
    {SaveFolder::kIdempotencyFilter, "<bloom>.tmp-<pid>-<n>"},
    {SaveFolder::kSalt, "<salt>.tmp-<pid>-<n>"},
};

fs::path folder_of(const BrainConfig& config, SaveFolder folder) {
  switch (folder) {
    case SaveFolder::kEpisodic:
      return config.episodic_path;
    case SaveFolder::kGraph:
      return config.episodic_path / "graph";
    case SaveFolder::kSemantic:
      return config.semantic_path;
    case SaveFolder::kArchive:
      return config.archive_path;
    case SaveFolder::kLog:
      return fs::path(config.wal_path).parent_path();
    case SaveFolder::kIdempotencyFilter:
      return fs::path(config.idempotency_bloom_path).parent_path();
    case SaveFolder::kSalt:
      return config.salt_path.parent_path();
  }
  return {};
}

// The name with "<log>", "<bloom>" and "<salt>" put in.
std::string resolved(const BrainConfig& config, std::string_view name) {
  const std::pair<std::string_view, std::string> names[] = {
      {"<log>", fs::path(config.wal_path).stem().string()},
      {"<bloom>", fs::path(config.idempotency_bloom_path).filename().string()},
      {"<salt>", config.salt_path.filename().string()},
  };
  std::string out(name);
  for (const auto& [placeholder, value] : names) {
    if (const size_t at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
  }
  return out;
}

// Whether `name` is what `pattern` describes: its text exactly, with one or
// more decimal digits for each "<pid>" and "<n>".
bool matches(std::string_view name, std::string_view pattern) {
  while (!pattern.empty()) {
    std::string_view number;
    for (std::string_view n : {std::string_view("<pid>"), std::string_view("<n>")}) {
      if (pattern.starts_with(n)) number = n;
    }
    if (!number.empty()) {
      const size_t digits = name.find_first_not_of("0123456789");
      const size_t taken = digits == std::string_view::npos ? name.size() : digits;
      if (taken == 0) return false;
      name.remove_prefix(taken);
      pattern.remove_prefix(number.size());
    } else {
      if (name.empty() || name.front() != pattern.front()) return false;
      name.remove_prefix(1);
      pattern.remove_prefix(1);
    }
  }
  return name.empty();
}

}  // namespace

RemovedTemporaries remove_save_temporaries(const BrainConfig& config, spdlog::logger& log) {
  // Several kinds of folder may be one folder: each is listed once.
  std::map<fs::path, std::vector<std::string>> patterns;
  for (const SaveTemporary& t : kSaveTemporaries) {
    fs::path folder = folder_of(config, t.folder);
    patterns[folder.empty() ? fs::path(".") : folder].push_back(resolved(config, t.name));
  }
  RemovedTemporaries out;
  for (const auto& [folder, names] : patterns) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      bool ours = false;
      for (const std::string& pattern : names) ours = ours || matches(name, pattern);
      struct stat st {};
      // A link or a folder of that name is not a save's temporary.
      if (!ours || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(path.c_str()) != 0) {
        log.warn("MAS start-up: a temporary file of an interrupted save is left: {}", io_error_text("unlink", path, errno));
        continue;
      }
      out.paths.push_back(path);
      out.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  if (!out.paths.empty()) {
    log.info("MAS start-up: removed {} temporary files of interrupted saves ({} bytes)", out.paths.size(), out.bytes);
  }
  return out;
}

}  // namespace brain_core
