// The word index saved with the checkpoints and read back at start: what a
// start finds by words is what the engine found before it stopped, whether
// the saved index was used (its pieces and the log's tail after it) or
// refused (torn, changed, of another watermark, made under another
// configuration, missing) and built from the maps again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "log_capture.hpp"
#include "mas/change/associate.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/word_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/views.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "mas/snapshot/word_snapshot_file.hpp"
#include "mas/write/word_upkeep.hpp"
#include "mas_test_support.hpp"
#include "semantic/hash_embedding.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// Each memory of an index: its user, its marks and its stems' texts.
using IndexDump = std::map<MemoryId, std::tuple<std::optional<std::string>, uint8_t, std::vector<std::string>>>;

IndexDump dump(const WordIndex& index) {
  IndexDump out;
  const std::vector<std::string_view> users = index.user_texts();
  index.each_memory_by_id([&](const MemoryId& id, uint32_t user, uint8_t marks, std::span<const uint32_t> stems) {
    std::vector<std::string> texts;
    for (uint32_t n : stems) texts.emplace_back(index.stem_text(n));
    std::sort(texts.begin(), texts.end());
    std::optional<std::string> owner;
    if (user != 0) owner = std::string(users[user]);
    out.emplace(id, std::make_tuple(owner, marks, texts));
  });
  return out;
}

// Writes `index` as a whole word index file at `path`.
Status write_index_file(const WordIndex& index, const fs::path& path) {
  words_file::Writer writer;
  if (auto s = writer.open(path, words_file::Header{}); !s) return s;
  Status written;
  index.each_memory_by_id([&](const MemoryId& i, uint32_t user, uint8_t marks, std::span<const uint32_t> numbers) {
    std::vector<uint32_t> stems;
    for (uint32_t n : numbers) stems.push_back(writer.stem(index.stem_text(n)));
    const std::string_view owner = index.user_texts()[user];
    const uint32_t u = writer.user(user == 0 ? std::nullopt : std::optional<std::string_view>(owner));
    if (written) written = writer.memory(i, u, marks, stems);
  });
  if (!written) return written;
  if (auto file = writer.finish(); !file) return fail(file.error());
  return writer.commit();
}

// The ids that hold `stem`, with a user or not, sorted.
std::vector<MemoryId> holders(const WordIndex& index, const std::string& stem, const std::optional<std::string>& user) {
  std::vector<MemoryId> out;
  for (const WordMatch& m : index.find(index.stem_numbers(std::vector<std::string>{stem}), user)) out.push_back(m.id);
  std::sort(out.begin(), out.end());
  return out;
}

// Words of the memories the histories below store, as queries.
const std::vector<std::string> kVocabulary = {
    "lighthouse", "keeper", "harbour", "master", "ferry",  "bergen",   "granite", "orchard", "violin",
    "glacier",    "passport", "drawer", "city",  "oslo",   "tromso",   "kettle",  "copper",  "meadow",
    "island",     "number"};

// The warnings about the word index (other tiers may say theirs: a profile
// fact rewritten in the tail refuses the semantic state's snapshot).
std::vector<CapturedLog> word_warnings(const std::vector<CapturedLog>& records) {
  std::vector<CapturedLog> out;
  for (const CapturedLog& r : records) {
    if (r.level >= spdlog::level::warn && r.message.find("word index") != std::string::npos) out.push_back(r);
  }
  return out;
}

std::string joined(const std::vector<CapturedLog>& records) {
  std::string out;
  for (const CapturedLog& r : records) out += r.message + "\n";
  return out;
}

bool said(const std::vector<CapturedLog>& records, const std::string& needle) {
  return std::any_of(records.begin(), records.end(),
                     [&](const CapturedLog& r) { return r.message.find(needle) != std::string::npos; });
}

constexpr const char* kReadBack = "read from brain.words.snap";

// An engine over a folder that holds personal data (an archive key is
// set), whose checkpoints append pieces unless a test asks otherwise.
struct SavedWords {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  BrainConfig config;
  DeltaPolicy policy{100.0, 0};
  std::shared_ptr<MasEngine> engine;
  fs::path log_folder;

