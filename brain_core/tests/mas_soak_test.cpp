// Crash soak: a child process runs a mixed load on an engine and acknowledges
// every operation that returned; the parent kills it with SIGKILL at random
// moments, restarts an engine on the same folder each time and checks every
// acknowledged effect.
//
// Acknowledgement lines (one per operation, written after it returned):
//   "store <id> <text>"   the memory is there (live) and holds the text
// Rounds and their lengths are bounded in count and time; sanitizer builds
// run fewer rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "mas/engine.hpp"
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

// The child's configuration: the fixture's small one (the parent opens the same).
BrainConfig soak_config(const std::filesystem::path& dir) { return small_config(dir); }

std::vector<float> soak_embedding(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = u(rng);
  return v;
}

// The child: stores until killed, each acknowledged once mas_store returned.
TEST(MasSoak, DISABLED_Worker) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(soak_config(dir));
  if (!engine) std::_Exit(2);
  std::mt19937_64 rng(static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
  for (uint64_t n = 0;; ++n) {
    const std::string text = "soak " + std::to_string(::getpid()) + " " + std::to_string(n);
    MemoryInput in = input_for(text, n % 3 == 0 ? "ann" : "bob", soak_embedding(rng));
    in.link_recent = n % 4 == 0;
    auto id = mas_store_allow_duplicates(**engine, std::move(in));
    if (!id) std::_Exit(2);
    child_ack("store " + id->to_string() + " " + text);
  }
}

// What the acknowledgements promise about one memory.
struct Expected {
  std::string text;
};

// Applies one acknowledgement line to the model.
void apply_ack(const std::string& line, std::map<MemoryId, Expected>& model) {
  std::istringstream in(line);
  std::string verb, id_text;
  in >> verb >> id_text;
  auto id = MemoryId::parse(id_text);
  ASSERT_TRUE(id) << line;
  if (verb == "store") {
    std::string text;
    std::getline(in >> std::ws, text);
    model[*id] = Expected{text};
  } else {
    FAIL() << "unknown acknowledgement: " << line;
  }
}

// Every acknowledged effect, in an engine restarted on the folder.
void check_effects(MasEngine& engine, const std::map<MemoryId, Expected>& model, int round) {
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  for (const auto& [id, want] : model) {
    auto r = records->find(id);
    ASSERT_NE(r, records->end()) << "round " << round << ": lost " << id.to_string();
    EXPECT_TRUE(is_live(r->second)) << "round " << round << ": " << id.to_string();
    auto c = contents->find(id);
    ASSERT_NE(c, contents->end()) << "round " << round << ": no content for " << id.to_string();
    EXPECT_EQ(bytes_to_text(c->second), want.text) << "round " << round;
  }
}

TEST(MasSoak, AcknowledgedEffectsSurviveRepeatedSigkill) {
  TempDir dir;
  std::mt19937 rng(18);
  std::map<MemoryId, Expected> model;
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
    if (HasFatalFailure() || HasFailure()) return;
  }
  EXPECT_GE(rounds, 2);
  EXPECT_GE(model.size(), 10u);
}

}  // namespace
}  // namespace brain_core
