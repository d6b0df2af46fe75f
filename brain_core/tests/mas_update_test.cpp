/*
 * Checks how an update turns a memory into a new version: parsing the JSON changes, linking the
 * old and new records, copying into the tiers and the log, and what is left after a failed append
 * or a restart. The parser tests need no engine. The others share a fixture with a temporary
 * folder, a manual clock and an engine: they store a memory, update it and look into the engine's
 * maps. Reopening on the same folder shows what was persisted, and log layers that refuse or cut
 * writes stand in for a full disk.
 */
#include "mas/change/update.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/file_io.hpp"
#include "hot_buffer.hpp"
#include "mas/change/forget.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/history.hpp"
#include "mas_test_support.hpp"
#include "semantic/embedding_fit.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {


TEST(MasUpdateChanges, RefusedValuesNameTheirKey) {
  // In a byte array 1.5 and -1 draw the integer message while 256 draws the range message: a value
  // has to be a non-negative integer before its upper limit matters.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "changes must be a JSON object"},
      {"\"text\"", "changes must be a JSON object"},
      {R"({"content": null})", "content must be string or byte array"},
      {R"({"content": 5})", "content must be string or byte array"},
      {R"({"content": [104, 256]})", "content byte array values must be 0..255"},
      {R"({"content": [1.5]})", "content byte array must contain integers"},
      {R"({"content": [-1]})", "content byte array must contain integers"},
      {R"({"content": ["a"]})", "content byte array must contain integers"},
      {R"({"embedding": "x"})", "embedding must be an array"},
      {R"({"embedding": [1, "x"]})", "embedding must contain numbers"},
      // Beyond the f32 range: an infinity would poison every distance in the shared tiers.
      {R"({"embedding": [0.5, 1e39]})", "embedding values must be finite"},
      {R"({"embedding": [-1e39, 0.5]})", "embedding values must be finite"},
      // Finite values whose squared norm overflows: every cosine with it is NaN.
      {R"({"embedding": [0.5, 3.4e38]})", "embedding norm must be finite"},
      {R"({"tags": "a"})", "tags must be an array"},
      {R"({"tags": ["a", 1]})", "tags must contain strings"},
      {R"({"modality": -1})", "modality must be an integer"},
      {R"({"modality": 1.5})", "modality must be an integer"},
      {R"({"importance": "0.5"})", "importance must be a number"},
      {R"({"flags": -3})", "flags must be an integer"},
      {R"({"flags": true})", "flags must be an integer"},
      // The first refused key in reading order wins, not the first in the text.
      {R"({"flags": "x", "content": 1})", "content must be string or byte array"},
  };
  for (const auto& [text, error] : cases) {
    // The json helper accepts each of these texts, so the refusal comes from the rules for changes
    // and not from the JSON parser.
    auto parsed = parse_update_changes(json(text));
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(MasUpdateChanges, AcceptedValuesAreClampedAndMasked) {
  // Out-of-range numbers are brought into range, not refused: modality 300 becomes 255 and
  // importance 3 becomes 1. Flags 32770 is 0x8002, and both of its bits are masked off, which
  // leaves 0. The keys reason and other are passed over, even with a null value.
  auto c = parse_update_changes(json(
      R"({"content": [104, 105], "embedding": [], "tags": [], "modality": 300, "importance": 3, "flags": 32770,
          "reason": "ignored", "other": null})"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->content, (Bytes{104, 105}));
  // An empty array is a value of its own: the optional is set and holds an empty vector, unlike a
  // missing key, which leaves it unset.
  EXPECT_EQ(c->embedding, std::vector<float>{});
  EXPECT_EQ(c->tags, std::vector<std::string>{});
  EXPECT_EQ(c->modality, 255);
  EXPECT_EQ(c->importance, 1.0f);
  EXPECT_EQ(c->flags, 0);
  // The mask 0x7FFD clears bits 1 and 15, so 3 becomes 1. Values beyond 16 bits saturate to 0xFFFF
  // before the mask; wrapping 70000 would give 0x1170 instead.
  const std::pair<const char*, uint16_t> flags[] = {{"3", 1}, {"70000", 0x7FFD}, {"99999999999999999999999", 0x7FFD}};
  for (const auto& [text, expected] : flags) {
    auto f = parse_update_changes(json(std::string(R"({"flags": )") + text + "}"));
    ASSERT_TRUE(f.ok()) << text;
    EXPECT_EQ(f->flags, expected) << text;
  }
  auto low = parse_update_changes(json(R"({"importance": -0.5, "content": "héllo", "embedding": [0.25, 2e0]})"));
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->importance, 0.0f);
  EXPECT_EQ(low->content, bytes_of("héllo"));
  EXPECT_EQ(low->embedding, (std::vector<float>{0.25f, 2.0f}));
  // With no key given, each optional stays unset, which is how an update tells a field to keep
  // from a field to replace.
  auto empty = parse_update_changes(json("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->content || empty->embedding || empty->tags || empty->modality || empty->importance ||
               empty->flags);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder, its own
// clock and a freshly opened engine.
class MasUpdate : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    // The old engine is dropped first, so that two engines do not have the same folder's files
    // open at once. The configuration is read at this call: a test changes config_ and then
    // reopens to apply it.
    engine_.reset();
    auto e = mas_new(config_, clock_);
    ASSERT_TRUE(e.ok()) << e.error();
    engine_ = *e;
  }

  // Stores a memory and waits for its durable writes, so that tier and log checks see a settled
  // state. All memories here share one vector, hence the store that allows duplicates. Valence,
  // arousal and importance are given explicitly, which lets the tests tell carried-over values
  // from recomputed ones. A failed store marks the test failed and returns a default id.
  MemoryId remember(const std::string& text, std::vector<std::string> tags = {}) {
    MemoryInput in = input_for(text, "u", {1, 0, 0, 0, 0, 0, 0, 1});
    in.category = "notes";
    in.tags = std::move(tags);
    in.importance = 0.4f;
    in.valence = 0.3f;
    in.arousal = 0.2f;
    auto id = mas_store_allow_duplicates(*engine_, std::move(in));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    mas_wait_pending_writes(*engine_);
    return id ? *id : MemoryId{};
  }

  Result<MemoryId> update(const MemoryId& id, std::string_view changes) {
    // Ten seconds pass before each update, so a timestamp equal to the present time must have been
    // set by the update and not copied from the older version.
    clock_->advance_secs(10);
    return mas_update(*engine_, id, json(changes));
  }

  // Returns a copy taken under the lock, which a test can keep and compare after the map has
  // changed.
  MemoryRecord record(const MemoryId& id) { return engine_->records.lock()->at(id); }

  // The order of these members matters: config_ is initialised from dir_.path(), and destruction
  // runs in reverse, so the engine is released before its folder goes.
  TempDir dir_;
  BrainConfig config_ = small_config(dir_.path());
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<MasEngine> engine_;
};

