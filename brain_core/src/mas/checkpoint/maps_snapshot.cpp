#include "mas/checkpoint/maps_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>

#include <spdlog/spdlog.h>

#include "core/digest.hpp"
#include "core/embedding_block.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/checkpoint/maps_snapshot_fold.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/maps_snapshot_file.hpp"
#include "mas/snapshot/maps_snapshot_index.hpp"
#include "mas/snapshot/maps_snapshot_piece.hpp"
#include "mas/text.hpp"
#include "semantic/semantic_store.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Log records decoded and folded at a time.
constexpr size_t kFoldBatch = 4096;

using maps_file::DedupShape;
using maps_file::EntryChange;
using maps_file::EntryChanges;
using maps_file::EntryCursor;
using maps_file::EntryVector;
using maps_file::EntryView;
using maps_file::IdempotencyEntry;
using maps_file::MapsFold;
using maps_file::Piece;
using Parsed = maps_file::Parsed;

DedupShape shape_of(const DedupIndex& index) { return {index.num_perm(), index.num_bands(), index.rows_per_band()}; }

// The snapshot at `snap`, mapped, when it is whole: as its mark describes
// it (length and CRC-32, checked on the mapping: the file is read once) and
// parsed (its records decoded when `decode_records`, and indexed into
// `index` when given), of the engine's near-duplicate shape. `mark` is the
// mark as it applies to the file found: one description, and the pieces only
// when the file is the one they follow.
struct Opened {
  SnapshotMark mark;
  ReadOnlyMapping mapping;
  Parsed parsed;
};

Result<std::unique_ptr<Opened>> open_whole(const fs::path& snap, const fs::path& mark_path, const DedupShape& shape,
                                           bool decode_records, MapsChainIndex* index) {
  auto mark = read_snapshot_mark(mark_path);
  if (!mark) return fail(mark.error());
  const std::string name = snap.filename().string();
  // Twice while a full write's file is renamed over the one it replaces.
  if (mark->files.empty() || mark->files.size() > 2 ||
      !std::all_of(mark->files.begin(), mark->files.end(), [&](const SnapshotFile& f) { return f.name == name; })) {
    return fail("the mark names other files");
  }
  auto out = std::make_unique<Opened>();
  if (auto s = out->mapping.open(snap); !s) return fail(s.error());
  // The check and the parse read the same mapped bytes side by side; nothing
  // parsed is used unless the check passes.
  Result<SnapshotFile> matched = fail("not checked");
  Result<Parsed> parsed = fail("not parsed");
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke([&] { matched = match_snapshot_bytes(*mark, name, out->mapping.bytes()); },
                         [&] {
                           const ByteView file = out->mapping.bytes();
                           maps_file::RecordSeen seen;
                           if (index) {
                             seen = [&](const MemoryId& id, ByteView whole) {
                               return index->put_full(id, static_cast<uint64_t>(whole.data() - file.data()),
                                                      whole.size());
                             };
                           }
                           parsed = maps_file::parse(file, decode_records, seen);
                         });
  });
  if (!matched) return fail(matched.error());
  if (!parsed) return fail(parsed.error());
  if (first_described(*mark, *matched)) {
    mark->files = {std::move(*matched)};
  } else {
    // The full write's new file: at its own watermark, past the mark's,
    // with no piece.
    if (parsed->watermark < mark->watermark) return fail("the file's watermark is not its mark's");
    *mark = SnapshotMark{parsed->watermark, {std::move(*matched)}, {}};
  }
  out->mark = std::move(*mark);
  // A mark that names pieces stands at the last one's watermark.
  const bool pieces = !out->mark.deltas.empty();
  if (pieces ? out->mark.watermark < parsed->watermark : parsed->watermark != out->mark.watermark) {
    return fail("the file's watermark is not its mark's");
  }
  if (!(parsed->shape == shape)) return fail("the near-duplicate index's shape changed");
  out->parsed = std::move(*parsed);
  return out;
}

