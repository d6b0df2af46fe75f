#include "mas/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "config/normalize.hpp"
#include "database/state_db.hpp"
#include <spdlog/spdlog.h>

#include "core/heap_release.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "core/text/utf8.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/checkpoint/save_temporaries.hpp"
#include "mas/checkpoint/semantic_snapshot.hpp"
#include "mas/checkpoint/word_snapshot.hpp"
#include "mas/record.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"
#include "mas/snapshot/maps_snapshot_index.hpp"
#include "mas/startup/snapshots_found.hpp"
#include "security/key_derivation.hpp"
#include "security/secret.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {

namespace {

// The archive's passphrase: archive_passphrase, else archive_key, else with
// encryption at rest the service secret; none otherwise.
std::optional<std::string> archive_passphrase_of(const BrainConfig& config) {
  if (config.archive_passphrase) return config.archive_passphrase;
  if (config.archive_key) return config.archive_key;
  if (!config.encrypt_at_rest) return std::nullopt;
  auto secret = load_secret_key();
  if (!secret) return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size()));
}

// The episodic store's open, phase by phase, with the bytes of each file read.
std::string episodic_open_phases(double mark_check_ms, uint64_t mark_check_bytes, const EpisodicOpenTimes& t) {
  return fmt::format("mark check {:.0f} ms for {} bytes, entry list {:.0f} ms for {} bytes, vector index read {:.0f} "
                     "ms for {} bytes, delta pieces {} read and applied in {:.0f} ms for {} bytes, graph built "
                     "{:.0f} ms, graph check {:.0f} ms, entry maps {:.0f} ms",
                     mark_check_ms, mark_check_bytes, t.entry_list_ms, t.entry_list_bytes, t.index.read_ms,
                     t.index.bytes, t.pieces, t.pieces_ms, t.delta_bytes, t.index.build_ms, t.index.graph_check_ms,
                     t.entry_maps_ms);
}

void create_parent(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
}

// The folders every store writes into, and no save temporary of an earlier
// run left in them: before any store opens, so that nothing of this engine
// is saving yet.
void prepare_folders(const BrainConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.semantic_path, ec);
  std::filesystem::create_directories(std::filesystem::path(config.episodic_path) / "graph", ec);
  create_parent(config.wal_path);
  create_parent(config.idempotency_db_path);
  create_parent(config.idempotency_bloom_path);
  create_parent(config.salt_path);
  (void)remove_save_temporaries(config, *module_logger("brain_core::mas"));
}

// The installation salt and the semantic store's options (its keys derive
// from the salt).
struct EngineKeys {
  InstallationSalt salt;
  SemanticOptions semantic;
};

// The salt is made here, before the log and the semantic store derive their
// keys from it; a salt that cannot be read or made fails construction rather
// than sealing under a salt that is lost at the next start.
Result<EngineKeys> prepare_keys(const BrainConfig& config, const std::shared_ptr<Clock>& clock) {
  auto salt = load_installation_salt(config.salt_path, *clock);
  if (!salt) return fail("failed to prepare installation salt: " + salt.error());
  auto semantic_opts = semantic_options(config, service_secret_loader(), clock);
  if (!semantic_opts) return fail("failed to initialize MAS semantic store: " + semantic_opts.error());
  return EngineKeys{std::move(*salt), std::move(*semantic_opts)};
}

// What the stores' opening gives, each part with its outcome, and the
// snapshots found beside them.
struct OpenedStores {
  Result<std::unique_ptr<SemanticStore>> semantic = fail("not opened");
  std::string semantic_unloaded;
  double semantic_ms = 0;
  Result<EpisodicStore> episodic = fail("not opened");
  double episodic_ms = 0, mark_check_ms = 0;
  Result<std::unique_ptr<WriteAheadLog>, WalError> log = fail(WalError{});
  Result<HotBuffer> hot = fail("not opened");
  Result<std::unique_ptr<GraphStore>> graph = fail("not opened");
  Result<std::unique_ptr<Archive>> archive = fail("not opened");
  std::optional<EmotionEngine> emotion;
  double rest_ms = 0;
  StartupSnapshots snapshots;
};

