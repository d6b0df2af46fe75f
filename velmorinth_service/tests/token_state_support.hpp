// A shared state that holds what the authentication layer and the token and
// service endpoints need in process: a real token manager over a database in
// `dir`, the counts, the rate windows and an event hub. No engine.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_layer.hpp"
#include "events/event_hub.hpp"
#include "process/app_state.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_service::testing {

inline std::shared_ptr<AppState> token_state(const std::filesystem::path& dir) {
  brain_core::TokenManagerOptions o;
  o.auth_db_path = dir / "auth_tokens.db";
  o.last_use_write_delay = std::chrono::milliseconds(0);
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
  state->token_op_counts = std::make_shared<CountMap>();
  state->rate_limits = std::make_shared<RateWindows>();
  state->events = EventHub::create();
  return state;
}

// The state's token manager.
inline const brain_core::TokenManager& token_manager(const AppState& state) {
  return *state.token_manager->read([](const std::unique_ptr<brain_core::TokenManager>& m) { return m.get(); });
}

}  // namespace velmorinth_service::testing
