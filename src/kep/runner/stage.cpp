#include "kep/runner/runner.h"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/runner/command.h"
#include "kep/runner/log_file.h"
#include "kep/runner/result.h"
#include "kep/runner/schema.h"
#include "kep/runner/stream.h"
#include "kep/shell/shell.h"
#include "kep/statemachine/tables.h"

extern char** environ;

namespace kep::runner {

std::vector<std::string> Result::SliceIssues() const {
  std::vector<std::string> issues;
  issues.reserve(Slices.size());
  for (const auto& s : Slices) issues.push_back(s.Issue);
  return issues;
}

namespace {

runner::Run failed(std::string err) {
  runner::Run run;
  run.Err = std::move(err);
  return run;
}

// Our own environment followed by the workspace's entries, which replace inherited ones of
// the same name (a duplicate would leave it to the child which one it reads).
std::vector<std::string> agentEnv(const std::map<std::string, std::string>& ws) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    auto name = entry.substr(0, eq);
    if (ws.find(std::string(name)) != ws.end()) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : ws) env.push_back(name + "=" + value);
  return env;
}

struct Spawned {
  std::string result_line;  // empty when the agent printed no result event
  bool success = false;
};

// One agent process: stderr and stream logged under <StateDir>/logs/<run name>.*, steps
// reported as they come, the final result line kept.
Spawned spawnAgent(const Context& ctx, const Request& req, const std::vector<std::string>& args,
                   const std::string& run_name) {
  std::string logs = fs::join(req.StateDir, "logs");
  bool have_logs = fs::mkdirAll(logs, 0700).has_value();
  std::string base = fs::join(logs, run_name);
  std::string stderr_path = base + ".stderr.log";

  auto [run_ctx, cancel] = req.StageTimeout > Duration::zero() ? withTimeout(ctx, req.StageTimeout) : withCancel(ctx);

  LogFile stream_log(have_logs ? base + ".stream.jsonl" : std::string());
  StreamReader reader(stream_log, req.Step);

  shell::StreamOptions opts;
  opts.dir = req.Dir;
  opts.env = agentEnv(req.Env);
  // A stderr log that can't be opened leaves the agent's stderr unread, never the run stopped.
  opts.stderr_path = have_logs ? stderr_path : std::string();
  opts.grace = req.KillGrace;
  opts.on_line = [&reader](std::string_view line) { reader.line(line); };
  auto res = shell::Stream(run_ctx, req.ClaudeBin, args, opts);
  cancel();

  if (!res.started && have_logs) {
    LogFile err_log(stderr_path);
    err_log.write(fmt::format("starting claude: {}\n", res.error ? res.error->message() : std::string("unknown error")));
  }

  Spawned out;
  out.result_line = reader.resultLine();
  if (have_logs) {
    (void)fs::writeFileAtomic(base + ".result.json", out.result_line, 0600);
  }
  out.success = resultSucceeded(out.result_line);
  return out;
}

}  // namespace

runner::Run Stage(const Context& ctx, const Request& req) {
  // The run name becomes log file names: nothing that could climb out of the logs folder.
  if (auto ok = text::requirePlainIdentifier("run name", req.RunName); !ok) return failed(ok.error().message());
  // The stage picks the agent file and the schema; an unknown one has neither.
  auto schema = resultSchema(req.Stage);
  if (!schema) return failed(schema.error().message());
  std::string agent = statemachine::Agent(req.Stage);

  auto def = loadAgentDefinition(req.Dir, agent);
  if (!def) return failed(def.error().message());

  auto mcp_path = writeMCPConfig(req.StateDir, req.RelayURL, req.Token);
  if (!mcp_path) return failed(mcp_path.error().message());

  bool resume = !req.Resume.empty();
  std::string session = resume ? req.Resume : newSessionID();
  CommandSpec spec{
      .Agent = std::move(*def),
      .Schema = std::move(*schema),
      .MCPConfigPath = std::move(*mcp_path),
      .ExtraTools = req.ExtraTools,
      .MaxBudgetUSD = req.MaxBudgetUSD,
  };

  auto first_args = commandArgs(spec, req.Prompt, session, resume);
  if (auto ok = checkArgumentSizes(first_args); !ok) return failed(ok.error().message());

  log::printf("[claude] start {} dir={} session={} resume={}", req.Stage, req.Dir, session, resume);
  auto first = spawnAgent(ctx, req, first_args, req.RunName);
  runner::Run run = parseResultLine(first.result_line, session);
  // The cap ends the call with an error result; the run's error says which limit stopped it,
  // so the retry and failure texts name it.
  if (!run.Result && resultSubtype(first.result_line) == kBudgetSubtype) {
    run.Err = fmt::format("the spending cap of ${} per agent call (KEP_MAX_BUDGET_USD) was reached", req.MaxBudgetUSD);
  }
  // A stopped job asks for nothing more.
  if (run.Result || !first.success || ctx.done()) return run;

  log::printf("[claude] no structured result from {}; asking for it (session={})", req.Stage, run.SessionID);
  auto second = spawnAgent(ctx, req, commandArgs(spec, std::string(kResultPrompt), run.SessionID, true),
                           req.RunName + "-result");
  runner::Run asked = parseResultLine(second.result_line, run.SessionID);
  asked.CostUSD += run.CostUSD;
  return asked;
}

}  // namespace kep::runner