  SavedWords() : config(small_config(dir.path())) {
    config.episodic_mmap_size_bytes = 1 << 20;
    config.archive_key = std::string(64, 'a');
    config.pii_strip_l0 = true;
    open();
  }
  ~SavedWords() {
    if (engine) mas_wait_pending_writes(*engine);
  }
  void open() {
    auto made = mas_new(config, clock);
    ASSERT_TRUE(made) << made.error();
    engine = *made;
    log_folder = fs::path(engine->config.wal_path).parent_path();
    engine->recall_leaves_records = true;
    engine->delta_policy = policy;
  }
  void close() {
    mas_wait_pending_writes(*engine);
    engine.reset();
  }
  void reopen() {
    close();
    open();
  }
  // Opens the closed engine, which reads the saved index with no warning
  // about it and holds `expected`.
  void open_reading_the_saved_index(const IndexDump& expected) {
    LogCapture capture(module_logger("brain_core::mas"));
    open();
    const std::vector<CapturedLog> records = capture.records();
    EXPECT_TRUE(said(records, kReadBack)) << joined(records);
    EXPECT_TRUE(word_warnings(records).empty()) << joined(records);
    EXPECT_EQ(words(), expected);
  }
  fs::path beside_log(const std::string& name) const { return log_folder / name; }

  // Half of the memories with a client's vector, half with the stand-in
  // (the hash embedding of the text).
  MemoryId store(const std::string& text, std::optional<std::string> user = "alice",
                 std::vector<std::string> tags = {}) {
    std::vector<float> vector = hash_embedding(text, kDim);
    if (++stored_ % 2 == 0) vector = axis(stored_ % kDim);
    MemoryInput in = input(text, vector);
    in.user_id = std::move(user);
    in.tags = std::move(tags);
    auto id = mas_store_allow_duplicates(*engine, std::move(in));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : MemoryId{};
  }
  void checkpoint() {
    mas_wait_pending_writes(*engine);
    ASSERT_TRUE(mas_checkpoint(*engine));
  }

  IndexDump words() {
    mas_wait_pending_writes(*engine);
    return engine->words.read([](const WordIndex& index) { return dump(index); });
  }
  // The index a build from the maps gives (which then stands in the engine).
  IndexDump built() {
    rebuild_word_index(*engine);
    return words();
  }
  // What recall finds by each word of the vocabulary alone (no vector tier
  // answers: the query has no embedding and a time bound past every memory).
  std::vector<std::set<MemoryId>> finds() {
    mas_wait_pending_writes(*engine);
    std::vector<std::set<MemoryId>> out;
    for (const std::string& word : kVocabulary) {
      RecallQuery q;
      q.text = word;
      q.k = 50;
      q.created_after = std::numeric_limits<int64_t>::max();
      auto hits = mas_recall(*engine, std::move(q));
      EXPECT_TRUE(hits) << hits.error();
      std::set<MemoryId> ids;
      if (hits) {
        for (const RecallHit& h : *hits) ids.insert(h.id);
      }
      out.push_back(std::move(ids));
    }
    return out;
  }

  // Stores, an update, a forget, personal data and a profile fact rewritten
  // in place, checkpointed twice (a full file, then a piece), then a tail
  // the log alone holds: a store, an update, a forget and a rewrite.
  // `between` runs after the first checkpoint.
  void write_history(const std::function<void()>& between = {}) {
    const MemoryId keeper = store("the lighthouse keeper");
    const MemoryId wall = store("the harbour wall of granite", "bob");
    store("my passport number is in the drawer", "alice", {"pii:passport"});
    store("the passport office opens at nine", std::nullopt);
    auto fact = mas_upsert_profile_fact(*engine, "alice", "city", "Oslo", std::nullopt, std::nullopt,
                                        hash_embedding("Oslo", kDim));
    ASSERT_TRUE(fact);
    for (int i = 0; i < 30; ++i) store("meadow note number " + std::to_string(i), "carol");
    checkpoint();
    if (between) between();
    ASSERT_TRUE(mas_update(*engine, keeper, json(R"({"content": "the harbour master"})")));
    ASSERT_TRUE(mas_forget_default(*engine, wall, "test"));
    const MemoryId ferry = store("the ferry to Bergen");
    checkpoint();
    // The tail.
    const MemoryId kettle = store("a copper kettle on the island", "bob");
    store("an orchard beside the glacier");
    ASSERT_TRUE(mas_update(*engine, kettle, json(R"({"content": "a copper kettle in the meadow"})")));
    ASSERT_TRUE(mas_forget_default(*engine, ferry, "test"));
    ASSERT_TRUE(mas_upsert_profile_fact(*engine, "alice", "city", "Tromso", std::nullopt, std::nullopt,
                                        hash_embedding("Tromso", kDim)));
    mas_wait_pending_writes(*engine);
  }

