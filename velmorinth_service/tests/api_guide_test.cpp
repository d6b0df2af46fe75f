// The API guide (docs/api.md) against the code: every route of the route
// table has its section, naming where it is served, its pool, the handler
// file whose route table registers it and, for the open ones, that no token
// is needed; and every example of the guide and of the README, run with bash
// and curl against the built service, answers with the status written above
// it. Each route's section holds at least one example.
//
// Example syntax in the two files: a fenced `sh` block after a line
// `<!-- expect: NNN -->` is an example (one curl call); the fenced `sh` block
// after `<!-- preamble -->` runs first, in the same shell, and sets $BASE,
// $TOKEN, $ADMIN, $ID and the like. Examples run one after another in file
// order, each in a subshell, with curl reduced to printing the status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "../../brain_core/tests/test_support.hpp"
#include "route_table_support.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using brain_core::TempDir;
using velmorinth_service::ListedRoute;
using velmorinth_service::http::Exec;
using namespace velmorinth_service::testing;

const fs::path kSourceDir = VELMORINTH_SOURCE_DIR;

std::string pool_name(Exec exec) {
  switch (exec) {
    case Exec::inline_io: return "io";
    case Exec::short_pool: return "short";
    case Exec::long_pool: return "long";
    case Exec::bulk_pool: return "bulk";
  }
  return "?";
}

// "### GET /memory/:id" -> the section's text up to the next heading of level
// two or three.
std::map<std::string, std::string> route_sections(const std::string& guide) {
  static const std::regex heading(R"(^### (GET|POST|PUT|DELETE|PATCH) (/\S*)\s*$)");
  std::map<std::string, std::string> out;
  std::istringstream in(guide);
  std::string line;
  std::string* current = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      current = &out[m[1].str() + " " + m[2].str()];
      continue;
    }
    if (line.starts_with("## ") || line.starts_with("### ")) current = nullptr;
    if (current != nullptr) *current += line + "\n";
  }
  return out;
}

TEST(ApiGuide, EveryRouteOfTheRouteTableHasItsSection) {
  const std::map<std::string, std::string> sections = route_sections(read_file(kSourceDir / "docs" / "api.md"));
  std::set<std::string> listed;
  for (const ListedRoute& route : service_routes()) {
    const std::string name = route_name(route);
    listed.insert(name);
    SCOPED_TRACE(name);
    auto it = sections.find(name);
    if (it == sections.end()) {
      ADD_FAILURE() << "docs/api.md has no section \"### " << name << "\"";
      continue;
    }
    const std::string& text = it->second;
    for (const std::string& prefix : route.prefixes) {
      EXPECT_NE(text.find("`" + prefix + route.path + "`"), std::string::npos) << "served at " << prefix + route.path;
    }
    EXPECT_NE(text.find("pool: " + pool_name(route.exec)), std::string::npos) << "pool: " << pool_name(route.exec);
    EXPECT_EQ(text.find("token: none") != std::string::npos, route.open) << "token: none iff open";
    static const std::regex handler_file(R"(handler: `(handlers/\w+\.cpp)`)");
    std::smatch named;
    if (std::regex_search(text, named, handler_file)) {
      const std::string registers = "\"" + route.path + "\"";
      EXPECT_NE(read_file(kSourceDir / "velmorinth_service" / "src" / named[1].str()).find(registers), std::string::npos)
          << named[1].str() << " does not register " << route.path;
    } else {
      ADD_FAILURE() << "no handler file";
    }
    EXPECT_NE(text.find("<!-- expect: "), std::string::npos) << "no example";
  }
  for (const auto& [name, text] : sections) EXPECT_TRUE(listed.contains(name)) << "no such route: " << name;
}

struct GuideExamples {
  std::string preamble;
  std::vector<std::pair<int, std::string>> examples;  // expected status, script
};

GuideExamples read_examples(const std::string& text) {
  static const std::regex expect(R"(^<!-- expect: (\d{3}) -->\s*$)");
  GuideExamples out;
  std::istringstream in(text);
  std::string line;
  enum class Next { nothing, preamble, example } next = Next::nothing;
  int status = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, expect)) {
      next = Next::example;
      status = std::stoi(m[1].str());
    } else if (line == "<!-- preamble -->") {
      next = Next::preamble;
    } else if (line == "```sh" && next != Next::nothing) {
      std::string block;
      while (std::getline(in, line) && line != "```") block += line + "\n";
      if (next == Next::preamble) out.preamble += block;
      else out.examples.emplace_back(status, block);
      next = Next::nothing;
    } else if (!line.empty()) {
      next = Next::nothing;  // a marker belongs to the block right below it
    }
  }
  return out;
}

