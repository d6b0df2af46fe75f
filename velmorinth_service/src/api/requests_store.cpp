#include "api/requests_store.hpp"

#include "api/json_decode.hpp"

namespace velmorinth_service::api {

// A text is taken as it is; an integer 0..255 written without fraction or
// exponent is a code; every other well-formed value is refused, the error
// taking its position when the enclosing record ends.
bool ValueCodec<ModalityParam>::decode(JsonCursor& c, ModalityParam& out, ValueContext) {
  static constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ModalityParam";
  const int b = c.peek_ws();
  if (b < 0) return c.fail_peek(ErrorCategory::eof, "EOF while parsing a value");
  if (b == '"') {
    c.eat();
    std::string text;
    std::string_view s;
    if (!c.string(s, text)) return false;
    if (s.data() != text.data()) text.assign(s);
    out.value = std::move(text);
    return true;
  }
  if (b == '-' || (b >= '0' && b <= '9')) {
    const bool positive = b != '-';
    if (!positive) c.eat();
    JsonNumber n;
    if (!c.number(positive, n)) return false;
    if (n.kind == JsonNumber::Kind::unsigned_int && n.u <= 255) {
      out.value = static_cast<uint8_t>(n.u);
      return true;
    }
    return c.fail_data(std::string(kNoVariant));
  }
  if (!c.skip_value()) return false;
  return c.fail_data(std::string(kNoVariant));
}

std::optional<size_t> bulk_item_count(std::string_view text, size_t stop_above) {
  JsonCursor c(text);
  auto count_list = [&]() -> std::optional<size_t> {
    if (c.peek_ws() != '[') return std::nullopt;
    // The quick count never finds fewer elements than a well-formed start of
    // the list holds, so only a list it finds too long is counted exactly:
    // the body's numbers are read once more only then.
    const size_t quick = c.quick_count_elements(stop_above);
    if (quick <= stop_above) return quick == 0 ? std::nullopt : std::optional<size_t>(quick);
    const size_t n = c.count_elements(stop_above);
    // 0 stands for a malformed list too: the decoding tells which.
    return n == 0 ? std::nullopt : std::optional<size_t>(n);
  };
  const int b = c.peek_ws();
  bool first = true;
  if (b == '[') {  // the record by position: the list is its first value
    if (!c.enter()) return std::nullopt;
    c.eat();
    if (c.next_element(first) <= 0) return std::nullopt;
    return count_list();
  }
  if (b != '{' || !c.enter()) return std::nullopt;
  c.eat();
  std::string scratch;
  for (;;) {
    std::string_view key;
    if (c.next_key(first) <= 0 || !c.string(key, scratch) || !c.colon()) return std::nullopt;
    if (key == "memories") return count_list();
    if (!c.skip_value()) return std::nullopt;
  }
}

template brain_core::Result<StoreMemoryRequest, DecodeError> decode_json<StoreMemoryRequest>(std::string_view);
template brain_core::Result<MasStoreTextRequest, DecodeError> decode_json<MasStoreTextRequest>(std::string_view);
template brain_core::Result<BulkStoreRequest, DecodeError> decode_json<BulkStoreRequest>(std::string_view);
template brain_core::Result<ProfileRequest, DecodeError> decode_json<ProfileRequest>(std::string_view);

}  // namespace velmorinth_service::api