// The semantic state, from its snapshot when there is one.
void open_semantic_state(const BrainConfig& config, const SemanticOptions& options, OpenedStores& out) {
  const auto t0 = PhaseTimes::Clock::now();
  out.semantic = semantic_snapshot_open(config, options, out.semantic_unloaded);
  out.semantic_ms = millis_since(t0);
}

// The maps snapshot, checked and parsed: it touches no store.
void open_maps_snapshot(const BrainConfig& config, MapsSnapshotOpened& out) {
  const auto t0 = PhaseTimes::Clock::now();
  out.file = maps_snapshot_open(config, DedupIndex());
  out.ms = millis_since(t0);
}

// The episodic store, with its snapshot put in place (without the log's
// replay the live files are the newer ones).
void open_episodic_store(const BrainConfig& config, const std::shared_ptr<Clock>& clock, OpenedStores& out) {
  const auto t0 = PhaseTimes::Clock::now();
  const bool recover = config.recover_from_wal;
  const std::filesystem::path episodic_dir(config.episodic_path);
  StartupSnapshots& snapshots = out.snapshots;
  Result<EpisodicStore>& episodic = out.episodic;
  // With the log's replay the log holds every change of the store until a
  // checkpoint's snapshot covers it (an evicting store is refilled from
  // the whole log): the store's own whole-file saves would only repeat
  // what both hold, at a cost that grows with the store. Without it the
  // store's own files are what a start reads.
  EpisodicOptions episodic_opts = episodic_options(config, clock);
  episodic_opts.saves_side_files = !recover;
  auto open_episodic = [&] {
    return open_episodic_store(episodic_dir / "episodic.dat", episodic_dir / "episodic.idx",
                               episodic_dir / "episodic.hnsw", episodic_opts, config.episodic_mmap_size_bytes);
  };
  if (recover) {
    EpisodicSnapshotOpened opened = mas_open_episodic_snapshot(config, episodic_opts);
    snapshots.episodic = std::move(opened.use);
    snapshots.episodic_chain = std::move(opened.chain);
    snapshots.episodic_cut = std::move(opened.cut);
    snapshots.episodic_summary = std::move(opened.summary);
    out.mark_check_ms = opened.mark_ms;
    if (opened.store) episodic = std::move(*opened.store);
  }
  if (!episodic) episodic = open_episodic();
  // Side files that do not load (a damaged vector index) need not stop a
  // start that refills the store from the log: they are moved aside, never
  // deleted, and the store opens without them.
  if (!episodic && recover) {
    module_logger("brain_core::mas")
        ->warn("episodic store did not open ({}); its entry list and vector index are moved aside and the log "
               "refills it",
               episodic.error());
    if (auto moved = episodic_set_aside_side_files(episodic_dir, clock->now_micros()); !moved) {
      episodic = fail(episodic.error() + "; " + moved.error());
    } else {
      snapshots.episodic = TierSnapshotUse{std::nullopt, "the episodic store did not open from it", {}};
      snapshots.episodic_chain.reset();
      episodic = open_episodic();
    }
  }
  out.episodic_ms = millis_since(t0);
}

// The state database, the log, the hot buffer, the graph (and its mark),
// the archive and the emotion engine.
void open_small_parts(const BrainConfig& config, const std::shared_ptr<Clock>& clock, const InstallationSalt& salt,
                      OpenedStores& out) {
  const auto t0 = PhaseTimes::Clock::now();
  // The process-wide state database; a failed open keeps the pool it had.
  (void)init_database(brain_state_db(), config);
  out.log = wal_open(config.wal_path, config, clock);
  out.hot = hot_buffer_new(config.max_hot_buffer_size, clock);
  out.graph = graph_open(std::filesystem::path(config.episodic_path) / "graph", clock);
  if (config.recover_from_wal && out.graph) out.snapshots.graph = mas_check_graph_mark(**out.graph);
  ArchiveOptions archive_opts;
  archive_opts.clock = clock;
  out.archive = archive_open(config.archive_path, archive_opts);
  if (out.archive) {
    if (std::optional<std::string> passphrase = archive_passphrase_of(config)) {
      (*out.archive)->archive_enable_encryption(std::move(*passphrase), salt);
      module_logger("brain_core::mas")->info("MAS archive encryption enabled (AES-GCM)");
    }
  }
  out.emotion = emotion_engine_new();
  out.rest_ms = millis_since(t0);
}

