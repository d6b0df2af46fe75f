// Delta chains: the pieces a reader takes, where it stops and why, and the
// mark that names a delta file's valid length.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "file_test_support.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/snapshot_mark.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// Builds delta files piece by piece with append_delta_piece, damages or restarts them, and checks
// what read_delta_chain still takes. The fixture's valid_ plays the part of the marked length:
// append() writes there and then moves it to the returned end, while sequence_ numbers the pieces
// from 1. A test that starts a file over must reset both, and ends_ too where it is used. The last
// two tests need no fixture: they cover the rewrite policy and the mark that stores a delta file's
// length.
class DeltaFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("delta_file_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "tier.bin.delta";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Appends a piece whose payload is `text`, at the chain's valid length.
  void append(const std::string& text, WalPosition w, DeltaBase base = kBase) {
    const Bytes payload(text.begin(), text.end());
    const ByteView parts[] = {ByteView(payload)};
    auto at = append_delta_piece(path_, valid_, base, ++sequence_, w, parts);
    ASSERT_TRUE(at.ok()) << at.error();
    ends_.push_back(*at);
    valid_ = *at;
  }

  std::vector<std::string> payloads(const DeltaChain& chain) {
    std::vector<std::string> out;
    for (const DeltaPiece& p : chain.pieces) out.emplace_back(p.payload.begin(), p.payload.end());
    return out;
  }

  // The full file that the pieces extend. The reader is given the same value and refuses a piece
  // written for another.
  static constexpr DeltaBase kBase{1000, 0xABCD};
  fs::path dir_, path_;
  uint64_t valid_ = 0, sequence_ = 0;
  std::vector<uint64_t> ends_;  // the valid length after each piece
};

