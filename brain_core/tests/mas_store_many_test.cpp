// mas_store_many: many stores with one log append and one durable-write
// batch per chunk, each store seeing the earlier ones as sequential stores do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mas/engine.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

// Which results stand for the same memory: per result, the index of the first
// result with its id (-1: failed, with the text kept beside).
struct Outcome {
  std::vector<int> same_as;
  std::vector<std::string> errors;
  size_t associations = 0;  // association records in the log
  // Per result, the index of the result whose memory replaced its memory as
  // a fact (-1: none).
  std::vector<int> superseded_by;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{";
  for (int v : o.same_as) os << v << " ";
  os << "superseded by ";
  for (int v : o.superseded_by) os << v << " ";
  for (const auto& e : o.errors) os << "'" << e << "' ";
  return os << "assoc " << o.associations << "}";
}

Outcome outcome_of(MasEngine& engine, const std::vector<Result<MemoryId>>& results) {
  Outcome o;
  for (size_t i = 0; i < results.size(); ++i) {
    int same = -1;
    if (results[i].ok()) {
      for (size_t j = 0; j <= i; ++j) {
        if (results[j].ok() && results[j].value() == results[i].value()) {
          same = static_cast<int>(j);
          break;
        }
      }
    } else {
      o.errors.push_back(results[i].error());
    }
    o.same_as.push_back(same);
  }
  auto records = engine.records.lock();
  for (const Result<MemoryId>& r : results) {
    int by = -1;
    auto it = r.ok() ? records->find(r.value()) : records->end();
    if (it != records->end() && it->second.superseded_by) {
      for (size_t j = 0; j < results.size() && by < 0; ++j) {
        if (results[j].ok() && results[j].value() == *it->second.superseded_by) by = static_cast<int>(j);
      }
    }
    o.superseded_by.push_back(by);
  }
  records.unlock();
  for (const auto& [header, payload] : logged_records(engine)) {
    o.associations += header.op == static_cast<uint32_t>(WalOp::kAssociate) ? 1 : 0;
  }
  return o;
}

MemoryInput keyed(std::string text, std::string user, std::string key) {
  MemoryInput in = input_for(std::move(text), std::move(user));
  in.idempotency_key = std::move(key);
  return in;
}

MemoryInput in_session(std::string text, std::string user, std::string session) {
  MemoryInput in = input_for(std::move(text), std::move(user));
  in.session_id = std::move(session);
  return in;
}

MemoryInput without_user(std::string text, std::vector<float> embedding) {
  MemoryInput in = input(std::move(text), std::move(embedding));
  in.user_id.reset();
  return in;
}

// A vector on the last seven axes (cosine 0 with the first axis), from a
// small fixed generator: most pairs of them are far apart.
std::vector<float> off_first_axis(uint32_t seed) {
  std::vector<float> v(kDim, 0.0f);
  for (size_t i = 1; i < kDim; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return v;
}

// A fact of user "u" that replaces the user's older ones sharing a keyword.
MemoryInput location_fact(std::string text, uint32_t seed) {
  MemoryInput in = input_for(std::move(text), "u", off_first_axis(seed));
  in.category = "home/location";
  return in;
}

// A text of three words of its own: no band in common with another.
std::string own_words(int i) {
  static const char* const words[] = {"amber", "basil", "cedar", "delta", "ember", "fjord", "grove", "harbor",
                                      "indigo", "juniper"};
  return std::string(words[i % 10]) + " " + words[(i / 10) % 10] + " " + words[(i / 100) % 10] + " " +
         std::to_string(i * 7919);
}

struct ManyCase {
  const char* name;
  bool allow_duplicates;
  std::function<std::vector<MemoryInput>()> inputs;
  std::function<void(BrainConfig&)> configure = nullptr;
};

// Each case runs once through mas_store_many and once as one store after
// another on a fresh engine: the same ids stand for the same memories, the
// same failures, the same links.
TEST(MasStoreMany, EachStoreSeesTheEarlierStoresOfTheCallAsSequentialStoresDo) {
  const std::vector<ManyCase> cases = {
      {"a repeated key of the same user", true,
       [] { return std::vector<MemoryInput>{keyed("first words", "u", "k"), keyed("other words", "u", "k")}; }},
      {"a repeated key of another user", true,
       [] { return std::vector<MemoryInput>{keyed("first words", "u", "k"), keyed("other words", "v", "k")}; }},
      {"a near duplicate with the check", false,
       [] {
         return std::vector<MemoryInput>{input_for("the same words here", "u"), input_for("unrelated", "u", {0, 1}),
                                         input_for("the same words here", "u")};
       }},
      {"near duplicates in other scopes with the check", false,
       [] {
         return std::vector<MemoryInput>{in_session("the same words here", "u", "a"),
                                         input_for("the same words here", "v"),
                                         in_session("the same words here", "u", "b"),
                                         in_session("the same words here", "u", "a")};
       }},
      {"one template without a user, the check judging the vectors", false,
       [] {
         std::vector<MemoryInput> v;
         for (int i = 0; i < 4; ++i) {
           std::vector<float> axis(kDim, 0.0f);
           axis[size_t(i)] = 1.0f;
           v.push_back(without_user("tool call finished: status ok, took some time", axis));
         }
         v.push_back(without_user("tool call finished: status ok, took some time", {0, 1, 0, 0, 0, 0, 0, 0}));
         return v;
       }},
      {"a logged memory pushed out of the recent ring by the call's own stores", false,
       [] {
         // The first store is logged before the second (which names its
         // relation); the fifty after that fill the ring, so the last, alike
         // the first by its vector only, finds no duplicate.
         std::vector<MemoryInput> v{input_for("My dog named Rex", "u"),
                                    input_for("my dog is ill", "u", off_first_axis(1))};
         for (int i = 0; i < int(kRecentIdsCapacity); ++i) v.push_back(input_for(own_words(i), "u", off_first_axis(i + 2)));
         v.push_back(input_for("quiet evening by the lake", "u"));
         return v;
       }},
      {"facts of the call replacing the call's earlier facts", false,
       [] {
         return std::vector<MemoryInput>{location_fact("Anna lives in Paris", 1),
                                         location_fact("Anna lives in Berlin", 2),
                                         input_for("Anna likes green tea", "u", off_first_axis(3)),
                                         location_fact("Anna lives in Rome", 4), location_fact("Anna lives in Oslo", 5),
                                         input_for("Anna plays chess", "u", off_first_axis(6))};
       }},
      {"a near duplicate without the check", true,
       [] { return std::vector<MemoryInput>{input_for("the same words here", "u"), input_for("the same words here", "u")}; }},
      {"a relation named earlier in the call", true,
       [] {
         return std::vector<MemoryInput>{input_for("My dog named Rex", "u", {1, 0}), input_for("x", "v", {0, 1}),
                                         input_for("my dog is ill", "u", {0, 0, 1})};
       }},
      {"the memory limit reached inside the call", true,
       [] {
         std::vector<MemoryInput> v;
         for (int i = 0; i < 4; ++i) v.push_back(input_for("memory " + std::to_string(i), "u"));
         return v;
       },
       [](BrainConfig& c) { c.memory_limit = 2; }},
  };
  for (const ManyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool together) {
      TempDir dir;
      BrainConfig config = small_config(dir.path());
      if (c.configure) c.configure(config);
      auto engine = open_engine(config);
      std::vector<Result<MemoryId>> results;
      if (together) {
        results = mas_store_many(*engine, c.inputs(), c.allow_duplicates);
      } else {
        for (MemoryInput& in : c.inputs()) results.push_back(mas_remember(*engine, std::move(in), c.allow_duplicates));
      }
      mas_wait_pending_writes(*engine);
      return outcome_of(*engine, results);
    };
    EXPECT_EQ(run(true), run(false));
  }
}

// 1,001 stores: three log appends (500, 500, 1), every record in input
// order, every memory in every tier, and all of them back after a restart.
TEST(MasStoreMany, ChunksShareOneLogAppendAndComeBackAfterARestart) {
  TempDir dir;
  const BrainConfig config = small_config(dir.path());
  std::vector<Result<MemoryId>> results;
  {
    auto engine = open_engine(config);
    size_t appends = 0;
    engine->wal_groups.test_after_queue = [&] { ++appends; };
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < 1001; ++i) {
      inputs.push_back(input_for("bulk memory number " + std::to_string(i), "u", {1, float(i), 0, 0, 0, 0, 0, 0}));
    }
    results = mas_store_many(*engine, std::move(inputs), true);
    EXPECT_EQ(appends, 3u);
    mas_wait_pending_writes(*engine);
    const auto logged = logged_records(*engine);
    ASSERT_EQ(logged.size(), 1001u);
    for (size_t i = 0; i < logged.size(); ++i) {
      ASSERT_TRUE(results[i].ok());
      EXPECT_EQ(logged[i].first.memory_id, results[i].value()) << i;
    }
    for (const auto& r : {results[0], results[1000]}) {
      const TierCopies c = tier_copies(*engine, r.value());
      EXPECT_TRUE(c.semantic && c.archive) << c;
    }
  }
  auto again = open_engine(config);
  for (const auto& r : results) EXPECT_EQ(again->records.lock()->count(r.value()), 1u);
}

