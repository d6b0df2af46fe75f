/*
 * Saves the word index at a log position, either as a full file or as a piece appended behind one.
 * A checkpoint turns the maps' fold into one change per memory, then appends those changes or
 * writes a new full file from them, alone or merged with the saved file and its pieces. A start
 * writes the index held in memory instead. Both saves share engine.word_snapshot, which tells
 * where the saved index stands: it decides whether a piece may follow, and a failed save clears
 * it. A mark is written only after the data it names.
 */
#include "mas/checkpoint/word_snapshot.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/phase_times.hpp"
#include "core/read_only_mapping.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/checkpoint/maps_snapshot_fold.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/word_snapshot_file.hpp"
#include "mas/write/word_upkeep.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using words_file::Change;
using maps_file::EntryChange;

// Memories whose changes are worked out per task.
constexpr size_t kChangeGrain = 64;

// The entries the fold's maps give the ids its records changed, in
// ascending id order: erased when the record is gone or not live.
std::vector<Change> changes_of(MasEngine& engine, const maps_file::MapsFold& fold) {
  // One id the fold changed. Both pointers come from the fold and are read again in the parallel
  // loop below, so the fold must stay unchanged until this function returns. Either may be null:
  // the record when the memory is gone, the change when there is none to apply.
  struct Changed {
    MemoryId id;
    const MemoryRecord* record;
    const EntryChange* change;
    // A put without an embedding keeps the one before the fold's base: the
    // map's, which only a record after the watermark can have changed since
    // (and a start works that one's entry out again).
    SharedEmbedding kept;
  };
  std::vector<Changed> changed;
  fold.each_changed([&](const MemoryId& id, const MemoryRecord* record, const EntryChange* change) {
    changed.push_back(Changed{id, record, change, {}});
  });
  // The loop below fills its output by index and the compaction keeps the order, so this sort
  // alone gives the result its ascending ids.
  std::sort(changed.begin(), changed.end(), [](const Changed& a, const Changed& b) { return a.id < b.id; });
  // True when the entry can be worked out from the change: the record is live and the change is a
  // put. An erase or a missing change fails it.
  auto put_live = [](const Changed& c) {
    return c.record != nullptr && is_live(*c.record) && c.change != nullptr &&
           c.change->what == EntryChange::What::kPut;
  };
  {
    // The lock covers only these lookups. The costly word extraction runs after it is released, so
    // writers of the embeddings do not wait for it.
    auto embeddings = engine.embeddings.lock();
    for (Changed& c : changed) {
      if (!put_live(c) || c.change->embedding != EntryChange::Embedding::kStays) continue;
      if (auto it = embeddings->find(c.id); it != embeddings->end()) c.kept = it->second;
    }
  }
  const BrainConfig& config = engine.config;
  std::vector<Change> out(changed.size());
  // A live record that no put changed keeps its entry (none arises: a record
  // changed without a put is forgotten or superseded).
  std::vector<uint8_t> keep(changed.size(), 0);
  // Isolation keeps a thread that waits for this loop from picking up unrelated tasks from outside
  // it, which would otherwise run in the middle of a checkpoint that holds checkpoint_mutex.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, changed.size(), kChangeGrain), [&](const tbb::blocked_range<size_t>& r) {
      // Reused by all the memories of one range. The span taken from it below holds only until the
      // next floats_into, so the words must be worked out within the same iteration.
      std::vector<float> values;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const Changed& c = changed[i];
        Change& to = out[i];
        to.id = c.id;
        if (c.record == nullptr || !is_live(*c.record)) {
          to.erased = true;
          continue;
        }
        if (!put_live(c)) {
          // Tasks set neighbouring flags at the same time, which is why the flags are whole bytes:
          // the packed bits of a vector<bool> would race. Without the flag, an output holding only
          // its id would be saved as a put without stems and replace the good entry.
          keep[i] = 1;
          continue;
        }
        // Stays empty when the put neither carries floats nor keeps the earlier embedding; the
        // words are then worked out without a vector.
        std::span<const float> vector;
        if (c.change->embedding == EntryChange::Embedding::kFloats) {
          maps_file::floats_into(c.change->floats_le, values);
          vector = values;
        } else if (c.change->embedding == EntryChange::Embedding::kStays) {
          vector = c.kept.span();
        }
        const MemoryRecord& record = *c.record;
        // The content comes from the fold's change while tags and user come from the record, so
        // the entry is the one the maps give at the watermark, not the live index's.
        MemoryWords words = memory_words(config, is_personal_data(config, record.tags), c.change->content,
                                         record.tags, vector);
        to.user = record.user_id;
        to.marks = words.marks;
        to.stems = std::move(words.stems);
      }
    });
  });
  size_t kept = 0;
  // Closes the gaps left by kept entries without changing the order. With flags 0, 1, 0 the third
  // change moves to slot 1 and the size becomes 2. The test against i avoids moving an element
  // onto itself.
  for (size_t i = 0; i < out.size(); ++i) {
    if (keep[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

// Writes one put. Stems and user are first turned into the file's own numbers, since the memory's
// entry refers to them by number. The caller lends `stems` as scratch space so that its allocation
// is reused from one change to the next.
Status write_change(words_file::Writer& out, const Change& c, std::vector<uint32_t>& stems) {
  stems.clear();
  for (const std::string& stem : c.stems) stems.push_back(out.stem(stem));
  const uint32_t user = out.user(c.user ? std::optional<std::string_view>(*c.user) : std::nullopt);
  return out.memory(c.id, user, c.marks, stems);
}

// The whole index of a fold of the whole log: its changes' puts.
Result<SnapshotFile> write_whole_of_changes(words_file::Writer& out, std::span<const Change> changes) {
  std::vector<uint32_t> stems;
  for (const Change& c : changes) {
    // A new file has no earlier entry to take away, so an erased id is simply not written.
    if (c.erased) continue;
    if (auto s = write_change(out, c, stems); !s) return fail(s.error());
  }
  return out.finish();
}

// The whole index held in memory.
Result<SnapshotFile> write_whole_of_index(words_file::Writer& out, const WordIndex& index) {
  const std::vector<std::string_view> users = index.user_texts();
  // The index's numbers to the file's, as they first come.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> user_in_file(users.size(), kNone);
  // Number 0 means no user both in the index and in the file, so it maps to itself and is never
  // looked up as a text. The index must therefore list at least that one slot.
  user_in_file[0] = 0;
  std::vector<uint32_t> stem_in_file;
  std::vector<uint32_t> stems;
  Status written;
  index.each_memory_by_id([&](const MemoryId& id, uint32_t user, uint8_t marks, std::span<const uint32_t> held) {
    // The walk cannot be stopped from inside, so after the first failure the remaining memories
    // are passed over and that first error is the one returned.
    if (!written) return;
    stems.clear();
    for (uint32_t n : held) {
      // The table grows to the highest stem number met: seeing 7 first makes it 8 long, with the
      // other slots still unassigned.
      if (n >= stem_in_file.size()) stem_in_file.resize(n + 1, kNone);
      if (stem_in_file[n] == kNone) stem_in_file[n] = out.stem(index.stem_text(n));
      stems.push_back(stem_in_file[n]);
    }
    if (user_in_file[user] == kNone) user_in_file[user] = out.user(users[user]);
    written = out.memory(id, user_in_file[user], marks, stems);
  });
  if (!written) return fail(written.error());
  return out.finish();
}

// The whole index again: the saved file, its pieces and `changes`, merged
// in id order as a stream (the file's memories are never held together; its
// pages and the pieces' are let go once their checksums pass them, and the
// memories' again as the merge passes them).
Result<SnapshotFile> write_whole_merged(words_file::Writer& out, const BrainConfig& config,
                                        const WordSnapshotChain& chain, std::vector<Change> changes) {
  ReadOnlyMapping mapping;
  if (auto s = mapping.open(word_snapshot_path(config), /*read_ahead=*/false); !s) return fail(s.error());
  // Only the full file is described here, so its size and checksum are tested alone; the pieces
  // get their own check when the chain is read.
  SnapshotMark described;
  described.files = {chain.full};
  if (auto s = match_snapshot_bytes(described, chain.full.name, mapping.bytes(),
                                    [&](ByteView) { return mapping.crc32_letting_go(); });
      !s) {
    return fail(s.error());
  }
  auto parsed = words_file::parse(mapping.bytes());
  if (!parsed) return fail(parsed.error());
  // Each id's last change: the pieces' in order, then the fold's.
  std::map<MemoryId, Change> last;
  // The full file's size and checksum tie the pieces to this very file, so pieces made over
  // another one do not count.
  auto pieces = read_delta_chain(word_snapshot_delta_path(config), chain.delta_length,
                                 DeltaBase{chain.full.size, chain.full.crc}, parsed->header.watermark, std::nullopt,
                                 /*release_as_read=*/true);
  if (!pieces) return fail(pieces.error());
  // A chain that ends early must fail the save. The fold starts at the maps' snapshot and need not
  // repeat what a lost piece held, so going on could write an index that lacks those changes under
  // the new watermark.
  if (!pieces->stopped.empty() || pieces->pieces.size() != chain.pieces) {
    return fail(pieces->stopped.empty() ? "fewer pieces than saved" : pieces->stopped);
  }
  for (const DeltaPiece& p : pieces->pieces) {
    auto piece = words_file::parse_piece(p.payload);
    if (!piece) return fail(piece.error());
    for (Change& c : *piece) last.insert_or_assign(c.id, std::move(c));
  }
  pieces->file.release_all();
  for (Change& c : changes) last.insert_or_assign(c.id, std::move(c));

  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> stem_in_file(parsed->stems.size(), kNone);
  // One slot more than the file's user list, because the list leaves out number 0 (no user): user
  // 3 of an entry is users[2].
  std::vector<uint32_t> user_in_file(parsed->users.size() + 1, kNone);
  user_in_file[0] = 0;
  std::vector<uint32_t> stems;
  auto changed = last.begin();
  words_file::MemoryCursor cursor(*parsed);
  constexpr uint64_t kLetGoEvery = 4096;
  uint64_t passed = 0;
  for (;;) {
    auto m = cursor.next();
    if (!m) return fail(m.error());
    // The changes before this memory (all that are left after the last).
    for (; changed != last.end() && (!*m || changed->first <= (*m)->id); ++changed) {
      if (changed->second.erased) continue;
      if (auto s = write_change(out, changed->second, stems); !s) return fail(s.error());
    }
    if (!*m) break;
    if (++passed % kLetGoEvery == 0) mapping.release(0, static_cast<size_t>(cursor.at() - mapping.bytes().data()));
    const words_file::MemoryView& saved = **m;
    // The change has already been handled above, written or left out as erased, so the saved entry
    // must not follow it. With saved ids 10, 20, 30 and changes 15 (put), 20 (put) and 30
    // (erased), the output is 10, 15, the new 20, and nothing for 30.
    if (last.contains(saved.id)) continue;
    stems.clear();
    for (uint32_t n : saved.stems) {
      if (stem_in_file[n] == kNone) stem_in_file[n] = out.stem(parsed->stems[n]);
      stems.push_back(stem_in_file[n]);
    }
    if (user_in_file[saved.user] == kNone) {
      user_in_file[saved.user] = out.user(std::string_view(parsed->users[saved.user - 1]));
    }
    if (auto s = out.memory(saved.id, user_in_file[saved.user], saved.marks, stems); !s) return fail(s.error());
  }
  return out.finish();
}

// Used only for the reported byte count, so a size that cannot be read counts as 0 rather than
// failing the save.
uint64_t mark_bytes(const fs::path& mark) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(mark, ec);
  return ec ? 0 : size;
}

// Puts a finished full file in place of the saved index: a mark across the
// rename (naming the file it replaces, with its pieces, and the new one), the
// rename, then the mark of the new file alone; its pieces are dead bytes.
Status put_whole_in_place(MasEngine& engine, words_file::Writer& out, const SnapshotFile& file, const WalPosition& w,
                          WordSnapshotSaved& saved) {
  const fs::path mark_path = word_snapshot_mark_path(engine.config);
  const fs::path delta = word_snapshot_delta_path(engine.config);
  // With both files named, a kill on either side of the rename leaves a file that the mark
  // describes. Without a chain there is no known file to name, so this step is left out.
  if (const std::optional<WordSnapshotChain>& chain = engine.word_snapshot) {
    SnapshotMark across;
    across.watermark = chain->watermark;
    across.files = {chain->full, file};
    if (chain->delta_length > 0) across.deltas.push_back(SnapshotDelta{delta.filename().string(), chain->delta_length});
    if (auto s = write_snapshot_mark(mark_path, across); !s) return fail("word index mark not written: " + s.error());
  }
  // Cleared before the rename, because from then on the old chain may no longer describe the file
  // at the path. It is set again only once the new mark is written.
  engine.word_snapshot.reset();
  if (auto s = out.commit(); !s) return fail("word index not put in place: " + s.error());
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(file);
  if (auto s = write_snapshot_mark(mark_path, mark); !s) return fail("word index mark not written: " + s.error());
  // Removed last: until the new mark is in place, the mark across the rename may still name these
  // pieces.
  remove_path(delta);
  engine.word_snapshot = WordSnapshotChain{w, file, 0, 0};
  saved.full = true;
  saved.bytes = file.size + mark_bytes(mark_path);
  return {};
}

// Appends the changes as the chain's next piece and marks it.
Status append_piece(MasEngine& engine, WordSnapshotChain& chain, const WalPosition& w, std::span<const Change> changes,
                    WordSnapshotSaved& saved) {
  const Bytes payload = words_file::encode_piece(changes);
  const fs::path delta = word_snapshot_delta_path(engine.config);
  const ByteView parts[] = {payload};
  // The piece goes in at the length the chain knows and before the mark is rewritten, so a kill in
  // between leaves a mark that still names the shorter length. Pieces are numbered from 1.
  auto length = append_delta_piece(delta, chain.delta_length, DeltaBase{chain.full.size, chain.full.crc},
                                   chain.pieces + 1, w, parts);
  if (!length) return fail("word index piece not written: " + length.error());
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(chain.full);
  mark.deltas.push_back(SnapshotDelta{delta.filename().string(), *length});
  const fs::path mark_path = word_snapshot_mark_path(engine.config);
  if (auto s = write_snapshot_mark(mark_path, mark); !s) return fail("word index mark not written: " + s.error());
  // The chain moves on only after the mark is written, so it never claims a piece that the mark
  // does not name.
  chain.watermark = w;
  chain.delta_length = *length;
  ++chain.pieces;
  saved.bytes = kDeltaPieceOverhead + payload.size() + mark_bytes(mark_path);
  return {};
}

}  // namespace

fs::path word_snapshot_path(const BrainConfig& config) { return beside_log(config.wal_path, ".words.snap"); }
fs::path word_snapshot_mark_path(const BrainConfig& config) { return beside_log(config.wal_path, ".words.snap.mark"); }
fs::path word_snapshot_delta_path(const BrainConfig& config) { return delta_path_for(word_snapshot_path(config)); }

Result<WordSnapshotSaved> word_snapshot_checkpoint(MasEngine& engine, const std::optional<WalPosition>& from,
                                                   const WalPosition& w, const maps_file::MapsFold& fold) {
  const auto t0 = SteadyClock::now();
  std::optional<WordSnapshotChain>& chain = engine.word_snapshot;
  WordSnapshotSaved saved;
  auto failed = [&](const std::string& why) -> Result<WordSnapshotSaved> {
    chain.reset();
    return fail(why);
  };
  // The fold holds only what changed after `from`. Without a saved index to build on, a file made
  // from it would lack every older memory.
  if (from && !chain) {
    saved.skipped = "no saved index stands at the maps' snapshot";
    return saved;
  }
  // The saved index must stand between the fold's base and `w`. With a base of 100 and `w` at 200,
  // an index at 150 is fine, since changes up to 150 are merely applied again; one at 90 would
  // miss those from 90 to 100.
  if (from && (chain->watermark < *from || w < chain->watermark)) {
    saved.skipped = "the saved index stands at " + to_string(chain->watermark) + ", the maps' fold began at " +
                    to_string(*from);
    chain.reset();
    return saved;
  }
  std::vector<Change> changes = changes_of(engine, fold);
  const fs::path path = word_snapshot_path(engine.config);
  // A piece is appended even when nothing changed, which moves the saved index's watermark up to
  // `w`. Once the policy finds the pieces too large for the full file, the whole index is written
  // again instead.
  if (from && !engine.delta_policy.rewrite_due(chain->full.size, chain->delta_length)) {
    if (auto s = append_piece(engine, *chain, w, changes, saved); !s) return failed(s.error());
    saved.ms = millis_since(t0);
    return saved;
  }
  words_file::Writer out;
  if (auto s = out.open(path, words_file::Header{w, word_shape(engine.config)}); !s) return failed(s.error());
  // A fold of the whole log already holds every live memory, so its changes are enough; any other
  // fold has to be merged with the saved file, which is still in place because the writer has not
  // committed yet.
  auto file = from ? write_whole_merged(out, engine.config, *chain, std::move(changes))
                   : write_whole_of_changes(out, changes);
  if (!file) return failed("word index not written: " + file.error());
  if (auto s = put_whole_in_place(engine, out, *file, w, saved); !s) return failed(s.error());
  saved.ms = millis_since(t0);
  return saved;
}

Result<WordSnapshotSaved> word_snapshot_save_index(MasEngine& engine, const WalPosition& w) {
  const auto t0 = SteadyClock::now();
  WordSnapshotSaved saved;
  words_file::Writer out;
  auto failed = [&](const std::string& why) -> Result<WordSnapshotSaved> {
    engine.word_snapshot.reset();
    return fail(why);
  };
  if (auto s = out.open(word_snapshot_path(engine.config), words_file::Header{w, word_shape(engine.config)}); !s) {
    return failed(s.error());
  }
  // The index stays under its read access until the whole file is written, so the entries, user
  // texts and stem texts belong to one state.
  auto file = engine.words.read([&](const WordIndex& index) { return write_whole_of_index(out, index); });
  if (!file) return failed("word index not written: " + file.error());
  if (auto s = put_whole_in_place(engine, out, *file, w, saved); !s) return failed(s.error());
  saved.ms = millis_since(t0);
  return saved;
}

}  // namespace brain_core
