#include "emotion_engine/log.hpp"

#include <mutex>

namespace brain_core {

std::shared_ptr<spdlog::logger> emotion_log() {
  constexpr const char* kTarget = "brain_core::emotion_engine";
  // Looked up on every use (warnings are rare) rather than cached, so a
  // logger made after the process installed its logging gets those sinks.
  if (auto existing = spdlog::get(kTarget)) return existing;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (auto existing = spdlog::get(kTarget)) return existing;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(kTarget, base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code outside this module: use that one.
    if (auto existing = spdlog::get(kTarget)) return existing;
  }
  return made;
}

}  // namespace brain_core
