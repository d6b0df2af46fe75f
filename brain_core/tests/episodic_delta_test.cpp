// Delta pieces of the episodic files: a full vector index file with the
// pieces gathered since applied (merged into a new file, or loaded into an
// index and saved) gives, byte for byte, the file a full save of the live
// index gives; the entry list's pieces give the live list; a piece that is
// not written is gathered again; a piece that does not fit is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/read_only_mapping.hpp"
#include "episodic/graph_changes.hpp"
#include "episodic/graph_file.hpp"
#include "episodic/index_file.hpp"
#include "episodic/store.hpp"
#include "episodic/vector_index.hpp"
#include "episodic_test_support.hpp"
#include "file_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace episodic_delta_test {

namespace fs = std::filesystem;

constexpr size_t kDeltaDim = 8;
// Level-0 links (count word, then 2M neighbours), the vector, the label.
constexpr size_t kDeltaElementBytes = 4 + 2 * EpisodicVectorIndex::kM * 4 + kDeltaDim * 4 + 8;

// An index, its full file as last written whole, and the piece payloads
// gathered (and committed) since.
class GraphChain {
 public:
  explicit GraphChain(const fs::path& dir) : dir_(dir), index_(std::move(EpisodicVectorIndex::create(kDeltaDim)).value()) {}

  EpisodicVectorIndex& index() { return index_; }

  void add(uint64_t key) { add_new_floats(key, 0); }
  void add_new_floats(uint64_t key, int round) {
    ASSERT_TRUE(index_.add(key, vector(key, round)).ok());
    rounds_[key] = round;
  }

  // The full file, written whole; the chain starts from it.
  void write_full() {
    ASSERT_TRUE(index_.save(full_path()).ok());
    index_.track_changes_from_now();
    pieces_.clear();
  }

  // The full file streamed in chunks of a few elements, `between(chunk)`
  // changing the index after each; the chain starts from it, with what
  // changed during the stream as its first piece. The file alone is a
  // graph that loads.
  void write_full_streamed(const std::function<void(size_t chunk)>& between) {
    size_t chunk = 0;
    const Bytes file = streamed_graph_file(index_, 40 * kDeltaElementBytes, [&] { between(chunk++); });
    ASSERT_FALSE(file.empty()) << "the stream failed";
    ASSERT_GT(chunk, 4u);
    ASSERT_TRUE(write_file_atomic(full_path(), file).ok());
    auto alone = parse_saved_graph(file, kDeltaDim);
    ASSERT_TRUE(alone.ok()) << alone.error();
    auto loaded = EpisodicVectorIndex::from_saved(*alone, kDeltaDim);
    ASSERT_TRUE(loaded.ok()) << "the full file alone: " << loaded.error();
    pieces_.clear();
    piece();
  }

  // What changed since the last piece, gathered and taken as written; its
  // buffer then serves the next gather, as a checkpoint's does.
  GraphPiece piece() {
    GraphPiece p = index_.gather_changes();
    index_.commit_changes(p);
    pieces_.push_back(p.payload);
    GraphPiece done = p;
    index_.recycle_changes(std::move(done));
    return p;
  }

  // The full file with every piece applied.
  Result<SavedGraphImage> merged_image(ReadOnlyMapping& base) {
    if (Status s = base.open(full_path()); !s.ok()) return fail(s.error());
    auto image = parse_saved_graph(base.bytes(), kDeltaDim);
    if (!image.ok()) return image;
    for (const Bytes& p : pieces_) {
      if (Status s = apply_graph_piece(*image, p); !s.ok()) return fail(s.error());
    }
    return image;
  }

  Bytes live_file() {
    const fs::path p = dir_ / "live.hnsw";
    EXPECT_TRUE(index_.save(p).ok());
    return file_bytes(p);
  }

  const std::vector<Bytes>& pieces() const { return pieces_; }
  // The floats the live index holds under `key`: the last ones it was given.
  std::vector<float> live_floats(uint64_t key) const {
    return vector(key, rounds_.contains(key) ? rounds_.at(key) : 0);
  }
  fs::path full_path() const { return dir_ / "full.hnsw"; }

