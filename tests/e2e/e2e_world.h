#pragma once

// The world kep lives in, on one machine: the sandbox (relay, Linear, GitHub) serving on a
// loopback port in this process, a git origin with a clone, a signed-in machine token, and
// the configuration kep's clients are built from.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kep/config/config.h"
#include "kep/shell/shell.h"
#include "sandbox/server/server.h"
#include "support/git_fixture.h"

namespace kep::e2e::testing {

using nlohmann::json;

class World : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A control request to the sandbox; the decoded answer (a failed request or a status
  // other than 2xx fails the test and gives null).
  json control(const std::string& method, const std::string& path, const json& body = nullptr);
  // An issue in the VEL team (created with the world); its identifier.
  std::string newIssue(const std::string& title, const std::string& state = "", const std::string& description = "");
  // Commits the four stage agents (.claude/agents/*.md) to the clone and pushes them to origin.
  void addStageAgents();
  json sandboxIssue(const std::string& identifier) { return control("GET", "/sandbox/issues/" + identifier); }
  // Delegates the issue to kep in the sandbox; whether the sandbox took it.
  bool delegate(const std::string& identifier) {
    return !control("POST", "/sandbox/issues/" + identifier + "/delegate", json::object()).is_null();
  }

  // The configuration kep's clients run with.
  config::Config cfg() const;
  // The same as the settings the real `kep start` reads (NAME=VALUE), with the sandbox as
  // relay, Linear and GitHub, and its agent stand-in as the agent program.
  std::vector<std::string> kepEnv() const;
  // KeyReader for the Linear client: what `kep login` would have stored.
  std::string kv(const std::string& key) const;

  // Runs a program with this process's environment plus `extra` (NAME=VALUE), bounded.
  static shell::Output runProgram(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra, const std::string& dir = "");

  // Whether SetUp registers acme/app as the repository that builds VEL (as `kep init` would
  // have); a fixture whose test registers its own repository clears it in its constructor.
  bool register_app_ = true;
  std::unique_ptr<kep::testing::GitFixture> git_;
  std::unique_ptr<sandbox::server::Server> server_;
  std::string base_;   // http://127.0.0.1:PORT
  std::string token_;  // a signed-in machine token for acme/app
  json me_;            // who that token is
};

}  // namespace kep::e2e::testing
