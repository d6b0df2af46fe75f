// The failure path of the maintenance routes over real HTTP against the
// executable: an engine operation that fails answers 500 with its route's
// prefixed message and counts one error in the total and one under its
// "code|label" key.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "store_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;

struct ErrorCounts {
  uint64_t total = 0;
  uint64_t route = 0;
};

// The engine's error total and the count under `key`, from the JSON metrics.
ErrorCounts error_counts(const StoreService& s, const std::string& key) {
  RawReply r = s.request("GET", "/metrics", {}, {{"Accept", "application/json"}}).value_or(RawReply{});
  EXPECT_EQ(r.status, 200) << r.body;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return {};
  ErrorCounts out;
  out.total = v.at("errors_total").to_number<uint64_t>();
  if (const json::value* c = v.at("error_counts").as_object().if_contains(key)) out.route = c->to_number<uint64_t>();
  return out;
}

TEST(MaintenanceHttp, AFailedOperationAnswers500AndCountsItsError) {
  StoreService service({"VELMORINTH_ENABLE_MAINTENANCE=1"});
  ASSERT_TRUE(service.started());
  const std::string admin = service.token("root", {"read", "write", "admin"});
  const Headers auth = {{"Authorization", "Bearer " + admin}};
  const fs::path episodic_data = fs::path(service.config().episodic_path) / "episodic.dat";
  ASSERT_TRUE(fs::exists(episodic_data));

  // A folder where the operation must create its work file stops it.
  struct Case {
    std::string route;
    std::string blocking_folder_suffix;
    std::string counter_key;
    std::string message_prefix;
  } cases[] = {
      {"/maintenance/compact/episodic", ".compact.tmp", "compact_episodic|/maintenance/compact/episodic",
       "episodic compact failed: "},
      {"/maintenance/recover_from_wal", ".reset.placeholder", "recover_wal|/maintenance/recover_from_wal",
       "wal recovery failed: episodic reset failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    fs::path blocker = episodic_data;
    blocker += c.blocking_folder_suffix;
    fs::create_directories(blocker / "keep");
    const ErrorCounts before = error_counts(service, c.counter_key);

    RawReply r = service.request("POST", "/v1" + c.route, {}, auth).value_or(RawReply{});
    EXPECT_EQ(r.status, 500) << r.body;
    boost::system::error_code ec;
    json::value body = json::parse(r.body, ec);
    ASSERT_FALSE(ec) << r.body;
    EXPECT_EQ(body.at("error_code").as_string(), "UNKNOWN");
    EXPECT_TRUE(std::string_view(body.at("message").as_string()).starts_with(c.message_prefix)) << r.body;

    const ErrorCounts after = error_counts(service, c.counter_key);
    EXPECT_EQ(after.total, before.total + 1);
    EXPECT_EQ(after.route, before.route + 1);

    // Once the folder is gone the same route succeeds and counts nothing.
    fs::remove_all(blocker);
    RawReply ok = service.request("POST", "/v1" + c.route, {}, auth).value_or(RawReply{});
    EXPECT_EQ(ok.status, 200) << ok.body;
    const ErrorCounts later = error_counts(service, c.counter_key);
    EXPECT_EQ(later.total, after.total);
    EXPECT_EQ(later.route, after.route);
  }
}

}  // namespace