TEST_F(MasUpdate, EmptyChangesMakeALinkedNewVersionInEveryPlace) {
  const MemoryId old_id = remember("the boat is moored at pier four", {"harbour"});
  // Copied before the update, because the update changes the old version's record in place.
  const MemoryRecord old_before = record(old_id);
  auto updated = update(old_id, "{}");
  ASSERT_TRUE(updated.ok()) << updated.error();
  const MemoryId id = *updated;
  // Nothing moves the clock after the update, so this is the very time the update stamped on both
  // records.
  const int64_t now = clock_->now_micros();

  const MemoryRecord old_after = record(old_id);
  EXPECT_TRUE(is_superseded(old_after));
  EXPECT_EQ(old_after.superseded_by, id);
  EXPECT_EQ(old_after.updated_at, now);

  const MemoryRecord r = record(id);
  EXPECT_TRUE(is_live(r));
  EXPECT_EQ(r.previous_version_id, old_id);
  EXPECT_FALSE(r.superseded_by);
  EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(r.tags, old_before.tags);
  EXPECT_EQ(r.created_at, now);
  EXPECT_EQ(r.updated_at, now);
  EXPECT_EQ(r.last_accessed_at, now);
  // The review date is carried over, while creation, update and access times start afresh with the
  // new version.
  EXPECT_EQ(r.next_review_at, old_before.next_review_at);
  EXPECT_EQ(r.valence, old_before.valence);
  EXPECT_EQ(r.arousal, old_before.arousal);
  EXPECT_EQ(r.importance, old_before.importance);
  EXPECT_EQ(r.primary_emotion, old_before.primary_emotion);
  EXPECT_EQ(r.user_id, "u");

  EXPECT_EQ(engine_->contents.lock()->at(id), bytes_of("the boat is moored at pier four"));
  {
    // One lock covers both lookups, and the block ends it before the tiers are examined.
    auto embeddings = engine_->embeddings.lock();
    EXPECT_EQ(embeddings->at(id), embeddings->at(old_id));
  }
  EXPECT_EQ(engine_->recent_ids.lock()->back(), id);
  auto hot = hot_buffer_entries(*engine_->hot_buffer.lock());
  ASSERT_EQ(hot.size(), 2u);
  // The buffer holds an entry for the store and one for the update; the check does not depend on
  // their order.
  EXPECT_TRUE(hot[0].header.memory_id == id || hot[1].header.memory_id == id);
  EXPECT_EQ(tier_copies(*engine_, id), kInEveryTier);
  auto archived = (*engine_->archive.lock())->archive_read(id);
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->metadata.version, 2u);
  EXPECT_EQ((*archived)->metadata.previous_version_id, old_id);
  // The graph must join the two versions in both directions, each with strength 1.
  for (const auto& [from, to] : {std::pair{old_id, id}, std::pair{id, old_id}}) {
    EXPECT_EQ((*engine_->graph.lock())->edge_strength(from, to, 1), 1.0f);
  }

  // Both versions in the log as updates: the new one live, the old one superseded.
  const auto logged = logged_records(*engine_);
  // The log holds the store at index 0, then the update's pair with the new version first. That
  // order lets a log cut after the first record of the pair still name both versions.
  ASSERT_EQ(logged.size(), 3u);
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(logged[i].first.op, static_cast<uint32_t>(WalOp::kUpdate));
  EXPECT_EQ(logged[1].first.memory_id, id);
  EXPECT_EQ(logged[1].first.flags, 0);
  EXPECT_EQ(logged[2].first.memory_id, old_id);
  EXPECT_EQ(logged[2].first.flags & kFlagSuperseded, kFlagSuperseded);
  EXPECT_EQ(logged[2].second.content, bytes_of("the boat is moored at pier four"));
}