// A whole snapshot and the pieces after it its mark names, up to the first
// it refuses (read_delta_chain's refusals, or a piece that does not parse).
// For a checkpoint: the records left undecoded, the chain indexed by id into
// `index` (left none when that fails).
struct Chained {
  std::unique_ptr<Opened> full;
  std::vector<Piece> pieces;
  WalPosition watermark;      // the last piece's, or the full snapshot's
  uint64_t taken_length = 0;  // the delta file's bytes up to the last piece taken
  std::string stopped;        // why a piece was refused (empty: none was)
};

Result<Chained> open_chained(const fs::path& snap, const fs::path& mark_path, const DedupShape& shape,
                             const std::optional<WalPosition>& until,
                             std::unique_ptr<MapsChainIndex>* index = nullptr) {
  if (index) *index = std::make_unique<MapsChainIndex>(SnapshotFile{}, WalPosition{});
  auto full = open_whole(snap, mark_path, shape, /*decode_records=*/index == nullptr, index ? index->get() : nullptr);
  if (!full) return fail(full.error());
  Chained out;
  out.full = std::move(*full);
  out.watermark = out.full->mark.watermark;
  if (until && *until < out.watermark) {
    return fail("its watermark " + to_string(out.watermark) + " lies past " + to_string(*until));
  }
  if (index) {
    // The mark's watermark is its last piece's, which the pieces bring.
    (*index)->name_full(out.full->mark.files.front());
    (*index)->stand_at(out.full->parsed.watermark);
  }
  const fs::path delta = delta_path_for(snap);
  const SnapshotDelta* named = find_snapshot_delta(out.full->mark, delta.filename().string());
  if (named == nullptr || named->valid_length == 0) return out;
  const SnapshotFile& file = out.full->mark.files.front();
  // The mark's watermark is its last piece's; the full snapshot's own is in
  // its header.
  out.watermark = out.full->parsed.watermark;
  auto chain = read_delta_chain(delta, named->valid_length, DeltaBase{file.size, file.crc}, out.watermark, until);
  if (!chain) {
    out.stopped = delta.filename().string() + " not read: " + chain.error();
    return out;
  }
  out.stopped = chain->stopped;
  // The pieces are parsed side by side, then taken in order up to the first
  // that does not parse.
  std::vector<Result<Piece>> parsed(chain->pieces.size(), fail("not parsed"));
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, parsed.size(), [&](size_t i) {
      parsed[i] = maps_file::parse_piece(chain->pieces[i].payload, out.full->parsed.shape.bands);
    });
  });
  for (size_t i = 0; i < parsed.size(); ++i) {
    const DeltaPiece& p = chain->pieces[i];
    Result<Piece>& piece = parsed[i];
    if (!piece) {
      out.stopped = delta.filename().string() + ": piece " + std::to_string(p.sequence) + " refused: " + piece.error();
      break;
    }
    out.pieces.push_back(std::move(*piece));
    out.watermark = p.watermark;
    out.taken_length += kDeltaPieceOverhead + p.payload.size();
    if (index && *index &&
        !(*index)->index_piece(p.payload, static_cast<uint64_t>(p.payload.data() - chain->bytes.data()), p.watermark,
                               out.taken_length)) {
      index->reset();
    }
  }
  return out;
}

}  // namespace

fs::path beside_log(const fs::path& log, const char* suffix) {
  return log.parent_path() / (log.stem().string() + suffix);
}

fs::path maps_snapshot_path(const BrainConfig& config) { return beside_log(config.wal_path, ".maps.snap"); }
fs::path maps_snapshot_mark_path(const BrainConfig& config) { return beside_log(config.wal_path, ".maps.snap.mark"); }
fs::path maps_snapshot_delta_path(const BrainConfig& config) { return delta_path_for(maps_snapshot_path(config)); }

