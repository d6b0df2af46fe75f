/*
 * Builds the handlers' replies: both `error_reply` forms end in `to_response`, one straight from
 * an `ErrorReply`, the other through `api_error_response`, while a rejection's status and body are
 * copied unchanged.
 */
#include "handlers/replies.hpp"

namespace velmorinth_service::handlers {

http::Response error_reply(const ErrorReply& error) { return to_response(error); }

http::Response error_reply(int status, std::string_view code, std::string_view message) {
  return to_response(api_error_response(status, code, message));
}

http::Response rejection_reply(const api::Rejection& rejection) {
  http::Response r(static_cast<int>(rejection.status));
  r.set_header("Content-Type", std::string(api::kRejectionContentType));
  r.set_body(rejection.body);
  return r;
}

}  // namespace velmorinth_service::handlers
