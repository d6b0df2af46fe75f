#include "core/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace brain_core {

std::shared_ptr<spdlog::logger> module_logger(const std::string& target) {
  static std::mutex mu;
  std::lock_guard<std::mutex> hold(mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = spdlog::default_logger()->clone(target);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone outside this function in the meantime: use theirs.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return logger;
}

}  // namespace brain_core
