/*
 * Splits a request target into path and query at construction and looks up headers, path
 * parameters and typed attachments by linear scan. Layers attach values through Extensions, and
 * request_id() reads one of them back. The views that header(), param() and request_id() return
 * point into strings the request holds, so they end when those strings change or go away.
 */
#include "http/request.hpp"

#include <array>

namespace velmorinth_service::http {

namespace {

// The order must mirror enum Method: method_name() indexes by the enum's value and
// method_from_name() casts the index back.
constexpr std::array<std::string_view, 8> kMethodNames = {"GET",   "HEAD",    "POST", "PUT", "DELETE",
                                                          "PATCH", "OPTIONS", "OTHER"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view method_name(Method m) { return kMethodNames[static_cast<size_t>(m)]; }

Method method_from_name(std::string_view name) {
  for (size_t i = 0; i + 1 < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return Method::Other;
}

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void Extensions::put(std::type_index type, std::shared_ptr<const void> value) {
  for (auto& slot : slots_) {
    if (slot.first == type) {
      slot.second = std::move(value);
      return;
    }
  }
  slots_.emplace_back(type, std::move(value));
}

// get<T>() casts this untyped pointer back, which holds because the key is the type the value was
// stored under.
const void* Extensions::find(std::type_index type) const {
  for (const auto& slot : slots_) {
    if (slot.first == type) return slot.second.get();
  }
  return nullptr;
}

void Extensions::erase(std::type_index type) {
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->first == type) {
      slots_.erase(it);
      return;
    }
  }
}

Request::Request(Method method, std::string target, std::vector<HeaderField> headers, std::string body)
    : method_(method),
      method_text_(method_name(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  // "/a?b?c" gives path "/a" and query "b?c"; "/a?" gives an empty query with has_query_ true,
  // which tells it apart from "/a".
  size_t q = target_.find('?');
  if (q == std::string::npos) {
    path_ = target_;
  } else {
    path_ = target_.substr(0, q);
    query_ = target_.substr(q + 1);
    has_query_ = true;
  }
}

void Request::set_method_text(std::string text) {
  // The method is derived first because the next line moves the text away.
  method_ = method_from_name(text);
  method_text_ = std::move(text);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (header_name_equal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.first == name) return std::string_view(p.second);
  }
  return std::nullopt;
}

std::string_view Request::request_id() const {
  const RequestId* id = extensions_.get<RequestId>();
  return id ? std::string_view(id->value) : std::string_view();
}

}  // namespace velmorinth_service::http