// The two large files are read side by side, each on a thread of its own
// (their decoding spreads over the pool), with the maps snapshot and the
// saved word index, while this thread opens the rest.
void open_stores_side_by_side(const BrainConfig& config, const std::shared_ptr<Clock>& clock, const EngineKeys& keys,
                              OpenedStores& out) {
  std::thread semantic_reader([&] { open_semantic_state(config, keys.semantic, out); });
  out.snapshots.maps = std::make_shared<MapsSnapshotOpened>();
  std::thread maps_reader([&] { open_maps_snapshot(config, *out.snapshots.maps); });
  out.snapshots.words = std::make_shared<WordSnapshotOpened>();
  std::thread words_reader([&] { *out.snapshots.words = word_snapshot_open(config); });
  std::thread episodic_reader([&] { open_episodic_store(config, clock, out); });
  open_small_parts(config, clock, keys.salt, out);
  semantic_reader.join();
  episodic_reader.join();
  maps_reader.join();
  words_reader.join();
}

// The opening's times, part by part, for the start-up's log line.
std::string opening_times(const OpenedStores& o) {
  return fmt::format("side by side: semantic state {:.0f} ms, episodic store {:.0f} ms ({}), maps snapshot "
                     "{:.0f} ms, word index {:.0f} ms for {} bytes, log, graph, archive and emotion engine "
                     "{:.0f} ms",
                     o.semantic_ms, o.episodic_ms,
                     episodic_open_phases(o.mark_check_ms, o.snapshots.episodic.checked_bytes,
                                          o.episodic ? o.episodic->open_times() : EpisodicOpenTimes{}),
                     o.snapshots.maps->ms, o.snapshots.words->ms, o.snapshots.words->bytes, o.rest_ms);
}

// The first part that did not open, named.
Status all_opened(const OpenedStores& o) {
  if (!o.semantic) return fail("failed to initialize MAS semantic store: " + o.semantic.error());
  if (!o.episodic) return fail("failed to create episodic store: " + o.episodic.error());
  if (!o.log) return fail("failed to open MAS wal: " + o.log.error().text());
  if (!o.hot) return fail("failed to create hot buffer: " + o.hot.error());
  if (!o.graph) return fail("failed to initialize knowledge graph: " + o.graph.error());
  if (!o.archive) return fail("failed to create MAS archive: " + o.archive.error());
  return {};
}

// The engine over the opened parts; its saved idempotency filter first:
// its file is rewritten once replayed keys are written.
std::shared_ptr<MasEngine> assemble_engine(BrainConfig config, std::shared_ptr<Clock> clock, OpenedStores& o) {
  if (config.recover_from_wal) o.snapshots.semantic = semantic_snapshot_found(**o.semantic, o.semantic_unloaded);
  auto engine = std::make_shared<MasEngine>(std::move(config), std::move(clock), std::move(*o.log), std::move(*o.hot),
                                            MasTiers{std::move(*o.episodic), std::move(*o.semantic),
                                                     std::move(*o.graph), std::move(*o.archive)},
                                            std::move(*o.emotion));
  bloom_load_or_rebuild(engine->idempotency);
  return engine;
}

// Tiers are refilled from a log that holds anything once its torn tail is
// cut, when asked to. The live file is empty right after a rotation while
// its segments hold every record, so they count too.
void load_log_and_snapshots(MasEngine& engine, const StartupSnapshots& snapshots) {
  const bool recover = engine.config.recover_from_wal;
  const std::filesystem::path wal_path(engine.config.wal_path);
  mas_startup_load(engine, [&] {
    if (!recover) return false;
    std::error_code ec;
    const uint64_t log_size = std::filesystem::file_size(wal_path, ec);
    auto segments = wal_list_segments(wal_path);
    return !ec && (log_size > 0 || (segments.ok() && !segments->empty()));
  }, snapshots);
}

}  // namespace

