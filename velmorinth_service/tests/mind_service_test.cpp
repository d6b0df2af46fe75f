// The mind service: the persona's status snapshot and the process memory probe.
#include "mind_service.hpp"

#include <gtest/gtest.h>

#include "../../brain_core/tests/test_support.hpp"
#include "config/config.hpp"

namespace velmorinth_service {
namespace {

using brain_core::BrainController;

class MindServiceTest : public ::testing::Test {
 protected:
  // Each call builds a new persona over the fixture's one clock and one set of records. The
  // services take a plain pointer to records_, so the result must not outlive the fixture.
  MindService mind() {
    brain_core::PersonaServices services;
    services.clock = clock_;
    services.records = &records_;
    // Simple mode: no database, no emotion engine.
    BrainController brain = brain_core::brain_controller_with(
        std::string(brain_core::kPersonaName), true, brain_core::default_config_in(dir_.path()), services);
    return MindService{brain_core::make_brain_handle(std::move(brain)), app_manager_new()};
  }

  brain_core::TempDir dir_;
  // Must stay above records_, whose initializer reads it.
  std::shared_ptr<brain_core::ManualClock> clock_ = std::make_shared<brain_core::ManualClock>();
  brain_core::PersonaRecords records_{clock_};
};

TEST_F(MindServiceTest, AFreshPersonaReportsInfancy) {
  const BrainStatus status = mind_status_snapshot(mind());
  EXPECT_EQ(status.name, "Velmorinth");
  EXPECT_EQ(status.age_days, 0u);
  EXPECT_EQ(status.memories_processed, 0u);
  EXPECT_EQ(status.stage, "Infant { days: 0 }");
  EXPECT_EQ(status.mood, "curious");
  EXPECT_TRUE(status.is_conscious);
}

TEST_F(MindServiceTest, TheSnapshotFollowsMessagesAndAgeing) {
  // Kept in a variable because the message, the ageing and the snapshot must reach the same
  // persona; a second mind() would start again at day 0.
  MindService m = mind();
  (void)brain_core::brain_experience(*m.brain, "a good one", "p1", "Ann");
  brain_core::brain_age(*m.brain, 40);
  const BrainStatus status = mind_status_snapshot(m);
  EXPECT_EQ(status.age_days, 40u);
  EXPECT_EQ(status.memories_processed, 1u);
  EXPECT_EQ(status.stage, "Child { days: 40 }");
  EXPECT_EQ(status.mood, "happy");
}

TEST(ProcessMemory, ResidentBytesComeFromTheSecondStatmField) {
  // The second field counts pages: 2560 pages of 4096 bytes are 10485760 bytes, or 10 MiB. The
  // fields after it play no part, as the next case shows by leaving them out.
  EXPECT_EQ(statm_resident_bytes("12345 2560 300 10 0 900 0\n", 4096), 2560u * 4096u);
  EXPECT_EQ(statm_resident_bytes("1 2", 65536), 2u * 65536u);
  EXPECT_EQ(statm_resident_bytes("", 4096), std::nullopt);
  EXPECT_EQ(statm_resident_bytes("12345", 4096), std::nullopt);
  EXPECT_EQ(statm_resident_bytes("abc def", 4096), std::nullopt);
  // The page count itself fits in 64 bits, but its product with 4096 does not, so no value is
  // expected instead of a wrapped one.
  EXPECT_EQ(statm_resident_bytes("1 18446744073709551615", 4096), std::nullopt);
  // A live process has a resident set of at least one MiB.
  EXPECT_GE(process_memory_mb(), 1u);
}

}  // namespace
}  // namespace velmorinth_service
