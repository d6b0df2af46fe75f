// The environment switches: one table of values against every reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "process/switches.hpp"

using namespace velmorinth_service;

namespace {

// Sets (or unsets) the switch variables for one case and restores them after.
class EnvValue {
 public:
  // The old value is copied into a string before setenv or unsetenv runs, because either call may
  // invalidate the pointer that getenv returned.
  EnvValue(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset is unset again, not set to empty: the trace switch tells the two
  // apart.
  ~EnvValue() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Switches, EveryReaderOverTheSameValues) {
  struct Case {
    std::optional<std::string> value;
    // Only "1" and "true" in any letter case switch on. Nothing is trimmed, so " 1" is off.
    bool on;  // the switch rule
  } cases[] = {{"1", true},          {"true", true},      {"TRUE", true},  {"True", true}, {std::nullopt, false},
               {"", false},          {"0", false},        {"false", false}, {"yes", false}, {"2", false},
               {" 1", false},        {"on", false},       {"\xff\xfe", false}};
  for (const Case& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    {
      EnvValue e("VELMORINTH_FAST_DEV", c.value);
      EXPECT_EQ(fast_dev_enabled(), c.on) << label;
    }
    {
      EnvValue e("VELMORINTH_ENABLE_MAINTENANCE", c.value);
      EXPECT_EQ(maintenance_enabled(), c.on) << label;
    }
    {
      EnvValue e("VELMORINTH_DISABLE_BACKGROUND_TASKS", c.value);
      // The variable disables, so the expectation is inverted: unset, "0" and "yes" leave the
      // tasks running.
      EXPECT_EQ(background_tasks_enabled(), !c.on) << label;
    }
    {
      EnvValue e("VELMORINTH_DISABLE_LEGACY", c.value);
      EXPECT_EQ(legacy_routes_disabled(), c.on) << label;
    }
    {
      // Tracing only when the variable holds valid text that is not an on-value.
      EnvValue e("VELMORINTH_DISABLE_TRACE", c.value);
      // Empty text counts as valid, so "" and "0" give tracing, while "1", an unset variable and
      // the non-UTF-8 bytes do not.
      const bool valid_text = c.value.has_value() && *c.value != "\xff\xfe";
      EXPECT_EQ(http_trace_enabled(), valid_text && !c.on) << label;
    }
  }
}

TEST(Switches, ReadAfreshAtEveryCall) {
  // The guard also undoes the direct setenv below, since its destructor restores what it saw at
  // construction.
  EnvValue e("VELMORINTH_FAST_DEV", "1");
  EXPECT_TRUE(fast_dev_enabled());
  ::setenv("VELMORINTH_FAST_DEV", "0", 1);
  EXPECT_FALSE(fast_dev_enabled());
}