  static std::vector<float> vector(uint64_t key, int round) {
    std::mt19937 rng(static_cast<uint32_t>(key * 131 + static_cast<uint64_t>(round)));
    std::normal_distribution<float> normal;
    std::vector<float> v(kDeltaDim);
    for (float& x : v) x = normal(rng);
    return v;
  }

 private:
  fs::path dir_;
  EpisodicVectorIndex index_;
  std::vector<Bytes> pieces_;
  std::map<uint64_t, int> rounds_;
};

SavedGraphHeader header_of(const Bytes& file) { return parse_saved_graph_header(file.data()); }

struct ChainCase {
  const char* name;
  // Changes the index between pieces; `piece` takes one.
  std::function<void(GraphChain&, const std::function<void()>& piece)> changes;
  // When set, the full file is streamed and this changes the index after
  // each of its chunks.
  std::function<void(GraphChain&, size_t chunk)> during_stream = {};
};

// Adds keys from `next` on until the graph's top level rises.
void add_until_a_new_top_level(GraphChain& c, uint64_t& next) {
  const int32_t top = header_of(c.live_file()).max_level;
  // Levels are drawn at random from a fixed seed: the first element
  // above the top level comes within a few thousand.
  while (header_of(c.live_file()).max_level == top) {
    ASSERT_LT(next, 30000u) << "no element rose above level " << top;
    for (uint64_t end = next + 50; next < end; ++next) c.add(next);
  }
}

// Between its chunks the stream of 300 elements (about 8 chunks of level-0
// blocks, then the upper-level parts) meets elements changed before their
// chunk and after it.
void no_more_pieces(GraphChain&, const std::function<void()>&) {}

const std::vector<ChainCase>& chain_cases() {
  static const std::vector<ChainCase> cases = {
      {"inserts only",
       [](GraphChain& c, const std::function<void()>& piece) {
         for (uint64_t k = 300; k < 600; ++k) c.add(k);
         piece();
         for (uint64_t k = 600; k < 700; ++k) c.add(k);
         piece();
       }},
      {"inserts and removals",
       [](GraphChain& c, const std::function<void()>& piece) {
         for (uint64_t k = 0; k < 300; k += 7) c.index().remove(k);
         for (uint64_t k = 300; k < 400; ++k) c.add(k);
         piece();
         for (uint64_t k = 300; k < 400; k += 3) c.index().remove(k);
         piece();
         // A removed key comes back with its own floats.
         c.add(7);
         piece();
       }},
      {"a re-added key with new floats",
       [](GraphChain& c, const std::function<void()>& piece) {
         c.add_new_floats(5, 1);
         c.add_new_floats(250, 1);
         piece();
         c.index().remove(17);
         c.add_new_floats(17, 2);  // removed, then back with other floats
         c.add_new_floats(5, 2);
         for (uint64_t k = 300; k < 320; ++k) c.add(k);
         c.add_new_floats(310, 1);  // new since the last piece, replaced again
         piece();
       }},
      {"a new top level",
       [](GraphChain& c, const std::function<void()>& piece) {
         uint64_t k = 300;
         add_until_a_new_top_level(c, k);
         piece();
         for (uint64_t end = k + 20; k < end; ++k) c.add(k);
         piece();
       }},
      {"growth past the capacity between pieces",
       [](GraphChain& c, const std::function<void()>& piece) {
         const uint64_t room = header_of(c.live_file()).max_elements;
         for (uint64_t k = 300; k < room + 100; ++k) c.add(k);
         ASSERT_GT(header_of(c.live_file()).max_elements, room);
         piece();
         c.index().remove(301);
         piece();
       }},
      {"full file streamed while inserts land between its chunks",
       [](GraphChain& c, const std::function<void()>& piece) {
         for (uint64_t k = 2000; k < 2030; ++k) c.add(k);
         piece();
       },
       [](GraphChain& c, size_t chunk) {
         for (uint64_t k = 1000 + chunk * 20, end = k + 20; k < end; ++k) c.add(k);
       }},
      {"full file streamed while removals land before and after their chunks",
       no_more_pieces,
       [](GraphChain& c, size_t chunk) {
         // Elements 0..39 are in the first chunk, 260..299 in the last.
         if (chunk == 0) {
           c.index().remove(3);
           c.index().remove(290);
         }
         if (chunk == 2) c.index().remove(150);
         if (chunk == 7) {
           c.index().remove(20);
           c.index().remove(295);
         }
       }},
      {"full file streamed while a key leaves before its chunk and comes back after it",
       no_more_pieces,
       [](GraphChain& c, size_t chunk) {
         // Back with the same floats, its level-0 list is the one it had
         // before it left: the file holds it with the removal mark, and
         // only its mark changed since the stream began.
         if (chunk == 0) c.index().remove(216);
         if (chunk == 6) c.add(216);
         if (chunk == 1) c.add_new_floats(10, 1);
         if (chunk == 3) c.add_new_floats(250, 1);
       }},
      {"full file streamed while a new top level and growth come between its chunks",
       [](GraphChain& c, const std::function<void()>& piece) {
         c.index().remove(5);
         piece();
       },
       [](GraphChain& c, size_t chunk) {
         if (chunk != 3) return;
         uint64_t k = 3000;
         add_until_a_new_top_level(c, k);
         c.index().remove(k - 1);
       }},
  };
  return cases;
}

