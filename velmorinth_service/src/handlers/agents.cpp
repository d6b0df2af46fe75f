#include "handlers/agents.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "api/body.hpp"
#include "api/requests_persona.hpp"
#include "api/uuid_text.hpp"
#include "auth/auth_layer.hpp"
#include "config/load.hpp"
#include "core/env_switch.hpp"
#include "core/text/utf8.hpp"
#include "handlers/agent_listing.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "process/logging.hpp"
#include "process/number_setting.hpp"
#include "security/token.hpp"

namespace velmorinth_service::api {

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
// A character of the summary takes at most four bytes of UTF-8.
constexpr size_t kSummaryBytes = kSummaryHits * (kSummaryChars * 4 + 3) + (kSummaryHits - 1) * 3;
constexpr size_t kMemoryIdChars = 36;

// The beginnings of a protocol run's output lines.
constexpr std::string_view kStoreDryRunLine = "store (dry-run): ";
constexpr std::string_view kStoredLine = "store -> ";
constexpr std::string_view kStoreErrorLine = "store error: ";
constexpr std::string_view kSearchLine = "search:";
constexpr std::string_view kSearchHitsSeparator = " -> ";
constexpr std::string_view kSearchErrorLine = "search error: ";
constexpr std::string_view kSkippedLine = "skipped action ";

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

// What the agent routes share: the service state, the registry and what
// its listings in flight hold.
struct AgentRoutes {
  AppStateHandle state;
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<ListingBudget> listings;
};

http::Response too_many(std::string_view what, size_t limit) {
  return error_reply(422, "BAD_REQUEST", "too many " + std::string(what) + " (limit " + std::to_string(limit) + ")");
}

http::Response too_large(std::string_view what, size_t limit) {
  return error_reply(422, "BAD_REQUEST", std::string(what) + " too large (limit " + std::to_string(limit) + ")");
}

http::Response registry_full() { return error_reply(422, "BAD_REQUEST", "agent registry full"); }

size_t last_output_bytes(const api::AgentRecord& record) {
  return record.last_output.has_value() ? record.last_output->size() : 0;
}

// How many of the oldest entries appending a dream drops from the log.
size_t dreams_dropped_by_append(const std::vector<std::string>& dream_log) {
  return dream_log.size() < kMaxDreamLogEntries ? 0 : dream_log.size() + 1 - kMaxDreamLogEntries;
}

// ---------------------------------------------------------------------------
// Registry routes

http::Response handle_spawn(const AgentRoutes& routes, const SecurityToken& token, const http::Request& request) {
  auto body = decode_body<api::SpawnAgentRequest>(request);
  if (!body.ok()) return std::move(body).error();
  if (!token_has_capability(token, "write")) return forbidden("NO_WRITE");
  api::SpawnAgentRequest& spawn = body.value();
  AgentEntry entry;
  entry.owner = token.user_id;
  api::AgentRecord& record = entry.record;
  record.profile = api::AgentProfile{std::move(spawn.name), std::move(spawn.role), std::move(spawn.goal),
                                     std::move(spawn.edge), std::move(spawn.protocol)};
  const size_t profile_bytes = profile_text_bytes(record.profile);
  if (profile_bytes > kMaxProfileBytes) return too_large("profile", kMaxProfileBytes);
  // An agent whose own protocol could never run is refused at once.
  if (record.profile.protocol.size() > kMaxProtocolSteps) return too_many("steps", kMaxProtocolSteps);
  const size_t protocol_bytes = protocol_json_size(record.profile.protocol);
  if (protocol_bytes > kMaxProtocolBytes) return too_large("protocol", kMaxProtocolBytes);
  // A new agent has no dream log and no last output.
  entry.bytes = profile_bytes + protocol_bytes;
  record.id = MemoryId::random_v4();
  record.created_at = routes.state->mas->clock->now_micros();
  std::string reply = api::reply_json(record);
  enum class Refusal { kNone, kAgents, kAgentsOfOwner, kBytes };
  const Refusal refusal = routes.registry->write([&](AgentBook& book) {
    if (book.agents.size() >= kMaxAgents) return Refusal::kAgents;
    auto owned = book.per_owner.try_emplace(entry.owner, 0).first;
    if (owned->second >= kMaxAgentsPerOwner) return Refusal::kAgentsOfOwner;
    if (!book.take_bytes(entry.bytes)) {
      if (owned->second == 0) book.per_owner.erase(owned);
      return Refusal::kBytes;
    }
    ++owned->second;
    const MemoryId id = entry.record.id;
    book.agents.emplace(id, std::move(entry));
    return Refusal::kNone;
  });
  switch (refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kAgents:
      return too_many("agents", kMaxAgents);
    case Refusal::kAgentsOfOwner:
      return too_many("agents", kMaxAgentsPerOwner);
    case Refusal::kBytes:
      return registry_full();
  }
  return http::Response::json(201, std::move(reply));
}

http::Response handle_list(const AgentRoutes& routes, const SecurityToken& token, const http::Request&) {
  if (!token_has_capability(token, "read")) return forbidden("NO_READ");
  return agent_listing_reply(routes.registry, routes.listings, scope_user(token), routes.state->submit_short_job);
}

http::Response handle_get(const AgentRoutes& routes, const SecurityToken& token, const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return std::move(id).error();
  if (!token_has_capability(token, "read")) return forbidden("NO_READ");
  return routes.registry->read([&](const AgentBook& book) {
    auto it = book.agents.find(id.value());
    if (it == book.agents.end() || !may_see(token, it->second)) return agent_not_found();
    return http::Response::json(200, api::reply_json(it->second.record));
  });
}

http::Response handle_delete(const AgentRoutes& routes, const SecurityToken& token, const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return std::move(id).error();
  if (!token_has_capability(token, "write")) return forbidden("NO_WRITE");
  const bool removed = routes.registry->write([&](AgentBook& book) {
    auto it = book.agents.find(id.value());
    if (it == book.agents.end() || !may_see(token, it->second)) return false;
    auto owned = book.per_owner.find(it->second.owner);
    if (owned != book.per_owner.end() && --owned->second == 0) book.per_owner.erase(owned);
    book.bytes -= it->second.bytes;
    book.agents.erase(it);
    return true;
  });
  return removed ? http::Response::empty(204) : agent_not_found();
}

// What a dream or run copies of its agent under a short read hold: the
// profile (which never changes) and the agent's turns. None when the token
// may not see the agent.
struct AgentCopy {
  api::AgentProfile profile;
  std::shared_ptr<AgentTurns> turns;
};

std::optional<AgentCopy> copy_agent(const AgentRoutes& routes, const MemoryId& id, const SecurityToken& token) {
  return routes.registry->read([&](const AgentBook& book) -> std::optional<AgentCopy> {
    auto it = book.agents.find(id);
    if (it == book.agents.end() || !may_see(token, it->second)) return std::nullopt;
    return AgentCopy{it->second.record.profile, it->second.turns};
  });
}

// ---------------------------------------------------------------------------
// Dreams and protocol runs

// One dream or protocol run. It waits for its agent's turn, sets aside the
// registry's room for what it will record, reads its run time, runs its
// engine calls on the long pool one chunk at a time, and writes its result
// back under a short hold of the registry, then answers. A run the registry
// has no room for is refused before it calls the engine.
class AgentJob : public std::enable_shared_from_this<AgentJob> {
 public:
  AgentJob(const AgentRoutes& routes, const SecurityToken& token, MemoryId id, AgentCopy agent,
           http::Responder respond)
      : routes_(routes),
        token_(token),
        id_(id),
        profile_(std::move(agent.profile)),
        turns_(std::move(agent.turns)),
        respond_(std::move(respond)) {}
  virtual ~AgentJob() = default;
  AgentJob(const AgentJob&) = delete;
  AgentJob& operator=(const AgentJob&) = delete;

