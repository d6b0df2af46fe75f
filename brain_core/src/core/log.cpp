/*
 * Creates loggers on demand by cloning spdlog's default logger under the target's name and
 * registering the clone, so later calls find it. The resolver is consulted only at creation, so
 * setting it later leaves existing loggers' levels unchanged.
 */
#include "core/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace brain_core {

namespace {

// A function-local static is built on first use, so static initializers elsewhere can already call
// in.
std::mutex& resolver_mutex() {
  static std::mutex mu;
  return mu;
}

std::function<int(const std::string&)>& level_resolver() {
  static std::function<int(const std::string&)> resolver;
  return resolver;
}

}  // namespace

void set_module_level_resolver(std::function<int(const std::string& target)> resolver) {
  std::lock_guard<std::mutex> hold(resolver_mutex());
  level_resolver() = std::move(resolver);
}

std::shared_ptr<spdlog::logger> module_logger(const std::string& target) {
  // Held from lookup to registration so that two callers cannot both create a target. The resolver
  // runs under it and must not call module_logger.
  static std::mutex mu;
  std::lock_guard<std::mutex> hold(mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = spdlog::default_logger()->clone(target);
  {
    std::lock_guard<std::mutex> resolver_hold(resolver_mutex());
    if (level_resolver()) logger->set_level(static_cast<spdlog::level::level_enum>(level_resolver()(target)));
  }
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone outside this function in the meantime: use theirs.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return logger;
}

}  // namespace brain_core