 private:
  size_t stored_ = 0;
};


void copy_aside(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  if (fs::exists(from)) fs::copy_file(from, to);
}

// The files of a snapshot beside the log (the file, its mark, its pieces),
// kept aside and put back.
struct KeptFiles {
  std::vector<fs::path> files;
  fs::path folder;
  void keep(const fs::path& log_folder, const char* stem) {
    folder = log_folder / "kept";
    fs::create_directories(folder);
    for (const char* suffix : {"", ".mark", ".delta"}) {
      const fs::path file = log_folder / (std::string(stem) + suffix);
      files.push_back(file);
      copy_aside(file, folder / file.filename());
    }
  }
  void put_back() const {
    for (const fs::path& file : files) put_back(file.filename().string());
  }
  void put_back(const std::string& name) const {
    const fs::path file = files.front().parent_path() / name;
    fs::remove(file);
    if (fs::exists(folder / name)) fs::copy_file(folder / name, file);
  }
};

// A full file and pieces read back in one pass give the index that putting
// and erasing each piece's changes over the file's gives: a change to a
// file's memory, an erased one, an id changed by two pieces (the later
// holds), stems and users new in a piece, ids before and after the file's.
TEST(MasWordSnapshotFile, AFileAndItsPiecesReadInOnePassAreTheFileWithEachPieceApplied) {
  auto id = [](uint8_t n) {
    MemoryId out;
    out.bytes.fill(0);
    out.bytes[15] = n;
    return out;
  };
  auto put = [](MemoryId i, std::optional<std::string> user, std::vector<std::string> stems, uint8_t marks = 0) {
    words_file::Change c;
    c.id = i;
    c.user = std::move(user);
    c.marks = marks;
    c.stems = std::move(stems);
    return c;
  };
  auto erase = [](MemoryId i) {
    words_file::Change c;
    c.id = i;
    c.erased = true;
    return c;
  };
  WordIndex walked;
  walked.put(id(10), "alice", std::vector<std::string>{"harbour", "granit"}, 0);
  walked.put(id(20), "bob", std::vector<std::string>{"lighthous", "keeper"}, WordIndex::kWordsKeptOut);
  walked.put(id(30), std::nullopt, std::vector<std::string>{"orchard"}, 0);
  walked.put(id(40), "alice", std::vector<std::string>{"ferri", "bergen"}, WordIndex::kStandInVector);

  TempDir dir;
  const fs::path path = dir.path() / "brain.words.snap";
  ASSERT_TRUE(write_index_file(walked, path));

  const std::vector<std::vector<words_file::Change>> pieces = {
      {put(id(5), "carol", {"violin", "harbour"}), put(id(20), "bob", {"kettl", "copper"}), erase(id(30))},
      {erase(id(5)), put(id(30), "dave", {"glacier"}, WordIndex::kWordsKeptOut), put(id(50), "carol", {"meadow"})},
      {put(id(5), "erin", {"island"}), erase(id(40))},
  };
  std::vector<Bytes> encoded;
  std::vector<words_file::NumberedPiece> numbered;
  for (const auto& piece : pieces) {
    for (const words_file::Change& c : piece) {
      if (c.erased) {
        walked.erase(c.id);
      } else {
        walked.put(c.id, c.user, c.stems, c.marks);
      }
    }
    encoded.push_back(words_file::encode_piece(piece));
    auto parsed = words_file::parse_piece_numbered(encoded.back());
    ASSERT_TRUE(parsed) << parsed.error();
    numbered.push_back(std::move(*parsed));
  }

  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = words_file::parse(file);
  ASSERT_TRUE(parsed) << parsed.error();
  WordIndex read;
  ASSERT_TRUE(words_file::restore(*parsed, numbered, read));
  EXPECT_EQ(dump(read), dump(walked));
  EXPECT_EQ(read.size(), 5u);
  // The stems no memory holds any longer find nothing; a user's own finds.
  for (const char* gone : {"ferri", "lighthous", "orchard", "violin"}) {
    EXPECT_TRUE(read.stem_numbers(std::vector<std::string>{gone}).empty()) << gone;
  }
  const std::vector<uint32_t> harbour = read.stem_numbers(std::vector<std::string>{"harbour"});
  ASSERT_EQ(harbour.size(), 1u);
  const std::vector<WordMatch> alices = read.find(harbour, std::string("alice"));
  ASSERT_EQ(alices.size(), 1u);
  EXPECT_EQ(alices[0].id, id(10));
  EXPECT_TRUE(read.find(harbour, std::string("carol")).empty());
}