namespace {

// Where a piece goes: after the pieces a chain's whole snapshot has.
struct ChainEnd {
  SnapshotFile full;
  uint64_t taken_length = 0;
  uint64_t pieces = 0;
};

// The piece of what the fold holds, appended after the chain's pieces and
// marked; `index`, when given, then indexes it too (and is left none when
// that fails).
Result<MapsSnapshotSaved> write_maps_piece(MasEngine& engine, const WalPosition& w, const ChainEnd& base,
                                           const MapsFold& fold, const SemanticNames& semantic,
                                           std::unique_ptr<MapsChainIndex>& index) {
  const Bytes payload = maps_file::encode_piece(fold.piece(semantic));
  const SnapshotFile& full = base.full;
  const fs::path delta = maps_snapshot_delta_path(engine.config);
  const ByteView parts[] = {payload};
  auto length =
      append_delta_piece(delta, base.taken_length, DeltaBase{full.size, full.crc}, base.pieces + 1, w, parts);
  if (!length) return fail("maps snapshot piece not written: " + length.error());
  if (index && !index->index_piece(payload, base.taken_length + kDeltaPieceOverhead, w, *length)) index.reset();
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(full);
  mark.deltas.push_back(SnapshotDelta{delta.filename().string(), *length});
  const fs::path mark_path = maps_snapshot_mark_path(engine.config);
  if (auto s = write_snapshot_mark(mark_path, mark); !s) return fail("maps snapshot mark not written: " + s.error());
  std::error_code ec;
  return MapsSnapshotSaved{kDeltaPieceOverhead + payload.size() + fs::file_size(mark_path, ec), false};
}

}  // namespace

bool maps_snapshot_full_due(const MasEngine& engine) {
  auto mark = read_snapshot_mark(maps_snapshot_mark_path(engine.config));
  if (!mark || mark->files.empty() || mark->files.size() > 2) return true;
  const SnapshotDelta* delta = find_snapshot_delta(*mark, maps_snapshot_delta_path(engine.config).filename().string());
  uint64_t delta_length = delta ? delta->valid_length : 0;
  const SnapshotFile* file = &mark->files.front();
  if (mark->files.size() == 2) {
    // Left by a full write's rename: the file it found (told by its length
    // alone: the checkpoint checks it whole), the new one without pieces.
    std::error_code ec;
    const uintmax_t size = fs::file_size(maps_snapshot_path(engine.config), ec);
    if (ec) return true;
    if (size != file->size) {
      file = &mark->files.back();
      delta_length = 0;
      if (size != file->size) return true;
    }
  }
  return engine.delta_policy.rewrite_due(file->size, delta_length);
}

