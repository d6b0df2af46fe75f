// The semantic state's pieces: the full file read back and the pieces taken
// since applied in order give, byte for byte, the file a full save of the
// live store writes (appends only, appends and removals, before and after
// training, bulk upserts, an id stored twice); a training between pieces
// makes the next one a full file; a piece that does not follow the state is
// refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "semantic/state_delta.hpp"
#include "semantic_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

struct TakenPiece {
  Bytes payload;
  WalPosition watermark;
};

class SemanticDeltaTest : public SemanticFixture {
 public:
  using SemanticFixture::store;

  void SetUp() override {
    open();
    store().semantic_track_changes();
  }

  // The full file the pieces follow.
  void save_full() {
    ASSERT_TRUE(store().semantic_save_state());
    pieces_.clear();
  }

  // A checkpoint's piece at the next watermark.
  void take_piece() {
    const WalPosition w{1, 100 * (pieces_.size() + 1)};
    auto taken = store().semantic_take_changes(w);
    ASSERT_TRUE(taken.ok()) << taken.error();
    ASSERT_TRUE(taken->complete);
    Bytes payload = encode_semantic_piece(taken->piece);
    EXPECT_EQ(payload.size(), semantic_piece_size(taken->piece));
    length_ += payload.size();
    store().semantic_piece_written(taken->files_epoch, length_);
    pieces_.push_back(TakenPiece{std::move(payload), w});
  }

  // The store loaded from its full file with `count` of the pieces applied
  // (all by default); the live store is closed first.
  SemanticStore::PiecesApplied load_with_pieces(std::optional<size_t> count = std::nullopt) {
    store_.reset();
    auto loaded = semantic_load(folder(), options());
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    store_ = std::move(*loaded);
    std::vector<SemanticStore::PieceToApply> apply;
    for (size_t i = 0; i < count.value_or(pieces_.size()); ++i) {
      apply.push_back(SemanticStore::PieceToApply{pieces_[i].payload, pieces_[i].watermark, 0});
    }
    return store().semantic_apply_pieces(apply);
  }

  void insert(uint64_t n, const MemoryMetadata& m = semantic_test_meta()) {
    const std::string text = semantic_test_text(n);
    ASSERT_TRUE(store().semantic_insert(semantic_test_id(n), semantic_test_vector(n, kDim), m, as_bytes(text)));
  }
  void insert_range_of(uint64_t first, uint64_t last, const MemoryMetadata& m = semantic_test_meta()) {
    for (uint64_t n = first; n < last; ++n) insert(n, m);
  }
  void remove(uint64_t n) { ASSERT_TRUE(store().semantic_delete(semantic_test_id(n))); }
  // A full file of 20 entries, then three pieces: appends; a removal and
  // appends; appends.
  void three_pieces() {
    insert_range_of(0, 20);
    save_full();
    insert_range_of(20, 25);
    take_piece();
    remove(3);
    insert_range_of(25, 27);
    take_piece();
    insert_range_of(27, 30);
    take_piece();
  }
  // Ids first..last-1 put again in one bulk upsert, with other vectors.
  void upsert_many(uint64_t first, uint64_t last) {
    std::vector<SemanticStore::BulkItem> items;
    const std::string text = "again";
    for (uint64_t n = first; n < last; ++n) {
      items.push_back(SemanticStore::BulkItem{semantic_test_id(n), SharedEmbedding(semantic_test_vector(n + 1000, kDim)),
                                              semantic_test_meta(0.7f), as_bytes(text)});
    }
    ASSERT_TRUE(store().semantic_upsert_many(items));
  }

  // The state semantic_state.bin holds.
  SemanticPersist decoded_file() {
    auto bytes = read_file(file(kSemanticStateFile));
    EXPECT_TRUE(bytes.ok()) << bytes.error();
    if (!bytes.ok()) return {};
    auto state = decode_semantic_persist(*bytes);
    EXPECT_TRUE(state.ok()) << state.error();
    return state.ok() ? std::move(*state) : SemanticPersist{};
  }

  // The names of the files in the store's folder.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<TakenPiece> pieces_;
  uint64_t length_ = 0;
};

struct PieceCase {
  const char* name;
  uint64_t before;  // entries in the full file
  std::vector<std::function<void(SemanticDeltaTest&)>> steps;  // each followed by a piece
};