// Tens of thousands of memories over thousands of stems: the restore lays
// the postings out in blocks of memories and ranges of stems, each on a task
// of its own, and every stem still finds exactly the memories that hold it.
TEST(MasWordSnapshotFile, ARestoreOfManyMemoriesFindsWhatThePutsFound) {
  std::mt19937 rng(7);
  WordIndex walked;
  const std::vector<std::string> users = {"ada", "bo", "cy"};
  for (uint32_t i = 0; i < 20000; ++i) {
    MemoryId id;
    for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(rng());
    std::set<std::string> stems;
    const size_t count = 1 + rng() % 9;
    // A few common stems and many rare ones.
    while (stems.size() < count) stems.insert("s" + std::to_string(rng() % 2 == 0 ? rng() % 20 : rng() % 3000));
    const std::optional<std::string> user =
        i % 4 == 3 ? std::nullopt : std::optional<std::string>(users[i % 4]);
    walked.put(id, user, std::vector<std::string>(stems.begin(), stems.end()), static_cast<uint8_t>(i % 3));
  }
  TempDir dir;
  const fs::path path = dir.path() / "brain.words.snap";
  ASSERT_TRUE(write_index_file(walked, path));
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = words_file::parse(file);
  ASSERT_TRUE(parsed) << parsed.error();
  WordIndex read;
  ASSERT_TRUE(words_file::restore(*parsed, {}, read));
  EXPECT_EQ(dump(read), dump(walked));
  for (uint32_t n = 0; n < 3000; ++n) {
    const std::string stem = "s" + std::to_string(n);
    ASSERT_EQ(holders(read, stem, std::nullopt), holders(walked, stem, std::nullopt)) << stem;
    ASSERT_EQ(holders(read, stem, std::string("bo")), holders(walked, stem, std::string("bo"))) << stem;
  }
}

// A memory that names a stem the file does not hold, or one stem twice,
// refuses the whole file, wherever it lies, and leaves nothing in the index.
TEST(MasWordSnapshotFile, AMemoryWithABadStemListRefusesTheFileAndLeavesNothing) {
  struct Case {
    const char* name;
    uint32_t at;                  // the memory (from 0) whose stems are bad
    std::vector<uint32_t> stems;  // its stem numbers as written
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown stem in the first run", 3, {0, 70000}, "word index memory 4: stem number 70000"},
      {"unknown stem in a later run", 9000, {1, 99999}, "word index memory 9001: stem number 99999"},
      {"a stem twice", 12345, {3, 3}, "word index memory 12346: its stems are not ascending"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "brain.words.snap";
    words_file::Writer writer;
    ASSERT_TRUE(writer.open(path, words_file::Header{}));
    for (uint32_t n = 0; n < 8; ++n) (void)writer.stem("s" + std::to_string(n));
    for (uint32_t i = 0; i < 13000; ++i) {
      MemoryId id;
      id.bytes.fill(0);
      id.bytes[12] = static_cast<uint8_t>(i >> 24);
      id.bytes[13] = static_cast<uint8_t>(i >> 16);
      id.bytes[14] = static_cast<uint8_t>(i >> 8);
      id.bytes[15] = static_cast<uint8_t>(i);
      std::vector<uint32_t> stems = i == c.at ? c.stems : std::vector<uint32_t>{i % 8};
      ASSERT_TRUE(writer.memory(id, 0, 0, stems));
    }
    ASSERT_TRUE(writer.finish());
    ASSERT_TRUE(writer.commit());
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = words_file::parse(file);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    WordIndex read;
    const Status restored = words_file::restore(*parsed, {}, read);
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error(), c.error) << c.name;
    EXPECT_EQ(read.size(), 0u) << c.name;
  }
}

