#pragma once

// One pipeline stage the way the issue pipeline runs it: the workspace is ensured, the brief
// composed, the agent run, the issue read back from Linear and the reported outcome checked
// against it. Shared by the end-to-end tests and the demo.

#include <map>
#include <string>
#include <string_view>

#include "kep/base/context.h"
#include "kep/config/config.h"
#include "kep/linear/client.h"
#include "kep/runner/runner.h"

namespace kep::e2e {

struct StageReport {
  std::string Stage;
  runner::Run Run;
  linear::Issue Issue;     // as Linear shows it after the stage
  std::string Branch;      // the workspace's branch
  std::string Dir;         // the workspace folder
  std::string Mismatch;    // CheckTransition's text; empty when the outcome was accepted
  std::string Err;         // why the stage could not be judged (workspace, agent or Linear failure)

  std::string outcome() const { return Run.Result ? Run.Result->Outcome : ""; }
  bool accepted() const { return Err.empty() && Mismatch.empty(); }
};

// Runs `stage` for the issue. `extra_env` is added to the workspace's variables for the agent.
StageReport DriveStage(const Context& ctx, const config::Config& cfg, linear::Client& linear,
                       const std::string& identifier, std::string_view stage,
                       const std::map<std::string, std::string>& extra_env = {});

}  // namespace kep::e2e