// Cases stay below the next training (64 untrained; 256 once trained at 100).
const std::vector<PieceCase>& piece_cases() {
  static const std::vector<PieceCase> cases = {
      {"appends only, untrained",
       10,
       {[](SemanticDeltaTest& t) { t.insert_range_of(10, 30); }, [](SemanticDeltaTest& t) { t.insert_range_of(30, 50); }}},
      {"appends only, trained",
       100,
       {[](SemanticDeltaTest& t) { t.insert_range_of(100, 140); }, [](SemanticDeltaTest& t) { t.insert_range_of(140, 200); }}},
      {"appends and removals, untrained",
       30,
       {[](SemanticDeltaTest& t) {
          t.remove(5);
          t.insert_range_of(30, 35);
          t.remove(34);  // the last entry
          (void)t.store().semantic_adjust_salience(semantic_test_id(3), 0.2f);
        },
        [](SemanticDeltaTest& t) {
          t.remove(0);
          t.upsert_many(7, 9);
        }}},
      {"appends and removals, trained",
       100,
       {[](SemanticDeltaTest& t) {
          t.remove(10);
          t.remove(99);
          t.upsert_many(20, 40);  // each replaces an entry: removed, then appended with its code
          t.insert_range_of(100, 110);
        },
        [](SemanticDeltaTest& t) {
          (void)t.store().semantic_adjust_salience(semantic_test_id(50), -0.3f);
          t.insert_range_of(110, 115, semantic_test_meta(0.1f, 0.0f, 0.0f, 5));
          EXPECT_EQ(t.store().semantic_prune_weak(10), 5u);
          t.upsert_many(105, 120);
        },
        [](SemanticDeltaTest& t) { t.remove(1); }}},
      {"an id stored twice, then removed",
       100,
       {[](SemanticDeltaTest& t) { t.insert(3); }, [](SemanticDeltaTest& t) { t.remove(3); }}},
      {"no change at all", 70, {[](SemanticDeltaTest&) {}}},
  };
  return cases;
}

TEST_F(SemanticDeltaTest, TheFullFileAndItsPiecesGiveTheLiveStoresFileByteForByte) {
  for (const PieceCase& c : piece_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store().semantic_reset());
    insert_range_of(0, c.before);
    save_full();
    for (const auto& step : c.steps) {
      step(*this);
      take_piece();
    }
    const bool trained = store().trained();
    const Bytes live = encode_semantic_state(store().state());
    const SemanticStore::PiecesApplied applied = load_with_pieces();
    EXPECT_EQ(applied.applied, c.steps.size()) << applied.stopped;
    EXPECT_TRUE(applied.stopped.empty()) << applied.stopped;
    EXPECT_EQ(store().trained(), trained);
    EXPECT_TRUE(encode_semantic_state(store().state()) == live);
    EXPECT_EQ(store().watermark(), pieces_.back().watermark);
    // The loaded store searches and finds by id as the live one did.
    for (const MemoryId& id : store().state().ids) EXPECT_TRUE(store().contains(id));
    store().semantic_track_changes();
  }
}

// A training re-codes every entry: no piece carries that, so the changes
// taken after it make none, and a full file starts the chain anew.
TEST_F(SemanticDeltaTest, ATrainingBetweenPiecesMakesTheNextSaveAFullOne) {
  insert_range_of(0, 40);
  save_full();
  insert_range_of(40, 50);
  take_piece();
  insert_range_of(50, 70);  // trained at 64
  ASSERT_TRUE(store().trained());
  auto taken = store().semantic_take_changes(WalPosition{1, 900});
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(taken->complete);

  // The full path: the store streamed whole; pieces follow it again.
  SemanticStreamOptions options;
  options.chunk_entries = 16;
  bool inserted = false;
  options.between_chunks = [&] {
    if (!std::exchange(inserted, true)) insert_range_of(70, 75);  // after the write began: stays in the log
  };
  auto written = write_full(WalPosition{1, 1000}, options);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(decoded_file().ids.size(), 70u);
  pieces_.clear();
  length_ = 0;
  remove(71);
  take_piece();
  const Bytes live = encode_semantic_state(store().state());
  const SemanticStore::PiecesApplied applied = load_with_pieces();
  EXPECT_EQ(applied.applied, 1u) << applied.stopped;
  EXPECT_TRUE(encode_semantic_state(store().state()) == live);
}

