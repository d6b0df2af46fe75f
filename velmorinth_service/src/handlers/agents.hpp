// The agent registry and its routes: POST and GET "/agents", GET and DELETE
// "/agents/:id", POST "/agents/:id/dream" and POST "/agents/:id/protocol".
//
// Agents live in process memory only (a restart starts empty). Each agent
// belongs to the user of the token that spawned it: a scoped token (no
// "admin", a non-empty user) lists, reads, dreams, runs and deletes only its
// own agents, and another user's agent answers 404 AGENT_NOT_FOUND exactly as
// a missing one does. Unrestricted tokens see every agent.
//
// The registry is one reader-writer lock around a map, held only to copy an
// agent, to write a listing's next agents or to change one, never across an
// engine call or a network write. A dream or protocol run copies what it
// needs, runs its engine calls on the long pool in chunks of at most 500
// steps (each chunk queues the next when it is done, so the long pool's FIFO
// interleaves concurrent runs), and writes its result back; runs of one
// agent take turns (agent_turns.hpp). A run whose agent was deleted
// meanwhile writes nothing back and answers 404 AGENT_NOT_FOUND. A run is
// never refused once its engine calls are made: a last line longer than the
// room it set aside is recorded cut to the room there is.
//
// Bounds: at most 1,000 agents per owner and 10,000 in all, 10,000 dream-log
// entries per agent (the oldest dropped), 10,000 steps per protocol (spawned
// or run), 1 MiB per spawned protocol (its JSON as the agent record writes
// it) and 64 KiB for a spawned agent's name, role, goal and edge together;
// and 256 MiB for the registry's texts in all (`AgentBook::bytes`; the
// variable VELMORINTH_AGENT_REGISTRY_BYTES sets another): a spawn, dream or
// run that would pass it is refused and records nothing. So the registry and
// one owner's list stay a bounded size, and the listings in flight hold
// about that much together (agent_listing.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/replies_agents.hpp"
#include "core/lock_order.hpp"
#include "core/result.hpp"
#include "handlers/agent_turns.hpp"
#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service::handlers {

inline constexpr size_t kMaxAgentsPerOwner = 1000;
inline constexpr size_t kMaxAgents = 10000;
inline constexpr size_t kMaxProtocolBytes = 1024 * 1024;
inline constexpr size_t kMaxProfileBytes = 64 * 1024;
inline constexpr size_t kMaxRegistryBytes = 256 * 1024 * 1024;
inline constexpr const char* kAgentRegistryBytesVariable = "VELMORINTH_AGENT_REGISTRY_BYTES";
inline constexpr size_t kMaxDreamLogEntries = 10000;
inline constexpr size_t kMaxProtocolSteps = 10000;
// The steps of a run that one long-pool job runs before it queues the next.
inline constexpr size_t kProtocolChunkSteps = 500;

// One registered agent, the user it belongs to ("" for a token without a
// user), the turns its runs take, and what the registry counts of it: the
// bytes of its name, role, goal and edge, of its protocol's JSON, of its
// dream log's entries and of its last output, kept as the record changes.
struct AgentEntry {
  api::AgentRecord record;
  std::string owner;
  std::shared_ptr<AgentTurns> turns = std::make_shared<AgentTurns>();
  size_t bytes = 0;
};

using AgentMap = std::unordered_map<brain_core::MemoryId, AgentEntry>;

struct AgentBook {
  explicit AgentBook(size_t byte_limit = kMaxRegistryBytes) : byte_limit(byte_limit) {}

  // Sets n bytes aside when they fit under the limit.
  [[nodiscard]] bool take_bytes(size_t n) {
    if (n > byte_limit - bytes) return false;
    bytes += n;
    return true;
  }

  AgentMap agents;
  // Owner -> number of agents; owners without agents are left out.
  std::unordered_map<std::string, size_t> per_owner;
  // The bytes of every agent (AgentEntry::bytes) and those that runs in
  // progress have set aside for what they will record; at most byte_limit.
  size_t bytes = 0;
  size_t byte_limit;
};
using AgentRegistry = brain_core::SharedGuarded<AgentBook, brain_core::LockRank::kAgentRegistry>;

// The size of a protocol's JSON as the agent record writes it.
size_t protocol_json_size(const std::vector<api::AgentStep>& protocol);

// The bytes of an agent's name, role, goal and edge.
size_t profile_text_bytes(const api::AgentProfile& profile);

// Appends a dream to the log, dropping the oldest entries beyond the bound.
void append_dream(std::vector<std::string>& dream_log, std::string dream);

// The registry's bound from the variable's text: kMaxRegistryBytes when it
// is unset, or "VELMORINTH_AGENT_REGISTRY_BYTES must be a whole number of at
// least 1".
brain_core::Result<size_t, std::string> agent_registry_bytes_setting(const std::optional<std::string>& text);

// Adds the agent routes to `api` (served under "/v1" and at the root) over a
// registry of their own, created empty here with the bound the environment
// sets.
void add_agent_routes(http::Router& api, const AppStateHandle& state);
// The same over the registry given (a test's, with a smaller byte limit).
void add_agent_routes(http::Router& api, const AppStateHandle& state, std::shared_ptr<AgentRegistry> registry);

// "[dream] agent=<name> role=<role> goal=<goal> prompt=<prompt>", the prompt
// "reflect" when none was given (an empty one stays empty).
std::string dream_text(const api::AgentProfile& profile, const std::optional<std::string>& prompt);

// The search line's summary of recalled contents: the first three, each
// decoded leniently, cut to 64 characters and followed by "...", joined by
// " | ".
std::string protocol_hit_summary(const std::vector<std::string_view>& contents);

}  // namespace velmorinth_service::handlers
