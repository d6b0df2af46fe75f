#include "api/requests_change.hpp"

#include "api/json_decode.hpp"

namespace velmorinth_service::api {

template brain_core::Result<MasForgetOptionsRequest, DecodeError> decode_json<MasForgetOptionsRequest>(std::string_view);
template brain_core::Result<MasForgetRequest, DecodeError> decode_json<MasForgetRequest>(std::string_view);
template brain_core::Result<MasAssociateRequest, DecodeError> decode_json<MasAssociateRequest>(std::string_view);
// The update's changes: any JSON value, looked into by the engine.
template brain_core::Result<boost::json::value, DecodeError> decode_json<boost::json::value>(std::string_view);

}  // namespace velmorinth_service::api