// A piece checked against the state it would follow: one whose predecessor
// is missing is refused before anything changes.
TEST_F(SemanticDeltaTest, APieceThatDoesNotFollowTheStateIsRefusedWhole) {
  three_pieces();
  std::swap(pieces_[0], pieces_[1]);
  store_.reset();
  auto full = semantic_load(folder(), options());
  ASSERT_TRUE(full.ok());
  const Bytes before = encode_semantic_state((*full)->state());
  full->reset();
  const SemanticStore::PiecesApplied applied = load_with_pieces();
  EXPECT_EQ(applied.applied, 0u);
  EXPECT_NE(applied.stopped.find("piece 1 does not apply"), std::string::npos) << applied.stopped;
  EXPECT_TRUE(encode_semantic_state(store().state()) == before);
}

// Pieces are decoded side by side but applied in order, each checked against
// the state the one before left: the run stops at the first that does not
// follow it, and the store stands at the piece before.
TEST_F(SemanticDeltaTest, TheRunStopsAtTheFirstPieceThatDoesNotFollowTheOneBefore) {
  three_pieces();
  ASSERT_EQ(load_with_pieces(1).applied, 1u);
  const Bytes after_first = encode_semantic_state(store().state());
  std::swap(pieces_[1], pieces_[2]);
  const SemanticStore::PiecesApplied applied = load_with_pieces();
  EXPECT_EQ(applied.applied, 1u);
  EXPECT_NE(applied.stopped.find("piece 2 does not apply"), std::string::npos) << applied.stopped;
  EXPECT_TRUE(encode_semantic_state(store().state()) == after_first);
  EXPECT_EQ(store().watermark(), pieces_[0].watermark);
}

// A piece as the first layout wrote it: no zero bytes before the floats nor
// at the end.
Bytes unpadded_piece(const DecodedSemanticPiece& p) {
  CodecWriter w;
  w.u32(1).u64(p.entries_before).boolean(p.trained).u64(p.code_width).len(p.changes.size());
  for (const DecodedSemanticChange& c : p.changes) {
    w.u8(static_cast<uint8_t>(c.kind));
    switch (c.kind) {
      case SemanticChange::Kind::kAppend:
        w.id(c.id);
        encode_memory_metadata(w, c.metadata);
        w.len(c.vector_le.size() / sizeof(float)).raw(c.vector_le);
        if (p.code_width > 0) w.raw(c.code).u32(c.cell);
        break;
      case SemanticChange::Kind::kRemove:
        w.u64(c.position);
        break;
      case SemanticChange::Kind::kSalience:
        w.u64(c.position).f32(c.salience);
        break;
    }
  }
  w.u64(p.trained_at).u64(p.payload_log_bytes).u64(p.entries_after);
  return std::move(w).take();
}