TEST_F(MasUpdate, ChangesReplaceTheirFieldsAndContentRecomputesTheAffect) {
  const MemoryId first = remember("the meeting is on monday");
  // Flags 3 loses bit 1 to the parser's mask, so only the pinned flag arrives in the record.
  auto tags_only = update(first, R"({"tags": ["work"], "modality": 2, "flags": 3})");
  ASSERT_TRUE(tags_only.ok());
  MemoryRecord r = record(*tags_only);
  // Given tags replace the old list, but the scope tags are added again from the record's user and
  // category, so a change of tags cannot drop them.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"work", "user:u", "category:notes"}));
  EXPECT_EQ(r.modality, 2);
  EXPECT_EQ(r.flags, kFlagPinned);
  // Without new content the affect values stay as stored; only a change of content has them worked
  // out again.
  EXPECT_EQ(r.valence, 0.3f);
  EXPECT_EQ(r.importance, 0.4f);

  const std::string happy = "I am so happy and thrilled, this is wonderful and amazing!";
  // The expected values come from the engine's own analyser on the same text, so the test does not
  // depend on particular scores. Importance follows the intensity when the changes do not name it.
  const EmotionAnalysis expected = emotion_analyze(engine_->emotion_engine, happy);
  auto content = update(*tags_only, R"({"content": "I am so happy and thrilled, this is wonderful and amazing!",
                                        "embedding": [1, 2, 3]})");
  ASSERT_TRUE(content.ok());
  r = record(*content);
  EXPECT_EQ(r.valence, expected.valence);
  EXPECT_EQ(r.arousal, expected.arousal);
  EXPECT_EQ(r.importance, expected.intensity);
  EXPECT_EQ(r.primary_emotion, static_cast<uint8_t>(expected.primary_emotion));
  EXPECT_EQ(r.version, 3u);
  EXPECT_EQ(r.flags, kFlagPinned);  // carried over from the previous version
  EXPECT_EQ(engine_->contents.lock()->at(*content), bytes_of(happy));
  // Fitted to the configured dimension as a store fits it.
  const std::vector<float> given_vector{1, 2, 3};
  EXPECT_EQ(engine_->embeddings.lock()->at(*content), resize_embedding(given_vector, config_.embedding_dim));

  // An importance given along with new content wins over the recomputed one. The bytes 104 and 105
  // spell hi.
  auto given = update(*content, R"({"content": [104, 105], "importance": 0.9})");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(record(*given).importance, 0.9f);
  EXPECT_EQ(engine_->contents.lock()->at(*given), bytes_of("hi"));
}

