// Crash soak: a child process runs a mixed load on an engine and acknowledges
// every operation that returned; the parent kills it with SIGKILL at random
// moments, restarts an engine on the same folder each time and checks every
// acknowledged effect.
//
// Acknowledgement lines, each written when the operation returned:
//   "store <id> <text>"          the memory is there, live, with this text
//   "update <old> <new> <text>"  the old version is superseded by the new
//                                one, which is live with this text
//   "forget <id>"                the memory is gone (a tombstone, no text)
//   "associate <from> <to>"      the graph links them (while both exist)
// An update or forget is announced before it starts ("begin-update <id>",
// "begin-forget <id>"): when the kill cuts it, either outcome is right, and
// the parent takes the one the restarted engine shows.
// Rounds are bounded in count and time; sanitizer builds run fewer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/text/json_text.hpp"
#include "graph/graph_records.hpp"
#include "graph/graph_store.hpp"
#include "mas/change/associate.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/history.hpp"
#include "mas/record.hpp"
#include "mas/text.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 4;
#else
constexpr int kRounds = 12;
#endif
constexpr auto kSoakBudget = std::chrono::seconds(40);

BrainConfig soak_config(const std::filesystem::path& dir) { return small_config(dir); }

std::vector<float> soak_embedding(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = u(rng);
  return v;
}

// The ids of the live memories an engine holds.
std::vector<MemoryId> live_ids(MasEngine& engine) {
  std::vector<MemoryId> out;
  auto records = engine.records.lock();
  for (const auto& [id, r] : *records) {
    if (is_live(r)) out.push_back(id);
  }
  return out;
}

constexpr uint8_t kSoakEdgeCode = 6;
constexpr float kSoakEdgeStrength = 0.7f;

// In the child: reports a refused operation to the parent (which fails on
// the line) and ends.
[[noreturn]] void die(const std::string& what, const std::string& error) {
  child_ack("error " + what + ": " + error);
  std::_Exit(2);
}

// The child: a mixed load until killed. Three in eight operations store; the
// rest forget, update (two in eight) or associate live memories of this run
// or earlier ones.
TEST(MasSoak, DISABLED_Worker) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(soak_config(dir));
  if (!engine) die("open", engine.error());
  std::mt19937_64 rng(static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
  std::vector<MemoryId> live = live_ids(**engine);
  auto take = [&]() {
    const size_t at = rng() % live.size();
    const MemoryId id = live[at];
    live[at] = live.back();
    live.pop_back();
    return id;
  };
  for (uint64_t n = 0;; ++n) {
    const std::string text = "soak " + std::to_string(::getpid()) + " " + std::to_string(n);
    const uint64_t pick = rng() % 8;
    if (pick < 2 && !live.empty()) {
      const MemoryId id = take();
      child_ack("begin-forget " + id.to_string());
      if (auto done = mas_forget_default(**engine, id, "soak"); !done) die("forget " + id.to_string(), done.error());
      child_ack("forget " + id.to_string());
      continue;
    }
    if ((pick == 2 || pick == 4) && !live.empty()) {
      const MemoryId id = take();
      auto changes = json_parse("{\"content\": \"" + text + "\"}");
      if (!changes) std::_Exit(2);
      child_ack("begin-update " + id.to_string());
      auto fresh = mas_update(**engine, id, *changes);
      if (!fresh) die("update " + id.to_string(), fresh.error());
      live.push_back(*fresh);
      child_ack("update " + id.to_string() + " " + fresh->to_string() + " " + text);
      continue;
    }
    if (pick == 3 && live.size() >= 2) {
      const MemoryId from = live[rng() % live.size()], to = live[rng() % live.size()];
      if (auto done = mas_associate(**engine, from, to, kSoakEdgeCode, kSoakEdgeStrength); !done) {
        die("associate " + from.to_string() + " " + to.to_string(), done.error());
      }
      child_ack("associate " + from.to_string() + " " + to.to_string());
      continue;
    }
    MemoryInput in = input_for(text, n % 3 == 0 ? "ann" : "bob", soak_embedding(rng));
    in.link_recent = n % 4 == 0;
    auto id = mas_store_allow_duplicates(**engine, std::move(in));
    if (!id) die("store", id.error());
    live.push_back(*id);
    child_ack("store " + id->to_string() + " " + text);
  }
}

