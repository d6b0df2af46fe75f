// The service for the memory store tests: the built executable started on a
// free port (service_process.hpp) with its own folder, a way to get bearer
// tokens and to post JSON, and the configuration the child loaded, so a test
// can open the engine on the same data folder once the service has stopped.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../brain_core/tests/test_support.hpp"
#include "config/load.hpp"
#include "service_process.hpp"

namespace velmorinth_service::testing {

using http::testing::RawClient;
using http::testing::RawReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

class StoreService {
 public:
  // `extra_env` adds variables ("NAME=value") or replaces those of the same name.
  explicit StoreService(std::vector<std::string> extra_env = {}) {
    env_ = base_env(dir_.path());
    env_.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
    env_.push_back("VELMORINTH_EMBEDDING_DIM=16");
    for (auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env_, [&](const std::string& have) { return have.starts_with(name); });
      env_.push_back(std::move(e));
    }
    run_ = start_service(VELMORINTH_BINARY, dir_.path(), env_, "store");
  }
  ~StoreService() { stop(); }
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  bool started() const { return run_.process != nullptr && run_.process->running(); }
  pid_t pid() const { return run_.process != nullptr ? run_.process->pid() : -1; }
  // The folder the service runs in (its data folder lies below it).
  const std::filesystem::path& folder() const { return dir_.path(); }
  uint16_t port() const { return run_.port; }
  // What the running child has written to standard output and error.
  std::string log_text() const { return run_.process != nullptr ? run_.process->out() + run_.process->err() : ""; }
  // Waits until the log (standard output) holds `needle`. The service writes
  // its log on a thread of its own: a line logged before a reply may reach
  // the output after it.
  bool wait_for_log(const std::string& needle) const {
    return run_.process != nullptr && run_.process->wait_for_output(needle);
  }

  // SIGTERM, then waits for the orderly stop.
  int stop() {
    if (!started()) return stopped_status_;
    run_.process->signal(SIGTERM);
    stopped_status_ = run_.process->wait_exit();
    return stopped_status_;
  }

  // Starts the service again on the same folder (after `stop`, for example
  // once a test has changed the data folder itself).
  bool restart() {
    stop();
    run_ = start_service(VELMORINTH_BINARY, dir_.path(), env_, "store");
    return started();
  }

  std::optional<RawReply> request(std::string_view method, std::string_view path, std::string_view body = {},
                                  const Headers& headers = {}) const {
    RawClient client(run_.port);
    if (!client.connected()) return std::nullopt;
    std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool has_type = false;
    for (const auto& [k, v] : headers) {
      raw += k + ": " + v + "\r\n";
      if (k == "Content-Type") has_type = true;
    }
    if (!body.empty() || method == "POST") {
      if (!has_type) raw += "Content-Type: application/json\r\n";
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "Connection: close\r\n\r\n";
    raw += body;
    if (!client.send(raw)) return std::nullopt;
    return client.read_reply(method == "HEAD");
  }

  RawReply post(std::string_view path, std::string_view body, const Headers& headers = {}) const {
    return request("POST", path, body, headers).value_or(RawReply{});
  }

  // A bearer token for the user with the capabilities, from POST "/auth/token".
  std::string token(std::string_view user, const std::vector<std::string>& caps) const {
    boost::json::object body;
    body["user_id"] = user;
    boost::json::array c;
    for (const auto& cap : caps) c.emplace_back(cap);
    body["capabilities"] = std::move(c);
    RawReply r = post("/auth/token", boost::json::serialize(body));
    if (r.status != 200) return {};
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }

  // The configuration the child loaded: the same environment and folder.
  brain_core::BrainConfig config() const {
    brain_core::LoadInputs in;
    for (const std::string& e : env_) {
      const size_t eq = e.find('=');
      in.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    in.cwd = dir_.path();
    auto roaming = brain_core::roaming_data_dir_from(in.env);
    in.roaming = [roaming] { return roaming; };
    auto loaded = brain_core::load_config_from(in);
    return loaded.ok() ? loaded.value() : brain_core::BrainConfig{};
  }

 private:
  brain_core::TempDir dir_;
  std::vector<std::string> env_;
  RunningService run_;
  int stopped_status_ = -1;
};

// An Authorization header with `token`, after the headers in `more`.
inline Headers bearer(const std::string& token, Headers more = {}) {
  more.emplace_back("Authorization", "Bearer " + token);
  return more;
}

// The reply's body as JSON; null (and a failed test) when it is not JSON.
inline boost::json::value body_of(const RawReply& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.status << " " << r.body;
  return ec ? boost::json::value() : v;
}

// The member `key` of an object as text (strings unquoted), or a marker
// saying why there is none.
inline std::string text_at(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return "<not an object>";
  const auto* m = v.as_object().if_contains(key);
  if (m == nullptr) return "<absent>";
  return m->is_string() ? std::string(m->as_string()) : boost::json::serialize(*m);
}

inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.emplace_back(m.key());
  return keys;
}

// A refusal with this status, error code and message.
inline void expect_error(const RawReply& r, int status, std::string_view code, std::string_view message) {
  EXPECT_EQ(r.status, status) << r.body;
  if (r.status != status) return;
  const boost::json::value v = body_of(r);
  EXPECT_EQ(text_at(v, "error_code"), code) << r.body;
  EXPECT_EQ(text_at(v, "message"), message) << r.body;
}

// A JSON vector of 768 values of 3.4e38: each value finite, its squared norm
// not (every cosine with it is NaN).
inline std::string overflowing_norm_vector() {
  std::string out = "[3.4e38";
  for (int i = 1; i < 768; ++i) out += ",3.4e38";
  return out + "]";
}

// The largest unsigned 64-bit number as text.
inline constexpr std::string_view kU64Max = "18446744073709551615";

}  // namespace velmorinth_service::testing
