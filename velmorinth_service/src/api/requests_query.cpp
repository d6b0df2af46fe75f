/*
 * Compiles once the readers of the question requests, which fall into two families. JSON bodies go
 * through `decode_json` and fail with a `DecodeError`; query strings go through `decode_query` and
 * fail with a plain text. No record is in both families, which is why search has one record for
 * each form.
 */
#include "api/requests_query.hpp"

#include "api/json_decode.hpp"
#include "api/query.hpp"

namespace velmorinth_service::api {

template brain_core::Result<SearchFilters, DecodeError> decode_json<SearchFilters>(std::string_view);
template brain_core::Result<SearchMemoryRequest, DecodeError> decode_json<SearchMemoryRequest>(std::string_view);
template brain_core::Result<ExplainRequest, DecodeError> decode_json<ExplainRequest>(std::string_view);
template brain_core::Result<ContextWindowRequest, DecodeError> decode_json<ContextWindowRequest>(std::string_view);

template brain_core::Result<SearchQueryParams, std::string> decode_query<SearchQueryParams>(std::string_view);
template brain_core::Result<SummaryQueryParams, std::string> decode_query<SummaryQueryParams>(std::string_view);
template brain_core::Result<RelatedQueryParams, std::string> decode_query<RelatedQueryParams>(std::string_view);
template brain_core::Result<StrongEventQueryParams, std::string> decode_query<StrongEventQueryParams>(std::string_view);
template brain_core::Result<StreamFilter, std::string> decode_query<StreamFilter>(std::string_view);

}  // namespace velmorinth_service::api
