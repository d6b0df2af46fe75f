// Crash soak: a child process runs a mixed load on an engine and acknowledges
// every operation that returned; the parent kills it with SIGKILL at random
// moments, restarts an engine on the same folder each time and checks every
// acknowledged effect.
//
// Acknowledgement lines, each written when the operation returned:
//   "store <id> <text>"   the memory is there, live, with this text
//   "forget <id>"         the memory is gone (a tombstone without text)
// An operation on an existing memory is announced before it starts
// ("begin-forget <id>"): when the kill cuts it, either outcome is right, and
// the parent takes the one the restarted engine shows.
// Rounds are bounded in count and time; sanitizer builds run fewer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mas/engine.hpp"
#include "mas/forget.hpp"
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

// The child: a mixed load until killed. Three in four operations store; the
// rest forget a live memory of this run or of an earlier one.
TEST(MasSoak, DISABLED_Worker) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(soak_config(dir));
  if (!engine) std::_Exit(2);
  std::mt19937_64 rng(static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
  std::vector<MemoryId> live = live_ids(**engine);
  for (uint64_t n = 0;; ++n) {
    const uint64_t pick = rng() % 4;
    if (pick == 0 && !live.empty()) {
      const size_t at = rng() % live.size();
      const MemoryId id = live[at];
      live[at] = live.back();
      live.pop_back();
      child_ack("begin-forget " + id.to_string());
      if (!mas_forget_default(**engine, id, "soak")) std::_Exit(2);
      child_ack("forget " + id.to_string());
      continue;
    }
    const std::string text = "soak " + std::to_string(::getpid()) + " " + std::to_string(n);
    MemoryInput in = input_for(text, n % 3 == 0 ? "ann" : "bob", soak_embedding(rng));
    in.link_recent = n % 4 == 0;
    auto id = mas_store_allow_duplicates(**engine, std::move(in));
    if (!id) std::_Exit(2);
    live.push_back(*id);
    child_ack("store " + id->to_string() + " " + text);
  }
}

// What the acknowledgements promise about one memory.
struct Expected {
  std::string text;
  bool forgotten = false;
  bool uncertain = false;  // an announced change that was not acknowledged
};

using Model = std::map<MemoryId, Expected>;

void apply_ack(const std::string& line, Model& model) {
  std::istringstream in(line);
  std::string verb, id_text;
  in >> verb >> id_text;
  auto id = MemoryId::parse(id_text);
  ASSERT_TRUE(id) << line;
  if (verb == "store") {
    std::string text;
    std::getline(in >> std::ws, text);
    model[*id] = Expected{text};
  } else if (verb == "begin-forget") {
    ASSERT_EQ(model.count(*id), 1u) << "forget of an unknown memory: " << line;
    model[*id].uncertain = true;
  } else if (verb == "forget") {
    model[*id].forgotten = true;
    model[*id].uncertain = false;
  } else {
    FAIL() << "unknown acknowledgement: " << line;
  }
}

// Checks every acknowledged effect in an engine restarted on the folder, and
// settles each uncertain memory on the state the engine shows.
void check_effects(MasEngine& engine, Model& model, int round) {
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  for (auto& [id, want] : model) {
    const std::string what = "round " + std::to_string(round) + ", " + id.to_string();
    auto r = records->find(id);
    ASSERT_NE(r, records->end()) << what << ": no record";
    auto c = contents->find(id);
    const bool gone = is_tombstone(r->second) && c == contents->end();
    if (want.uncertain) {
      want.forgotten = gone;
      want.uncertain = false;
    }
    if (want.forgotten) {
      EXPECT_TRUE(gone) << what << ": a forgotten memory is back";
      continue;
    }
    EXPECT_TRUE(is_live(r->second)) << what;
    ASSERT_NE(c, contents->end()) << what << ": no content";
    EXPECT_EQ(bytes_to_text(c->second), want.text) << what;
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
      ASSERT_TRUE(child.wait_for_acks(wanted)) << "round " << rounds;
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
  size_t forgotten = 0;
  for (const auto& [id, e] : model) forgotten += e.forgotten ? 1 : 0;
  EXPECT_GE(model.size(), 10u);
  EXPECT_GE(forgotten, 1u);
}

}  // namespace
}  // namespace brain_core