namespace {

// The checkpoint's fold and write; `unreadable` tells a record the chain's
// index names that did not read back (nothing was written).
Result<MapsSnapshotSaved> fold_and_write(MasEngine& engine, const WalPosition& w, SemanticNames semantic,
                                         NamedVectors named_before, bool full, const MapsFoldWatcher& watch,
                                         bool& unreadable) {
  auto log = module_logger("brain_core::mas");
  const auto t0 = SteadyClock::now();
  const fs::path snap = maps_snapshot_path(engine.config);
  const fs::path mark_path = maps_snapshot_mark_path(engine.config);
  DedupShape shape;
  {
    auto dedup = engine.dedup.lock();
    shape = shape_of(*dedup);
  }
  const fs::path delta_path = maps_snapshot_delta_path(engine.config);
  // The fold reads the chain's records by id: through the index the last
  // checkpoint left, for a piece while the mark still names that chain;
  // otherwise the chain is opened whole (checked, its records walked and
  // indexed, not decoded), and a full write also takes its pieces' changes.
  const bool piece_wanted = !full && semantic.left_complete;
  std::unique_ptr<MapsChainIndex> index = std::move(engine.maps_chain);
  File full_file, delta_file;
  auto open_files = [&]() -> bool {
    auto opened = File::open(snap, O_RDONLY);
    if (!opened) return false;
    full_file = std::move(*opened);
    if (index->pieces() == 0) return true;
    opened = File::open(delta_path, O_RDONLY);
    if (!opened) return false;
    delta_file = std::move(*opened);
    return true;
  };
  if (index) {
    auto mark = read_snapshot_mark(mark_path);
    if (!piece_wanted || !mark || !index->named_by(*mark, delta_path.filename().string()) || !open_files()) {
      index.reset();
    }
  }
  Result<Chained> base = fail("snapshot mark missing");
  if (!index) {
    base = open_chained(snap, mark_path, shape, w, &index);
    if (base && (!index || !open_files())) base = fail("its records could not be indexed");
    if (!base && base.error() != "snapshot mark missing") {
      log->warn("MAS maps snapshot: the previous one is not used ({}); the whole log is folded", base.error());
    }
    if (!base) index.reset();
    if (base && !base->stopped.empty()) {
      log->info("MAS maps snapshot: {}; the next piece follows the last one taken", base->stopped);
    }
  }
  const bool on_chain = index != nullptr;
  const WalPosition from = base ? base->watermark : index ? index->watermark() : WalPosition{};

  MapsFold fold(shape, engine.clock->now_micros(), engine.clock->now_secs());
  if (index) {
    fold.look_up_with(
        [&](const MemoryId& id) { return index->read(id, full_file, index->pieces() > 0 ? &delta_file : nullptr); },
        [&](const MemoryId& id) { return index->holds(id); });
  }
  if (base && !piece_wanted) {
    fold.take_base(base->full->parsed);
    for (Piece& piece : base->pieces) fold.take_piece(std::move(piece));
  }
  const double base_ms = millis_since(t0);

  const auto t_read = SteadyClock::now();
  std::vector<WalRangeFile> files;
  const WriteAheadLog* wal = nullptr;
  {
    auto held = engine.wal.lock();
    auto opened = wal_open_range(**held, from, w);
    if (!opened) return fail("maps snapshot: " + opened.error());
    files = std::move(*opened);
    wal = &**held;
  }
  // The log object outlives the engine's parts' users; its key never changes.
  std::vector<std::pair<WalHeader, MasWalPayloadV2>> batch;
  std::optional<std::string> unopened;
  size_t folded = 0;
  const WalStatus read = wal_read_range(files, from, w, [&](const WalRecordView& rec) {
    if (unopened) return;
    auto plain = wal_open_payload(*wal, rec.payload);
    if (!plain.ok()) {
      unopened = plain.error().text();
      return;
    }
    batch.emplace_back(rec.header, decode_mas_wal_payload(*plain, rec.header.op));
    ++folded;
    if (batch.size() == kFoldBatch) fold.apply(batch);
  });
  if (!read.ok()) return fail("maps snapshot: " + read.error().text());
  if (unopened) return fail("maps snapshot: a payload does not open: " + *unopened);
  fold.apply(batch);
  const double read_ms = millis_since(t_read);
  if (!fold.lookup_error().empty()) {
    unreadable = true;
    return fail("maps snapshot: " + fold.lookup_error());
  }
  if (watch) watch(on_chain ? std::optional<WalPosition>(from) : std::nullopt, fold);

  // Stores logged past `w` before the semantic state was saved are named in
  // it but folded by the next checkpoint, which names them still if they
  // stay. Kept one checkpoint only: a store the state took before this
  // checkpoint began was logged before its watermark.
  NamedVectors past;
  for (const auto& [id, v] : semantic.named) {
    if (!fold.holds_record(id)) past.emplace(id, v);
  }
  semantic.add_still_held(std::move(named_before));

  const auto t_write = SteadyClock::now();
  // A piece needs every vector that left the semantic state named, to turn
  // the names that no longer answer back into floats.
  if (piece_wanted && on_chain) {
    const ChainEnd end{index->full(), index->delta_length(), index->pieces()};
    full_file = File();
    delta_file = File();
    auto piece = write_maps_piece(engine, w, end, fold, semantic, index);
    if (!piece) return fail(piece.error());
    log->info("MAS maps snapshot at {}: {} log records folded into piece {} in {:.0f} ms (previous snapshot and "
              "pieces {:.0f} ms{}, log {:.0f} ms, written {:.0f} ms, {} bytes); no engine lock held",
              to_string(w), folded, end.pieces + 1, millis_since(t0), base_ms,
              base ? ", read whole" : ", records read by id", read_ms, millis_since(t_write), piece->bytes);
    piece->named_past_watermark = std::move(past);
    engine.maps_chain = std::move(index);
    return piece;
  }
  auto live = [&engine](const MemoryId& id) {
    auto embeddings = engine.embeddings.lock();
    auto it = embeddings->find(id);
    return it == embeddings->end() ? SharedEmbedding() : it->second;
  };
  // Until the new file's own mark, a mark that holds on either side of its
  // rename: the file it replaces with the pieces taken, at their watermark,
  // then the new one (mas/snapshot/snapshot_mark.hpp).
  uint64_t across_bytes = 0;
  auto hold_across = [&](const SnapshotFile& written) -> Status {
    if (base) {
      SnapshotMark across;
      across.watermark = base->watermark;
      across.files = {base->full->mark.files.front(), written};
      if (base->taken_length > 0) {
        across.deltas.push_back(
            SnapshotDelta{maps_snapshot_delta_path(engine.config).filename().string(), base->taken_length});
      }
      if (auto s = write_snapshot_mark(mark_path, across); !s) return fail("maps snapshot mark not written: " + s.error());
      std::error_code ec;
      across_bytes = fs::file_size(mark_path, ec);
    }
    mas_test_point(engine, MasTestPoint::kMapsSnapshotRenaming, MemoryId{});
    return {};
  };
  // The new file's records are indexed as they are written, for the pieces
  // that follow it.
  auto written_index = std::make_unique<MapsChainIndex>(SnapshotFile{}, w);
  auto placed = [&written_index](const MemoryId& id, uint64_t at, uint64_t length) -> Status {
    if (written_index && !written_index->put_full(id, at, length)) written_index.reset();
    return {};
  };
  auto file = fold.write_full(snap, w, base ? &base->full->parsed : nullptr, index.get(), semantic, live,
                             hold_across, placed);
  if (!file) return fail("maps snapshot not written: " + file.error());
  if (written_index) written_index->name_full(*file);
  mas_test_point(engine, MasTestPoint::kMapsSnapshotRenaming, MemoryId{});
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(std::move(*file));
  if (auto s = write_snapshot_mark(mark_path, mark); !s) return fail("maps snapshot mark not written: " + s.error());
  // The mark names no pieces: the old ones are dead bytes.
  remove_path(maps_snapshot_delta_path(engine.config));
  engine.maps_chain = std::move(written_index);
  log->info("MAS maps snapshot at {}: {} records, {} log records folded{} in {:.0f} ms (previous snapshot {:.0f} ms, "
            "log {:.0f} ms, written {:.0f} ms, {} bytes); no engine lock held",
            to_string(w), fold.records(), folded, base ? "" : " (the whole log)", millis_since(t0), base_ms, read_ms,
            millis_since(t_write), mark.files.front().size);
  std::error_code ec;
  return MapsSnapshotSaved{mark.files.front().size + across_bytes + fs::file_size(mark_path, ec), true,
                           std::move(past)};
}

}  // namespace

