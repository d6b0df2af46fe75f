/*
 * Checks that module_logger gives one registered spdlog logger per name, and that such a logger
 * follows sinks and a pattern set later for the whole process.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace brain_core {
namespace {

TEST(ModuleLogger, OneLoggerPerTargetNamedAfterIt) {
  auto a = module_logger("brain_core::test_a");
  auto again = module_logger("brain_core::test_a");
  auto b = module_logger("brain_core::test_b");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->name(), "brain_core::test_a");
  EXPECT_EQ(spdlog::get("brain_core::test_b"), b);
}

TEST(ModuleLogger, FollowsTheProcessWideSetUp) {
  auto log = module_logger("brain_core::test_c");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // What the service's logging set-up does to every registered logger.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks().push_back(sink); });
  spdlog::set_pattern("%n %l %v");
  log->warn("graph add_node failed for {}: {}", "x", "disk full");
  log->flush();
  EXPECT_NE(out.str().find("brain_core::test_c warning graph add_node failed for x: disk full"), std::string::npos)
      << out.str();
  // The sink writes to the local stream, so it has to leave every registered logger before the
  // test returns; a later message would reach a destroyed stream.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    auto& sinks = l->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  });
  // "%+" is spdlog's default format, put back because the pattern is process-wide.
  spdlog::set_pattern("%+");
}

}  // namespace
}  // namespace brain_core
