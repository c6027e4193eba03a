#pragma once

#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/shell/shell.h"
#include "sandbox/agent/linear_api.h"
#include "sandbox/agent/stream.h"

namespace kep::sandbox::agent {

// Does what an agent does through its tools and narrates each call on the stream as it
// happens: a tool_use item, the real operation, then the tool's result. The Linear tools
// appear under the names the MCP server gives them (mcp__linear-server__...).
class Player {
 public:
  Player(const Context& ctx, Stream& stream, const Linear& linear, std::string cwd);

  void say(const std::string& text) { stream_.say(text); }

  Result<LinearIssue> getIssue(const std::string& id);
  // The Linear changes keep `issue` in step with what Linear now shows.
  Result<void> setState(LinearIssue& issue, const std::string& state);
  Result<void> addLabel(LinearIssue& issue, const std::string& label);
  Result<void> removeLabel(LinearIssue& issue, const std::string& label);
  Result<void> updateDescription(LinearIssue& issue, const std::string& description);
  Result<void> comment(const LinearIssue& issue, const std::string& body);
  Result<std::string> teamID(const std::string& key);
  Result<std::string> createIssue(const std::string& team_id, const std::string& title,
                                  const std::string& description);

  // `git <args>` in the working folder, shown as a Bash call. A failure is an error unless
  // allow_exit is set (then the caller reads the exit code).
  Result<shell::Output> git(const std::vector<std::string>& args, bool allow_exit = false);
  // Read, Write and Edit of a file under the working folder (path relative to it).
  Result<std::string> readFile(const std::string& rel);
  Result<void> writeFile(const std::string& rel, const std::string& content, bool edit);
  // A Glob listing of the working folder's top level.
  void glance();

  const Context& ctx() const { return ctx_; }
  const std::string& cwd() const { return cwd_; }
  Stream& stream() { return stream_; }

 private:
  Result<void> linearCall(const std::string& tool, const nlohmann::json& input, const Result<void>& done);

  const Context& ctx_;
  Stream& stream_;
  const Linear& linear_;
  std::string cwd_;
};

}  // namespace kep::sandbox::agent