Result<MapsSnapshotSaved> maps_snapshot_checkpoint(MasEngine& engine, const WalPosition& w, SemanticNames semantic,
                                                   NamedVectors named_before, bool full, const MapsFoldWatcher& watch) {
  bool unreadable = false;
  if (engine.maps_chain != nullptr && !full && semantic.left_complete) {
    // Through the index, on copies of what a second try needs.
    auto by_id = fold_and_write(engine, w, semantic, named_before, full, watch, unreadable);
    if (by_id || !unreadable) return by_id;
    // Files changed under the index: the chain is read whole and checked.
    module_logger("brain_core::mas")
        ->warn("MAS maps snapshot: {}; the previous snapshot is read whole", by_id.error());
  }
  return fold_and_write(engine, w, std::move(semantic), std::move(named_before), full, watch, unreadable);
}

struct MapsSnapshotFile::Mapped {
  Chained chained;
  // The pieces' entry changes composed; the entries view their bytes.
  EntryChanges changes;
  // The near-duplicate entries as they lie: the full snapshot's, then each
  // piece's.
  std::vector<ByteView> dedup;
  std::vector<EntryView> entries;
  // Per entry: the semantic state's buffer of a named vector (empty when a
  // record after the watermark replaces it, and for the other entries).
  std::vector<SharedEmbedding> named;
  // Made from the file alone while it is opened, beside the stores, so that
  // the load only takes them over: the records (a piece's replacing the ones
  // before), each entry's content, and the near-duplicate index.
  size_t record_count = 0;
  RecordMap records;
  ContentMap contents;
  DedupIndex dedup_index;
};

