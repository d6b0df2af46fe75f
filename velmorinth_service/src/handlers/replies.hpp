// Turning the values handlers produce into HTTP replies: an error of the
// system (JSON, through `to_response`) and a request-decoding `Rejection`
// (plain text).
#pragma once

#include "api/api_error.hpp"
#include "api/body.hpp"
#include "http/response.hpp"

namespace velmorinth_service::handlers {

http::Response error_reply(const ErrorReply& error);
http::Response error_reply(int status, std::string_view code, std::string_view message);
http::Response rejection_reply(const api::Rejection& rejection);

}  // namespace velmorinth_service::handlers
