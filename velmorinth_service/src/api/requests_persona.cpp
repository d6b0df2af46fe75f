/*
 * Compiles the JSON decoders of the token, registration, experience and agent bodies once for the
 * whole program. Each line below answers an extern template line in the header: a type declared
 * there but missing here leaves its callers without a definition at link time, so the two lists
 * change together.
 */
#include "api/requests_persona.hpp"

#include "api/json_decode.hpp"

namespace velmorinth_service::api {

template brain_core::Result<IssueTokenRequest, DecodeError> decode_json<IssueTokenRequest>(std::string_view);
template brain_core::Result<RefreshTokenRequest, DecodeError> decode_json<RefreshTokenRequest>(std::string_view);
template brain_core::Result<RegisterRequest, DecodeError> decode_json<RegisterRequest>(std::string_view);
template brain_core::Result<ExperienceRequest, DecodeError> decode_json<ExperienceRequest>(std::string_view);
template brain_core::Result<AgentStep, DecodeError> decode_json<AgentStep>(std::string_view);
template brain_core::Result<SpawnAgentRequest, DecodeError> decode_json<SpawnAgentRequest>(std::string_view);
template brain_core::Result<DreamRequest, DecodeError> decode_json<DreamRequest>(std::string_view);
template brain_core::Result<ProtocolRunRequest, DecodeError> decode_json<ProtocolRunRequest>(std::string_view);

}  // namespace velmorinth_service::api