TEST_F(MasUpdate, AnOlderVersionIsUpdatedAfterTheNewest) {
  const MemoryId v1 = remember("the wifi password is on the fridge");
  auto v2 = update(v1, R"({"tags": ["a"]})");
  ASSERT_TRUE(v2.ok());
  // This names v1 although v2 has replaced it. The update moves on to the newest version and
  // builds version 3 there, so v1 keeps pointing to v2 and the chain does not fork.
  auto v3 = update(v1, R"({"tags": ["b"]})");
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(record(*v3).previous_version_id, *v2);
  EXPECT_EQ(record(*v3).version, 3u);
  EXPECT_EQ(record(*v2).superseded_by, *v3);
  EXPECT_EQ(record(v1).superseded_by, *v2);
}

TEST_F(MasUpdate, UnknownAndForgottenMemoriesAreRefused) {
  auto unknown = update(MemoryId::random_v4(), "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "memory not found");
  const MemoryId id = remember("the plumber comes at nine");
  // Forgetting leaves the record in the map, which is why the later refusal says deleted and not
  // unknown.
  ASSERT_TRUE(mas_forget_default(*engine_, id, "api_delete"));
  const size_t records = engine_->records.lock()->size();
  auto deleted = update(id, "{}");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "memory is deleted");
  EXPECT_EQ(engine_->records.lock()->size(), records);
}

TEST_F(MasUpdate, RefusedLogAppendChangesNothing) {
  const MemoryId id = remember("the library closes at six");
  const MemoryRecord before = record(id);
  const size_t hot = hot_buffer_entries(*engine_->hot_buffer.lock()).size();
  const size_t semantic = (*engine_->semantic.lock())->size();
  const size_t episodic = engine_->episodic.lock()->entry_count();
  // The log is replaced only after the store, so the memory itself is logged and just the update's
  // append fails.
  refuse_log_appends(*engine_);
  auto updated = update(id, R"({"content": "the library closes at seven"})");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "wal append failed: disk full");
  // The whole record is compared: neither the superseded mark nor a new update time may show,
  // although the clock has moved on ten seconds.
  EXPECT_EQ(record(id), before);
  EXPECT_EQ(engine_->records.lock()->size(), 1u);
  EXPECT_EQ(engine_->contents.lock()->size(), 1u);
  EXPECT_EQ(engine_->embeddings.lock()->size(), 1u);
  EXPECT_EQ(engine_->recent_ids.lock()->size(), 1u);
  EXPECT_EQ(hot_buffer_entries(*engine_->hot_buffer.lock()).size(), hot);
  EXPECT_EQ((*engine_->semantic.lock())->size(), semantic);
  EXPECT_EQ(engine_->episodic.lock()->entry_count(), episodic);
  // The graph has no edge either, so no link to a version that was never logged remains.
  EXPECT_TRUE((*engine_->graph.lock())->graph_neighbours(id).empty());
}

