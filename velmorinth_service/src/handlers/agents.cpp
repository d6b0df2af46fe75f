#include "handlers/agents.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

#include "api/body.hpp"
#include "api/requests_persona.hpp"
#include "api/uuid_text.hpp"
#include "auth_layer.hpp"
#include "config/load.hpp"
#include "core/utf8.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "logging.hpp"
#include "mas/engine.hpp"
#include "mas/retrieve.hpp"
#include "security/token.hpp"

namespace velmorinth_service::api {

struct AgentListReply {
  std::vector<AgentRecord> agents;
  uint64_t count = 0;
};
struct DreamReply {
  brain_core::MemoryId agent_id;
  std::string dream;
  std::optional<brain_core::MemoryId> stored_memory_id;
};
struct ProtocolReply {
  brain_core::MemoryId agent_id;
  bool dry_run = false;
  std::vector<std::string> outputs;
};

template <>
struct RecordSchema<AgentListReply> {
  static constexpr std::string_view name = "AgentListReply";
  using T = AgentListReply;
  static constexpr auto fields = std::make_tuple(field("agents", &T::agents), field("count", &T::count));
};
template <>
struct RecordSchema<DreamReply> {
  static constexpr std::string_view name = "DreamReply";
  using T = DreamReply;
  static constexpr auto fields = std::make_tuple(field("agent_id", &T::agent_id), field("dream", &T::dream),
                                                 field("stored_memory_id", &T::stored_memory_id));
};
template <>
struct RecordSchema<ProtocolReply> {
  static constexpr std::string_view name = "ProtocolReply";
  using T = ProtocolReply;
  static constexpr auto fields = std::make_tuple(field("agent_id", &T::agent_id), field("dry_run", &T::dry_run),
                                                 field("outputs", &T::outputs));
};

}  // namespace velmorinth_service::api

