// The semantic store as a snapshot: its state file carries the log position
// a checkpoint stamped it with (kept by later saves, cleared by a reset) and
// a checksum that refuses a changed byte; a start checks that the payload
// log beside the state is the one it was saved with; and a replayed put that
// the store already holds exactly is recognised as such.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "semantic_test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

constexpr WalPosition kMark{3, 4096};

class SemanticSnapshotTest : public SemanticFixture {
 protected:
  void SetUp() override { open(); }

  // Entries first..last-1 with their content, recorded at its length.
  void insert_with_content(uint64_t first, uint64_t last) {
    for (uint64_t n = first; n < last; ++n) {
      const std::string text = semantic_test_text(n);
      ASSERT_TRUE(store_->semantic_insert(semantic_test_id(n), semantic_test_vector(n, kDim),
                                          semantic_test_meta(0.5f, 0.0f, 0.0f, 1'000, text.size()), as_bytes(text)));
    }
  }

  // A checkpoint's full save at `w`.
  void checkpoint(const WalPosition& w) {
    auto written = write_full(w);
    ASSERT_TRUE(written.ok()) << written.error();
  }

  // An emptied store with entries 0..n-1, checkpointed at kMark and closed.
  void checkpointed_and_closed(uint64_t n) {
    open();
    ASSERT_TRUE(store().semantic_reset());
    insert_with_content(0, n);
    checkpoint(kMark);
    store_.reset();
  }

  bool state_set_aside() const {
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename().string().rfind(std::string(kSemanticStateFile) + ".corrupt-", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(SemanticSnapshotTest, AWatermarkIsSavedKeptByLaterSavesAndClearedByAReset) {
  insert_with_content(0, 100);  // trained at 64
  checkpoint(kMark);
  const SemanticPersist at_checkpoint = store().state();
  EXPECT_EQ(reopen().state(), at_checkpoint);
  EXPECT_EQ(store().watermark(), kMark);
  EXPECT_TRUE(store().semantic_check_payloads());

  // A later save (a consolidation's) holds more than the watermark covers:
  // it keeps the watermark.
  insert_with_content(100, 120);
  ASSERT_TRUE(store().semantic_save_state());
  EXPECT_EQ(reopen().watermark(), kMark);
  EXPECT_EQ(store().size(), 120u);

  ASSERT_TRUE(store().semantic_reset());
  EXPECT_EQ(store().watermark(), std::nullopt);
  insert_with_content(0, 10);
  ASSERT_TRUE(store().semantic_save_state());
  EXPECT_EQ(reopen().watermark(), std::nullopt);
}

struct ChangedByte {
  const char* name;
  size_t from_end;  // the changed byte's distance from the file's end
};

// Every byte counts: a vector's value, the watermark, the checksum itself.
// The file is moved aside and the load fails, so the owner starts empty and
// refills from its log.
TEST_F(SemanticSnapshotTest, AChangedByteIsRefusedAndTheFileSetAside) {
  const ChangedByte cases[] = {
      {"a vector's value", kSemanticTrailerSize + 1 + 28 * 100 + 24 * 100 + 20},
      {"the watermark's offset", 20},
      {"the checksum", 2},
  };
  for (const ChangedByte& c : cases) {
    SCOPED_TRACE(c.name);
    checkpointed_and_closed(100);
    const fs::path path = file(kSemanticStateFile);
    Bytes bytes = *read_file(path);
    bytes[bytes.size() - c.from_end] ^= 0x10;
    ASSERT_TRUE(write_file_atomic(path, bytes));
    auto loaded = semantic_load(folder(), options());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("checksum mismatch"), std::string::npos) << loaded.error();
    EXPECT_TRUE(state_set_aside());
    EXPECT_FALSE(fs::exists(path));
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) fs::remove(e.path());
    }
  }
}

// A file of many megabytes is checksummed in pieces side by side: the
// pieces' checksums combine into the whole file's, and a byte changed in any
// piece is found.
TEST(SemanticStateChecksum, AFileOfManyPiecesIsChecksummedWhole) {
  SemanticPersist state;
  state.index = semantic_empty_index(SemanticFixture::kDim);
  for (uint64_t n = 0; n < 5; ++n) {
    state.vectors.push_back(SharedEmbedding(std::vector<float>(size_t{1} << 20, static_cast<float>(n) + 0.5f)));
    state.ids.push_back(semantic_test_id(n));
    state.metadata.push_back(semantic_test_meta());
  }
  state.watermark = kMark;
  const Bytes file = encode_semantic_state(state);
  ASSERT_GT(file.size(), size_t{16} << 20);
  const uint32_t stored = load_le32(file.data() + file.size() - 4);
  EXPECT_EQ(stored, crc32(ByteView(file).first(file.size() - 4)));
  auto decoded = decode_semantic_persist(file);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->watermark, kMark);
  EXPECT_TRUE(decoded->vectors == state.vectors);
  for (size_t at : {size_t{1} << 20, (size_t{9} << 20) + 3, file.size() - 100}) {
    Bytes changed = file;
    changed[at] ^= 0x01;
    auto refused = decode_semantic_persist(changed);
    ASSERT_FALSE(refused.ok()) << at;
    EXPECT_NE(refused.error().find("checksum mismatch"), std::string::npos) << refused.error();
  }
}

// The vectors are summed block by block as they are copied, the rest of the
// file around them: a changed byte anywhere before the trailer is refused,
// whichever block or field it falls in, and the whole file's sum is the one
// the writer returned.
TEST(SemanticStateChecksum, ABytesChangeAnywhereBeforeTheTrailerIsRefused) {
  SemanticPersist state;
  state.index = semantic_empty_index(SemanticFixture::kDim);
  for (uint64_t n = 0; n < 200; ++n) {  // three whole blocks of vectors and part of a fourth
    std::vector<float> v(SemanticFixture::kDim);
    for (size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>(n * 31 + d) * 0.25f;
    state.vectors.push_back(SharedEmbedding(std::move(v)));
    state.ids.push_back(semantic_test_id(n));
    state.metadata.push_back(semantic_test_meta());
  }
  state.watermark = kMark;
  const Bytes file = encode_semantic_state(state);
  auto decoded = decode_semantic_persist(file);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_TRUE(decoded->vectors == state.vectors);
  TempDir dir;
  const fs::path path = dir.path() / kSemanticStateFile;
  auto written = write_semantic_state(path, state);
  ASSERT_TRUE(written.ok()) << written.error();
  auto read = read_semantic_state(path, SemanticFixture::kDim, *system_clock());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->file, *written);
  EXPECT_EQ(read->file, (SemanticFileSum{file.size(), crc32(file)}));
  for (size_t at = 0; at < file.size() - kSemanticTrailerSize; at += 5) {
    Bytes changed = file;
    changed[at] ^= 0x04;
    EXPECT_FALSE(decode_semantic_persist(changed).ok()) << "byte " << at << " of " << file.size();
  }
}

struct PayloadDamage {
  const char* name;
  void (*apply)(const fs::path& folder);
  const char* says;  // part of the refusal
};

TEST_F(SemanticSnapshotTest, APayloadLogThatDoesNotAgreeWithTheStateIsFound) {
  const PayloadDamage cases[] = {
      {"whole", [](const fs::path&) {}, nullptr},
      {"payload file cut short",
       [](const fs::path& f) { fs::resize_file(f / kSemanticPayloadFile, fs::file_size(f / kSemanticPayloadFile) - 7); },
       "shorter than"},
      {"payload index gone", [](const fs::path& f) { fs::remove_all(f / kSemanticPayloadIndex); }, "no entry"},
      {"payload file of another store",
       [](const fs::path& f) {
         const auto size = fs::file_size(f / kSemanticPayloadFile);
         std::ofstream(f / kSemanticPayloadFile, std::ios::binary | std::ios::trunc) << std::string(size + 100, 'x');
       },
       "memory"},
  };
  for (const PayloadDamage& c : cases) {
    SCOPED_TRACE(c.name);
    checkpointed_and_closed(80);
    c.apply(folder());
    const Status agree = reopen().semantic_check_payloads();
    EXPECT_EQ(store().watermark(), kMark);
    if (c.says == nullptr) {
      EXPECT_TRUE(agree) << agree.error();
    } else {
      ASSERT_FALSE(agree);
      EXPECT_NE(agree.error().find(c.says), std::string::npos) << agree.error();
    }
  }
}

struct HeldCase {
  const char* name;
  // Changes what is asked against entry 5 as stored.
  void (*change)(MemoryId& id, std::vector<float>& v, MemoryMetadata& m, std::string& text);
  bool held;
};

TEST_F(SemanticSnapshotTest, HoldsOnlyWhatAnUpsertWouldLeaveAsItIs) {
  const HeldCase cases[] = {
      {"the same entry", [](MemoryId&, std::vector<float>&, MemoryMetadata&, std::string&) {}, true},
      {"another vector", [](MemoryId&, std::vector<float>& v, MemoryMetadata&, std::string&) { v[3] += 1.0f; }, false},
      {"other metadata", [](MemoryId&, std::vector<float>&, MemoryMetadata& m, std::string&) { m.salience = 0.9f; },
       false},
      {"other content of the same length",
       [](MemoryId&, std::vector<float>&, MemoryMetadata&, std::string& t) { t.back() = '#'; }, false},
      {"no content", [](MemoryId&, std::vector<float>&, MemoryMetadata& m, std::string& t) { t.clear(); m.payload_len = 0; },
       false},
      {"an id not stored", [](MemoryId& id, std::vector<float>&, MemoryMetadata&, std::string&) { id = semantic_test_id(500); },
       false},
  };
  insert_with_content(0, 20);
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryId id = semantic_test_id(5);
    std::vector<float> v = semantic_test_vector(5, kDim);
    std::string text = semantic_test_text(5);
    MemoryMetadata m = semantic_test_meta(0.5f, 0.0f, 0.0f, 1'000, text.size());
    c.change(id, v, m, text);
    EXPECT_EQ(store().semantic_holds(id, v, m, as_bytes(text)), c.held);
  }
  // An id stored twice is never held: an upsert leaves it once.
  const std::string text = semantic_test_text(5);
  const MemoryMetadata m = semantic_test_meta(0.5f, 0.0f, 0.0f, 1'000, text.size());
  ASSERT_TRUE(store().semantic_insert(semantic_test_id(5), semantic_test_vector(5, kDim), m, as_bytes(text)));
  EXPECT_FALSE(store().semantic_holds(semantic_test_id(5), semantic_test_vector(5, kDim), m, as_bytes(text)));
}

}  // namespace
}  // namespace brain_core
