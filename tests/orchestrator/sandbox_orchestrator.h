#pragma once

// An Orchestrator wired to kep-sandbox in this process: a real store in the test's temp
// folder, kep's Linear, GitHub and relay clients over loopback, a git origin with a clone
// that carries the four stage agents, and the sandbox's agent as the agent program.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "e2e_world.h"
#include "kep/base/context.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"
#include "support/log_capture.h"

namespace kep::orchestrator::testing {

using nlohmann::json;

class SandboxOrchestrator : public e2e::testing::World {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A job of that kind and ref, set to `status` (and to the other members of `change`).
  store::Job addJob(std::string_view ref, std::string_view status, store::JobChange change = {},
                    std::string_view kind = store::kIssue);
  store::Job job(int64_t id) { return store_->ByID(id).value_or(store::Job{}); }
  // Delegates the issue in the sandbox (a new agent session); the session's id.
  std::string delegate(const std::string& identifier);
  // Opens a pull request in acme/app from the branch kep would use for the issue; its number.
  int openPull(const std::string& identifier, const std::string& title);
  // The activities of the issue's newest agent session, and the bodies of its comments.
  std::vector<std::string> activities(const std::string& identifier);
  std::vector<std::string> comments(const std::string& identifier);
  // Delegated events in the sandbox's stream, by issue identifier.
  std::vector<std::string> delegatedEvents();
  // Polls until `done` or the limit (at most 30 s); the final answer.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
  // How many captured log lines contain `part`.
  int logCount(const std::string& part) const;

  config::Config config_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<linear::Client> linear_;
  std::unique_ptr<github::Client> github_;
  std::unique_ptr<relay::Client> relay_;
  std::unique_ptr<Orchestrator> orch_;
  std::unique_ptr<kep::testing::LogCapture> logs_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
};

}  // namespace kep::orchestrator::testing