TEST_F(DeltaFileTest, ChainStopsAtTheFirstRefusedPiece) {
  struct Case {
    std::string name;
    std::function<void(DeltaFileTest&)> damage;
    size_t taken;
    std::string why;  // a part of `stopped`; empty when every piece is taken
  };
  // Each damage leaves a prefix of the three pieces readable. Cutting 3 bytes off the end, for
  // instance, reaches only into the 5 payload bytes of "three", so its header still reads and the
  // reason is a torn payload, with 2 pieces taken.
  const std::vector<Case> cases = {
      {"whole", [](DeltaFileTest&) {}, 3, ""},
      {"torn last piece",
       [](DeltaFileTest& t) { fs::resize_file(t.path_, t.ends_[2] - 3); }, 2, "torn payload"},
      {"flipped payload byte in the middle piece",
       [](DeltaFileTest& t) {
         Bytes b = file_bytes(t.path_);
         // The middle piece begins at ends_[0]. Skipping the overhead lands on its payload, and
         // one more byte picks the 'w' of "two".
         b[t.ends_[0] + kDeltaPieceOverhead + 1] ^= 0x40;
         write_bytes(t.path_, b);
       },
       1, "payload checksum mismatch"},
      {"flipped header byte in the first piece",
       [](DeltaFileTest& t) {
         Bytes b = file_bytes(t.path_);
         b[20] ^= 0x01;
         write_bytes(t.path_, b);
       },
       0, "header checksum mismatch"},
      {"missing file", [](DeltaFileTest& t) { fs::remove(t.path_); }, 0, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    valid_ = sequence_ = 0;
    ends_.clear();
    append("one", WalPosition{1, 100});
    append("two", WalPosition{1, 200});
    // Has the same watermark as "two" on purpose: equal positions may follow each other, only an
    // earlier one is refused.
    append("three", WalPosition{1, 200});
    c.damage(*this);
    // valid_ is still the length before the damage, so the reader is promised more than it can use
    // and has to find the damage itself.
    auto chain = read_delta_chain(path_, valid_, kBase, WalPosition{1, 50}, WalPosition{1, 300});
    // Damage, even a missing file, is not an error of the call: it yields a shorter chain with the
    // reason in `stopped`.
    ASSERT_TRUE(chain.ok()) << chain.error();
    const std::vector<std::string> all = {"one", "two", "three"};
    EXPECT_EQ(payloads(*chain), std::vector<std::string>(all.begin(), all.begin() + c.taken));
    // The taken length is the end of the last piece taken: with 2 taken it is ends_[1]. With none
    // taken there is no such entry, so 0 is expected.
    EXPECT_EQ(chain->taken_length, c.taken == 0 ? 0 : ends_[c.taken - 1]);
    // Needs its own branch, because find("") succeeds on any text and would let an unexpected
    // reason pass.
    if (c.why.empty()) {
      EXPECT_EQ(chain->stopped, "");
    } else {
      EXPECT_NE(chain->stopped.find(c.why), std::string::npos) << chain->stopped;
    }
  }
}

TEST_F(DeltaFileTest, PiecesThatDoNotFollowAreRefused) {
  struct Case {
    std::string name;
    DeltaBase second_base;
    WalPosition second_w;
    std::optional<WalPosition> until;
    std::string why;
  };
  // The second piece is intact in each case and only its base or watermark is varied. Positions
  // compare by their first number before their second, so {2, 10} lies past {1, 300}. With no
  // known end of the log there is no upper bound, and the same piece is taken.
  const std::vector<Case> cases = {
      {"of another full file", DeltaBase{1000, 0xABCE}, {1, 200}, WalPosition{1, 300}, "another full file"},
      {"of a later watermark than the log holds", kBase, {2, 10}, WalPosition{1, 300}, "past the log's end"},
      {"of an earlier watermark than its predecessor", kBase, {1, 90}, WalPosition{1, 300}, "lies before"},
      {"of a later watermark with the log's end unknown", kBase, {2, 10}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    valid_ = sequence_ = 0;
    ends_.clear();
    append("one", WalPosition{1, 100});
    // The append succeeds even for a piece that does not follow; the order is judged on reading.
    append("two", c.second_w, c.second_base);
    auto chain = read_delta_chain(path_, valid_, kBase, WalPosition{1, 50}, c.until);
    ASSERT_TRUE(chain.ok()) << chain.error();
    if (c.why.empty()) {
      EXPECT_EQ(chain->pieces.size(), 2u);
    } else {
      EXPECT_EQ(payloads(*chain), std::vector<std::string>{"one"});
      EXPECT_NE(chain->stopped.find(c.why), std::string::npos) << chain->stopped;
    }
  }
}

TEST_F(DeltaFileTest, AFirstPieceBeforeTheFullFilesWatermarkIsRefused) {
  append("one", WalPosition{1, 100});
  // The first piece has no predecessor, so it is measured against the full file's watermark: {1,
  // 100} lies before {1, 150}.
  auto chain = read_delta_chain(path_, valid_, kBase, WalPosition{1, 150}, std::nullopt);
  ASSERT_TRUE(chain.ok());
  EXPECT_TRUE(chain->pieces.empty());
  EXPECT_NE(chain->stopped.find("lies before"), std::string::npos);
}

TEST_F(DeltaFileTest, AnUnmarkedAppendIsIgnoredThenCut) {
  append("one", WalPosition{1, 100});
  const uint64_t marked = valid_;
  append("lost", WalPosition{1, 200});  // written, but its mark never was
  // Winding both counters back puts the writer where the last mark left it, while the bytes of
  // "lost" still lie in the file behind the marked length.
  valid_ = marked;
  --sequence_;
  auto before = read_delta_chain(path_, marked, kBase, WalPosition{1, 0}, std::nullopt);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(payloads(*before), std::vector<std::string>{"one"});
  EXPECT_EQ(before->stopped, "");

  append("two", WalPosition{1, 300});
  // "two" is one byte shorter than "lost", so writing over it without cutting the file would leave
  // a stray byte and a larger size.
  EXPECT_EQ(fs::file_size(path_), valid_);
  auto after = read_delta_chain(path_, valid_, kBase, WalPosition{1, 0}, std::nullopt);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(payloads(*after), (std::vector<std::string>{"one", "two"}));
}

// A loader may keep the pieces' bytes where they lie in its mapping of the
// file: a file begun again after a full save is a new one, so those bytes
// stay readable (cut in place, reading them would fault) and unchanged.
TEST_F(DeltaFileTest, AFileBegunAgainLeavesAMappingOfTheOldOneAsItWas) {
  const std::string big(20000, 'x');  // pieces over several pages
  append("one" + big, WalPosition{1, 100});
  append("two" + big, WalPosition{1, 200});
  auto kept = read_delta_chain(path_, valid_, kBase, WalPosition{1, 0}, std::nullopt);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->pieces.size(), 2u);

  valid_ = 0;
  sequence_ = 0;
  // Appending at length 0 begins a new file under the same path, here for another full file, hence
  // the new base.
  append("new", WalPosition{1, 300}, DeltaBase{2000, 0x1234});
  EXPECT_EQ(fs::file_size(path_), valid_);
  EXPECT_EQ(payloads(*kept), (std::vector<std::string>{"one" + big, "two" + big}));
  auto fresh = read_delta_chain(path_, valid_, DeltaBase{2000, 0x1234}, WalPosition{1, 0}, std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(payloads(*fresh), std::vector<std::string>{"new"});
}

TEST_F(DeltaFileTest, AppendRefusesAFileShorterThanItsMark) {
  append("one", WalPosition{1, 100});
  fs::resize_file(path_, valid_ - 1);
  const Bytes payload{1, 2, 3};
  const ByteView parts[] = {ByteView(payload)};
  // Sequence and watermark would follow correctly, so the missing byte is the one thing left to
  // refuse. A longer file is cut to its mark, but a shorter one has lost bytes that the mark
  // counts.
  EXPECT_FALSE(append_delta_piece(path_, valid_, kBase, 2, WalPosition{1, 200}, parts).ok());
}

TEST_F(DeltaFileTest, PayloadInPartsReadsAsOne) {
  const Bytes a{1, 2}, b{}, c{3, 4, 5};
  const ByteView parts[] = {ByteView(a), ByteView(b), ByteView(c)};
  auto at = append_delta_piece(path_, 0, kBase, 1, WalPosition{1, 1}, parts);
  ASSERT_TRUE(at.ok());
  // The overhead is paid once for the piece, not for each part: 2 + 0 + 3 payload bytes, the empty
  // part adding nothing.
  EXPECT_EQ(*at, kDeltaPieceOverhead + 5);
  auto chain = read_delta_chain(path_, *at, kBase, WalPosition{}, std::nullopt);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->pieces.size(), 1u);
  EXPECT_EQ(Bytes(chain->pieces[0].payload.begin(), chain->pieces[0].payload.end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(DeltaPolicyTest, RewriteIsDueAtTheShareOrUnderTheFloor) {
  // A share of 1.0 and a floor of 1000. With no delta bytes nothing is due, even under the floor;
  // 10 + 5 is below 1000 and is due; at 5000 the delta must reach 5000 x 1.0, so 4999 is not
  // enough.
  const DeltaPolicy policy{1.0, 1000};
  EXPECT_FALSE(policy.rewrite_due(10, 0));
  EXPECT_TRUE(policy.rewrite_due(10, 5));        // under the floor together
  EXPECT_FALSE(policy.rewrite_due(5000, 4999));  // below the share
  EXPECT_TRUE(policy.rewrite_due(5000, 5000));
  EXPECT_TRUE((DeltaPolicy{0.5, 0}.rewrite_due(5000, 2500)));
}

TEST(SnapshotMarkDeltas, RoundTripAndOlderLayout) {
  const fs::path dir = fs::temp_directory_path() / ("snapshot_mark_deltas_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SnapshotMark with{WalPosition{3, 77}, {SnapshotFile{"full.bin", 10, 0x1234}}, {SnapshotDelta{"full.bin.delta", 640}}};
  ASSERT_TRUE(write_snapshot_mark(dir / "a.mark", with).ok());
  auto read = read_snapshot_mark(dir / "a.mark");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, with);
  ASSERT_NE(find_snapshot_delta(*read, "full.bin.delta"), nullptr);
  EXPECT_EQ(find_snapshot_delta(*read, "full.bin.delta")->valid_length, 640u);
  EXPECT_EQ(find_snapshot_delta(*read, "other"), nullptr);

  // A mark without deltas keeps the first layout, byte for byte.
  SnapshotMark without{WalPosition{3, 77}, {SnapshotFile{"full.bin", 10, 0x1234}}, {}};
  ASSERT_TRUE(write_snapshot_mark(dir / "b.mark", without).ok());
  const Bytes b = file_bytes(dir / "b.mark");
  // Byte 4 tells the layouts apart: it stays 1 as long as the mark lists no deltas.
  EXPECT_EQ(b[4], 1);
  auto back = read_snapshot_mark(dir / "b.mark");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, without);

  // A torn delta list is refused.
  Bytes torn = file_bytes(dir / "a.mark");
  // The cut falls in the delta list at the end of the mark. The reader must fail here and not
  // return the mark with its deltas dropped.
  torn.resize(torn.size() - 6);
  write_bytes(dir / "c.mark", torn);
  EXPECT_FALSE(read_snapshot_mark(dir / "c.mark").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brain_core