class EpisodicGraphChain : public ::testing::TestWithParam<size_t> {};

TEST_P(EpisodicGraphChain, AFullFileWithItsPiecesIsTheLiveIndexsFile) {
  const ChainCase& k = chain_cases().at(GetParam());
  SCOPED_TRACE(k.name);
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 300; ++key) chain.add(key);
  if (k.during_stream) {
    chain.write_full_streamed([&](size_t chunk) { k.during_stream(chain, chunk); });
  } else {
    chain.write_full();
  }
  k.changes(chain, [&] { chain.piece(); });
  ASSERT_FALSE(chain.pieces().empty());
  const Bytes live = chain.live_file();

  // Merged into a new full file, as a rewrite does.
  ReadOnlyMapping base;
  auto image = chain.merged_image(base);
  ASSERT_TRUE(image.ok()) << image.error();
  auto merged = save_saved_graph(*image, dir.path() / "merged.hnsw");
  ASSERT_TRUE(merged.ok()) << merged.error();
  const Bytes merged_bytes = file_bytes(dir.path() / "merged.hnsw");
  EXPECT_TRUE(merged_bytes == live) << "merged " << merged_bytes.size() << " bytes, live " << live.size();
  EXPECT_EQ(merged->size, live.size());
  EXPECT_EQ(merged->crc, crc32(live));

  // Loaded into an index, then saved: with the floats copied, and as a
  // start loads it, with each element's floats read where the full file or
  // a piece holds them (`bytes` stands for what keeps those alive) until
  // share_vectors gives the ones no held buffer takes buffers of their own
  // and lets the bytes go.
  auto expect_as_live = [&](const EpisodicVectorIndex& index, const char* when) {
    SCOPED_TRACE(when);
    const fs::path saved = dir.path() / "loaded.hnsw";
    ASSERT_TRUE(index.save(saved).ok());
    EXPECT_TRUE(file_bytes(saved) == live);
    // The same graph answers the same.
    for (uint64_t key = 0; key < 40; ++key) {
      const std::vector<float> q = GraphChain::vector(key + 1000, 0);
      EXPECT_EQ(*index.search(q, 10), *chain.index().search(q, 10));
    }
  };
  auto copied = EpisodicVectorIndex::from_saved(*image, kDeltaDim);
  ASSERT_TRUE(copied.ok()) << copied.error();
  expect_as_live(*copied, "copied");

  auto bytes = std::make_shared<int>(0);
  auto in_place = EpisodicVectorIndex::from_saved(*image, kDeltaDim, nullptr, bytes);
  ASSERT_TRUE(in_place.ok()) << in_place.error();
  EXPECT_GT(bytes.use_count(), 1) << "the floats were copied";
  expect_as_live(*in_place, "in place");
  // Every other key has a held buffer with its floats; the rest are copied.
  std::map<uint64_t, SharedEmbedding> held;
  for (uint64_t key = 0; key < 1000; key += 2) {
    if (chain.index().contains(key)) held.emplace(key, SharedEmbedding(chain.live_floats(key)));
  }
  const size_t shared = in_place->share_vectors([&](uint64_t key) -> const SharedEmbedding* {
    auto it = held.find(key);
    return it == held.end() ? nullptr : &it->second;
  });
  EXPECT_GT(shared, 0u);
  EXPECT_EQ(bytes.use_count(), 1) << "the saved form's bytes are still read in place";
  expect_as_live(*in_place, "in place, then shared and copied");

  // The same in runs of 37 elements, the index used between runs (as the
  // workers do once a started engine answers): it answers as live
  // meanwhile, keeps the bytes until its last run, and shares as many.
  auto run_bytes = std::make_shared<int>(0);
  auto in_runs = EpisodicVectorIndex::from_saved(*image, kDeltaDim, nullptr, run_bytes);
  ASSERT_TRUE(in_runs.ok()) << in_runs.error();
  auto held_of = [&](uint64_t key) -> const SharedEmbedding* {
    auto it = held.find(key);
    return it == held.end() ? nullptr : &it->second;
  };
  size_t from = 0, shared_in_runs = 0, runs = 0;
  for (;;) {
    const EpisodicVectorIndex::SharedRun run = in_runs->share_vectors_from(from, 37, held_of);
    ++runs;
    shared_in_runs += run.shared;
    EXPECT_EQ(run.next, std::min(from + 37, in_runs->stored()));
    from = run.next;
    if (run.done) break;
    EXPECT_GT(run_bytes.use_count(), 1) << "let go of before the last run";
    if (runs == 2) expect_as_live(*in_runs, "between two runs");
  }
  EXPECT_EQ(from, in_runs->stored());
  EXPECT_GT(runs, 3u);
  EXPECT_EQ(shared_in_runs, shared);
  EXPECT_EQ(run_bytes.use_count(), 1) << "the saved form's bytes are still read in place";
  expect_as_live(*in_runs, "shared and copied in runs");
  const EpisodicVectorIndex::SharedRun past = in_runs->share_vectors_from(from + 100, 37, held_of);
  EXPECT_TRUE(past.done);
  EXPECT_EQ(past.shared, 0u);
}

