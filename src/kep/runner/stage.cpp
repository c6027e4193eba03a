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
  std::string result_line;   // empty when the agent printed no result event
  bool success = false;
  std::string start_error;   // why the program could not be started; empty when it was
  std::string exit_cause;    // "exit status 1", "signal: killed"; empty after a clean exit
  std::string stderr_tail;   // the end of what it wrote on standard error
  runner::Ending ended = runner::Ending::Normal;
};

// One agent process: stderr and stream logged under <StateDir>/logs/<run name>.*, steps
// reported as they come, the final result line kept. `cost_before` is what earlier calls of
// the same run cost, added to what this one reports.
Spawned spawnAgent(const Context& ctx, const Request& req, const std::vector<std::string>& args,
                   const std::string& run_name, double cost_before) {
  std::string logs = fs::join(req.StateDir, "logs");
  bool have_logs = fs::mkdirAll(logs, 0700).has_value();
  std::string base = fs::join(logs, run_name);
  std::string stderr_path = base + ".stderr.log";

  auto [run_ctx, cancel] = req.StageTimeout > Duration::zero() ? withTimeout(ctx, req.StageTimeout) : withCancel(ctx);

  LogFile stream_log(have_logs ? base + ".stream.jsonl" : std::string());
  StreamReader reader(stream_log, req.Step, [&](std::string_view line) {
    if (req.OnCost) req.OnCost(cost_before + resultCost(line));
  });

  shell::StreamOptions opts;
  opts.dir = req.Dir;
  opts.env = agentEnv(req.Env);
  // A stderr log that can't be opened leaves the agent's stderr unread, never the run stopped.
  opts.stderr_path = have_logs ? stderr_path : std::string();
  opts.grace = req.KillGrace;
  opts.on_line = [&reader](std::string_view line) { reader.line(line); };
  opts.mark = RunMark(req.StateDir, run_name);
  auto res = shell::Stream(run_ctx, req.ClaudeBin, args, opts);
  cancel();
  if (res.descendants_ended > 0) {
    log::printf("[claude] ended {} process(es) {} left behind", res.descendants_ended, run_name);
  }

  Spawned out;
  if (!res.started && ctx.done()) {
    // A stop or a shutdown that lands before the agent is under way cuts the run all the same:
    // nothing went wrong with the agent.
    out.ended = runner::Ending::Cut;
  } else if (!res.started) {
    out.start_error = res.error ? res.error->message() : std::string("unknown error");
    if (have_logs) LogFile(stderr_path).write(fmt::format("starting claude: {}\n", out.start_error));
  } else if (res.cut) {
    // The job's own context ending is a stop or a shutdown; otherwise the time limit struck.
    out.ended = ctx.done() ? runner::Ending::Cut : runner::Ending::TimedOut;
  } else if (res.error) {
    out.exit_cause = res.error->message();
  }
  out.stderr_tail = std::move(res.stderr_tail);
  out.result_line = reader.resultLine();
  if (have_logs) {
    (void)fs::writeFileAtomic(base + ".result.json", out.result_line, 0600);
  }
  out.success = resultSucceeded(out.result_line);
  return out;
}

// The last few lines the agent wrote on standard error, on one line: most agents say there
// why they stopped (no sign-in, a bad option, a crash).
std::string lastWords(std::string_view tail) {
  constexpr size_t kLines = 3;
  constexpr size_t kBytes = 600;
  std::vector<std::string> lines;
  for (auto line : text::split(tail, "\n")) {
    auto t = text::trim(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  if (lines.size() > kLines) lines.erase(lines.begin(), lines.end() - kLines);
  std::string said = text::join(lines, " / ");
  if (said.size() > kBytes) {
    size_t cut = said.size() - kBytes;
    // Not in the middle of a character.
    while (cut < said.size() && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) ++cut;
    said = "…" + said.substr(cut);
  }
  return said;
}

// The run a call gave: its result line read, and how it ended said in Err when there is no
// result (the time limit, the start failure, the agent's last words).
runner::Run runOf(const Spawned& s, std::string_view fallback_session, const Request& req) {
  runner::Run run = parseResultLine(s.result_line, fallback_session);
  run.Ended = s.ended;
  if (run.Result) return run;
  if (s.ended == runner::Ending::TimedOut) {
    run.Err = TimedOutAfter(req.StageTimeout);
  } else if (s.ended == runner::Ending::Cut) {
    run.Err = "interrupted";
  } else if (!s.start_error.empty()) {
    run.Err = fmt::format("{}: starting claude: {}", kNoJSONResult, s.start_error);
  } else if (run.Err == kNoJSONResult) {
    if (!s.exit_cause.empty()) run.Err += " (" + s.exit_cause + ")";
    if (std::string said = lastWords(s.stderr_tail); !said.empty()) run.Err += ": " + said;
  }
  return run;
}

}  // namespace

std::string TimedOutAfter(Duration limit) {
  // A limit as people set it: "2h0m", "30m", "1m30s"; below a second as it is ("300ms").
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  std::string shown = secs.count() > 0 ? text::duration(secs) : text::duration(limit);
  if (secs.count() > 0 && shown.ends_with("m0s")) shown.resize(shown.size() - 2);
  return "timed out after " + shown;
}

std::string RunMark(const std::string& state_dir, std::string_view run_name) {
  // The folder ends with its slash, so that the prefix of every run never matches another
  // folder whose name merely begins the same.
  return fmt::format("{}={}/{}", kRunMarkVariable, fs::join(fs::absolute(state_dir), "logs"), run_name);
}

size_t EndLeftoverAgents(const std::string& state_dir, Duration grace) {
  return shell::EndMarked(RunMark(state_dir, ""), true, grace);
}

runner::Run Stage(const Context& ctx, const Request& req) {
  // The run name becomes log file names: nothing that could climb out of the logs folder.
  if (auto ok = text::requirePlainIdentifier("run name", req.RunName); !ok) return failed(ok.error().message());
  // The stage picks the agent file and the schema; an unknown one has neither.
  auto schema = resultSchema(req.Stage);
  if (!schema) return failed(schema.error().message());
  std::string agent = statemachine::Agent(req.Stage);

  auto def = loadAgentDefinitionForStage(req.Dir, agent);
  if (!def) {
    runner::Run run = failed(def.error().message());
    run.Ended = runner::Ending::SetUp;
    return run;
  }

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
  auto first = spawnAgent(ctx, req, first_args, req.RunName, 0);
  runner::Run run = runOf(first, session, req);
  // The cap ends the call with an error result; the run's error says which limit stopped it,
  // so the retry and failure texts name it.
  if (!run.Result && resultSubtype(first.result_line) == kBudgetSubtype) {
    run.Err = fmt::format("the spending cap of ${} per agent call (KEP_MAX_BUDGET_USD) was reached", req.MaxBudgetUSD);
  }
  // A stopped job asks for nothing more.
  if (run.Result || !first.success || ctx.done()) return run;

  log::printf("[claude] no structured result from {}; asking for it (session={})", req.Stage, run.SessionID);
  auto second = spawnAgent(ctx, req, commandArgs(spec, std::string(kResultPrompt), run.SessionID, true),
                           req.RunName + "-result", run.CostUSD);
  runner::Run asked = runOf(second, run.SessionID, req);
  asked.CostUSD += run.CostUSD;
  return asked;
}

}  // namespace kep::runner
