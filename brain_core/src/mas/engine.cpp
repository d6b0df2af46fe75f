#include "mas/engine.hpp"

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
#include "mas/record.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"
#include "mas/snapshot/maps_snapshot_index.hpp"
#include "mas/startup/checkpoint.hpp"
#include "mas/startup/maps_snapshot.hpp"
#include "mas/startup/save_temporaries.hpp"
#include "mas/startup/semantic_snapshot.hpp"
#include "mas/startup/word_snapshot.hpp"
#include "security/key_derivation.hpp"
#include "security/secret.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {

MasEngine::MasEngine(BrainConfig cfg, std::shared_ptr<Clock> clk, std::unique_ptr<WriteAheadLog> log, HotBuffer hot,
                     MasTiers tiers, EmotionEngine emotion)
    : config(std::move(cfg)),
      clock(clk),
      wal_groups(log ? log->sealing_key() : std::nullopt),
      wal(std::move(log)),
      hot_buffer(std::move(hot)),
      episodic(std::move(tiers.episodic)),
      semantic(std::move(tiers.semantic)),
      semantic_trainer([this](const std::function<void(SemanticStore&)>& body) {
        if (auto store = semantic.lock(); *store) body(**store);
      }),
      graph(std::move(tiers.graph)),
      archive(std::move(tiers.archive)),
      self_model(self_model_new(std::nullopt, *clk)),
      co_activation(std::in_place, clk),
      idempotency(IdempotencyOptions{config.idempotency_db_path, config.idempotency_bloom_path, 5000, clk}),
      emotion_engine(std::move(emotion)) {
  persist_writer = std::thread([this] { run_persist_writer(*this); });
}

MasEngine::~MasEngine() {
  {
    std::lock_guard<std::mutex> hold(persist_backlog.mutex);
    persist_backlog.closing = true;
  }
  persist_backlog.work.notify_all();
  persist_writer.join();
  write_arena.execute([this] { write_group.wait(); });
}

WalHeader wal_header_of(const MemoryRecord& record, const MemoryId& id, WalOp op) {
  WalHeader h;
  h.flags = record.flags;
  h.op = static_cast<uint32_t>(op);
  h.memory_id = id;
  h.created_at = record.created_at;
  h.updated_at = record.updated_at;
  h.memory_type = record.memory_type;
  h.modality = record.modality;
  h.primary_emotion = record.primary_emotion;
  h.valence = record.valence;
  h.arousal = record.arousal;
  h.dominance = record.dominance;
  h.importance = record.importance;
  h.importance_copy = record.importance;
  h.access_count = record.access_count;
  h.last_accessed = record.last_accessed_at;
  h.aux_value = record.aux_weight;
  h.aux_byte_a = record.aux_code;
  h.aux_byte_b = record.layer;
  h.ttl_days = record.ttl_days.value_or(0);
  if (record.previous_version_id) h.replaces = *record.previous_version_id;
  return h;
}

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

}  // namespace