namespace velmorinth_service::handlers {

namespace {

using brain_core::MemoryId;
using brain_core::SecurityToken;

constexpr std::string_view kDreamErrorLabel = "/v1/agents/:id/dream";
constexpr std::string_view kProtocolErrorLabel = "/v1/agents/:id/protocol";
constexpr size_t kSummaryHits = 3;
constexpr size_t kSummaryChars = 64;

http::Response missing_token() {
  return http::Response::text(500, "Missing request extension: the authenticated token was not attached");
}

http::Response forbidden(std::string_view code) { return error_reply(403, code, "forbidden"); }
http::Response agent_not_found() { return error_reply(404, "AGENT_NOT_FOUND", "agent not found"); }

template <class Record>
brain_core::Result<Record, http::Response> decode_body(const http::Request& request) {
  auto decoded = api::decode_json_body<Record>(request.header("Content-Type"), request.body());
  if (!decoded.ok()) return brain_core::fail(rejection_reply(decoded.error()));
  return std::move(decoded).value();
}

// The ":id" segment, refused as the router refuses a path it cannot read.
brain_core::Result<MemoryId, http::Response> path_agent_id(const http::Request& request) {
  auto id = api::parse_uuid_text(request.param("id").value_or(std::string_view()));
  if (!id.ok()) {
    return brain_core::fail(rejection_reply(api::Rejection{400, "Invalid URL: UUID parsing failed: " + id.error()}));
  }
  return id.value();
}

// The user a scoped token is limited to; none for an unrestricted token.
std::optional<std::string> scope_user(const SecurityToken& token) {
  if (token_has_capability(token, "admin") || token.user_id.empty()) return std::nullopt;
  return token.user_id;
}

bool may_see(const SecurityToken& token, const AgentEntry& entry) {
  const auto scope = scope_user(token);
  return !scope.has_value() || *scope == entry.owner;
}

// The agent with this id that the token may see, or null.
AgentEntry* visible_agent(AgentMap& map, const MemoryId& id, const SecurityToken& token) {
  auto it = map.find(id);
  if (it == map.end() || !may_see(token, it->second)) return nullptr;
  return &it->second;
}

// The owner of what agents store: the token's user, none for a token
// without one (as a store without a user id gets).
std::optional<std::string> token_user(const SecurityToken& token) {
  if (token.user_id.empty()) return std::nullopt;
  return token.user_id;
}

std::vector<float> zero_embedding() { return std::vector<float>(brain_core::configured_embedding_dim(), 0.0F); }

brain_core::Result<MemoryId> store_one(brain_core::MasEngine& engine, brain_core::MemoryInput input) {
  std::vector<brain_core::MemoryInput> batch;
  batch.push_back(std::move(input));
  return std::move(store_batch(engine, std::move(batch), false).front());
}

// ---------------------------------------------------------------------------
// Registry routes

http::Response handle_spawn(const AppState& state, AgentRegistry& registry, const SecurityToken& token,
                            const http::Request& request) {
  auto body = decode_body<api::SpawnAgentRequest>(request);
  if (!body.ok()) return std::move(body).error();
  if (!token_has_capability(token, "write")) return forbidden("NO_WRITE");
  api::SpawnAgentRequest& spawn = body.value();
  AgentEntry entry;
  entry.owner = token.user_id;
  api::AgentRecord& record = entry.record;
  record.id = MemoryId::random_v4();
  record.created_at = state.mas->clock->now_micros();
  record.profile = api::AgentProfile{std::move(spawn.name), std::move(spawn.role), std::move(spawn.goal),
                                     std::move(spawn.edge), std::move(spawn.protocol)};
  std::string reply = api::reply_json(record);
  const MemoryId id = record.id;
  registry.write([&](AgentMap& map) { map.emplace(id, std::move(entry)); });
  return http::Response::json(201, std::move(reply));
}

http::Response handle_list(const AppState&, AgentRegistry& registry, const SecurityToken& token,
                           const http::Request&) {
  if (!token_has_capability(token, "read")) return forbidden("NO_READ");
  api::AgentListReply reply;
  registry.read([&](const AgentMap& map) {
    for (const auto& [id, entry] : map) {
      if (may_see(token, entry)) reply.agents.push_back(entry.record);
    }
  });
  reply.count = reply.agents.size();
  return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
}

http::Response handle_get(const AppState&, AgentRegistry& registry, const SecurityToken& token,
                          const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return std::move(id).error();
  if (!token_has_capability(token, "read")) return forbidden("NO_READ");
  return registry.read([&](const AgentMap& map) {
    auto it = map.find(id.value());
    if (it == map.end() || !may_see(token, it->second)) return agent_not_found();
    return http::Response::json(200, api::reply_json(it->second.record));
  });
}

http::Response handle_delete(const AppState&, AgentRegistry& registry, const SecurityToken& token,
                             const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return std::move(id).error();
  if (!token_has_capability(token, "write")) return forbidden("NO_WRITE");
  const bool removed = registry.write([&](AgentMap& map) {
    auto it = map.find(id.value());
    if (it == map.end() || !may_see(token, it->second)) return false;
    map.erase(it);
    return true;
  });
  return removed ? http::Response::empty(204) : agent_not_found();
}

// ---------------------------------------------------------------------------
// Dreams

http::Response handle_dream(const AppState& state, AgentRegistry& registry, const SecurityToken& token,
                            const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return std::move(id).error();
  auto body = decode_body<api::DreamRequest>(request);
  if (!body.ok()) return std::move(body).error();
  if (!token_has_capability(token, "write")) return forbidden("NO_WRITE");
  api::DreamRequest& dream = body.value();
  return registry.write([&](AgentMap& map) {
    AgentEntry* entry = visible_agent(map, id.value(), token);
    if (entry == nullptr) return agent_not_found();
    api::AgentRecord& agent = entry->record;
    const int64_t run_time = state.mas->clock->now_micros();
    api::DreamReply reply{agent.id, dream_text(agent.profile, dream.prompt), std::nullopt};
    if (dream.store) {
      brain_core::MemoryInput input;
      input.ttl_days = 30;
      input.content = brain_core::Bytes(reply.dream.begin(), reply.dream.end());
      input.embedding = zero_embedding();
      input.tags = std::move(dream.tags);
      input.tags.emplace_back("dream");
      input.tags.push_back("agent:" + agent.profile.name);
      input.context = "dreaming";
      input.user_id = token_user(token);
      input.category = "dream";
      input.idempotency_key = "dream-" + agent.id.to_string() + "-" + std::to_string(run_time);
      input.importance = 0.4F;
      input.memory_type = 1;
      auto stored = store_one(*state.mas, std::move(input));
      if (stored.ok()) {
        reply.stored_memory_id = stored.value();
      } else {
        // The dream is kept on the agent either way; a failed store only
        // leaves the id null.
        service_logger("velmorinth_service::api")->warn("dream store failed: {}", stored.error());
        record_engine_error(*state.mas, "dream_store_failed", kDreamErrorLabel);
      }
    }
    agent.last_run = run_time;
    agent.status = "dreamed";
    agent.last_output = reply.dream;
    agent.dream_log.push_back(reply.dream);
    return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
  });
}

// ---------------------------------------------------------------------------
// Protocol runs

std::string run_store_step(const AppState& state, const SecurityToken& token, const api::AgentRecord& agent,
                           const api::AgentStep& step, bool dry_run, int64_t run_time, size_t position) {
  const std::string content = step.payload.value_or("protocol note");
  if (dry_run) return "store (dry-run): " + content;
  brain_core::MemoryInput input;
  input.ttl_days = 7;
  input.content = brain_core::Bytes(content.begin(), content.end());
  input.embedding = zero_embedding();
  if (step.tags.has_value()) {
    input.tags = *step.tags;
  } else {
    input.tags = {"protocol", "agent:" + agent.profile.name};
  }
  input.context = "protocol";
  input.user_id = token_user(token);
  input.category = "protocol";
  input.idempotency_key =
      "protocol-" + agent.id.to_string() + "-" + std::to_string(run_time) + "-" + std::to_string(position);
  input.importance = 0.2F;
  input.memory_type = 1;
  auto stored = store_one(*state.mas, std::move(input));
  if (stored.ok()) return "store -> " + stored.value().to_string();
  record_engine_error(*state.mas, "protocol_store", kProtocolErrorLabel);
  return "store error: " + stored.error();
}

std::string run_search_step(const AppState& state, const SecurityToken& token, const api::AgentRecord& agent,
                            const api::AgentStep& step) {
  const std::string& query = step.payload.has_value() ? *step.payload : agent.profile.goal;
  brain_core::RecallQuery recall_query;
  recall_query.text = query;
  recall_query.embedding = zero_embedding();
  recall_query.k = 5;
  recall_query.max_depth = 2;
  // A scoped token searches only its own user's memories.
  recall_query.user_id = scope_user(token);
  auto hits = recall(*state.mas, std::move(recall_query));
  if (!hits.ok()) {
    record_engine_error(*state.mas, "protocol_search", kProtocolErrorLabel);
    return "search error: " + hits.error();
  }
  std::vector<std::string_view> contents;
  for (const brain_core::RecallHit& hit : hits.value()) {
    if (contents.size() == kSummaryHits) break;
    contents.emplace_back(reinterpret_cast<const char*>(hit.content.data()), hit.content.size());
  }
  return "search:" + query + " -> " + protocol_hit_summary(contents);
}

http::Response handle_protocol(const AppState& state, AgentRegistry& registry, const SecurityToken& token,
                               const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return std::move(id).error();
  auto body = decode_body<api::ProtocolRunRequest>(request);
  if (!body.ok()) return std::move(body).error();
  if (!token_has_capability(token, "write")) return forbidden("NO_WRITE");
  api::ProtocolRunRequest& run = body.value();
  return registry.write([&](AgentMap& map) {
    AgentEntry* entry = visible_agent(map, id.value(), token);
    if (entry == nullptr) return agent_not_found();
    api::AgentRecord& agent = entry->record;
    const std::vector<api::AgentStep>& steps = run.steps.empty() ? agent.profile.protocol : run.steps;
    if (steps.empty()) return error_reply(400, "NO_STEPS", "no protocol steps provided");
    const int64_t run_time = state.mas->clock->now_micros();
    api::ProtocolReply reply{agent.id, run.dry_run, {}};
    reply.outputs.reserve(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      const api::AgentStep& step = steps[i];
      if (step.action == "store") {
        reply.outputs.push_back(run_store_step(state, token, agent, step, run.dry_run, run_time, i));
      } else if (step.action == "search") {
        reply.outputs.push_back(run_search_step(state, token, agent, step));
      } else {
        reply.outputs.push_back("skipped action " + step.action);
      }
    }
    agent.last_run = run_time;
    agent.status = "protocol_complete";
    agent.last_output = reply.outputs.back();
    return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
  });
}

}  // namespace

std::string dream_text(const api::AgentProfile& profile, const std::optional<std::string>& prompt) {
  std::string text = "[dream] agent=" + profile.name;
  text += " role=";
  text += profile.role;
  text += " goal=";
  text += profile.goal;
  text += " prompt=";
  text += prompt.has_value() ? std::string_view(*prompt) : std::string_view("reflect");
  return text;
}

std::string protocol_hit_summary(const std::vector<std::string_view>& contents) {
  std::string summary;
  for (size_t n = 0; n < contents.size() && n < kSummaryHits; ++n) {
    if (n > 0) summary += " | ";
    const std::string text = brain_core::utf8_lossy(contents[n]);
    size_t end = 0;
    for (size_t chars = 0; chars < kSummaryChars && end < text.size(); ++chars) brain_core::utf8_next(text, end);
    summary.append(text, 0, end);
    summary += "...";
  }
  return summary;
}

void add_agent_routes(http::Router& api, const AppStateHandle& state) {
  auto registry = std::make_shared<AgentRegistry>();
  using Handler = http::Response (*)(const AppState&, AgentRegistry&, const SecurityToken&, const http::Request&);
  auto route = [&](http::Method method, std::string_view path, Handler handler, http::Exec exec, bool reads_body) {
    api.add(
        method, path,
        [state, registry, handler](http::Request& request, http::Responder respond) {
          const SecurityToken* token = request_token(request);
          if (token == nullptr) return respond(missing_token());
          respond(handler(*state, *registry, *token, request));
        },
        http::RouteOptions{exec, reads_body, api::kDefaultBodyLimit, {authentication_layer(state)}});
  };
  // Listing, reading, spawning and deleting wait for the registry lock while
  // a run holds it, so they block too: the short pool, never an I/O thread.
  route(http::Method::Post, "/agents", handle_spawn, http::Exec::short_pool, true);
  route(http::Method::Get, "/agents", handle_list, http::Exec::short_pool, false);
  route(http::Method::Get, "/agents/:id", handle_get, http::Exec::short_pool, false);
  route(http::Method::Delete, "/agents/:id", handle_delete, http::Exec::short_pool, false);
  route(http::Method::Post, "/agents/:id/dream", handle_dream, http::Exec::long_pool, true);
  route(http::Method::Post, "/agents/:id/protocol", handle_protocol, http::Exec::long_pool, true);
}

}  // namespace velmorinth_service::handlers