  void enter() {
    turns_->enter([self = shared_from_this()] { self->begin(); });
  }

 protected:
  // Runs the next chunk of engine calls; true while more remain.
  virtual bool run_chunk() = 0;
  // The agent's bytes (AgentEntry::bytes) once the run is recorded on it;
  // before the run, what it expects to record (the text of an engine error
  // it may meet is not known yet).
  virtual size_t bytes_once_recorded(const AgentEntry& agent) const = 0;
  // Shortens what the run records so that the agent holds at most `room`
  // bytes once it is recorded; `room` is never less than what
  // bytes_once_recorded expected before the run.
  virtual void fit_record(size_t /*room*/, const AgentEntry& /*agent*/) {}
  // Records the run on the agent (under the registry's write lock).
  virtual void record_on(api::AgentRecord& agent) = 0;
  virtual http::Response reply() = 0;

  const AppState& state() const { return *routes_.state; }
  const SecurityToken& token() const { return token_; }
  const MemoryId& id() const { return id_; }
  const api::AgentProfile& profile() const { return profile_; }
  int64_t run_time() const { return run_time_; }

 private:
  // The agent, not a later one under a reused id: the turns are its own.
  AgentEntry* own_agent(AgentBook& book) const {
    auto it = book.agents.find(id_);
    return it != book.agents.end() && it->second.turns == turns_ ? &it->second : nullptr;
  }