Result<std::shared_ptr<MasEngine>> mas_new(BrainConfig raw, std::shared_ptr<Clock> clock) {
  PhaseTimes phases;
  BrainConfig config = normalize_config_paths(std::move(raw));
  if (auto valid = validate_config(config); !valid) return fail("invalid MAS config: " + valid.error().display());

  // Before the load frees its first large block; the steady state's bounds
  // come back once the load's free pages are given back.
  HeapBoundsForLoad heap_bounds;

  prepare_folders(config);
  auto keys = prepare_keys(config, clock);
  if (!keys) return fail(keys.error());
  phases.done("salt and keys");

  OpenedStores opened;
  open_stores_side_by_side(config, clock, *keys, opened);
  phases.done("stores opened", opening_times(opened));
  if (Status s = all_opened(opened); !s) return fail(s.error());

  auto engine = assemble_engine(std::move(config), clock, opened);
  phases.done("idempotency filter");

  load_log_and_snapshots(*engine, opened.snapshots);
  phases.done("log and snapshots loaded");
  // The load's passing buffers (the whole log, decoded on every core) are
  // freed by now, between the lasting ones.
  (void)release_free_heap_pages();
  phases.done("freed heap pages given back");
  module_logger("brain_core::mas")
      ->info("MAS start-up: engine built in {:.0f} ms: {}", phases.total_ms(), phases.summary());
  return engine;
}

namespace {

// The fall-back's step before it touches the default folders (its start
// sweeps their save temporaries and maps their data file): their instance
// lock, at the path a service started on them takes. None is taken when
// `held` is that lock already: a second lock of one file in one process
// would be refused. Another holder refuses the fall-back, named at ERROR with
// both data folders.
Result<InstanceLock> lock_default_folders(const BrainConfig& configured, const BrainConfig& fallback,
                                          const InstanceLock* held) {
  const std::filesystem::path default_db = normalize_config_paths(fallback).db_path;
  const std::filesystem::path lock_path = default_lock_path(std::nullopt, default_db);
  std::error_code ec;
  std::filesystem::create_directories(lock_path.parent_path(), ec);
  if (held != nullptr && held->locks_file(lock_path)) return InstanceLock();
  auto lock = acquire_instance_lock(lock_path);
  if (lock) return lock;
  const std::string refused = fmt::format(
      "the default data folder {} is not used in place of the configured data folder {}: {}",
      default_db.parent_path().string(), normalize_config_paths(configured).db_path.parent_path().string(),
      lock.error());
  module_logger("brain_core::mas")->error("{}", refused);
  return fail(refused);
}

// The engine of the default configuration, holding the default folders' lock.
Result<std::shared_ptr<MasEngine>> mas_new_in_default_folders(const BrainConfig& configured, const InstanceLock* held,
                                                              std::shared_ptr<Clock> clock) {
  BrainConfig fallback = default_config();
  auto lock = lock_default_folders(configured, fallback, held);
  if (!lock) return fail(lock.error());
  auto engine = mas_new(std::move(fallback), std::move(clock));
  if (engine) (*engine)->folders_lock = std::move(*lock);
  return engine;
}

}  // namespace

Result<std::shared_ptr<MasEngine>> mas_new_or_default(const BrainConfig& config, const InstanceLock* held,
                                                      std::shared_ptr<Clock> clock) {
  auto first = mas_new(config, clock);
  if (first) return first;
  auto log = module_logger("brain_core::mas");
  log->error("failed to initialize MAS with supplied config: {}", first.error());
  auto second = mas_new_in_default_folders(config, held, std::move(clock));
  if (!second) {
    return fail("fatal MAS initialization failure; primary error: " + first.error() +
                "; fallback error: " + second.error());
  }
  log->warn("MAS initialized with default fallback config after startup failure");
  return second;
}

std::shared_ptr<MasEngine> mas_init(const BrainConfig& config, const InstanceLock* held, std::shared_ptr<Clock> clock) {
  auto engine = mas_new_or_default(config, held, std::move(clock));
  if (engine) return *engine;
  std::fprintf(stderr, "%s\n", engine.error().c_str());
  std::exit(1);
}

}  // namespace brain_core