// What the acknowledgements promise about one memory.
struct Expected {
  std::string text;
  bool forgotten = false;
  std::optional<MemoryId> superseded_by;
  bool uncertain_forget = false;  // announced, not acknowledged
  bool uncertain_update = false;
  bool any_text = false;  // a version the acknowledgements never named with its text
};

struct Model {
  std::map<MemoryId, Expected> memories;
  std::set<std::pair<MemoryId, MemoryId>> links;
};

MemoryId parse_id(std::istream& in) {
  std::string text;
  in >> text;
  auto id = MemoryId::parse(text);
  EXPECT_TRUE(id) << text;
  return id ? *id : MemoryId{};
}

void apply_ack(const std::string& line, Model& model) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  auto rest_text = [&] {
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
  };
  // A live memory holding the rest of the line as its text.
  auto live_with_rest_text = [&] {
    Expected e;
    e.text = rest_text();
    return e;
  };
  if (verb == "store") {
    const MemoryId id = parse_id(in);
    model.memories[id] = live_with_rest_text();
  } else if (verb == "begin-forget" || verb == "begin-update") {
    const MemoryId id = parse_id(in);
    // An id the model lacks is a version made by a cut update: live, text unknown.
    if (model.memories.count(id) == 0) model.memories[id].any_text = true;
    (verb == "begin-forget" ? model.memories[id].uncertain_forget : model.memories[id].uncertain_update) = true;
  } else if (verb == "forget") {
    Expected& e = model.memories[parse_id(in)];
    e.forgotten = true;
    e.uncertain_forget = false;
  } else if (verb == "update") {
    const MemoryId old_id = parse_id(in);
    const MemoryId new_id = parse_id(in);
    model.memories[old_id].superseded_by = new_id;
    model.memories[old_id].uncertain_update = false;
    model.memories[new_id] = live_with_rest_text();
  } else if (verb == "associate") {
    const MemoryId from = parse_id(in);
    const MemoryId to = parse_id(in);
    model.links.emplace(from, to);
  } else {
    FAIL() << "unknown acknowledgement: " << line;
  }
}

// Get by any version's id answers with the newest version, and the history
// of any version lists the whole chain oldest first, as the acknowledgements
// (settled by the checks before) say.
void check_version_chains(MasEngine& engine, const Model& model, int round) {
  std::map<MemoryId, MemoryId> previous;
  for (const auto& [id, want] : model.memories) {
    if (want.superseded_by) previous[*want.superseded_by] = id;
  }
  for (const auto& [id, want] : model.memories) {
    if (want.forgotten) continue;
    const std::string what = "round " + std::to_string(round) + ", " + id.to_string();
    std::vector<MemoryId> chain{id};
    while (previous.count(chain.front())) chain.insert(chain.begin(), previous.at(chain.front()));
    for (auto it = model.memories.find(id); it != model.memories.end() && it->second.superseded_by;
         it = model.memories.find(chain.back())) {
      chain.push_back(*it->second.superseded_by);
    }
    auto newest = model.memories.find(chain.back());
    if (newest != model.memories.end() && newest->second.forgotten) continue;
    auto got = mas_get_memory(engine, id);
    ASSERT_TRUE(got.ok()) << what << ": " << got.error();
    EXPECT_EQ(got->id, chain.back()) << what;
    auto history = mas_memory_history(engine, id);
    ASSERT_TRUE(history.ok()) << what << ": " << history.error();
    std::vector<MemoryId> listed;
    for (const RecallHit& hit : *history) listed.push_back(hit.id);
    EXPECT_EQ(listed, chain) << what;
  }
}