namespace {

// The near-duplicate entries as they lie (id, then one hash a band), in
// order, read side by side.
void read_dedup_entries(const std::vector<ByteView>& raws, size_t bands, std::vector<MemoryId>& ids,
                        std::vector<uint64_t>& hashes) {
  const size_t entry_size = kCodecIdSize + 8 * bands;
  std::vector<size_t> first(raws.size() + 1, 0);
  for (size_t r = 0; r < raws.size(); ++r) first[r + 1] = first[r] + raws[r].size() / entry_size;
  ids.resize(first.back());
  hashes.resize(first.back() * bands);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, raws.size(), [&](size_t r) {
      const size_t count = first[r + 1] - first[r];
      tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 4096), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
          const uint8_t* at = raws[r].data() + i * entry_size;
          const size_t n = first[r] + i;
          std::copy_n(at, kCodecIdSize, ids[n].bytes.begin());
          for (size_t b = 0; b < bands; ++b) hashes[n * bands + b] = load_le64(at + kCodecIdSize + 8 * b);
        }
      });
    });
  });
}

}  // namespace

Status MapsSnapshotFile::make_maps_parts(Mapped& mapped, const DedupIndex& shape) {
  Parsed& parsed = mapped.chained.full->parsed;
  mapped.record_count = 0;
  for (const maps_file::RecordList& run : parsed.records) mapped.record_count += run.size();
  Status merged;
  auto merge_and_make_contents = [&] {
    // Every entry is read before anything is used, so a snapshot that does
    // not read whole is refused before any map changes.
    EntryCursor cursor(parsed.entries, parsed.version);
    std::vector<EntryView>& entries = mapped.entries;
    merged = maps_file::merge_entries(&cursor, mapped.changes,
                                      [&](const EntryView& e, const EntryView*, const EntryChange*) -> Status {
                                        entries.push_back(e);
                                        return {};
                                      });
    if (!merged) return;
    // The texts are copied side by side, then filed.
    std::vector<Bytes> texts(entries.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) texts[i].assign(entries[i].content.begin(), entries[i].content.end());
    });
    mapped.contents.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) mapped.contents.insert_or_assign(entries[i].id, std::move(texts[i]));
  };
  auto make_records = [&] {
    mapped.records.reserve(mapped.record_count);
    for (maps_file::RecordList& run : parsed.records) {
      for (auto& [id, r] : run) mapped.records.insert_or_assign(id, std::move(r));
      maps_file::RecordList().swap(run);
    }
    std::vector<maps_file::RecordList>().swap(parsed.records);
  };
  auto make_dedup = [&] {
    mapped.dedup_index = DedupIndex(shape.num_perm(), shape.num_bands(), shape.rows_per_band());
    std::vector<MemoryId> ids;
    std::vector<uint64_t> hashes;
    read_dedup_entries(mapped.dedup, shape.num_bands(), ids, hashes);
    dedup_insert_many_bands(mapped.dedup_index, ids, hashes);
  };
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(merge_and_make_contents, make_records, make_dedup); });
  return merged;
}

