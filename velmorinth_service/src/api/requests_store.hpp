// Request bodies that hand memories to the service: the single and smart
// store, the text store (also each item of a bulk store), the bulk store and
// the profile fact. Each is a plain record read by api/body.hpp; the
// declarations below fix keys, order, kinds and what absence and null give.
//
// The two store records look alike but differ on purpose: a text-store item
// must carry `embedding` and `tags` and leaves `pinned` unset when absent,
// while the single store makes the embedding optional and gives `tags` and
// `pinned` defaults. Bulk items are text-store items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "api/body.hpp"
#include "api/record.hpp"

namespace velmorinth_service::api {

// The `modality` of a store: a text exactly as sent (not judged here) or an
// 8-bit code. Any other JSON value is refused with "data did not match any
// variant of untagged enum ModalityParam".
struct ModalityParam {
  std::variant<std::string, uint8_t> value;

  bool is_text() const { return value.index() == 0; }
  const std::string& text() const { return std::get<0>(value); }
  uint8_t code() const { return std::get<1>(value); }
};

struct StoreMemoryRequest {
  std::string content;
  ModalityParam modality;
  std::vector<std::string> tags;
  std::optional<boost::json::value> context;  // keys of every object in byte order
  bool pinned = false;
  std::optional<std::vector<float>> embedding;
  std::optional<float> importance;
  std::optional<std::string> user_id;
  std::optional<std::string> category;
  std::optional<std::string> session_id;
  std::optional<int64_t> ttl_days;
  std::optional<uint8_t> memory_type;
  std::optional<std::string> idempotency_key;
};

struct MasStoreTextRequest {
  std::string content;
  ModalityParam modality;
  std::vector<float> embedding;
  std::optional<boost::json::value> context;
  std::vector<std::string> tags;
  std::optional<bool> pinned;
  std::optional<std::string> user_id;
  std::optional<std::string> category;
  std::optional<int64_t> ttl_days;
  std::optional<float> importance;
  std::optional<uint8_t> memory_type;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> session_id;
};

struct BulkStoreRequest {
  std::vector<MasStoreTextRequest> memories;  // one bad item refuses the whole body
  std::optional<std::string> user_id;
  std::optional<bool> allow_duplicates;
};

// How many items the `memories` list of a bulk body holds, read ahead
// without decoding them, so that an oversized list is refused before its
// items cost memory: counting stops once it passes `stop_above`. None when
// the body has no such list or is malformed before its end is known (the
// decoding then says why). A count up to `stop_above` is read from brackets
// and quotes alone and may be a malformed list's; one above it is exact.
std::optional<size_t> bulk_item_count(std::string_view text, size_t stop_above);

struct ProfileRequest {
  std::string user_id;
  std::string key;
  std::string value;
  std::optional<float> importance;
  std::optional<int64_t> ttl_days;
};

template <>
struct RecordSchema<StoreMemoryRequest> {
  using R = StoreMemoryRequest;
  static constexpr std::string_view name = "StoreMemoryRequest";
  static constexpr auto fields = std::make_tuple(
      field("content", &R::content), field("modality", &R::modality),
      field("tags", &R::tags, Presence::defaulted), field("context", &R::context, Presence::optional),
      field("pinned", &R::pinned, Presence::defaulted), field("embedding", &R::embedding, Presence::optional),
      field("importance", &R::importance, Presence::optional_defaulted),
      field("user_id", &R::user_id, Presence::optional), field("category", &R::category, Presence::optional),
      field("session_id", &R::session_id, Presence::optional), field("ttl_days", &R::ttl_days, Presence::optional),
      field("memory_type", &R::memory_type, Presence::optional),
      field("idempotency_key", &R::idempotency_key, Presence::optional));
};

template <>
struct RecordSchema<MasStoreTextRequest> {
  using R = MasStoreTextRequest;
  static constexpr std::string_view name = "MasStoreTextRequest";
  static constexpr auto fields = std::make_tuple(
      field("content", &R::content), field("modality", &R::modality), field("embedding", &R::embedding),
      field("context", &R::context, Presence::optional), field("tags", &R::tags),
      field("pinned", &R::pinned, Presence::optional), field("user_id", &R::user_id, Presence::optional),
      field("category", &R::category, Presence::optional), field("ttl_days", &R::ttl_days, Presence::optional),
      field("importance", &R::importance, Presence::optional),
      field("memory_type", &R::memory_type, Presence::optional),
      field("idempotency_key", &R::idempotency_key, Presence::optional),
      field("session_id", &R::session_id, Presence::optional));
};

template <>
struct RecordSchema<BulkStoreRequest> {
  using R = BulkStoreRequest;
  static constexpr std::string_view name = "BulkStoreRequest";
  static constexpr auto fields =
      std::make_tuple(field("memories", &R::memories), field("user_id", &R::user_id, Presence::optional),
                      field("allow_duplicates", &R::allow_duplicates, Presence::optional));
};

template <>
struct RecordSchema<ProfileRequest> {
  using R = ProfileRequest;
  static constexpr std::string_view name = "ProfileRequest";
  static constexpr auto fields =
      std::make_tuple(field("user_id", &R::user_id), field("key", &R::key), field("value", &R::value),
                      field("importance", &R::importance, Presence::optional),
                      field("ttl_days", &R::ttl_days, Presence::optional));
};

// The modality's own reading rule (api/json_decode.hpp calls it).
class JsonCursor;
struct ValueContext;
template <class T>
struct ValueCodec;
template <>
struct ValueCodec<ModalityParam> {
  static bool decode(JsonCursor& c, ModalityParam& out, ValueContext ctx);
};

// Instantiated once, in requests_store.cpp: a file that also sees the decoder's
// definition (its tests) uses that copy instead of compiling its own.
extern template brain_core::Result<StoreMemoryRequest, DecodeError> decode_json<StoreMemoryRequest>(std::string_view);
extern template brain_core::Result<MasStoreTextRequest, DecodeError> decode_json<MasStoreTextRequest>(std::string_view);
extern template brain_core::Result<BulkStoreRequest, DecodeError> decode_json<BulkStoreRequest>(std::string_view);
extern template brain_core::Result<ProfileRequest, DecodeError> decode_json<ProfileRequest>(std::string_view);

}  // namespace velmorinth_service::api