// Each vector of a piece starts a multiple of 4 bytes into the payload, as
// does the next piece, so that a start reads the floats where they lie in
// the delta file; a piece of the first layout still reads as the same
// changes and gives the same state, and a padding that is not zeros is
// refused.
TEST_F(SemanticDeltaTest, APiecesVectorsLieAlignedAndAPieceOfTheFirstLayoutStillApplies) {
  for (const uint64_t before : {uint64_t{10}, uint64_t{100}}) {  // untrained, trained
    SCOPED_TRACE(before);
    ASSERT_TRUE(store().semantic_reset());
    insert_range_of(0, before);
    save_full();
    insert_range_of(before, before + 7);
    remove(2);
    (void)store().semantic_adjust_salience(semantic_test_id(4), 0.1f);
    insert_range_of(before + 7, before + 10);
    take_piece();
    const Bytes padded = pieces_.back().payload;
    EXPECT_EQ(padded.size() % 4, 0u);
    auto decoded = decode_semantic_piece(padded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    size_t appends = 0;
    for (const DecodedSemanticChange& c : decoded->changes) {
      if (c.kind != SemanticChange::Kind::kAppend) continue;
      ++appends;
      EXPECT_EQ(static_cast<size_t>(c.vector_le.data() - padded.data()) % 4, 0u);
    }
    EXPECT_EQ(appends, 10u);
    const bool trained = store().trained();
    EXPECT_EQ(trained, before == 100);
    const Bytes live = encode_semantic_state(store().state());

    // The same changes in the first layout give the same state.
    pieces_.back().payload = unpadded_piece(*decoded);
    EXPECT_NE(pieces_.back().payload.size(), padded.size());
    const SemanticStore::PiecesApplied applied = load_with_pieces();
    EXPECT_EQ(applied.applied, 1u) << applied.stopped;
    EXPECT_TRUE(encode_semantic_state(store().state()) == live);

    // A padding byte that is not zero: the piece is damaged. The first
    // change is an append whose count ends 82 bytes in (a 29-byte head, 53
    // bytes of kind, id, metadata and count): its floats start at 84.
    const auto first_floats = static_cast<size_t>(decoded->changes.front().vector_le.data() - padded.data());
    ASSERT_EQ(first_floats, 84u);
    Bytes damaged = padded;
    damaged[83] = 1;
    EXPECT_FALSE(decode_semantic_piece(damaged).ok());
    store().semantic_track_changes();
  }
}

// ---- A full write streamed from the live store while it changes.

// What a test does between two runs of a streamed write: the run's number.
using BetweenRuns = std::function<void(SemanticDeltaTest&, size_t run)>;

struct StreamCase {
  const char* name;
  uint64_t before;      // entries when the write begins (ids 0..before-1)
  size_t chunk;         // entries a run
  BetweenRuns between;  // the store's changes after each run
  bool pieces_follow;   // no training during the write: the next piece applies to its file
  bool id_twice = false;  // id 7 is stored a second time before the write
};

// Changes in turn, one after each run, so that every part of the file
// (lists, codes, vectors, ids, metadata) is read around some of them.
// Ids from 1000 up are new.
void rotating_changes(SemanticDeltaTest& t, size_t run) {
  const uint64_t n = run;
  switch (run % 6) {
    case 0: t.remove(n % 97); break;                        // a position in the middle moves the last into it
    case 1: t.insert(1000 + n); break;                      // appended past the write's entries
    case 2: (void)t.store().semantic_adjust_salience(semantic_test_id(n % 89), 0.25f); break;
    case 3: t.upsert_many(n % 83, n % 83 + 3); break;       // removed, then appended again
    case 4: t.remove(1000 + n - 3); break;                  // the entry appended three runs ago: the last one
    case 5: (void)t.store().semantic_prune_weak(10); break; // drops the weak entries stored for it
  }
  if (run % 11 == 0) t.insert(2000 + n, semantic_test_meta(0.1f, 0.0f, 0.0f, 5));
}

const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {"trained: removals, appends, salience, upserts, prunes", 300, 7, rotating_changes, true},
      {"trained: a training replaces the index in the lists' pass and again in the vectors' pass", 300, 7,
       [](SemanticDeltaTest& t, size_t run) {
         rotating_changes(t, run);
         if (run == 20 || run == 150) ASSERT_TRUE(t.store().semantic_train_now(/*forced=*/true));
       },
       false},
      {"untrained: the first training falls due during the write", 40, 3,
       [](SemanticDeltaTest& t, size_t run) {
         if (run % 2 == 0) t.insert(1000 + run);  // 64 entries train the index
         if (run % 9 == 4) t.remove(run % 40);
       },
       false},
      {"an id stored twice", 120, 5,
       [](SemanticDeltaTest& t, size_t run) {
         if (run == 3) t.remove(7);  // both of its entries
         if (run == 30) t.insert(7);
         if (run % 4 == 1) t.remove(50 + run % 60);
       },
       true, true},
  };
  return cases;
}

// However the store changes between the runs of a streamed full write, the
// file it puts in place is the state as it stood when the write began, byte
// for byte (a copy taken then is the reference), and the changes made
// meanwhile are left for the next piece, which applied to the file gives the
// live state.
TEST_F(SemanticDeltaTest, AFullWriteStreamedWhileTheStoreChangesIsTheStateItBeganWith) {
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store().semantic_reset());
    insert_range_of(0, c.before);
    if (c.id_twice) insert(7);
    save_full();
    length_ = 0;
    const WalPosition w{2, 4096};
    std::optional<SemanticPersist> at_start;
    size_t runs = 0;
    SemanticStreamOptions options;
    options.chunk_entries = c.chunk;
    options.between_chunks = [&] {
      // Nothing changed before the first run: the state as the write began,
      // stamped by it.
      if (!at_start) at_start = store().state();
      c.between(*this, runs++);
    };
    auto written = write_full(w, options);
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(at_start.has_value());
    EXPECT_GT(runs, 4 * c.before / c.chunk) << "too few runs to read every part around changes";
    EXPECT_FALSE(store().state() == *at_start) << "the store did not change during the write";
    EXPECT_EQ(at_start->watermark, w);

    auto bytes = read_file(file(kSemanticStateFile));
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(*bytes == encode_semantic_state(*at_start)) << "the file is not the state the write began with";
    const SemanticPersist decoded = decoded_file();
    EXPECT_EQ(decoded.ids, at_start->ids);
    EXPECT_EQ(decoded.metadata, at_start->metadata);
    EXPECT_EQ(decoded.index, at_start->index);
    EXPECT_TRUE(decoded == *at_start);
    EXPECT_EQ(written->file.size, bytes->size());

    if (c.pieces_follow) {
      take_piece();
      const Bytes live = encode_semantic_state(store().state());
      const SemanticStore::PiecesApplied applied = load_with_pieces();
      EXPECT_EQ(applied.applied, 1u) << applied.stopped;
      EXPECT_TRUE(encode_semantic_state(store().state()) == live);
    } else {
      EXPECT_FALSE(store().semantic_change_log_state().complete) << "a training's codes cannot follow as a piece";
    }
    store().semantic_track_changes();
  }
}