  enum class Outcome { kDone, kAgentGone, kRegistryFull };

  static http::Response refusal(Outcome outcome) {
    return outcome == Outcome::kAgentGone ? agent_not_found() : registry_full();
  }

  void begin() {
    // Deleted while waiting for its turn: nothing runs. The agent's record
    // changes only by its own runs, which take turns.
    const Outcome admitted = routes_.registry->write([&](AgentBook& book) {
      const AgentEntry* agent = own_agent(book);
      if (agent == nullptr) return Outcome::kAgentGone;
      const size_t after = bytes_once_recorded(*agent);
      const size_t growth = after > agent->bytes ? after - agent->bytes : 0;
      if (!book.take_bytes(growth)) return Outcome::kRegistryFull;
      set_aside_ = growth;
      return Outcome::kDone;
    });
    if (admitted != Outcome::kDone) return finish(refusal(admitted));
    run_time_ = state().mas->clock->now_micros();
    queue_chunk();
  }

  void queue_chunk() {
    if (!state().run_next_step([self = shared_from_this()] { self->chunk(); })) {
      finish(error_reply(503, "QUEUE_CLOSED", "service is shutting down"));
    }
  }

  void chunk() {
    if (run_chunk()) return queue_chunk();
    const Outcome recorded = routes_.registry->write([&](AgentBook& book) {
      AgentEntry* agent = own_agent(book);
      if (agent == nullptr) return Outcome::kAgentGone;
      // The room set aside and the agent's own bytes make way for what it
      // holds after: at least what begin() expected it to hold. A run whose
      // engine calls have been made is not refused, so a longer record is
      // cut to the room.
      const size_t others = book.bytes - set_aside_ - agent->bytes;
      fit_record(book.byte_limit - others, *agent);
      const size_t after = bytes_once_recorded(*agent);
      book.bytes = others + after;
      set_aside_ = 0;
      record_on(agent->record);
      agent->bytes = after;
      return Outcome::kDone;
    });
    finish(recorded == Outcome::kDone ? reply() : refusal(recorded));
  }

  void finish(http::Response response) {
    if (set_aside_ != 0) {
      routes_.registry->write([&](AgentBook& book) { book.bytes -= set_aside_; });
      set_aside_ = 0;
    }
    respond_(std::move(response));
    turns_->leave();
  }

  AgentRoutes routes_;
  SecurityToken token_;
  MemoryId id_;
  api::AgentProfile profile_;
  std::shared_ptr<AgentTurns> turns_;
  http::Responder respond_;
  int64_t run_time_ = 0;
  // Counted in the registry's bytes until the run is recorded or ends.
  size_t set_aside_ = 0;
};

class DreamJob final : public AgentJob {
 public:
  DreamJob(const AgentRoutes& routes, const SecurityToken& token, MemoryId id, AgentCopy agent,
           api::DreamRequest dream, http::Responder respond)
      : AgentJob(routes, token, id, std::move(agent), std::move(respond)), dream_(std::move(dream)) {
    text_ = dream_text(profile(), dream_.prompt);
  }