// A log file layer over a disk that fills up: it takes `records` more whole
// records and then `extra` more bytes, over any number of writes; a write
// that does not fit goes out as far as it fits and fails ("disk full").
class FillingWalFiles : public WalFileLayer {
 public:
  FillingWalFiles(size_t records, size_t extra) : records_(records), extra_(extra) {}
  // Gathers the bytes that fit from all parts and writes them in one go. While whole records are
  // still allowed, parts pass uncounted; afterwards each byte draws on extra_. With one record and
  // 60 bytes, the new version goes out whole and the old version's record stops after 60 bytes.
  Status append(File& file, std::span<const struct iovec> parts) override {
    Bytes kept;
    bool fits = true;
    for (const struct iovec& part : parts) {
      const auto* p = static_cast<const uint8_t*>(part.iov_base);
      if (records_ > 0) {
        // The part's size alone marks the end of a record, so the count holds as long as no other
        // part is exactly this long.
        kept.insert(kept.end(), p, p + part.iov_len);
        // A record's parts end with its 4-byte CRC.
        if (part.iov_len == kWalCrcSize) --records_;
        continue;
      }
      // A part may fit only partly: with 60 bytes left, a part of 40 goes out whole and the next
      // gets at most 20.
      const size_t n = std::min(extra_, part.iov_len);
      kept.insert(kept.end(), p, p + n);
      extra_ -= n;
      if (n < part.iov_len) {
        fits = false;
        break;
      }
    }
    // The bytes that fitted reach the file before the failure is reported, so the log really ends
    // in a torn record that has to be cut off again.
    if (!kept.empty()) {
      if (Status s = file.append(ByteView(kept)); !s) return s;
    }
    if (!fits) return fail("disk full");
    return {};
  }

 private:
  size_t records_, extra_;
};

TEST_F(MasUpdate, AWriteThatFailsPartWayLeavesNeitherVersionNowOrAfterARestart) {
  struct Case {
    size_t records, extra;
  };
  // The first record fails (at once, part-way), the second fails (at once, part-way).
  for (const Case k : {Case{0, 0}, Case{0, 60}, Case{1, 0}, Case{1, 60}}) {
    SCOPED_TRACE(testing::Message() << "records " << k.records << " + " << k.extra << " bytes");
    TempDir dir;
    // Each case gets a folder of its own, so nothing an earlier case logged can reach the restart
    // below.
    config_ = small_config(dir.path());
    reopen();
    const MemoryId id = remember("the library closes at six");
    const MemoryRecord before = record(id);
    // Taken once the store's writes are drained and before the log is replaced, this is the length
    // the file must return to.
    const uint64_t log_size = (*engine_->wal.lock())->size();
    use_log_files(*engine_, std::make_shared<FillingWalFiles>(k.records, k.extra));
    auto updated = update(id, R"({"content": "the library closes at seven"})");
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), "wal append failed: disk full");
    // The file is cut back to its earlier length even when the first record of the pair had been
    // written whole; left in place, it would bring the new version back at the next start.
    EXPECT_EQ(*(*engine_->wal.lock())->file_length(), log_size);
    EXPECT_EQ(record(id), before);
    EXPECT_EQ(engine_->records.lock()->size(), 1u);

    // The restart reads the maps back from disk, which shows that the failed update left nothing
    // there to replay.
    reopen();
    EXPECT_EQ(engine_->records.lock()->size(), 1u);
    EXPECT_TRUE(is_live(record(id)));
    EXPECT_EQ(engine_->contents.lock()->at(id), bytes_of("the library closes at six"));
    // The case's folder goes at the end of this pass, so the engine has to close its files first.
    engine_.reset();
  }
}

// Compares get-by-id and history of every version with what `want` names:
// the chain of versions oldest first and their texts.
void expect_chain(MasEngine& engine, const std::vector<MemoryId>& want, const std::vector<std::string>& texts) {
  // Whichever version's id is asked for, the answer is the newest version and the history is the
  // same full chain.
  for (const MemoryId& asked : want) {
    auto got = mas_get_memory(engine, asked);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->id, want.back());
    EXPECT_EQ(got->content, bytes_of(texts.back()));
    auto history = mas_memory_history(engine, asked);
    ASSERT_TRUE(history.ok()) << history.error();
    // The sizes must agree before the loop below indexes the history.
    ASSERT_EQ(history->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*history)[i].id, want[i]) << i;
      // Versions count from 1 and the history runs oldest first, so index 0 holds version 1.
      EXPECT_EQ((*history)[i].record.version, i + 1) << i;
      EXPECT_EQ((*history)[i].content, bytes_of(texts[i])) << i;
    }
  }
}

