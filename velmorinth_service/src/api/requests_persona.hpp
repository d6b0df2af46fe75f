// Request bodies of the token endpoints, the persona's experience and
// application registration, and the agents (whose protocol steps are
// api/agent_step.hpp, shared with the agent replies).
//
// Optional values stay distinguishable from empty ones: a step without
// "payload" or "tags" is not a step with "" or [], and a token request
// without "max_rps" is not one with 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/agent_step.hpp"
#include "api/body.hpp"
#include "api/record.hpp"

namespace velmorinth_service::api {

// A body without `capabilities` is refused, although an empty list passes; `max_rps` is the one
// key that may be left out.
struct IssueTokenRequest {
  std::string user_id;
  std::vector<std::string> capabilities;  // [] is accepted
  std::optional<uint32_t> max_rps;
};

// The record picks no lifetime itself: an absent `ttl_seconds` stays unset, and the code that
// reads it must choose one. A sent 0 is a set value.
struct RefreshTokenRequest {
  std::string refresh_token;  // bearer text of a refresh token
  std::optional<uint64_t> ttl_seconds;
};

// Both texts are required and kept as sent; `context_mode` is not compared with a list of known
// modes here.
struct RegisterRequest {
  std::string app_name;
  std::string context_mode;
};

// All four texts must be present, but an empty one still decodes, so a reader that needs a real
// `person_id` has to test for "" itself.
struct ExperienceRequest {
  std::string app_id;
  std::string content;
  std::string person_id;
  std::string person_name;
};

// An absent `protocol` gives the same empty list as [], so a reader cannot tell the two apart; an
// absent `edge` stays unset and does differ from "".
struct SpawnAgentRequest {
  std::string name;
  std::string role;
  std::string goal;
  std::optional<std::string> edge;
  std::vector<AgentStep> protocol;
};

// Each field has a fallback, so {} is a complete body: no prompt, `store` true and no tags.
struct DreamRequest {
  std::optional<std::string> prompt;
  // This initialiser is what a body without `store` ends up with, so changing it changes the
  // result for clients that never send the key.
  bool store = true;
  std::vector<std::string> tags;
};

// {} decodes to no steps with `dry_run` false, so a reader that needs at least one step must check
// `steps` itself.
struct ProtocolRunRequest {
  std::vector<AgentStep> steps;
  bool dry_run = false;
};

template <>
struct RecordSchema<IssueTokenRequest> {
  using R = IssueTokenRequest;
  static constexpr std::string_view name = "IssueTokenRequest";
  // The tuple's order is the order of the array form: ["u1", [], 5] sets `max_rps` to 5. That
  // field is optional but has no default, so the array must still hold a third element.
  static constexpr auto fields = std::make_tuple(field("user_id", &R::user_id),
                                                 field("capabilities", &R::capabilities),
                                                 field("max_rps", &R::max_rps, Presence::optional));
};

template <>
struct RecordSchema<RefreshTokenRequest> {
  using R = RefreshTokenRequest;
  static constexpr std::string_view name = "RefreshTokenRequest";
  // As `ttl_seconds` is `optional` and not `optional_defaulted`, the array form needs both
  // elements, while an object may omit the key.
  static constexpr auto fields = std::make_tuple(field("refresh_token", &R::refresh_token),
                                                 field("ttl_seconds", &R::ttl_seconds, Presence::optional));
};

template <>
struct RecordSchema<RegisterRequest> {
  using R = RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr auto fields = std::make_tuple(field("app_name", &R::app_name), field("context_mode", &R::context_mode));
};

template <>
struct RecordSchema<ExperienceRequest> {
  using R = ExperienceRequest;
  static constexpr std::string_view name = "ExperienceRequest";
  // In the array form these four strings are told apart by position alone. Swapping two entries
  // here would still decode without an error, but put the text of one field into another.
  static constexpr auto fields = std::make_tuple(field("app_id", &R::app_id), field("content", &R::content),
                                                 field("person_id", &R::person_id),
                                                 field("person_name", &R::person_name));
};

template <>
struct RecordSchema<SpawnAgentRequest> {
  using R = SpawnAgentRequest;
  static constexpr std::string_view name = "SpawnAgentRequest";
  // The shortest array is ["n", "r", "g"]: `edge` and `protocol` both have a default, so the array
  // may end before either. A new required field would have to go before them to keep short arrays
  // meaningful.
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("role", &R::role), field("goal", &R::goal),
                      field("edge", &R::edge, Presence::optional_defaulted),
                      field("protocol", &R::protocol, Presence::defaulted));
};

template <>
struct RecordSchema<DreamRequest> {
  using R = DreamRequest;
  static constexpr std::string_view name = "DreamRequest";
  // `prompt` is `optional_defaulted` because it comes first: with plain `optional` an empty array
  // would be refused, while now [] gives the same record as {}.
  static constexpr auto fields =
      std::make_tuple(field("prompt", &R::prompt, Presence::optional_defaulted),
                      field("store", &R::store, Presence::defaulted), field("tags", &R::tags, Presence::defaulted));
};

template <>
struct RecordSchema<ProtocolRunRequest> {
  using R = ProtocolRunRequest;
  static constexpr std::string_view name = "ProtocolRunRequest";
  // By position, [[], true] is a dry run without steps, and [] leaves both fields at their
  // defaults.
  static constexpr auto fields = std::make_tuple(field("steps", &R::steps, Presence::defaulted),
                                                 field("dry_run", &R::dry_run, Presence::defaulted));
};

// Instantiated once, in requests_persona.cpp: a file that also sees the decoder's
// definition (its tests) uses that copy instead of compiling its own.
extern template brain_core::Result<IssueTokenRequest, DecodeError> decode_json<IssueTokenRequest>(std::string_view);
extern template brain_core::Result<RefreshTokenRequest, DecodeError> decode_json<RefreshTokenRequest>(std::string_view);
extern template brain_core::Result<RegisterRequest, DecodeError> decode_json<RegisterRequest>(std::string_view);
extern template brain_core::Result<ExperienceRequest, DecodeError> decode_json<ExperienceRequest>(std::string_view);
// The step type comes from api/agent_step.hpp, but its decoder is instantiated with this group, so
// a single step can be decoded on its own as well as inside the two lists above.
extern template brain_core::Result<AgentStep, DecodeError> decode_json<AgentStep>(std::string_view);
extern template brain_core::Result<SpawnAgentRequest, DecodeError> decode_json<SpawnAgentRequest>(std::string_view);
extern template brain_core::Result<DreamRequest, DecodeError> decode_json<DreamRequest>(std::string_view);
extern template brain_core::Result<ProtocolRunRequest, DecodeError> decode_json<ProtocolRunRequest>(std::string_view);

}  // namespace velmorinth_service::api
