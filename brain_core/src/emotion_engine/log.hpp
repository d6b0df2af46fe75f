// The emotion engine's logger, named after its log target
// "brain_core::emotion_engine". It is made on first use with the default
// logger's sinks and level and registered, so process-wide level and format
// settings (and spdlog::apply_all) reach it.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace brain_core {

std::shared_ptr<spdlog::logger> emotion_log();

}  // namespace brain_core
