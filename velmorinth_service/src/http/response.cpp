/*
 * Builds replies and edits their header list, matching names without regard to ASCII case. The
 * json and text factories fill the buffered body, while the two stream factories set a source
 * instead, and is_stream() tells the two kinds apart by that pointer alone.
 */
#include "http/response.hpp"

#include "http/stream.hpp"

namespace velmorinth_service::http {

Response Response::json(int status, std::string body) {
  Response r(status);
  r.headers_.push_back({"content-type", std::string(kJsonContentType)});
  r.body_ = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r(status);
  r.headers_.push_back({"content-type", std::string(kTextContentType)});
  r.body_ = std::move(body);
  return r;
}

Response Response::empty(int status) { return Response(status); }

Response Response::event_stream(std::shared_ptr<StreamSource> source) {
  Response r(200);
  r.headers_.push_back({"content-type", std::string(kEventStreamContentType)});
  r.headers_.push_back({"cache-control", "no-cache"});
  r.stream_ = std::move(source);
  return r;
}

Response Response::streamed(int status, std::string content_type, std::shared_ptr<StreamSource> source) {
  Response r(status);
  r.headers_.push_back({"content-type", std::move(content_type)});
  r.stream_ = std::move(source);
  return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  // The view points into the stored header, so changing the header list can invalidate it.
  for (const auto& h : headers_) {
    if (header_name_equal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (header_name_equal(it->name, name)) {
      // The first match takes the value and keeps its place, and later duplicates go: setting "a"
      // on the headers a, b, a leaves a, b.
      if (!placed) {
        it->value = std::move(value);
        placed = true;
        ++it;
      } else {
        // erase() returns the position after the removed header, so this branch must not advance
        // the iterator again.
        it = headers_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers_.push_back({std::string(name), std::move(value)});
}

void Response::add_header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

void Response::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](const HeaderField& h) { return header_name_equal(h.name, name); });
}

}  // namespace velmorinth_service::http
