#pragma once

// An orchestrator living in the end-to-end world (the sandbox in this process, a bare origin
// with a clone), with the four stage agents committed, a real state file, and the sandbox's
// agent stand-in as the agent command.
// Every request the orchestrator hands to the agent runner is recorded before it runs.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kep/config/config.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"
#include "e2e_world.h"

namespace kep::orchestrator::testing {

using nlohmann::json;

class World : public e2e::testing::World {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Delegates the issue in Linear and queues its job the way the event handler does; the job id.
  int64_t delegate(const std::string& identifier);
  // Queues the issue without an agent session (the `run` command's road); the job id.
  int64_t queue(const std::string& identifier);
  // runIssue with the job set running, bounded by a deadline.
  Result<void> runJob(int64_t id, std::chrono::seconds limit = std::chrono::seconds(120));
  store::Job job(int64_t id);

  // The bodies of every activity in the agent sessions, and of its comments.
  std::vector<std::string> activities(const std::string& identifier);
  std::vector<std::string> comments(const std::string& identifier);

  // The requests the agent runner was handed, in order.
  std::vector<runner::Request> requests();
  std::vector<std::string> stagesRun();

  // Plays an agent the stand-in cannot: consulted before every run; nothing lets the real
  // agent command run.
  using Script = std::function<std::optional<runner::Run>(const Context&, const runner::Request&)>;
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  config::Config cfg_;
  std::optional<store::Store> store_;
  std::unique_ptr<linear::Client> linear_;
  std::unique_ptr<github::Client> github_;
  std::unique_ptr<relay::Client> relay_;
  std::unique_ptr<Orchestrator> orch_;
  // Added to the wall clock the orchestrator reads.
  std::atomic<int64_t> clock_offset_ms_{0};
  // How many more times the Linear client gets the relay token; below zero, always (it is
  // read for every Linear call and for the agent's token).
  std::atomic<int> token_reads_left_{-1};

 private:
  std::mutex mu_;
  std::vector<runner::Request> requests_;
  Script script_;
};

}  // namespace kep::orchestrator::testing
