// One HTTP request as handlers and layers see it.
//
// The server builds it from the request head; the body is present only on
// routes that declared they read one (RouteOptions::reads_body) and only once
// the server has read it within the route's limit. Nothing here refers to the
// network library: handlers and layers stay independent of it.
//
// Paths: `path()` is the target's path exactly as sent (percent escapes kept);
// the router matches on it segment by segment. Path parameters captured from
// ":name" segments are percent-decoded. `query()` is the raw text after the
// first "?" (empty when there is none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace velmorinth_service::http {

enum class Method : uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET", "HEAD", ...; "OTHER" for Method::Other (the request keeps the real text).
std::string_view method_name(Method m);
// The method a request line names (case-sensitive, as HTTP methods are).
Method method_from_name(std::string_view name);

struct HeaderField {
  std::string name;
  std::string value;
};

// Compares header names the HTTP way (ASCII case-insensitive).
bool header_name_equal(std::string_view a, std::string_view b);

// The request id the request-context layer attaches: a fresh random version-4
// UUID in hyphenated lower-case form, never taken from the client.
struct RequestId {
  std::string value;
};

// Typed values attached to a request by layers (the request id, the
// authenticated token, trace timing). One value per type; inserting again
// replaces it.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    put(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  // Attaches a value the caller already shares (no copy per request).
  template <class T>
  void insert_shared(std::shared_ptr<const T> value) {
    put(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  const T* get() const {
    const void* p = find(std::type_index(typeid(T)));
    return static_cast<const T*>(p);
  }
  template <class T>
  void remove() {
    erase(std::type_index(typeid(T)));
  }

 private:
  void put(std::type_index type, std::shared_ptr<const void> value);
  const void* find(std::type_index type) const;
  void erase(std::type_index type);

  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> slots_;
};

class Request {
 public:
  Request() = default;
  // `target` is the request target as sent ("/v1/memory/search?q=x").
  Request(Method method, std::string target, std::vector<HeaderField> headers = {}, std::string body = {});

  Method method() const { return method_; }
  // The method as sent ("GET", or the unknown method's own text).
  const std::string& method_text() const { return method_text_; }
  void set_method_text(std::string text);

  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  bool has_query() const { return has_query_; }

  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version() const { return version_; }
  void set_version(unsigned v) { version_ = v; }

  // The first value of the named header, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<HeaderField>& headers() const { return headers_; }

  // A path parameter captured from a ":name" segment, percent-decoded.
  std::optional<std::string_view> param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  void set_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // The body; empty unless the route reads one.
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // The request id the request-context layer attached, or empty.
  std::string_view request_id() const;

 private:
  Method method_ = Method::Get;
  std::string method_text_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string query_;
  bool has_query_ = false;
  unsigned version_ = 11;
  std::vector<HeaderField> headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string body_;
  Extensions extensions_;
};

}  // namespace velmorinth_service::http