TEST_F(MasUpdate, GetByAnOldIdAndHistoryAreTheSameAfterARestart) {
  const std::vector<std::string> texts = {"the kite is red", "the kite is blue", "the kite is green"};
  std::vector<MemoryId> chain = {remember(texts[0])};
  for (size_t i = 1; i < texts.size(); ++i) {
    // The text is spliced into the JSON unescaped, which works because the sample texts contain no
    // quotes or backslashes.
    auto next = update(chain.back(), R"({"content": ")" + texts[i] + R"("})");
    ASSERT_TRUE(next.ok()) << next.error();
    chain.push_back(*next);
  }
  mas_wait_pending_writes(*engine_);
  expect_chain(*engine_, chain, texts);
  // The same checks run again on a reopened engine, so the links and version numbers must come
  // from persisted data and not from memory.
  reopen();
  expect_chain(*engine_, chain, texts);
  // A later update builds on the newest version, not on the one asked for.
  auto fourth = update(chain.front(), R"({"content": "the kite is gone"})");
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(record(*fourth).previous_version_id, chain.back());
}

// A crash that cuts the update's pair anywhere in the old version's record
// leaves the new version alone in the log: its replay still marks the old
// version superseded by it and links the two.
TEST_F(MasUpdate, APairCutAnywhereInTheSecondRecordReplaysAsTheNewVersionLinked) {
  const MemoryId old_id = remember("the boat sails at dawn");
  auto new_id = update(old_id, R"({"content": "the boat sails at dusk"})");
  ASSERT_TRUE(new_id.ok());
  mas_wait_pending_writes(*engine_);
  // Start offsets of the log's records; starts[2] is the first byte of the old version's record,
  // where the cuts begin.
  std::vector<uint64_t> starts;
  {
    auto log = engine_->wal.lock();
    ASSERT_TRUE(wal_walk(**log, WalWalk::kEveryRecord, [&](const WalRecordView& r) { starts.push_back(r.offset); }));
  }
  ASSERT_EQ(starts.size(), 3u);  // the store, then the pair
  const std::filesystem::path log_path = (*engine_->wal.lock())->path();
  // The engine is released before its log is read as a plain file, so nothing writes to it any
  // more.
  engine_.reset();
  auto read = read_file(log_path);
  ASSERT_TRUE(read.ok());
  const Bytes logged = std::move(*read);

  // A second engine on its own folder replays each cut log into empty maps.
  TempDir other;
  auto replayer = open_engine(small_config(other.path()));
  ASSERT_TRUE(replayer);
  const std::filesystem::path cut_path = (*replayer->wal.lock())->path();
  // The cuts run from a second record that is missing entirely to one that lacks only its last
  // byte. The complete log is left out, since there the old version's own record would carry the
  // mark.
  for (uint64_t cut = starts[2]; cut < logged.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(write_file_atomic(cut_path, ByteView(logged).first(cut)));
    // The file has changed beneath the open log, so the log is opened anew over it, here with the
    // ordinary file layer. The maps are then emptied, so that whatever the checks find was built
    // by this replay and not by the one before.
    use_log_files(*replayer, std::make_shared<WalFileLayer>());
    *replayer->records.lock() = RecordMap{};
    replayer->contents.lock()->clear();
    replayer->embeddings.lock()->clear();
    ASSERT_TRUE(mas_replay_wal(*replayer));
    auto records = replayer->records.lock();
    ASSERT_EQ(records->size(), 2u);
    // No whole record of the superseded state exists in the cut log, so the mark and the link must
    // be derived from the new version's record, which names its previous version.
    const MemoryRecord& old_rec = records->at(old_id);
    const MemoryRecord& new_rec = records->at(*new_id);
    EXPECT_TRUE(is_superseded(old_rec));
    EXPECT_EQ(old_rec.superseded_by, *new_id);
    EXPECT_TRUE(is_live(new_rec));
    EXPECT_EQ(new_rec.previous_version_id, old_id);
    EXPECT_EQ(new_rec.version, 2u);
    // One failing cut is enough; going on would repeat much the same failure for each remaining
    // byte.
    if (HasFailure()) break;
  }
  replayer.reset();

  // The whole engine started on a log cut in the middle of the second record.
  ASSERT_TRUE(write_file_atomic(log_path, ByteView(logged).first((starts[2] + logged.size()) / 2)));
  reopen();
  auto got = mas_get_memory(*engine_, old_id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, *new_id);
  auto history = mas_memory_history(*engine_, *new_id);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].id, old_id);
}