TEST(MasWordSnapshot, AStartReadsTheSavedIndexAndItsTailAndFindsWhatTheEngineFound) {
  SavedWords f;
  f.write_history();
  const IndexDump before = f.words();
  const std::vector<std::set<MemoryId>> found = f.finds();
  // The live index is what a build from the maps gives.
  ASSERT_EQ(f.built(), before);
  ASSERT_GT(fs::file_size(f.beside_log("brain.words.snap.delta")), 0u);

  f.close();
  f.open_reading_the_saved_index(before);
  EXPECT_EQ(f.finds(), found);
  EXPECT_EQ(f.built(), before);
}

TEST(MasWordSnapshot, ACheckpointWritesAPieceOfWhatChanged) {
  SavedWords f;
  for (int i = 0; i < 300; ++i) f.store("meadow note number " + std::to_string(i) + " of the granite island");
  f.checkpoint();
  const uint64_t full = fs::file_size(f.beside_log("brain.words.snap"));
  ASSERT_GT(full, 300u * 16);
  EXPECT_FALSE(fs::exists(f.beside_log("brain.words.snap.delta")));

  // Two stores: a piece of their two entries (each of a few stems), however
  // many the index holds; the full file is left as it was.
  f.store("the lighthouse keeper");
  f.store("a copper kettle");
  f.checkpoint();
  const uint64_t piece = fs::file_size(f.beside_log("brain.words.snap.delta"));
  EXPECT_LT(piece, 64u + 300);
  EXPECT_EQ(fs::file_size(f.beside_log("brain.words.snap")), full);
  // A checkpoint with nothing changed for the index still stands at its
  // watermark, with a piece of no change.
  const MemoryId a = f.store("the ferry to Bergen");
  const MemoryId b = f.store("a violin in the orchard");
  ASSERT_TRUE(mas_associate(*f.engine, a, b, 3, 0.5f));
  f.checkpoint();
  const uint64_t two = fs::file_size(f.beside_log("brain.words.snap.delta"));
  ASSERT_TRUE(mas_associate(*f.engine, b, a, 3, 0.75f));
  f.checkpoint();
  const uint64_t empty = fs::file_size(f.beside_log("brain.words.snap.delta")) - two;
  EXPECT_GT(empty, 0u);
  EXPECT_LE(empty, 64u + 3 * 8);

  const IndexDump before = f.words();
  LogCapture capture(module_logger("brain_core::mas"));
  f.reopen();
  EXPECT_TRUE(said(capture.records(), "(" + std::to_string(full + two + empty) + " bytes and 3 pieces"));
  EXPECT_EQ(f.words(), before);
}

// One way a saved index is no longer the one to read.
struct Refusal {
  const char* name;
  // After the first checkpoint (none: nothing).
  std::function<void(SavedWords&, KeptFiles&)> between;
  // Once the engine is closed.
  std::function<void(SavedWords&, const KeptFiles&)> apply;
  // What the warning names.
  const char* named;
  // The configuration changed: the index differs from the one before.
  bool reshaped = false;
};

void invert_byte(const fs::path& path, uint64_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  const int b = file.get();
  file.seekp(static_cast<std::streamoff>(at));
  file.put(static_cast<char>(~b));
}