INSTANTIATE_TEST_SUITE_P(EachChange, EpisodicGraphChain, ::testing::Range<size_t>(0, chain_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (char ch : std::string(chain_cases().at(info.param).name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(EpisodicGraphPieces, AnElementWhoseOnlyChangeIsItsLinksCostsItsLinks) {
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 2000; ++key) chain.add(key);
  chain.write_full();
  chain.add(5000);
  const GraphPiece p = chain.piece();
  const SavedGraphHeader h = header_of(chain.live_file());
  // The new element's block and upper links, and level-0 lists of the
  // neighbours that took it: never their whole blocks.
  const uint64_t links_changed = load_le64(p.payload.data() + 32);
  EXPECT_GT(links_changed, 0u);
  EXPECT_LE(links_changed, h.max_m0);
  EXPECT_EQ(load_le64(p.payload.data() + 48), 0u) << "no vector but the new one's";
  EXPECT_LT(p.payload.size(), 56 + h.bytes_per_element + 4 + 64 * h.upper_level_bytes() +
                                  links_changed * (4 + h.links0_bytes()) + 2 * 200);
}

TEST(EpisodicGraphPieces, NothingChangedGathersAnEmptyPieceAndAnUnwrittenPieceIsGatheredAgain) {
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 500; ++key) chain.add(key);
  chain.write_full();
  EXPECT_TRUE(chain.index().gather_changes().empty);

  chain.index().remove(3);
  chain.add_new_floats(9, 1);
  chain.add(900);
  const GraphPiece first = chain.index().gather_changes();
  ASSERT_FALSE(first.empty);
  chain.index().return_changes(first);  // its write failed
  const GraphPiece again = chain.index().gather_changes();
  EXPECT_EQ(again.payload, first.payload);
  chain.index().commit_changes(again);
  EXPECT_TRUE(chain.index().gather_changes().empty);
}

// A buffer handed back holds another piece's bytes: the gather that fills
// it must leave none of them.
TEST(EpisodicGraphPieces, APieceGatheredIntoAHandedBackBufferIsTheOneAFreshBufferGets) {
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 500; ++key) chain.add(key);
  chain.write_full();
  chain.index().remove(3);
  chain.add_new_floats(9, 1);
  for (uint64_t key = 900; key < 940; ++key) chain.add(key);
  const GraphPiece fresh = chain.index().gather_changes();
  ASSERT_FALSE(fresh.empty);
  chain.index().return_changes(fresh);

  GraphPiece old;
  old.payload.assign(2 * fresh.payload.size(), 0xAB);
  const uint8_t* buffer = old.payload.data();
  chain.index().recycle_changes(std::move(old));
  const GraphPiece again = chain.index().gather_changes();
  EXPECT_EQ(again.payload.data(), buffer) << "the handed-back buffer was not used";
  EXPECT_EQ(again.payload, fresh.payload);
}

// The room asked for ahead of a gather covers its piece, so the gather
// fills a buffer whose pages were touched before its hold.
TEST(EpisodicGraphPieces, TheRoomAskedForAheadOfAGatherHoldsItsPiece) {
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 500; ++key) chain.add(key);
  chain.write_full();
  for (uint64_t key = 1000; key < 1300; ++key) chain.add(key);
  chain.index().remove(7);
  const size_t want = chain.index().changes_room(300);
  ASSERT_GT(want, 0u);
  Bytes room(want);
  const uint8_t* buffer = room.data();
  chain.index().offer_changes_room(std::move(room));
  GraphPiece piece = chain.index().gather_changes();
  EXPECT_EQ(piece.payload.data(), buffer);
  EXPECT_LE(piece.payload.size(), want);
  const size_t piece_bytes = piece.payload.size();
  chain.index().commit_changes(piece);
  chain.index().recycle_changes(std::move(piece));
  // Asked for by what the last piece took for each new element (its older
  // elements' links included): the room for a hundred times as many holds a
  // hundred times that piece.
  EXPECT_GE(chain.index().changes_room(30000), 100 * piece_bytes);
  // Once a buffer as large as asked for is kept, none is asked for.
  chain.index().offer_changes_room(Bytes(chain.index().changes_room(300)));
  EXPECT_EQ(chain.index().changes_room(300), 0u);
  EXPECT_GT(chain.index().changes_room(3000), 0u);
}