TEST_F(MasUpdate, ConcurrentUpdatesOfOneMemoryFormOneChain) {
  const MemoryId root = remember("the garden needs watering");
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread names the root every time, so an update has to find the newest version and
    // replace it as one step. If two built on the same version, the chain would fork and two live
    // versions would remain.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Calls mas_update directly, since the fixture's update() would also advance the shared
        // clock from several threads.
        auto r = mas_update(*engine_, root, json(R"({"tags": ["t)" + std::to_string(t) + "\"]}"));
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Walk back from the one live version: every version once, numbers descending.
  auto records = engine_->records.lock();
  std::vector<MemoryId> live;
  for (const auto& [id, rec] : *records) {
    if (is_live(rec)) live.push_back(id);
  }
  ASSERT_EQ(live.size(), 1u);
  MemoryId current = live[0];
  // Four threads with three updates each on top of version 1 make 13 the newest version.
  uint32_t expected_version = kThreads * kEach + 1;
  size_t steps = 1;
  while (records->at(current).previous_version_id) {
    const MemoryId previous = *records->at(current).previous_version_id;
    // Runs from 13 down to 2; the root has no previous version, which ends the loop before its own
    // number is compared.
    EXPECT_EQ(records->at(current).version, expected_version--);
    EXPECT_EQ(records->at(previous).superseded_by, current);
    current = previous;
    ++steps;
  }
  EXPECT_EQ(current, root);
  // As many steps as records means that no version lies outside the chain.
  EXPECT_EQ(steps, records->size());
}

TEST_F(MasUpdate, UpdateSurvivesARestart) {
  const MemoryId old_id = remember("the car is parked on level two");
  auto updated = update(old_id, R"({"content": "the car is parked on level three", "tags": ["car"]})");
  ASSERT_TRUE(updated.ok());
  mas_wait_pending_writes(*engine_);
  reopen();
  EXPECT_TRUE(is_superseded(record(old_id)));
  const MemoryRecord r = record(*updated);
  EXPECT_TRUE(is_live(r));
  // The scope tags added during the update are back after the restart along with the given tag.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"car", "user:u", "category:notes"}));
  EXPECT_EQ(engine_->contents.lock()->at(*updated), bytes_of("the car is parked on level three"));
  EXPECT_EQ(engine_->contents.lock()->at(old_id), bytes_of("the car is parked on level two"));
  EXPECT_EQ(tier_copies(*engine_, *updated).semantic, true);
}

TEST_F(MasUpdate, PersonalDataFollowsTheStoresRule) {
  // Both options are set before reopening, because the engine gets its configuration when it is
  // created.
  config_.archive_passphrase = "correct horse";
  config_.pii_strip_l0 = true;
  reopen();
  // The first version carries no pii tag; the update brings it in, so the rule has to be applied
  // to the new version's own tags.
  const MemoryId id = remember("nothing personal yet");
  auto updated = update(id, R"({"content": "my card number is 4111", "tags": ["pii:card"]})");
  ASSERT_TRUE(updated.ok());
  // Should the buffer hold an entry for the new version, its text must have been left out.
  for (const HotEntry& e : hot_buffer_entries(*engine_->hot_buffer.lock())) {
    if (e.header.memory_id == *updated) {
      EXPECT_TRUE(e.content.empty());
    }
  }
  {
    // tier_copies locks the semantic tier again further down, so this lock has to end with the
    // block.
    auto semantic = engine_->semantic.lock();
    const SemanticPersist& state = (*semantic)->state();
    for (size_t i = 0; i < state.ids.size(); ++i) {
      // The ids and the metadata are parallel arrays, so the index of the id also finds its
      // payload length.
      if (state.ids[i] == *updated) {
        EXPECT_EQ(state.metadata[i].payload_len, 0u);
      }
    }
  }
  auto archived = (*engine_->archive.lock())->archive_read(*updated);
  ASSERT_TRUE(archived && *archived);
  // The archive is the place that keeps the full text, marked as personal data, while the graph
  // gets no node for it.
  EXPECT_TRUE((*archived)->metadata.pii);
  EXPECT_EQ((*archived)->content, "my card number is 4111");
  EXPECT_FALSE(tier_copies(*engine_, *updated).graph);
}

}  // namespace
}  // namespace brain_core