 private:
  bool run_chunk() override {
    if (!dream_.store) return false;
    brain_core::MemoryInput input;
    input.ttl_days = 30;
    input.content = brain_core::Bytes(text_.begin(), text_.end());
    input.embedding = zero_embedding();
    input.tags = std::move(dream_.tags);
    input.tags.emplace_back("dream");
    input.tags.push_back("agent:" + profile().name);
    input.context = "dreaming";
    input.user_id = token_user(token());
    input.category = "dream";
    input.idempotency_key = "dream-" + id().to_string() + "-" + std::to_string(run_time());
    input.importance = 0.4F;
    input.memory_type = 1;
    auto stored = store_one(*state().mas, std::move(input));
    if (stored.ok()) {
      stored_ = stored.value();
    } else {
      // The dream is kept on the agent either way; a failed store only
      // leaves the id null.
      service_logger("velmorinth_service::api")->warn("dream store failed: {}", stored.error());
      record_engine_error(*state().mas, "dream_store_failed", kDreamErrorLabel);
    }
    return false;
  }

  size_t bytes_once_recorded(const AgentEntry& agent) const override {
    const std::vector<std::string>& log = agent.record.dream_log;
    size_t dropped = 0;
    for (size_t i = 0; i < dreams_dropped_by_append(log); ++i) dropped += log[i].size();
    // The text becomes the last output and the log's newest entry.
    return agent.bytes - last_output_bytes(agent.record) - dropped + 2 * text_.size();
  }

  void record_on(api::AgentRecord& agent) override {
    agent.last_run = run_time();
    agent.status = "dreamed";
    agent.last_output = text_;
    append_dream(agent.dream_log, text_);
  }

  http::Response reply() override {
    return http::Response::json(200,
                                api::reply_json(api::DreamReply{id(), text_, stored_}, api::JsonForm::kValue));
  }

  api::DreamRequest dream_;
  std::string text_;
  std::optional<MemoryId> stored_;
};

std::string_view store_step_content(const api::AgentStep& step) {
  return step.payload.has_value() ? std::string_view(*step.payload) : std::string_view("protocol note");
}

std::string_view search_step_query(const api::AgentProfile& profile, const api::AgentStep& step) {
  return step.payload.has_value() ? std::string_view(*step.payload) : std::string_view(profile.goal);
}

// The length of the line a step gives, as far as it is known before the step
// runs: an engine error's text is not.
size_t expected_line_bytes(const api::AgentProfile& profile, const api::AgentStep& step, bool dry_run) {
  if (step.action == "store") {
    if (dry_run) return kStoreDryRunLine.size() + store_step_content(step).size();
    return std::max(kStoredLine.size() + kMemoryIdChars, kStoreErrorLine.size());
  }
  if (step.action == "search") {
    const size_t hits = kSearchLine.size() + search_step_query(profile, step).size() + kSearchHitsSeparator.size() +
                        kSummaryBytes;
    return std::max(hits, kSearchErrorLine.size());
  }
  return kSkippedLine.size() + step.action.size();
}

std::string run_store_step(const AppState& state, const SecurityToken& token, const MemoryId& agent_id,
                           const api::AgentProfile& profile, const api::AgentStep& step, bool dry_run,
                           int64_t run_time, size_t position) {
  const std::string content(store_step_content(step));
  if (dry_run) return std::string(kStoreDryRunLine) + content;
  brain_core::MemoryInput input;
  input.ttl_days = 7;
  input.content = brain_core::Bytes(content.begin(), content.end());
  input.embedding = zero_embedding();
  if (step.tags.has_value()) {
    input.tags = *step.tags;
  } else {
    input.tags = {"protocol", "agent:" + profile.name};
  }
  input.context = "protocol";
  input.user_id = token_user(token);
  input.category = "protocol";
  input.idempotency_key =
      "protocol-" + agent_id.to_string() + "-" + std::to_string(run_time) + "-" + std::to_string(position);
  input.importance = 0.2F;
  input.memory_type = 1;
  auto stored = store_one(*state.mas, std::move(input));
  if (stored.ok()) return std::string(kStoredLine) + stored.value().to_string();
  record_engine_error(*state.mas, "protocol_store", kProtocolErrorLabel);
  return std::string(kStoreErrorLine) + stored.error();
}

std::string run_search_step(const AppState& state, const SecurityToken& token, const api::AgentProfile& profile,
                            const api::AgentStep& step) {
  const std::string query(search_step_query(profile, step));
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
    return std::string(kSearchErrorLine) + hits.error();
  }
  std::vector<std::string_view> contents;
  for (const brain_core::RecallHit& hit : hits.value()) {
    if (contents.size() == kSummaryHits) break;
    contents.emplace_back(reinterpret_cast<const char*>(hit.content.data()), hit.content.size());
  }
  return std::string(kSearchLine) + query + std::string(kSearchHitsSeparator) + protocol_hit_summary(contents);
}

