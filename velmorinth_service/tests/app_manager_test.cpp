// The application registry: registration, listing, activity and the list's JSON form.
#include "app_manager.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "../../brain_core/tests/log_capture.hpp"
#include "core/log.hpp"
#include "core/memory_id.hpp"

namespace velmorinth_service {
namespace {

using brain_core::ManualClock;

// Reaches the table to set up counts no test could reach by calls alone.
class ProbedAppManager : public AppManager {
 public:
  using AppManager::AppManager;
  // Writes the table entry directly. at() throws for an unknown id, so a wrong id fails the test
  // and no new record appears.
  void set_count(const std::string& id, uint32_t count) { apps_.at(id).interaction_count = count; }
  // Clears the flag but leaves the record in the table, so a test can tell filtering in the list
  // apart from removal.
  void deactivate(const std::string& id) { apps_.at(id).is_active = false; }
};

// gtest builds a new fixture for each test, so every test starts with an empty registry and the
// same clock reading.
class AppManagerTest : public ::testing::Test {
 protected:
  // Counted in microseconds, while the records hold whole seconds: this start shows up as
  // 1'700'000'000. It must stay declared before apps_, whose initializer uses it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000'000);
  ProbedAppManager apps_{clock_};

  // Looks through the public list, so a deactivated record counts as not found. A miss records a
  // failure and returns an empty record, which lets the calling test go on to its comparison.
  AppConnection only(const std::string& id) {
    for (const AppConnection& a : apps_.list_apps()) {
      if (a.app_id == id) return a;
    }
    ADD_FAILURE() << "not listed: " << id;
    return {};
  }
};

TEST_F(AppManagerTest, ANewRegistryListsNothing) { EXPECT_TRUE(app_manager_new()->list_apps().empty()); }

// The same name and mode registered twice give two records with different ids. Moving the clock by
// 3 seconds between them shows that each record keeps its own times.
TEST_F(AppManagerTest, EachRegistrationIsItsOwnRecord) {
  const std::string a = apps_.register_app("chat", "full").value();
  clock_->advance_secs(3);
  const std::string b = apps_.register_app("chat", "full").value();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    auto parsed = brain_core::MemoryId::parse(id);
    ASSERT_TRUE(parsed.ok()) << id;
    EXPECT_EQ(parsed->to_string(), id);  // hyphenated lower case
    // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) is the first digit of the third group,
    // which carries the version.
    EXPECT_EQ(id[14], '4');              // version 4
  }
  EXPECT_EQ(apps_.list_apps().size(), 2u);
  EXPECT_EQ(only(a), (AppConnection{a, "chat", "full", 1'700'000'000, 1'700'000'000, 0, true}));
  EXPECT_EQ(only(b), (AppConnection{b, "chat", "full", 1'700'000'003, 1'700'000'003, 0, true}));
}

TEST_F(AppManagerTest, ActivityStampsAndCountsOnlyTheNamedApplication) {
  const std::string a = apps_.register_app("one", "").value();
  const std::string b = apps_.register_app("two", "x").value();
  const AppConnection b_before = only(b);

  clock_->advance_secs(10);
  apps_.record_app_activity(a);
  apps_.record_app_activity(a);
  apps_.record_app_activity("not-registered");
  // Swaps the first digit for another hex digit, so the id keeps its form but differs from a. An
  // unknown id must be ignored without error, and a near match must not count.
  apps_.record_app_activity(std::string(a).replace(0, 1, a[0] == 'f' ? "e" : "f"));  // one character off
  EXPECT_EQ(only(a).interaction_count, 2u);
  EXPECT_EQ(only(a).last_activity, 1'700'000'010);
  EXPECT_EQ(only(a).connected_at, 1'700'000'000);
  EXPECT_EQ(only(b), b_before);
}

// The count is a uint32_t, so one more than 4'294'967'295 is 0. Wrapping is the expected result
// here, not stopping at the maximum.
TEST_F(AppManagerTest, TheInteractionCountWraps) {
  const std::string a = apps_.register_app("busy", "full").value();
  apps_.set_count(a, std::numeric_limits<uint32_t>::max());
  apps_.record_app_activity(a);
  EXPECT_EQ(only(a).interaction_count, 0u);
}

TEST_F(AppManagerTest, OnlyActiveRecordsAreListed) {
  const std::string a = apps_.register_app("kept", "full").value();
  const std::string b = apps_.register_app("hidden", "full").value();
  apps_.deactivate(b);
  const auto listed = apps_.list_apps();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].app_id, a);
}

// The limits count bytes and are inclusive: 256 and 64 pass, one more is refused. When both are
// too long, the name is the one reported. Nothing is cut to fit.
TEST_F(AppManagerTest, NamesAndModesOverTheirLimitsAreRefusedWhole) {
  brain_core::LogCapture capture(brain_core::module_logger(kAppManagerLogTarget));
  struct Case {
    size_t name_bytes, mode_bytes;
    std::string refusal;  // empty: registered
  };
  const Case cases[] = {
      {256, 64, ""},
      {257, 64, "app_name too long (limit 256)"},
      {256, 65, "context_mode too long (limit 64)"},
      {1 << 20, 1 << 20, "app_name too long (limit 256)"},
  };
  size_t registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name_bytes) + " " + std::to_string(c.mode_bytes));
    auto id = apps_.register_app(std::string(c.name_bytes, 'n'), std::string(c.mode_bytes, 'm'));
    if (c.refusal.empty()) {
      EXPECT_TRUE(id.ok());
      ++registered;
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error(), c.refusal);
    }
    // Both totals follow the successes alone: they reach 1 with the first case and stay there
    // through the three refusals.
    EXPECT_EQ(apps_.list_apps().size(), registered);
    EXPECT_EQ(capture.records().size(), registered);  // a refusal logs nothing
  }
}