Result<std::shared_ptr<MasEngine>> mas_new(BrainConfig raw, std::shared_ptr<Clock> clock) {
  PhaseTimes phases;
  BrainConfig config = normalize_config_paths(std::move(raw));
  if (auto valid = validate_config(config); !valid) return fail("invalid MAS config: " + valid.error().display());

  // Before the load frees its first large block; the steady state's bounds
  // come back once the load's free pages are given back.
  HeapBoundsForLoad heap_bounds;

  std::error_code ec;
  const std::filesystem::path wal_path(config.wal_path);
  const std::filesystem::path episodic_dir(config.episodic_path);
  std::filesystem::create_directories(config.semantic_path, ec);
  std::filesystem::create_directories(episodic_dir / "graph", ec);
  create_parent(wal_path);
  create_parent(config.idempotency_db_path);
  create_parent(config.idempotency_bloom_path);
  create_parent(config.salt_path);
  // Before any store opens, so that nothing of this engine is saving yet.
  (void)remove_save_temporaries(config, *module_logger("brain_core::mas"));

  // The salt is made here, before the log and the semantic store derive
  // their keys from it; a salt that cannot be read or made fails construction
  // rather than sealing under a salt that is lost at the next start.
  auto salt = load_installation_salt(config.salt_path, *clock);
  if (!salt) return fail("failed to prepare installation salt: " + salt.error());
  auto semantic_opts = semantic_options(config, service_secret_loader(), clock);
  if (!semantic_opts) return fail("failed to initialize MAS semantic store: " + semantic_opts.error());
  phases.done("salt and keys");

  // The two large files are read side by side, each on a thread of its own
  // (their decoding spreads over the pool), while this thread opens the
  // rest: the semantic state, and the episodic store with its snapshot put
  // in place (without the log's replay the live files are the newer ones).
  const bool recover = config.recover_from_wal;
  Result<std::unique_ptr<SemanticStore>> semantic = fail("not opened");
  std::string semantic_unloaded;
  double semantic_ms = 0;
  std::thread semantic_reader([&] {
    const auto t0 = PhaseTimes::Clock::now();
    semantic = semantic_snapshot_open(config, *semantic_opts, semantic_unloaded);
    semantic_ms = millis_since(t0);
  });
  // The maps snapshot is checked and parsed beside them: it touches no store.
  StartupSnapshots snapshots;
  snapshots.maps = std::make_shared<MapsSnapshotOpened>();
  std::thread maps_reader([&] {
    const auto t0 = PhaseTimes::Clock::now();
    snapshots.maps->file = maps_snapshot_open(config, DedupIndex());
    snapshots.maps->ms = millis_since(t0);
  });
  // So is the saved word index.
  snapshots.words = std::make_shared<WordSnapshotOpened>();
  std::thread words_reader([&] { *snapshots.words = word_snapshot_open(config); });
  Result<EpisodicStore> episodic = fail("not opened");
  double episodic_ms = 0, mark_check_ms = 0;
  std::thread episodic_reader([&] {
    const auto t0 = PhaseTimes::Clock::now();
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
      mark_check_ms = opened.mark_ms;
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
    episodic_ms = millis_since(t0);
  });

  const auto t_rest = PhaseTimes::Clock::now();
  // The process-wide state database; a failed open keeps the pool it had.
  (void)init_database(brain_state_db(), config);
  auto log = wal_open(wal_path, config, clock);
  auto hot = hot_buffer_new(config.max_hot_buffer_size, clock);
  auto graph = graph_open(episodic_dir / "graph", clock);
  if (recover && graph) snapshots.graph = mas_check_graph_mark(**graph);
  ArchiveOptions archive_opts;
  archive_opts.clock = clock;
  auto archive = archive_open(config.archive_path, archive_opts);
  if (archive) {
    if (std::optional<std::string> passphrase = archive_passphrase_of(config)) {
      (*archive)->archive_enable_encryption(std::move(*passphrase), *salt);
      module_logger("brain_core::mas")->info("MAS archive encryption enabled (AES-GCM)");
    }
  }
  EmotionEngine emotion = emotion_engine_new();
  const double rest_ms = millis_since(t_rest);
  semantic_reader.join();
  episodic_reader.join();
  maps_reader.join();
  words_reader.join();
  phases.done("stores opened",
              fmt::format("side by side: semantic state {:.0f} ms, episodic store {:.0f} ms ({}), maps snapshot "
                          "{:.0f} ms, word index {:.0f} ms for {} bytes, log, graph, archive and emotion engine "
                          "{:.0f} ms",
                          semantic_ms, episodic_ms,
                          episodic_open_phases(mark_check_ms, snapshots.episodic.checked_bytes,
                                               episodic ? episodic->open_times() : EpisodicOpenTimes{}),
                          snapshots.maps->ms, snapshots.words->ms, snapshots.words->bytes, rest_ms));

  if (!semantic) return fail("failed to initialize MAS semantic store: " + semantic.error());
  if (!episodic) return fail("failed to create episodic store: " + episodic.error());
  if (!log) return fail("failed to open MAS wal: " + log.error().text());
  if (!hot) return fail("failed to create hot buffer: " + hot.error());
  if (!graph) return fail("failed to initialize knowledge graph: " + graph.error());
  if (!archive) return fail("failed to create MAS archive: " + archive.error());
  if (recover) snapshots.semantic = semantic_snapshot_found(**semantic, semantic_unloaded);

  auto engine = std::make_shared<MasEngine>(std::move(config), clock, std::move(*log), std::move(*hot),
                                            MasTiers{std::move(*episodic), std::move(*semantic), std::move(*graph),
                                                     std::move(*archive)},
                                            std::move(emotion));
  // The saved filter first: its file is rewritten once replayed keys are written.
  bloom_load_or_rebuild(engine->idempotency);
  phases.done("idempotency filter");

  // Tiers are refilled from a log that holds anything once its torn tail is
  // cut, when asked to. The live file is empty right after a rotation while
  // its segments hold every record, so they count too.
  mas_startup_load(*engine, [&] {
    if (!recover) return false;
    const uint64_t log_size = std::filesystem::file_size(wal_path, ec);
    auto segments = wal_list_segments(wal_path);
    return !ec && (log_size > 0 || (segments.ok() && !segments->empty()));
  }, snapshots);
  phases.done("log and snapshots loaded");
  // The load's passing buffers (the whole log, decoded on every core) are
  // freed by now, between the lasting ones.
  (void)release_free_heap_pages();
  phases.done("freed heap pages given back");
  module_logger("brain_core::mas")
      ->info("MAS start-up: engine built in {:.0f} ms: {}", phases.total_ms(), phases.summary());
  return engine;
}

}  // namespace brain_core

namespace brain_core {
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
