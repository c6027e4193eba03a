// The stand-in is as strict about its command line as the real agent command: anything kep's
// runner would not send is refused before a single event is written.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "sandbox/agent/args.h"

namespace kep::sandbox::agent::testing {
namespace {

class ArgsTest : public AgentWorld {};

TEST_F(ArgsTest, UnknownFlagIsRefusedOnStandardError) {
  const std::string id = newIssue("Anything", "", "Todo");
  AgentRun r = run({.stage = "developer", .identifier = id, .extra_args = {"--dangerously-skip-permissions"}});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("unknown option '--dangerously-skip-permissions'"), std::string::npos) << r.err;
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(issue(id)["state"], "Todo");  // nothing was played
}

TEST_F(ArgsTest, RunnersOwnArgumentListIsAccepted) {
  const std::string id = newIssue("Anything", "", "In Review");
  const std::vector<std::string> args = argsFor({.stage = "qa", .identifier = id}, "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  auto parsed = parseArgs(args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->agent, "kep-qa");
  EXPECT_EQ(parsed->allowed_tools.size(), 13u);
  EXPECT_EQ(parsed->allowed_tools.front(), "mcp__linear-server");
  EXPECT_EQ(parsed->disallowed_tools.size(), 6u);
  EXPECT_EQ(parsed->disallowed_tools.back(), "Bash(docker rm:*)");
  EXPECT_EQ(parsed->conversation(), "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
}

// Each case takes the runner's list and breaks it one way.
struct Broken {
  const char* name;
  std::function<void(std::vector<std::string>&)> breakIt;
  const char* message;
};

std::size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST_F(ArgsTest, BrokenArgumentListsAreRefused) {
  const std::string id = newIssue("Anything", "", "Todo");
  const std::vector<Broken> cases = {
      {"unknown flag", [](auto& a) { a.push_back("--model"); a.push_back("opus"); }, "unknown option '--model'"},
      {"stray word", [](auto& a) { a.insert(a.begin(), "agent"); }, "unexpected argument"},
      {"no verbose", [](auto& a) { a.erase(a.begin() + static_cast<long>(indexOf(a, "--verbose"))); }, "requires --verbose"},
      {"text output", [](auto& a) { a[indexOf(a, "--output-format") + 1] = "text"; }, "stream-json"},
      {"both ids",
       [](auto& a) { a.push_back("--resume"); a.push_back("6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"); },
       "cannot be used with --resume"},
      {"no id", [](auto& a) { a.resize(indexOf(a, "--session-id")); }, "--session-id or --resume"},
      {"upper-case id", [](auto& a) { a.back() = "6F1C2A8E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"; }, "not a valid UUID"},
      {"twice", [](auto& a) { a.push_back("--verbose"); }, "given twice"},
      {"no schema", [](auto& a) { a.erase(a.begin() + static_cast<long>(indexOf(a, "--json-schema")), a.begin() + static_cast<long>(indexOf(a, "--json-schema")) + 2); }, "--json-schema"},
      {"value missing", [](auto& a) { a.pop_back(); }, "--session-id needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = argsFor({.stage = "developer", .identifier = id}, "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
    c.breakIt(args);
    auto parsed = parseArgs(args);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos) << c.name << ": " << parsed.error().message();
  }
}

TEST_F(ArgsTest, AgentMissingFromDefinitionsIsRefused) {
  const std::string id = newIssue("Anything", "", "Todo");
  std::vector<std::string> args = argsFor({.stage = "developer", .identifier = id}, "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  args[indexOf(args, "--agent") + 1] = "kep-reviewer";
  AgentRun r = runArgs(id, args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("\"kep-reviewer\" is not defined by --agents"), std::string::npos) << r.err;
  EXPECT_TRUE(r.events.empty());
}

TEST_F(ArgsTest, UnreadableMcpConfigurationEndsTheRun) {
  const std::string id = newIssue("Anything", "", "Todo");
  std::vector<std::string> args = argsFor({.stage = "developer", .identifier = id}, "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  args[indexOf(args, "--mcp-config") + 1] = tmp_->write("other.json", R"({"mcpServers":{}})");
  AgentRun r = runArgs(id, args);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("no mcpServers.linear-server"), std::string::npos) << r.err;
  EXPECT_EQ(issue(id)["state"], "Todo");
}

}  // namespace
}  // namespace kep::sandbox::agent::testing