TEST_F(AppManagerTest, TheRegistryHoldsAtMostTenThousandApplications) {
  brain_core::LogCapture capture(brain_core::module_logger(kAppManagerLogTarget));
  // Fills the table to exactly its limit, so the last permitted registration must succeed as well.
  for (size_t i = 0; i < kMaxApps; ++i) ASSERT_TRUE(apps_.register_app("app", "full").ok()) << i;
  // Trying twice shows that a refusal neither takes a place nor frees one.
  for (int again = 0; again < 2; ++again) {
    auto refused = apps_.register_app("one more", "full");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "too many applications (limit 10000)");
  }
  EXPECT_EQ(apps_.list_apps().size(), kMaxApps);
}

// The fields are initialized in another order than the keys are written: connected_at comes before
// context_mode in the text. The quote in the name must come out escaped. Comparing the raw text
// pins both.
TEST_F(AppManagerTest, TheListFormWritesKeysInByteOrder) {
  const AppConnection app{"id-1", "na\"me", "full", 10, 12, 3, true};
  EXPECT_EQ(app_connection_json(app),
            "{\"app_id\":\"id-1\",\"app_name\":\"na\\\"me\",\"connected_at\":10,\"context_mode\":\"full\","
            "\"interaction_count\":3,\"is_active\":true,\"last_activity\":12}");
}

TEST_F(AppManagerTest, RegistrationLogsItsLineUnderTheRegistryTarget) {
  brain_core::LogCapture capture(brain_core::module_logger(kAppManagerLogTarget));
  const std::string id = apps_.register_app("chat app", "full").value();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].logger, "velmorinth_service::app_manager");
  // The leading bytes are part of the expected message and are compared one by one, so re-encoding
  // or tidying them here makes the test fail.
  EXPECT_EQ(records[0].message, "\xC3\x83\xC2\xA2\xC3\x85\xE2\x80\x9C\xC3\xA2\xE2\x82\xAC\xC2\xA6"
                                " Application registered: chat app (" + id + ")");
}

}  // namespace
}  // namespace velmorinth_service