const std::vector<Refusal>& refusals() {
  auto at = [](SavedWords& f, const char* name) { return f.beside_log(name); };
  static const std::vector<Refusal> cases = {
      {"a byte of the full file changed", {},
       [=](SavedWords& f, const KeptFiles&) {
         invert_byte(at(f, "brain.words.snap"), fs::file_size(at(f, "brain.words.snap")) / 2);
       },
       "brain.words.snap"},
      {"the full file torn", {},
       [=](SavedWords& f, const KeptFiles&) {
         fs::resize_file(at(f, "brain.words.snap"), fs::file_size(at(f, "brain.words.snap")) - 30);
       },
       "brain.words.snap"},
      {"the full file missing", {},
       [=](SavedWords& f, const KeptFiles&) { fs::remove(at(f, "brain.words.snap")); }, "brain.words.snap"},
      {"the mark torn", {},
       [=](SavedWords& f, const KeptFiles&) {
         fs::resize_file(at(f, "brain.words.snap.mark"), fs::file_size(at(f, "brain.words.snap.mark")) - 3);
       },
       "brain.words.snap.mark"},
      // The chain ends before the piece of the last checkpoint: the index
      // stands before the maps.
      {"a byte of the last piece changed", {},
       [=](SavedWords& f, const KeptFiles&) {
         invert_byte(at(f, "brain.words.snap.delta"), fs::file_size(at(f, "brain.words.snap.delta")) - 5);
       },
       "brain.words.snap.delta"},
      {"of an earlier checkpoint",
       [](SavedWords& f, KeptFiles& kept) { kept.keep(f.log_folder, "brain.words.snap"); },
       [](SavedWords&, const KeptFiles& kept) { kept.put_back(); }, "before the maps"},
      {"pii_strip_l0 turned off", {}, [](SavedWords& f, const KeptFiles&) { f.config.pii_strip_l0 = false; },
       "pii_strip_l0 was on, it is off", true},
      {"personal data no longer kept apart", {},
       [](SavedWords& f, const KeptFiles&) { f.config.archive_key.reset(); }, "personal data", true},
      {"every memory personal data", {}, [](SavedWords& f, const KeptFiles&) { f.config.encrypt_all = true; },
       "encrypt_all was off, it is on", true},
  };
  return cases;
}

class MasWordSnapshotRefused : public ::testing::TestWithParam<size_t> {};

TEST_P(MasWordSnapshotRefused, IsSaidAtWarnAndTheIndexIsBuiltFromTheMapsAndSavedAgain) {
  const Refusal& r = refusals().at(GetParam());
  SavedWords f;
  KeptFiles kept;
  f.write_history([&] {
    if (r.between) r.between(f, kept);
  });
  const IndexDump before = f.words();
  const std::vector<std::set<MemoryId>> found = f.finds();
  f.close();
  r.apply(f, kept);

  {
    LogCapture capture(module_logger("brain_core::mas"));
    f.open();
    const std::vector<CapturedLog> warnings = word_warnings(capture.records());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("saved word index brain.words.snap not used"), std::string::npos)
        << warnings[0].message;
    EXPECT_NE(warnings[0].message.find(r.named), std::string::npos) << warnings[0].message;
  }
  const IndexDump now = f.words();
  EXPECT_EQ(f.built(), now);
  if (!r.reshaped) {
    EXPECT_EQ(now, before);
    EXPECT_EQ(f.finds(), found);
  } else {
    EXPECT_NE(now, before);
  }

  // The start saved the index it built: the next one reads it.
  f.close();
  f.open_reading_the_saved_index(now);
}

