#pragma once

// `kep start` as a user runs it: the real binary in its own process group, against the
// sandbox of the end-to-end world and its agent stand-in, with the four stage agents
// committed and a signed-in state folder. The test reads the state file, the sandbox and
// the calls the agent stand-in recorded, and waits for them with bounded polls.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_world.h"
#include "kep/base/context.h"
#include "kep/brief/input.h"
#include "kep/store/store.h"

namespace kep::e2e::testing {

// One call of the agent stand-in, as it recorded it.
struct AgentCall {
  long long Pid = 0;
  std::string Session;  // the conversation the call belongs to
  std::string Resumed;  // the conversation id given with --resume; empty for a new one
  std::string Agent;
  std::string Prompt;
  bool followUp() const { return Prompt.rfind("Your stage is finished.", 0) == 0; }
};

class StartWorld : public World {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Moves the world onto another project (one `kep init` set up): kep runs with `env` in
  // c.Repo, and job() reads the state file under c.StateDir.
  void useProject(const config::Config& c, std::vector<std::string> env);

  // Starts `kep start` with the world's environment plus `extra` (NAME=VALUE).
  void startKep(const std::vector<std::string>& extra = {});
  // SIGTERM, as a user's Ctrl-C, and waits for the process to end.
  void stopKep();

  // Runs another kep command (answer, conflicts, ...) with the same environment.
  shell::Output kep(const std::vector<std::string>& args);

  // The job of an issue (or of a project, by its id), read from the state file.
  std::optional<store::Job> job(const std::string& ref);
  // Waits (bounded) until the job of `ref` has `status`; false and a failure with the log
  // when it does not.
  bool waitStatus(const std::string& ref, const std::string& status,
                  std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits (bounded) until pred holds, polling every 100 ms.
  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(120));

  std::string issueState(const std::string& identifier) { return sandboxIssue(identifier).value("state", ""); }
  std::vector<std::string> labels(const std::string& identifier);
  // Bodies of the issue's comments and of its agent sessions' activities, oldest first.
  std::vector<std::string> comments(const std::string& identifier);
  std::vector<std::string> activities(const std::string& identifier);

  // Every call the agent stand-in received, in call order; `of` keeps those whose prompt
  // names the issue or (resumes and follow-ups) continue a conversation that did.
  std::vector<AgentCall> calls(const std::string& of = "");
  // The brief kep builds for a stage of the issue in this world, with what the run adds.
  std::string expectedBrief(const std::string& identifier, const std::string& title, const std::string& stage,
                            const brief::Input& why = {});

  // The log `kep start` wrote (its standard error).
  std::string startLog();
  std::string logPath() const { return git_->dir() / "start.log"; }

  config::Config config_;
  std::vector<std::string> env_;

 private:
  std::optional<store::Store> db_;
  std::thread kep_;
  std::optional<std::pair<Context, CancelFunc>> run_;
  shell::StreamResult ended_;
};

}  // namespace kep::e2e::testing
