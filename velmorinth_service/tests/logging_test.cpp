// Log lines stay one line whatever a client sends, and handler events carry
// their fields as fields: in process for the message form, over real HTTP
// against the executable for the events.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process/logging.hpp"
#include "store_service.hpp"

namespace {

namespace json = boost::json;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;

// Splits at line feeds only, so a carriage return stays in its line, and a final line feed adds no
// empty entry: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the service's standard output that hold `needle`.
std::vector<std::string> lines_with(const StoreService& s, std::string_view needle) {
  std::vector<std::string> out;
  // The temporary vector lives until the loop ends, so its matching lines can be moved out instead
  // of copied.
  for (std::string& line : lines_of(s.log_text())) {
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

TEST(Logging, ControlCharactersOfAMessageAreEscaped) {
  EXPECT_EQ(velmorinth_service::escape_text_message("user bob\n2026-01-01T00:00:00.000000Z  INFO forged\r\t\x1b[31m\x7f"),
            "user bob\\n2026-01-01T00:00:00.000000Z  INFO forged\\r\\t\\u001b[31m\\u007f");
  // Only control characters change in a message: UTF-8 bytes, quotes and backslashes pass through
  // as they came.
  EXPECT_EQ(velmorinth_service::escape_text_message("caf\xc3\xa9 \"quoted\" back\\slash"),
            "caf\xc3\xa9 \"quoted\" back\\slash");
}

// A user id with a line feed (DELETE /memory/user/:user_id takes it
// percent-decoded from the path) stays inside its one event line, in text
// and in JSON lines.
const std::string kForgedUser = "bob\n2026-01-01T00:00:00.000000Z  INFO velmorinth_service: forged \"x";
// The percent-encoded form of kForgedUser (%0A line feed, %20 space, %22 quote). Change both
// together, as the JSON test compares the logged user id with the decoded one.
const std::string kForgedPath = "/v1/memory/user/bob%0A2026-01-01T00:00:00.000000Z%20%20INFO%20velmorinth_service:%20forged%20%22x";

TEST(LoggingHttp, ATextLineCannotBeForgedThroughAnEventField) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const Headers auth = {{"Authorization", "Bearer " + service.token("root", {"read", "write", "admin"})}};
  // A missing reply becomes a default RawReply, so the status check runs instead of an empty
  // optional being read.
  RawReply r = service.request("DELETE", kForgedPath, {}, auth).value_or(RawReply{});
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing was stored for this user, which is also why the event line below ends in count=0.
  EXPECT_EQ(r.body, R"({"deleted":0})");
  // An application name goes into a message, not an event: escaped all the same.
  RawReply app = service.post(
      "/v1/app/register", R"({"app_name":"notes\n2026-01-01T00:00:00.000000Z  INFO app: forged","context_mode":"x"})",
      auth);
  ASSERT_EQ(app.status, 201) << app.body;
  service.stop();

  const auto registered = lines_with(service, "Application registered: notes");
  // The needle ends before the line feed, so one match alone would not show that the line stayed
  // whole; the next check does, by finding the forged part in it.
  ASSERT_EQ(registered.size(), 1u) << service.log_text();
  EXPECT_NE(registered[0].find(R"(Application registered: notes\n2026-01-01T00:00:00.000000Z  INFO app: forged ()"),
            std::string::npos)
      << registered[0];

  const auto events = lines_with(service, "memory.delete_user");
  ASSERT_EQ(events.size(), 1u) << service.log_text();
  // Unlike a message, a text field's value stands in quotes, so the quote inside it is expected as
  // \" as well.
  EXPECT_NE(events[0].find(R"(INFO velmorinth_service::api: event="memory.delete_user" )"
                           R"(user_id="bob\n2026-01-01T00:00:00.000000Z  INFO velmorinth_service: forged \"x" count=0)"),
            std::string::npos)
      << events[0];
  // A line feed written raw would leave the forged date at the start of a line of its own,
  // whichever request caused it.
  for (const std::string& line : lines_of(service.log_text())) {
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000000Z")) << line;
  }
}

TEST(LoggingHttp, JsonLinesCarryTheEventsFieldsAsFields) {
  StoreService service({"VELMORINTH_LOG_FORMAT=json"});
  ASSERT_TRUE(service.started());
  const Headers auth = {{"Authorization", "Bearer " + service.token("root", {"read", "write", "admin"})}};
  ASSERT_EQ(service.request("DELETE", kForgedPath, {}, auth).value_or(RawReply{}).status, 200);
  // The raw literal sends \r\n as JSON escapes, so the service decodes a user id with a real
  // carriage return and line feed.
  RawReply stored = service.post(
      "/v1/memory", R"({"content":"a harbour at dawn","user_id":"eve\r\nx","importance":0.75,"tags":["sea"],"modality":"text"})", auth);
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string memory_id(json::parse(stored.body).at("id").as_string());
  service.stop();

  for (const std::string& line : lines_of(service.log_text())) {
    // Output that is not a JSON object is passed over, not failed.
    if (!line.starts_with("{")) continue;
    boost::system::error_code ec;
    json::parse(line, ec);
    EXPECT_FALSE(ec) << "every JSON line parses: " << line;
  }
  // Finds the event's single line, checks its target and level, and returns its fields. The needle
  // relies on JSON written without a space after the colon.
  auto fields_of = [&](std::string_view event) -> json::object {
    const auto lines = lines_with(service, "\"event\":\"" + std::string(event) + "\"");
    EXPECT_EQ(lines.size(), 1u) << event;
    // EXPECT_EQ does not stop the lambda, so this guard keeps lines[0] from reading an empty
    // vector.
    if (lines.empty()) return {};
    json::value v = json::parse(lines[0]);
    EXPECT_EQ(v.at("target").as_string(), "velmorinth_service::api");
    EXPECT_EQ(v.at("level").as_string(), "INFO");
    return v.at("fields").as_object();
  };

  json::object deleted = fields_of("memory.delete_user");
  // Comparing whole objects also fails on an extra or missing field; parsing has turned the
  // escaped line feed back into a real one.
  EXPECT_EQ(deleted, (json::object{{"event", "memory.delete_user"}, {"user_id", kForgedUser}, {"count", 0}}));

  json::object store = fields_of("memory.store");
  // The tags show only as has_tags, and the equality also proves that the content is not among the
  // fields. 0.75 is exact in binary, so comparing it directly is sound.
  EXPECT_EQ(store, (json::object{{"event", "memory.store"},
                                 {"user_id", "eve\r\nx"},
                                 {"memory_id", memory_id},
                                 {"importance", 0.75},
                                 {"has_tags", true}}));
}

}  // namespace