class ProtocolJob final : public AgentJob {
 public:
  ProtocolJob(const AgentRoutes& routes, const SecurityToken& token, MemoryId id, AgentCopy agent,
              std::vector<api::AgentStep> steps, bool dry_run, http::Responder respond)
      : AgentJob(routes, token, id, std::move(agent), std::move(respond)), steps_(std::move(steps)), dry_run_(dry_run) {
    outputs_.reserve(steps_.size());
  }

 private:
  bool run_chunk() override {
    const size_t end = std::min(steps_.size(), outputs_.size() + kProtocolChunkSteps);
    for (size_t i = outputs_.size(); i < end; ++i) {
      const api::AgentStep& step = steps_[i];
      if (step.action == "store") {
        outputs_.push_back(run_store_step(state(), token(), id(), profile(), step, dry_run_, run_time(), i));
      } else if (step.action == "search") {
        outputs_.push_back(run_search_step(state(), token(), profile(), step));
      } else {
        outputs_.push_back(std::string(kSkippedLine) + step.action);
      }
    }
    return outputs_.size() < steps_.size();
  }

  size_t bytes_once_recorded(const AgentEntry& agent) const override {
    // The last line becomes the last output.
    const size_t last_line = outputs_.size() == steps_.size()
                                 ? recorded_line().size()
                                 : expected_line_bytes(profile(), steps_.back(), dry_run_);
    return agent.bytes - last_output_bytes(agent.record) + last_line;
  }

  // An engine error's text can make the last line longer than expected: the
  // agent keeps the beginning of the line that fits (the reply keeps it
  // whole).
  void fit_record(size_t room, const AgentEntry& agent) override {
    const size_t others = agent.bytes - last_output_bytes(agent.record);
    if (others + recorded_line().size() <= room) return;
    cut_line_ = std::string(brain_core::utf8_prefix(outputs_.back(), room - others));
  }

  void record_on(api::AgentRecord& agent) override {
    agent.last_run = run_time();
    agent.status = "protocol_complete";
    agent.last_output = recorded_line();
  }

  const std::string& recorded_line() const { return cut_line_.has_value() ? *cut_line_ : outputs_.back(); }

  http::Response reply() override {
    return http::Response::json(
        200, api::reply_json(api::ProtocolReply{id(), dry_run_, std::move(outputs_)}, api::JsonForm::kValue));
  }

  std::vector<api::AgentStep> steps_;
  bool dry_run_;
  std::vector<std::string> outputs_;
  // The last line as the agent records it, when the whole does not fit.
  std::optional<std::string> cut_line_;
};

// What a dream or run starts from: the agent's id, the decoded body and the
// agent's copy; or the reply that refuses it, tested in the order the
// routes read their inputs (path, body, capability, agent).
template <class Body>
struct JobStart {
  MemoryId id;
  Body body;
  AgentCopy agent;
};

template <class Body>
brain_core::Result<JobStart<Body>, http::Response> job_start(const AgentRoutes& routes, const SecurityToken& token,
                                                             const http::Request& request) {
  auto id = path_agent_id(request);
  if (!id.ok()) return brain_core::fail(std::move(id).error());
  auto body = decode_body<Body>(request);
  if (!body.ok()) return brain_core::fail(std::move(body).error());
  if (!token_has_capability(token, "write")) return brain_core::fail(forbidden("NO_WRITE"));
  std::optional<AgentCopy> agent = copy_agent(routes, id.value(), token);
  if (!agent.has_value()) return brain_core::fail(agent_not_found());
  return JobStart<Body>{id.value(), std::move(body.value()), std::move(*agent)};
}

void handle_dream(const AgentRoutes& routes, const SecurityToken& token, const http::Request& request,
                  http::Responder respond) {
  auto start = job_start<api::DreamRequest>(routes, token, request);
  if (!start.ok()) return respond(std::move(start).error());
  JobStart<api::DreamRequest>& s = start.value();
  std::make_shared<DreamJob>(routes, token, s.id, std::move(s.agent), std::move(s.body), std::move(respond))->enter();
}