TEST(EpisodicGraphPieces, APieceThatDoesNotFitIsRefusedAndChangesNothing) {
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 300; ++key) chain.add(key);
  chain.write_full();
  for (uint64_t key = 300; key < 320; ++key) chain.add(key);
  chain.piece();
  for (uint64_t key = 320; key < 330; ++key) chain.add(key);
  chain.index().remove(4);
  chain.piece();
  ReadOnlyMapping base;
  ASSERT_TRUE(base.open(chain.full_path()).ok());
  auto image = parse_saved_graph(base.bytes(), kDeltaDim);
  ASSERT_TRUE(image.ok());
  const std::vector<SavedGraphElement> before = image->elements;

  struct Case {
    const char* name;
    Bytes payload;
    const char* why;
  };
  Bytes cut = chain.pieces()[0];
  cut.resize(cut.size() - 9);
  Bytes bad_id = chain.pieces()[1];
  std::vector<Case> cases = {
      {"the second piece before the first", chain.pieces()[1], "follows 320 elements"},
      {"cut short", cut, "damaged"},
      {"shorter than its header", Bytes(20, 0), "shorter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = apply_graph_piece(*image, c.payload);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(c.why), std::string::npos) << s.error();
    EXPECT_EQ(image->head.count, 300u);
    EXPECT_EQ(image->elements.size(), before.size());
  }
}