std::string run_bash(const fs::path& script) {
  std::string out;
  FILE* p = ::popen(("bash " + script.string() + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class GuideExamplesRun : public ::testing::TestWithParam<const char*> {};

TEST_P(GuideExamplesRun, EveryExampleAnswersWithItsDocumentedStatus) {
  ASSERT_EQ(std::system("command -v curl >/dev/null && command -v jq >/dev/null"), 0)
      << "the examples need curl and jq (scripts/setup.sh installs them)";
  const GuideExamples guide = read_examples(read_file(kSourceDir / GetParam()));
  ASSERT_FALSE(guide.preamble.empty()) << "no <!-- preamble --> block";
  ASSERT_FALSE(guide.examples.empty());

  TempDir dir;
  std::vector<std::string> env = base_env(dir.path());
  env.push_back("VELMORINTH_EMBEDDING_DIM=8");
  env.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
  env.push_back("VELMORINTH_ENABLE_MAINTENANCE=1");
  env.push_back("VELMORINTH_ARCHIVE_PATH=" + (dir.path() / "audit.log").string());
  RunningService service = start_service(VELMORINTH_BINARY, dir.path(), env);
  ASSERT_NE(service.port, 0) << (service.process ? service.process->err() : "");

  std::string script = "export BASE=http://127.0.0.1:" + std::to_string(service.port) + "\n";
  script += guide.preamble;
  script += "printf '@@preamble TOKEN=%s ADMIN=%s ID=%s\\n' \"${TOKEN:+set}\" \"${ADMIN:+set}\" \"${ID:-}\"\n";
  // Each example's curl prints only the status it got.
  script += "curl() { command curl --max-time 10 -s -o /dev/null -w '%{http_code}' \"$@\"; }\n";
  for (size_t i = 0; i < guide.examples.size(); ++i) {
    script += "printf '\\n@@example " + std::to_string(i) + "\\n'\n(\n" + guide.examples[i].second + ")\n";
  }
  script += "printf '\\n@@end\\n'\n";
  const fs::path path = dir.path() / "examples.sh";
  std::ofstream(path) << script;
  const std::string out = run_bash(path);

  // What the examples use, the preamble has set: a failed token or store
  // there would otherwise show as a wrong status much further down.
  static const std::regex preamble_line(R"(@@preamble TOKEN=(\S*) ADMIN=(\S*) ID=(\S*)\n)");
  std::smatch vars;
  ASSERT_TRUE(std::regex_search(out, vars, preamble_line)) << out;
  static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  auto used = [&](const std::string& name) {
    for (const auto& [status, text] : guide.examples) {
      if (text.find("$" + name) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_EQ(vars[1].str(), "set") << "TOKEN";
  if (used("ADMIN")) {
    EXPECT_EQ(vars[2].str(), "set") << "ADMIN";
  }
  if (used("ID")) {
    EXPECT_TRUE(std::regex_match(vars[3].str(), uuid)) << "ID=" << vars[3].str() << "\n" << out;
  }
  for (size_t i = 0; i < guide.examples.size(); ++i) {
    const std::string start = "@@example " + std::to_string(i) + "\n";
    const size_t from = out.find(start);
    ASSERT_NE(from, std::string::npos) << out;
    const size_t body = from + start.size();
    const std::string got = out.substr(body, out.find("\n@@", body) - body);
    EXPECT_EQ(got, std::to_string(guide.examples[i].first)) << "example " << i << ":\n" << guide.examples[i].second;
  }
  EXPECT_TRUE(service.process->running()) << service.process->err();
  if (HasFailure()) ADD_FAILURE() << "the whole run:\n" << out << "\nthe service's log:\n" << service.process->out();
}

INSTANTIATE_TEST_SUITE_P(ApiGuide, GuideExamplesRun, ::testing::Values("docs/api.md", "README.md"),
                         [](const auto& info) { return std::string(info.param[0] == 'd' ? "Guide" : "Readme"); });

}  // namespace
