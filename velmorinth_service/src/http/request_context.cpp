/*
 * Gives a request an id and an arrival time on the way in, then sets two headers and, for JSON
 * errors, a new body on the way out. The two hooks meet through the request's extensions:
 * on_response reads the RequestId and ArrivedAt that on_request stored. One FreshDimension is
 * shared by the replies of a layer, so a mutex guards its state.
 */
#include "http/request_context.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <mutex>

#include "api/json_writer.hpp"
#include "config/load.hpp"
#include "core/random.hpp"
#include "core/text/json_text.hpp"

namespace velmorinth_service::http {

namespace {

constexpr std::string_view kRequestIdKey = "request_id";

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != 9) || b == 127;
  });
}

// The embedding dimension, shared between overlapping requests without ever
// being older than the request that asks: a reply may use a lookup that
// started after its request arrived (it saw every change made before that),
// otherwise it looks up itself. Under load most replies reuse a lookup; a
// lone client gets a lookup per reply, as before.
class FreshDimension {
 public:
  explicit FreshDimension(std::function<uint64_t()> lookup) : lookup_(std::move(lookup)) {}

  uint64_t get(std::chrono::steady_clock::time_point not_before) {
    {
      std::lock_guard lock(mu_);
      // With a stored lookup started at time 10, a request that arrived at 10 or earlier reuses
      // it; one that arrived at 11 does its own.
      if (has_value_ && started_ >= not_before) return value_;
    }
    auto started = std::chrono::steady_clock::now();
    // Runs without the lock, so a slow lookup does not hold up replies that can use the stored
    // value.
    uint64_t value = lookup_();
    std::lock_guard lock(mu_);
    // Lookups can finish out of order: if one started at 5 ends after one started at 8, the later
    // one stays stored and the slower caller still returns its own value.
    if (!has_value_ || started > started_) {
      started_ = started;
      value_ = value;
      has_value_ = true;
    }
    return value;
  }

 private:
  std::function<uint64_t()> lookup_;
  std::mutex mu_;
  bool has_value_ = false;
  std::chrono::steady_clock::time_point started_{};
  uint64_t value_ = 0;
};

struct ArrivedAt {
  std::chrono::steady_clock::time_point at;
};

}  // namespace

std::string new_request_id() {
  uint8_t b[16];
  brain_core::secure_random_fill(b, sizeof b);
  // Sets version 4 in the high half of byte 6 and, on line with the standard layout, the variant
  // bits 10 at the top of byte 8: 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

bool is_rewritable_error(const Response& response) {
  if (response.is_stream()) return false;
  if (response.status() < 400 || response.status() > 599) return false;
  auto type = response.header("content-type");
  if (!type) return false;
  for (char c : *type) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7f))) return false;
  }
  // A case-sensitive prefix test: "application/json; charset=utf-8" passes,
  // "application/problem+json" does not.
  return type->size() >= 16 && type->substr(0, 16) == "application/json";
}

std::optional<std::string> rewrite_error_body(std::string_view body, std::string_view request_id) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (ec) return std::nullopt;
  if (value.is_object()) {
    auto& obj = value.get_object();
    // An id already in the body stays; arrays and scalars gain none but are still written back
    // with sorted keys.
    if (!obj.contains(kRequestIdKey)) obj.emplace(kRequestIdKey, boost::json::string_view(request_id.data(), request_id.size()));
  }
  std::string out;
  out.reserve(body.size() + 64);
  api::append_sorted_json(out, value);
  return out;
}

AroundLayer request_context_middleware(std::function<uint64_t()> embedding_dim) {
  if (!embedding_dim) embedding_dim = [] { return brain_core::configured_embedding_dim(); };
  // Copies of the response hook share this one object, which its mutex makes non-copyable.
  auto dimension = std::make_shared<FreshDimension>(std::move(embedding_dim));
  AroundLayer layer;
  layer.on_request = [](Request& request) {
    request.extensions().insert(ArrivedAt{std::chrono::steady_clock::now()});
    request.extensions().insert(RequestId{new_request_id()});
  };
  layer.on_response = [dimension](Request& request, Response& response) {
    std::string id(request.request_id());
    if (!has_control_byte(id)) response.set_header("x-request-id", id);
    const ArrivedAt* arrived = request.extensions().get<ArrivedAt>();
    auto not_before = arrived ? arrived->at : std::chrono::steady_clock::now();
    std::string dim = std::to_string(dimension->get(not_before));
    if (!has_control_byte(dim)) response.set_header("x-embedding-dim", std::move(dim));
    if (!is_rewritable_error(response)) return;
    if (auto rewritten = rewrite_error_body(response.body(), id)) response.set_body(std::move(*rewritten));
  };
  return layer;
}

}  // namespace velmorinth_service::http
