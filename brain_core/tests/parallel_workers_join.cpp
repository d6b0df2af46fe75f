// Every test executable joins the parallel algorithms' workers after its last
// test, so the sanitizer build's leak check at exit never sees a worker's
// thread-local buffers half destroyed (core/parallel_workers.hpp).
#include <gtest/gtest.h>

#include <optional>

#include "core/parallel_workers.hpp"

namespace {

class JoinParallelWorkersAfterTheTests : public ::testing::Environment {
 public:
  void SetUp() override { join_.emplace(); }
  void TearDown() override { join_.reset(); }

 private:
  std::optional<brain_core::JoinParallelWorkersOnExit> join_;
};

[[maybe_unused]] ::testing::Environment* const kJoinParallelWorkersAfterTheTests =
    ::testing::AddGlobalTestEnvironment(new JoinParallelWorkersAfterTheTests);

}  // namespace