// A scan compared the graph with the written state of its time: once a
// piece is committed after it, a gather never takes it, though the graph
// did not change since; nor once the graph grew.
TEST(EpisodicGraphPieces, AScanOfAnEarlierWrittenStateOrGraphIsNotTaken) {
  TempDir dir;
  GraphChain chain(dir.path());
  for (uint64_t key = 0; key < 200; ++key) chain.add(key);
  chain.write_full();
  for (uint64_t key = 200; key < 220; ++key) chain.add(key);
  GraphScan before_commit = chain.index().scan_changes();
  chain.piece();
  EXPECT_FALSE(chain.index().gather_changes(&before_commit).scan_taken);

  GraphScan before_growth = chain.index().scan_changes();
  chain.add(220);
  GraphPiece piece = chain.index().gather_changes(&before_growth);
  EXPECT_FALSE(piece.scan_taken);
  EXPECT_EQ(piece.header.count, 221u);

  GraphScan now = chain.index().scan_changes();
  EXPECT_TRUE(chain.index().gather_changes(&now).scan_taken);
}

// ---- The entry list's pieces.

class EpisodicEntryPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    EpisodicOptions o;
    o.embedding_dim = 4;
    o.clock = clock_;
    auto s = open_episodic_store(dir_.path() / "episodic.dat", dir_.path() / "episodic.idx",
                                 dir_.path() / "episodic.hnsw", o, 1 << 20);
    ASSERT_TRUE(s.ok()) << s.error();
    store_.emplace(std::move(*s));
  }
  EpisodicStore& store() { return *store_; }
  void insert(uint32_t n, const std::string& text = "") {
    clock_->set_micros(1000 + n);
    const float x = static_cast<float>(n);
    ASSERT_TRUE(episodic_insert(store(), episodic_test_id(n), 0.5f, std::vector<float>{x, 1, -x, 0},
                                to_bytes(text.empty() ? "payload " + std::to_string(n) : text))
                    .ok());
  }
  // The written state: what a checkpoint's streamed full write leaves.
  std::vector<EpisodicIndexEntry> copy() {
    const StreamedStore streamed = streamed_store(store());
    EXPECT_FALSE(streamed.graph.empty());
    return *decode_episodic_index(streamed.entries);
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<EpisodicStore> store_;
};

TEST_F(EpisodicEntryPieces, ThePiecesGiveTheLiveListWhateverChangedIt) {
  for (uint32_t n = 0; n < 40; ++n) insert(n);
  std::vector<EpisodicIndexEntry> written = copy();
  const std::vector<std::function<void()>> rounds = {
      [&] { for (uint32_t n = 40; n < 50; ++n) insert(n); },
      // A removal moves the last entry into the removed one's place.
      [&] {
        ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(3)));
        ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(49)));
      },
      // A memory put again keeps its place with a new slot.
      [&] { insert(10, "put again"); },
      // Removals past the written length and appends after them.
      [&] {
        for (uint32_t n = 50; n < 55; ++n) insert(n);
        for (uint32_t n = 50; n < 55; ++n) ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(n)));
        ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(0)));
      },
  };
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    rounds[r]();
    const EpisodicChanges changes = episodic_gather_changes(store());
    ASSERT_TRUE(changes.entries_changed);
    ASSERT_TRUE(apply_episodic_entries_piece(written, changes.entries).ok());
    episodic_commit_changes(store(), changes);
    EXPECT_EQ(encode_episodic_index(written), encode_episodic_index(store().entries()));
    // Only what changed: a few entries, never the list.
    EXPECT_LT(changes.entries.size(), 16 + 44 * 12u);
  }
}