// Checks every acknowledged effect in an engine restarted on the folder, and
// settles each cut change on the state the engine shows.
void check_effects(MasEngine& engine, Model& model, int round) {
  {
    auto records = engine.records.lock();
    auto contents = engine.contents.lock();
    for (auto& [id, want] : model.memories) {
      const std::string what = "round " + std::to_string(round) + ", " + id.to_string();
      auto r = records->find(id);
      ASSERT_NE(r, records->end()) << what << ": no record";
      auto c = contents->find(id);
      const bool gone = is_tombstone(r->second) && c == contents->end();
      if (want.uncertain_forget) {
        want.forgotten = gone;
        want.uncertain_forget = false;
      }
      if (want.uncertain_update) {
        // A cut update either left the old version live, or logged both
        // versions: the new one is then a live memory the model does not
        // know, which the checks below need not name.
        want.uncertain_update = false;
        if (is_superseded(r->second)) want.superseded_by = r->second.superseded_by.value_or(MemoryId{});
      }
      if (want.forgotten) {
        EXPECT_TRUE(gone) << what << ": a forgotten memory is back";
        continue;
      }
      if (want.superseded_by) {
        // The newest version wins: the old one is no longer live and names
        // its successor (the new one is checked as a memory of its own).
        EXPECT_TRUE(is_superseded(r->second)) << what;
        EXPECT_EQ(r->second.superseded_by, want.superseded_by) << what;
        continue;
      }
      EXPECT_TRUE(is_live(r->second)) << what;
      ASSERT_NE(c, contents->end()) << what << ": no content";
      if (!want.any_text) {
        EXPECT_EQ(bytes_to_text(c->second), want.text) << what;
      }
    }
  }
  check_version_chains(engine, model, round);
  // A link holds while both ends exist: a forget purges the graph. An end may
  // be a version made by a cut update, known only to the engine.
  auto graph = engine.graph.lock();
  auto records = engine.records.lock();
  auto forgotten = [&](const MemoryId& id) {
    auto r = records->find(id);
    return r == records->end() || is_tombstone(r->second);
  };
  const EdgeType type = edge_type_from_byte(kSoakEdgeCode);
  for (const auto& [from, to] : model.links) {
    if (forgotten(from) || forgotten(to)) continue;
    EXPECT_TRUE((*graph)->edge_strength(from, to, type).has_value())
        << "round " << round << ": lost link " << from.to_string() << " -> " << to.to_string();
  }
}

TEST(MasSoak, AcknowledgedEffectsSurviveRepeatedSigkill) {
  TempDir dir;
  std::mt19937 rng(18);
  Model model;
  const auto started = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - started < kSoakBudget; ++rounds) {
    {
      ChildProcess child("MasSoak.DISABLED_Worker", dir.path().string());
      // A random moment: after some acknowledgements, then a little later still.
      const size_t wanted = 5 + rng() % 60;
      // A slow machine may deliver fewer in the time: the round then checks those.
      (void)child.wait_for_acks(wanted, std::chrono::seconds(8));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      child.kill_and_wait();
      for (const std::string& line : child.acks()) apply_ack(line, model);
    }
    auto engine = open_engine(soak_config(dir.path()));
    ASSERT_TRUE(engine);
    check_effects(*engine, model, rounds);
    if (HasFailure()) return;
  }
  EXPECT_GE(rounds, 2);
  size_t forgotten = 0, updated = 0;
  for (const auto& [id, e] : model.memories) {
    forgotten += e.forgotten ? 1 : 0;
    updated += e.superseded_by ? 1 : 0;
  }
  EXPECT_GE(model.memories.size(), 10u);
  EXPECT_GE(forgotten, 1u);
  EXPECT_GE(updated, 1u);
  EXPECT_GE(model.links.size(), 1u);
}

}  // namespace
}  // namespace brain_core
