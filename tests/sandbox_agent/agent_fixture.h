#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox/server/server.h"
#include "support/git_fixture.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::sandbox::agent::testing {

using nlohmann::json;

// What one run of the agent program gave back.
struct AgentRun {
  int exit_code = 0;
  std::string err;
  std::vector<json> events;  // every stdout line, decoded (a line that isn't JSON fails the test)

  // The last result event, or null.
  json result() const;
  // The result's structured_output, or null.
  json structured() const;
  // The names of every tool_use item, in order.
  std::vector<std::string> tools() const;
};

// How a stage is asked to run.
struct Call {
  std::string stage{};       // architect, developer, qa, reviewer, resolve, update
  std::string identifier{};  // VEL-1
  std::string prompt{};      // empty: the stage brief built from the fields below
  std::string resume{};      // conversation to resume; empty: a new one
  std::string reason{};      // for the brief: first, qa_defects, conflicts, ...
  std::string answer{};      // the owner's answer to quote in the brief
  std::string pr_url{};
  std::vector<std::string> extra_args{};  // appended to the argument list
  int timeout_seconds = 60;
};

// A running sandbox (relay, Linear, GitHub on 127.0.0.1), a signed-in machine token, the
// team VEL, a git origin with a clone, and the state folder with kep's MCP configuration.
class AgentWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new Linear issue; its identifier.
  std::string newIssue(const std::string& title, const std::string& description = "",
                       const std::string& state = "Backlog");
  // The issue as the sandbox shows it (state, labels, description, comments).
  json issue(const std::string& identifier);
  json pulls();
  // POST to a control endpoint; the decoded answer.
  json control(const std::string& path, const json& body);

  // The issue's worktree: created detached at origin/main the first time, as kep does.
  std::string worktree(const std::string& identifier);
  std::string branchOf(const std::string& identifier) const { return "vel-" + lowerNumber(identifier) + "-work"; }

  // The argument list kep's runner builds for the stage.
  std::vector<std::string> argsFor(const Call& call, const std::string& session) const;
  // The stage brief the way kep composes its first lines and environment section.
  std::string briefFor(const Call& call) const;
  // Runs the agent program in the issue's worktree with the workspace environment.
  AgentRun run(const Call& call, std::string* session_out = nullptr);
  // Runs the agent program with exactly these arguments in the issue's worktree.
  // `program` (default: the stand-in built for these tests) gets `extra_env` on top.
  AgentRun runArgs(const std::string& identifier, const std::vector<std::string>& args, int timeout_seconds = 60,
                   const std::string& program = kep::testing::paths::kAgentClaude,
                   const std::vector<std::string>& extra_env = {});

  static std::string lowerNumber(const std::string& identifier);

  std::unique_ptr<kep::testing::TempDir> tmp_;
  std::unique_ptr<kep::testing::GitFixture> git_;
  std::unique_ptr<server::Server> server_;
  std::string token_;
  std::string state_dir_;
  std::string mcp_path_;
  std::map<std::string, std::string> worktrees_;
};

}  // namespace kep::sandbox::agent::testing
