// The semantic state's pieces: the full file read back and the pieces taken
// since applied in order give, byte for byte, the file a full save of the
// live store writes (appends only, appends and removals, before and after
// training, bulk upserts, an id stored twice); a training between pieces
// makes the next one a full file; a piece that does not follow the state is
// refused whole.
#include <gtest/gtest.h>

#include <functional>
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

  // The full path: a copy, stamped, written; pieces follow it again.
  SemanticStore::StateCopy copy = store().semantic_copy_state();
  insert_range_of(70, 75);  // after the copy: stays in the log
  ASSERT_TRUE(store().semantic_stamp_copy(copy, WalPosition{1, 1000}).ok());
  auto written = write_semantic_state(file(kSemanticStateFile), copy.state);
  ASSERT_TRUE(written.ok());
  store().semantic_full_written(copy.files_epoch, *written);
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

}  // namespace
}  // namespace brain_core