MapsSnapshotFile::MapsSnapshotFile(std::unique_ptr<Mapped> mapped) : mapped_(std::move(mapped)) {}
MapsSnapshotFile::~MapsSnapshotFile() = default;
MapsSnapshotFile::MapsSnapshotFile(MapsSnapshotFile&&) noexcept = default;
MapsSnapshotFile& MapsSnapshotFile::operator=(MapsSnapshotFile&&) noexcept = default;
const WalPosition& MapsSnapshotFile::watermark() const { return mapped_->chained.watermark; }
size_t MapsSnapshotFile::record_count() const { return mapped_->record_count; }
size_t MapsSnapshotFile::pieces() const { return mapped_->chained.pieces.size(); }

bool MapsSnapshotFile::made_for(const DedupIndex& dedup) const {
  return mapped_->chained.full->parsed.shape == shape_of(dedup);
}

Result<MapsSnapshotFile> maps_snapshot_open(const BrainConfig& config, const DedupIndex& dedup) {
  auto chained = open_chained(maps_snapshot_path(config), maps_snapshot_mark_path(config), shape_of(dedup),
                              delta_log_end(config.wal_path));
  if (!chained) return fail(chained.error());
  if (!chained->stopped.empty()) {
    module_logger("brain_core::mas")
        ->warn("MAS start-up: {}; the maps stand at {} after {} of its pieces and the log is replayed from there",
               chained->stopped, to_string(chained->watermark), chained->pieces.size());
  }
  auto mapped = std::make_unique<MapsSnapshotFile::Mapped>();
  mapped->chained = std::move(*chained);
  Parsed& parsed = mapped->chained.full->parsed;
  mapped->dedup.push_back(parsed.dedup);
  // A piece's records replace the ids' records before them; its keys follow.
  for (Piece& piece : mapped->chained.pieces) {
    parsed.records.push_back(std::move(piece.records));
    piece.records.clear();
    parsed.keys.insert(parsed.keys.end(), piece.keys.begin(), piece.keys.end());
    mapped->dedup.push_back(piece.dedup);
    for (auto& [id, change] : piece.entries) compose_change(mapped->changes[id], std::move(change));
    piece.entries.clear();
  }
  if (Status made = MapsSnapshotFile::make_maps_parts(*mapped, dedup); !made) return fail(made.error());
  return MapsSnapshotFile(std::move(mapped));
}

Status maps_snapshot_resolve(MapsSnapshotFile& file, const NamedVectors& semantic,
                             const std::function<bool(const MemoryId&)>& replaced_after,
                             const std::function<const SharedEmbedding*(const MemoryId&)>& logged,
                             std::vector<MemoryId>* unresolved) {
  const std::vector<EntryView>& entries = file.mapped_->entries;
  std::vector<SharedEmbedding> named(entries.size());
  std::optional<Status> refused;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryView& e = entries[i];
    if (e.vector != EntryVector::kInSemanticState) continue;
    auto it = semantic.find(e.id);
    const SharedEmbedding* from_log = nullptr;
    if (it != semantic.end() && it->second.vector.size() == e.floats && it->second.crc == e.crc) {
      named[i] = it->second.vector;
    } else if ((from_log = logged ? logged(e.id) : nullptr) != nullptr && from_log->size() == e.floats &&
               floats_crc(from_log->span()) == e.crc) {
      named[i] = *from_log;
    } else if (!replaced_after(e.id)) {
      if (!refused) {
        refused = fail("the embedding of memory " + e.id.to_string() + " is not in " + kSemanticStateFile +
                       (it == semantic.end() ? "" : " as the snapshot names it"));
      }
      if (unresolved == nullptr) return *refused;
      unresolved->push_back(e.id);
    }
  }
  if (refused) return *refused;
  file.mapped_->named = std::move(named);
  return {};
}