INSTANTIATE_TEST_SUITE_P(EachWay, MasWordSnapshotRefused, ::testing::Range<size_t>(0, refusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (const char ch : std::string(refusals().at(info.param).name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// A data folder an earlier build wrote has no saved index: the start builds
// it without a warning and saves it, and the next start reads it.
TEST(MasWordSnapshot, AFolderWithoutASavedIndexStartsQuietlyAndSavesIt) {
  SavedWords f;
  f.write_history();
  const IndexDump before = f.words();
  const std::vector<std::set<MemoryId>> found = f.finds();
  f.close();
  for (const char* name : {"brain.words.snap", "brain.words.snap.mark", "brain.words.snap.delta"}) {
    fs::remove(f.beside_log(name));
  }
  {
    LogCapture capture(module_logger("brain_core::mas"));
    f.open();
    EXPECT_TRUE(word_warnings(capture.records()).empty()) << joined(capture.records());
    EXPECT_TRUE(said(capture.records(), "no saved word index (brain.words.snap.mark is missing)")) << joined(capture.records());
  }
  EXPECT_EQ(f.words(), before);
  EXPECT_EQ(f.finds(), found);
  EXPECT_TRUE(fs::exists(f.beside_log("brain.words.snap.mark")));

  f.close();
  f.open_reading_the_saved_index(before);
}

// A checkpoint writes the word index before the maps: a kill between the two
// leaves the index at a later watermark than the maps, which a start reads.
TEST(MasWordSnapshot, AnIndexSavedPastTheMapsIsRead) {
  SavedWords f;
  KeptFiles maps;
  f.write_history([&] { maps.keep(f.log_folder, "brain.maps.snap"); });
  const IndexDump before = f.words();
  f.close();
  maps.put_back();
  f.open_reading_the_saved_index(before);
}

// A full rewrite's mark names both files across its rename: a kill on
// either side of the rename (the maps not yet written) leaves an index the
// start reads.
TEST(MasWordSnapshot, AKillOnEitherSideOfARewritesRenameLeavesAnIndexToRead) {
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "after the rename" : "before the rename");
    SavedWords f;
    KeptFiles words, maps;
    f.write_history();
    const fs::path& folder = f.log_folder;
    // The index stands at a full file and a piece; the next checkpoint
    // writes it whole.
    words.keep(folder, "brain.words.snap");
    maps.keep(folder, "brain.maps.snap");
    auto old_mark = read_snapshot_mark(f.beside_log("brain.words.snap.mark"));
    ASSERT_TRUE(old_mark);
    ASSERT_FALSE(old_mark->deltas.empty());
    f.engine->delta_policy = DeltaPolicy{0.0, 0};
    f.store("a violin in the orchard");
    f.checkpoint();
    auto new_mark = read_snapshot_mark(f.beside_log("brain.words.snap.mark"));
    ASSERT_TRUE(new_mark);
    ASSERT_TRUE(new_mark->deltas.empty());
    const IndexDump before = f.words();
    f.close();

    // The maps as they were (written after the index); the index's mark
    // across the rename, and on its one side the files it replaced.
    maps.put_back();
    SnapshotMark across = *old_mark;
    across.files.push_back(new_mark->files.front());
    if (renamed) {
      // The rename done, the pieces are not yet removed.
      words.put_back("brain.words.snap.delta");
    } else {
      words.put_back();
    }
    ASSERT_TRUE(write_snapshot_mark(f.beside_log("brain.words.snap.mark"), across));
    f.open_reading_the_saved_index(before);
  }
}

// A save that fails is said once and refuses no checkpoint; the next start
// builds the index from the maps.
TEST(MasWordSnapshot, AFailedSaveIsSaidOnceAndTheNextStartBuildsTheIndex) {
  // A folder where the save puts its file: the whole file's rename, or a
  // piece's append, fails.
  for (const char* blocked : {"brain.words.snap", "brain.words.snap.delta"}) {
    SCOPED_TRACE(blocked);
    SavedWords f;
    f.store("the lighthouse keeper");
    if (std::string(blocked) == "brain.words.snap.delta") f.checkpoint();
    fs::remove(f.beside_log(blocked));
    fs::create_directories(f.beside_log(blocked));
    f.store("the harbour master");
    std::vector<CapturedLog> records;
    {
      LogCapture capture(module_logger("brain_core::mas"));
      f.checkpoint();
      f.store("a copper kettle");
      f.checkpoint();
      records = capture.records();
    }
    const std::vector<CapturedLog> warnings = word_warnings(records);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(said(warnings, "word index not saved")) << joined(warnings);
    EXPECT_TRUE(fs::exists(f.beside_log("brain.maps.snap.mark")));
    f.store("the ferry to Bergen");
    const IndexDump before = f.words();
    const std::vector<std::set<MemoryId>> found = f.finds();
    f.close();
    fs::remove_all(f.beside_log(blocked));

    f.open();
    EXPECT_EQ(f.words(), before);
    EXPECT_EQ(f.finds(), found);
    f.close();
    f.open_reading_the_saved_index(before);
  }
}

}  // namespace
}  // namespace brain_core