// A reset of the store (its state and files gone) or a full save of its own
// (a compaction's) during a streamed full write fails the write at its next
// run or at its end: it puts nothing in place, leaves no temporary, and the
// next write starts afresh and succeeds.
TEST_F(SemanticDeltaTest, AResetDuringAStreamedFullWriteFailsItAndPutsNoFileInPlace) {
  struct Case {
    const char* name;
    bool reset;  // otherwise the store saves its state file whole
    std::function<size_t(size_t runs)> at;  // the run after which, given how many a write has
  };
  const std::vector<Case> cases = {
      {"a reset in the lists' pass", true, [](size_t) { return size_t{2}; }},
      {"a reset in the vectors' pass", true, [](size_t runs) { return runs * 3 / 5; }},
      {"a reset after the last run", true, [](size_t runs) { return runs - 1; }},
      {"a save of the store's own in the codes' pass", false, [](size_t runs) { return runs / 2; }},
      {"a save of the store's own after the last run", false, [](size_t runs) { return runs - 1; }},
  };
  const WalPosition w{4, 512};
  SemanticStreamOptions options;
  options.chunk_entries = 9;
  size_t runs = 0;
  options.between_chunks = [&] { ++runs; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store().semantic_reset());
    insert_range_of(0, 150);
    save_full();
    runs = 0;
    ASSERT_TRUE(write_full(WalPosition{4, 256}, options).ok());
    const size_t at = c.at(runs);

    size_t run = 0;
    std::optional<Bytes> saved;  // the store's own file, when it saved one
    SemanticStreamOptions changing = options;
    changing.between_chunks = [&] {
      if (run++ != at) return;
      if (c.reset) {
        ASSERT_TRUE(store().semantic_reset());
      } else {
        remove(40);
        ASSERT_TRUE(store().semantic_save_state());
        auto bytes = read_file(file(kSemanticStateFile));
        ASSERT_TRUE(bytes.ok());
        saved = std::move(*bytes);
      }
    };
    auto written = write_full(w, changing);
    ASSERT_FALSE(written.ok()) << "the write went on past run " << at;
    EXPECT_NE(written.error().find(c.reset ? "reset" : "saved whole"), std::string::npos) << written.error();
    if (c.reset) {
      EXPECT_FALSE(fs::exists(file(kSemanticStateFile))) << "a file was put in place after the reset";
      EXPECT_EQ(store().size(), 0u);
    } else {
      ASSERT_TRUE(saved.has_value());
      auto bytes = read_file(file(kSemanticStateFile));
      ASSERT_TRUE(bytes.ok());
      EXPECT_TRUE(*bytes == *saved) << "the store's own file was replaced";
    }
    for (const std::string& name : folder_names()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    // After a reset no file holds the state; a save of the store's own
    // holds it (and the changes since are logged against it).
    EXPECT_EQ(store().semantic_change_log_state().complete, !c.reset);

    // The write ended: the next one begins afresh and writes the state.
    insert_range_of(500, 510);
    const SemanticPersist before = store().state();
    auto again = write_full(w, options);
    ASSERT_TRUE(again.ok()) << again.error();
    const SemanticPersist decoded = decoded_file();
    EXPECT_EQ(decoded.ids, before.ids);
    EXPECT_EQ(decoded.watermark, w);
  }
}

}  // namespace
}  // namespace brain_core
