#pragma once

// One pipeline stage as one run of the agent command line: the agent definition, the MCP
// configuration, the result schema, the command, the live stream of steps and the final
// structured result.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"

namespace kep::config {
struct Config;
}

namespace kep::runner {

// One slice issue of a split, with the alias of the repository that builds it (empty when
// there are no repositories to choose from).
struct Slice {
  std::string Issue;
  std::string Repo;
};

// The structured result an agent returns at the end of a stage; the JSON keys are those of
// the stage's schema (outcome, summary, questions, findings, slices, prUrl).
struct Result {
  std::string Outcome;
  std::string Summary;
  std::vector<std::string> Questions;  // with needs_input
  std::vector<std::string> Findings;   // with defects or changes_requested
  std::vector<Slice> Slices;           // with split, in build order
  std::string PRURL;                   // with clean

  // The Issue of every slice, in order.
  std::vector<std::string> SliceIssues() const;
};

// How a run ended, beside what it returned.
enum class Ending {
  Normal,    // nothing cut it short: the agent ended on its own, or never ran for a reason of ours
  TimedOut,  // the stage's time limit ended it
  Cut,       // the caller's context ended it (a stop or a shutdown)
  SetUp,     // nothing ran: the repository's set-up is at fault (the agent definition)
};

// What one stage run gives back.
struct Run {
  // Present only when the agent returned a structured result with a non-empty outcome and
  // reported no error.
  std::optional<runner::Result> Result;
  // The conversation id the agent reported, else the one the run started or resumed with.
  std::string SessionID;
  // Total cost in US dollars; both calls summed when the result had to be asked for.
  double CostUSD = 0;
  // Why Result is absent; empty when it is present.
  std::string Err;
  runner::Ending Ended = runner::Ending::Normal;
};

// Called for every tool call (name and raw JSON input, text empty) and every non-blank text
// block (name and input empty), on the thread reading the agent's output, in stream order.
using StepFunc = std::function<void(std::string_view name, std::string_view input, std::string_view text)>;

// Everything one stage run needs, without the configuration record: tests and callers that
// hold only some settings fill it directly.
struct Request {
  std::string StateDir;                       // mcp/ and logs/ live here
  std::string RelayURL;                       // the Linear MCP endpoint's base
  std::string ClaudeBin = "claude";           // the agent program
  Duration StageTimeout{0};                   // zero or less: only the context limits the run
  std::string Stage;                          // architect, developer, qa, reviewer, resolve, update
  std::string Dir;                            // the workspace folder; .claude/agents/ is read here
  std::map<std::string, std::string> Env;     // the workspace environment, added to ours
  std::string Token;                          // bearer token for the Linear MCP endpoint
  std::string Prompt;                         // the stage's brief
  std::string Resume;                         // conversation to resume; empty: a new one
  std::string RunName;                        // names the log files; a plain identifier
  std::vector<std::string> ExtraTools;        // the workspace's extra allowed-tool patterns
  std::string MaxBudgetUSD;                   // the agent's per-call spending cap; empty: none
  StepFunc Step;                              // optional
  // Called on the reading thread with the run's cost so far whenever the agent reports one
  // (the follow-up call's includes the first's), so a record kept during the run holds it
  // even when this process dies before the run ends. Optional.
  std::function<void(double cost_usd)> OnCost;
  // How long an agent gets after SIGTERM before it is killed.
  Duration KillGrace = std::chrono::seconds(30);
};

// The error of a run the stage's time limit ended: "timed out after 2h0m".
std::string TimedOutAfter(Duration limit);

// The environment variable given to every agent process, which its descendants inherit
// wherever they go (another process group, a new session): <StateDir>/logs/<run name>, the
// start of the run's log file names. When the agent exits, what still carries its run's
// value is ended with it.
inline constexpr std::string_view kRunMarkVariable = "KEP_AGENT_RUN";
// The NAME=VALUE entry of that variable for one run (run_name empty: the start of every
// run's value under state_dir).
std::string RunMark(const std::string& state_dir, std::string_view run_name);
// Ends every process still carrying the mark of a run under state_dir: what the agents of a
// kep that was killed left behind. Returns how many were signalled.
size_t EndLeftoverAgents(const std::string& state_dir, Duration grace);

// Runs one stage. Never fails outright: every failure is reported in Run.Err.
runner::Run Stage(const Context& ctx, const Request& req);

// The same, with the settings taken from the configuration (StateDir, RelayURL, ClaudeBin,
// StageTimeout).
runner::Run Stage(const Context& ctx, const config::Config& cfg, std::string_view stage, const std::string& dir,
                  const std::map<std::string, std::string>& env, const std::string& token,
                  const std::string& prompt, const std::string& resume, const std::string& run_name,
                  const std::vector<std::string>& extra_tools, StepFunc step = nullptr);

}  // namespace kep::runner