void handle_protocol(const AgentRoutes& routes, const SecurityToken& token, const http::Request& request,
                     http::Responder respond) {
  auto start = job_start<api::ProtocolRunRequest>(routes, token, request);
  if (!start.ok()) return respond(std::move(start).error());
  JobStart<api::ProtocolRunRequest>& s = start.value();
  std::vector<api::AgentStep> steps = s.body.steps.empty() ? s.agent.profile.protocol : std::move(s.body.steps);
  if (steps.empty()) return respond(error_reply(400, "NO_STEPS", "no protocol steps provided"));
  if (steps.size() > kMaxProtocolSteps) return respond(too_many("steps", kMaxProtocolSteps));
  std::make_shared<ProtocolJob>(routes, token, s.id, std::move(s.agent), std::move(steps), s.body.dry_run,
                                std::move(respond))
      ->enter();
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

size_t protocol_json_size(const std::vector<api::AgentStep>& protocol) {
  api::ReplyWriter w(api::JsonForm::kDirect);
  api::write_reply_value(w, protocol);
  return w.text().size();
}

size_t profile_text_bytes(const api::AgentProfile& profile) {
  return profile.name.size() + profile.role.size() + profile.goal.size() +
         (profile.edge.has_value() ? profile.edge->size() : 0);
}

void append_dream(std::vector<std::string>& dream_log, std::string dream) {
  const size_t dropped = dreams_dropped_by_append(dream_log);
  dream_log.erase(dream_log.begin(), dream_log.begin() + static_cast<std::ptrdiff_t>(dropped));
  dream_log.push_back(std::move(dream));
}

brain_core::Result<size_t, std::string> agent_registry_bytes_setting(const std::optional<std::string>& text) {
  return whole_number_setting(kAgentRegistryBytesVariable, text, kMaxRegistryBytes);
}

void add_agent_routes(http::Router& api, const AppStateHandle& state) {
  // Start-up has refused a setting that does not read.
  const size_t limit =
      agent_registry_bytes_setting(brain_core::env_text(kAgentRegistryBytesVariable)).value_or(kMaxRegistryBytes);
  add_agent_routes(api, state, std::make_shared<AgentRegistry>(AgentBook(limit)));
}

void add_agent_routes(http::Router& api, const AppStateHandle& state, std::shared_ptr<AgentRegistry> registry) {
  const size_t limit = registry->read([](const AgentBook& book) { return book.byte_limit; });
  const AgentRoutes routes{state, std::move(registry), std::make_shared<ListingBudget>(limit)};
  auto options = [&](http::Exec exec, bool reads_body) {
    return http::RouteOptions{exec, reads_body, api::kDefaultBodyLimit, {authentication_layer(state)}};
  };
  using Handler = http::Response (*)(const AgentRoutes&, const SecurityToken&, const http::Request&);
  auto route = [&](http::Method method, std::string_view path, Handler handler, bool reads_body) {
    api.add(
        method, path,
        [routes, handler](http::Request& request, http::Responder respond) {
          const SecurityToken* token = request_token(request);
          if (token == nullptr) return respond(missing_token());
          respond(handler(routes, *token, request));
        },
        options(http::Exec::short_pool, reads_body));
  };
  using JobHandler = void (*)(const AgentRoutes&, const SecurityToken&, const http::Request&, http::Responder);
  auto job_route = [&](std::string_view path, JobHandler handler) {
    api.add(
        http::Method::Post, path,
        [routes, handler](http::Request& request, http::Responder respond) {
          const SecurityToken* token = request_token(request);
          if (token == nullptr) return respond(missing_token());
          handler(routes, *token, request, std::move(respond));
        },
        options(http::Exec::long_pool, true));
  };
  // The registry is held only for a copy or a change: the short pool.
  route(http::Method::Post, "/agents", handle_spawn, true);
  route(http::Method::Get, "/agents", handle_list, false);
  route(http::Method::Get, "/agents/:id", handle_get, false);
  route(http::Method::Delete, "/agents/:id", handle_delete, false);
  // A dream or run decodes its body here and leaves its engine calls to
  // chunks queued on the same pool; its handler never waits for a turn.
  job_route("/agents/:id/dream", handle_dream);
  job_route("/agents/:id/protocol", handle_protocol);
}

}  // namespace velmorinth_service::handlers
