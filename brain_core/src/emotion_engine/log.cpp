#include "emotion_engine/log.hpp"

namespace brain_core {

std::shared_ptr<spdlog::logger> emotion_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kTarget = "brain_core::emotion_engine";
    if (auto existing = spdlog::get(kTarget)) return existing;
    auto base = spdlog::default_logger();
    auto made = std::make_shared<spdlog::logger>(kTarget, base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    spdlog::register_logger(made);
    return made;
  }();
  return logger;
}

}  // namespace brain_core
