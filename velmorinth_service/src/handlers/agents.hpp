// The agent registry and its routes: POST and GET "/agents", GET and DELETE
// "/agents/:id", POST "/agents/:id/dream" and POST "/agents/:id/protocol".
//
// Agents live in process memory only (a restart starts empty). Each agent
// belongs to the user of the token that spawned it: a scoped token (no
// "admin", a non-empty user) lists, reads, dreams, runs and deletes only its
// own agents, and another user's agent answers 404 AGENT_NOT_FOUND exactly as
// a missing one does. Unrestricted tokens see every agent.
//
// The registry is one reader-writer lock (rank "agent registry", below every
// engine lock) around a map. Dreams and protocol runs hold it exclusively
// across their engine calls, so two runs of one agent never interleave; that
// is why every agent route runs on a pool, and runs and dreams on the long
// pool, never on an I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/replies_agents.hpp"
#include "app_state.hpp"
#include "core/lock_order.hpp"
#include "http/router.hpp"

namespace velmorinth_service::handlers {

// One registered agent and the user it belongs to ("" for a token without a
// user).
struct AgentEntry {
  api::AgentRecord record;
  std::string owner;
};

using AgentMap = std::unordered_map<brain_core::MemoryId, AgentEntry>;
using AgentRegistry = brain_core::SharedGuarded<AgentMap, brain_core::LockRank::kAgentRegistry>;

// Adds the agent routes to `api` (served under "/v1" and at the root) over a
// registry of their own, created empty here.
void add_agent_routes(http::Router& api, const AppStateHandle& state);

// "[dream] agent=<name> role=<role> goal=<goal> prompt=<prompt>", the prompt
// "reflect" when none was given (an empty one stays empty).
std::string dream_text(const api::AgentProfile& profile, const std::optional<std::string>& prompt);

// The search line's summary of recalled contents: the first three, each
// decoded leniently, cut to 64 characters and followed by "...", joined by
// " | ".
std::string protocol_hit_summary(const std::vector<std::string_view>& contents);

}  // namespace velmorinth_service::handlers
