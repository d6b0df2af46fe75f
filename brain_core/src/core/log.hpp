// Module loggers.
//
// Every log event carries a target naming the module that raised it
// ("brain_core::graph", "brain_core::wal"); with spdlog the target is the
// logger's name. `module_logger` returns the logger registered under a
// target, creating it on first use from the default logger's sinks, level and
// pattern. The service's logging set-up reconfigures all registered loggers
// at once (spdlog::apply_all, spdlog::set_level), so modules may ask for their
// logger before or after that set-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace brain_core {

// Thread-safe; the same target always yields the same logger.
std::shared_ptr<spdlog::logger> module_logger(const std::string& target);

// The level a new module logger gets for its target (the service's filter);
// without one it keeps the default logger's level. Set once at start-up.
void set_module_level_resolver(std::function<int(const std::string& target)> resolver);

}  // namespace brain_core