TEST_F(EpisodicEntryPieces, ASearchAloneChangesNothingAndAnUnwrittenPieceIsGatheredAgain) {
  for (uint32_t n = 0; n < 20; ++n) insert(n);
  std::vector<EpisodicIndexEntry> written = copy();
  clock_->set_micros(99999);
  ASSERT_TRUE(episodic_search(store(), std::vector<float>{3, 1, -3, 0}, 5).ok());
  EXPECT_TRUE(episodic_gather_changes(store()).empty()) << "access times alone are not a change";

  insert(30);
  ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(2)));
  const EpisodicChanges lost = episodic_gather_changes(store());
  episodic_return_changes(store(), lost);
  const EpisodicChanges again = episodic_gather_changes(store());
  ASSERT_TRUE(apply_episodic_entries_piece(written, again.entries).ok());
  episodic_commit_changes(store(), again);
  std::vector<EpisodicIndexEntry> live = store().entries();
  // The search's access times are the live list's own.
  for (size_t i = 0; i < live.size(); ++i) live[i].last_accessed = written[i].last_accessed;
  EXPECT_EQ(encode_episodic_index(written), encode_episodic_index(live));
  EXPECT_TRUE(episodic_gather_changes(store()).empty());
}

// A checkpoint compares the graph with its written state before it takes
// the store's lock (a scan), and the gather under the lock takes what the
// scan found only when nothing changed the graph in between. Round after
// round, with changes before each scan and one kind of step between it and
// the gather: the written file with the pieces applied is the live index's
// file, byte for byte, whether the scan was taken or not.
TEST_F(EpisodicEntryPieces, AScanMadeAheadIsTakenOnlyWhenTheGraphDidNotChangeAfterIt) {
  for (uint32_t n = 0; n < 60; ++n) insert(n);
  const Bytes written = streamed_store(store()).graph;
  std::vector<Bytes> pieces;
  pieces.push_back(episodic_gather_changes(store()).graph.payload);  // what changed during the stream: nothing
  auto image = parse_saved_graph(written, 4);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_TRUE(apply_graph_piece(*image, pieces.back()).ok());

  struct Case {
    const char* between;
    std::function<void()> step;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true},
      {"a search", [&] { ASSERT_TRUE(episodic_search(store(), std::vector<float>{3, 1, -3, 0}, 5).ok()); }, true},
      {"an insert", [&] { insert(500); }, false},
      {"a removal", [&] { ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(7))); }, false},
      {"a memory put again", [&] { insert(12, "put again"); }, false},
  };
  uint32_t next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("between the scan and the gather: ") + c.between);
    for (int i = 0; i < 5; ++i) insert(next++);
    ASSERT_TRUE(*episodic_remove(store(), episodic_test_id(next - 3)));
    EpisodicChangeScan scan = episodic_scan_begin(store());
    scan.run();
    ASSERT_TRUE(scan.made());
    c.step();
    EpisodicChanges changes = episodic_gather_changes(store(), &scan);
    EXPECT_EQ(changes.graph.scan_taken, c.taken);
    pieces.push_back(changes.graph.payload);
    ASSERT_TRUE(apply_graph_piece(*image, pieces.back()).ok());
    episodic_commit_changes(store(), changes);

    const fs::path live = dir_.path() / "live.hnsw", merged = dir_.path() / "merged.hnsw";
    ASSERT_TRUE(store().vector_index().save(live).ok());
    ASSERT_TRUE(save_saved_graph(*image, merged).ok());
    EXPECT_TRUE(file_bytes(merged) == file_bytes(live)) << "the pieces do not give the live graph";
  }

}

TEST(EpisodicEntryPiecesRefused, APieceThatLeavesAnAppendedEntryUnsetIsRefused) {
  std::vector<EpisodicIndexEntry> list(3);
  Bytes piece(16, 0);
  store_le64(piece.data(), 5);  // two appended entries, none listed
  const std::vector<EpisodicIndexEntry> before = list;
  Status s = apply_episodic_entries_piece(list, piece);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(list, before);
}

}  // namespace episodic_delta_test
}  // namespace brain_core