// A failed append fails every store it carried and leaves no trace of them.
TEST(MasStoreMany, AFailedAppendFailsItsStoresAndLeavesNoTrace) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  refuse_log_appends(*engine);
  const auto results = mas_store_many(*engine, {input("one"), input("two"), input("three")}, true);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("wal append failed: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(engine->records.lock()->size(), 0u);
  EXPECT_EQ(engine->pending_writes.load(), 0u);
}

// Each result reaches the caller as soon as it is final, in input order:
// at its answer a new memory is in the log and in the maps, and a store that
// must see the earlier ones (here stores without a user sharing a text:
// one append per store) finds none of the later stores logged yet; a store
// whose append failed is answered with the failure.
TEST(MasStoreMany, EachResultIsHandedOnOnceItsStoreIsLoggedAndBeforeTheNextStoreRuns) {
  struct Case {
    const char* name;
    bool allow_duplicates;
    bool refuse_appends;
    bool one_text_without_user;
    // Store records the log holds when the store at `index` is answered.
    std::function<size_t(size_t index)> logged_at_answer;
  };
  const Case cases[] = {
      {"with the check, one append for the call", false, false, false, [](size_t) { return size_t{4}; }},
      {"with the check, one text without a user: one append per store", false, false, true,
       [](size_t index) { return index + 1; }},
      {"without the check, one append for the call", true, false, false, [](size_t) { return size_t{4}; }},
      {"a failed append", false, true, false, [](size_t) { return size_t{0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = open_engine(small_config(dir.path()));
    if (c.refuse_appends) refuse_log_appends(*engine);
    // No two vectors alike, so that the check answers none of them.
    const char* texts[] = {"apples ripen in the orchard", "the night train left at noon",
                           "quantum fields interact weakly", "bake bread with rye flour"};
    std::vector<MemoryInput> inputs;
    for (int i = 0; i < 4; ++i) {
      std::vector<float> axis(8, 0.0f);
      axis[size_t(i)] = 1.0f;
      inputs.push_back(c.one_text_without_user ? without_user(texts[0], axis) : input_for(texts[i], "u", axis));
    }
    std::vector<size_t> order;
    std::vector<Result<MemoryId>> handed;
    const auto results = mas_store_many(*engine, std::move(inputs), c.allow_duplicates,
                                        [&](size_t index, const Result<MemoryId>& r) {
                                          order.push_back(index);
                                          handed.push_back(r);
                                          EXPECT_EQ(logged_records(*engine).size(), c.logged_at_answer(index)) << index;
                                          if (r.ok()) {
                                            EXPECT_EQ(engine->records.lock()->count(r.value()), 1u) << index;
                                          }
                                        });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
    ASSERT_EQ(handed.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(handed[i].ok(), results[i].ok()) << i;
      EXPECT_EQ(handed[i].ok(), !c.refuse_appends) << i;
      if (results[i].ok() && handed[i].ok()) {
        EXPECT_EQ(handed[i].value(), results[i].value()) << i;
      }
    }
    mas_wait_pending_writes(*engine);
  }
}

// A signature worked out ahead by the caller is the one the store would have
// worked out: a near copy is found whichever of the two was signed ahead,
// alone or in a batch, and distinct texts stay distinct.
TEST(MasStoreMany, AnInputSignedAheadStoresAsOneSignedByTheStore) {
  const std::string text = "the quarterly report was sent to the whole team on friday";
  struct Case {
    const char* name;
    bool sign_first, sign_second, batch;
    std::string second_text;
    bool second_is_first;
  };
  const Case cases[] = {
      {"the first signed ahead", true, false, false, text, true},
      {"the second signed ahead", false, true, false, text, true},
      {"both signed ahead, in one batch", true, true, true, text, true},
      {"distinct texts signed ahead", true, true, true, "bake bread with rye flour", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = open_engine(small_config(dir.path()));
    MemoryInput first = input_for(text, "u");
    MemoryInput second = c.second_is_first ? input_for(c.second_text, "u")
                                           : input_for(c.second_text, "u", {0, 1, 0, 0, 0, 0, 0, 0});
    if (c.sign_first) {
      mas_sign_input(first);
      EXPECT_EQ(first.text_signature, minhash_signature(kDedupPermutations, text));
    }
    if (c.sign_second) mas_sign_input(second);
    std::vector<Result<MemoryId>> results;
    if (c.batch) {
      std::vector<MemoryInput> both;
      both.push_back(std::move(first));
      both.push_back(std::move(second));
      results = mas_store_many(*engine, std::move(both), false);
    } else {
      results.push_back(mas_store(*engine, std::move(first)));
      results.push_back(mas_store(*engine, std::move(second)));
    }
    ASSERT_TRUE(results[0].ok() && results[1].ok());
    EXPECT_EQ(results[0].value() == results[1].value(), c.second_is_first);
    mas_wait_pending_writes(*engine);
  }
}

}  // namespace
}  // namespace brain_core