void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, const RememberKey& remember_key,
                        const std::function<const SharedEmbedding*(const MemoryId&)>& held) {
  MapsSnapshotFile::Mapped& mapped = *file.mapped_;
  const std::vector<EntryView>& entries = mapped.entries;
  const std::vector<SharedEmbedding>& named = mapped.named;
  // Review times as the replay sets them: one day after the start.
  const int64_t review_at = sat_add(engine.clock->now_micros(), kMicrosPerDay);
  // The maps made when the file was opened are taken over whole by the
  // engine's empty maps; the embeddings are filled beside that.
  auto fill_records = [&] {
    for (auto& [id, r] : mapped.records) r.next_review_at = review_at;
    auto records = engine.records.lock();
    if (records->empty()) {
      std::swap(*records, mapped.records);
    } else {
      for (auto& [id, r] : mapped.records) records->insert_or_assign(id, std::move(r));
    }
    mapped.records.clear();
  };
  auto fill_dedup = [&] {
    auto dedup = engine.dedup.lock();
    if (dedup->empty() && shape_of(*dedup) == shape_of(mapped.dedup_index)) {
      std::swap(*dedup, mapped.dedup_index);
    } else {
      std::vector<MemoryId> ids;
      std::vector<uint64_t> hashes;
      read_dedup_entries(mapped.dedup, static_cast<size_t>(mapped.chained.full->parsed.shape.bands), ids, hashes);
      dedup_insert_many_bands(*dedup, ids, hashes);
    }
    mapped.dedup_index = DedupIndex(0, 0, 0);
  };
  auto fill_contents = [&] {
    auto contents = engine.contents.lock();
    if (contents->empty()) {
      std::swap(*contents, mapped.contents);
    } else {
      for (auto& [id, content] : mapped.contents) contents->insert_or_assign(id, std::move(content));
    }
    ContentMap().swap(mapped.contents);
  };
  auto fill_embeddings = [&] {
    auto embeddings = engine.embeddings.lock();
    embeddings->reserve(entries.size());
    std::vector<float> values;
    // The lasting buffers lie together, 64 memories' to a block.
    EmbeddingBlock block(64 * std::max<size_t>(engine.config.embedding_dim, 1));
    for (size_t i = 0; i < entries.size(); ++i) {
      const EntryView& e = entries[i];
      if (e.vector == EntryVector::kInSemanticState) {
        if (i < named.size() && !named[i].empty()) embeddings->insert_or_assign(e.id, named[i]);
        continue;
      }
      if (e.vector != EntryVector::kFloats || e.embedding.empty()) continue;
      maps_file::floats_into(e.embedding, values);
      const SharedEmbedding* same = held ? held(e.id) : nullptr;
      if (same != nullptr && *same == values) {
        embeddings->insert_or_assign(e.id, *same);
      } else {
        embeddings->insert_or_assign(e.id, block.make(values));
      }
    }
  };
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(fill_records, fill_dedup, fill_contents, fill_embeddings); });
  for (const IdempotencyEntry& k : mapped.chained.full->parsed.keys) remember_key(k.key, k.id, k.expires_at, k.user);
}

Status maps_snapshot_forget(const BrainConfig& config) {
  for (const fs::path& p :
       {maps_snapshot_mark_path(config), maps_snapshot_path(config), maps_snapshot_delta_path(config)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(fs::path(config.wal_path).parent_path());
}

}  // namespace brain_core
