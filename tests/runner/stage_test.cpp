// The runner against the scripted stand-in for the agent command line: real child
// processes, real files.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/config/config.h"
#include "kep/runner/agent_def.h"
#include "kep/runner/command.h"
#include "kep/runner/runner.h"
#include "kep/runner/schema.h"
#include "kep/shell/shell.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::runner {
namespace {

using json = nlohmann::json;

constexpr const char* kNoResult = "claude exited without a JSON result";

struct StepRec {
  std::string name, input, text;
  bool operator==(const StepRec&) const = default;
};

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string readOrEmpty(const std::string& path) {
  auto r = fs::readFile(path);
  return r ? *r : std::string();
}

// Processes a script left behind (a sleeping grandchild) are killed when the test ends.
void killPids(const std::string& pidfile) {
  std::ifstream in(pidfile);
  long pid = 0;
  while (in >> pid) {
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    for (const char* agent : {"architect", "developer", "qa", "reviewer"}) {
      tmp_.write(std::string("ws/.claude/agents/") + agent + ".md",
                 std::string("---\nname: ") + agent + "\ndescription: The " + agent +
                     "\ntools: Read, Bash\n---\nYou are the " + agent + ".\n");
    }
  }

  // A request running the fake with the given scripts (one per invocation).
  Request request(const std::string& stage, const std::vector<std::string>& scripts) {
    std::string list;
    for (size_t i = 0; i < scripts.size(); ++i) {
      std::string path = tmp_.write("script" + std::to_string(i) + "-" + std::to_string(++scripts_), scripts[i]);
      list += (i ? ":" : "") + path;
    }
    Request req;
    req.StateDir = state_;
    req.RelayURL = "http://127.0.0.1:9";
    req.ClaudeBin = kep::testing::paths::kFakeClaude;
    req.Stage = stage;
    req.Dir = dir_;
    req.Env = {{"FAKE_CLAUDE_RECORD", record_}, {"FAKE_CLAUDE_SCRIPTS", list}, {"KEP_BRANCH", "vel-12-login"}};
    req.Token = "kep_relaytoken123";
    req.Prompt = "Build VEL-12.";
    req.RunName = "vel-12-" + stage + "-1765712000123";
    req.ExtraTools = {"Bash(make:*)"};
    req.Step = [this](std::string_view name, std::string_view input, std::string_view text) {
      steps_.push_back({std::string(name), std::string(input), std::string(text)});
    };
    return req;
  }

  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  std::vector<std::string> argv(const json& rec) const { return rec["argv"].get<std::vector<std::string>>(); }

  // The argument list the runner must pass, element by element.
  std::vector<std::string> expectedArgv(const std::string& stage, const std::string& prompt, const std::string& flag,
                                        const std::string& session) const {
    auto def = loadAgentDefinition(dir_, stage == "update" ? "developer" : stage == "resolve" ? "architect" : stage);
    auto schema = resultSchema(stage);
    EXPECT_TRUE(def && schema);
    std::vector<std::string> want = {kep::testing::paths::kFakeClaude,
                                     "-p",
                                     prompt,
                                     "--agents",
                                     def->JSON,
                                     "--agent",
                                     def->Name,
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--json-schema",
                                     *schema,
                                     "--permission-mode",
                                     "auto",
                                     "--permission-prompts",
                                     "none",
                                     "--mcp-config",
                                     state_ + "/mcp/linear-app.json",
                                     "--strict-mcp-config",
                                     "--allowedTools",
                                     "mcp__linear-server",
                                     "Read",
                                     "Edit",
                                     "Write",
                                     "Glob",
                                     "Grep",
                                     "Bash(git:*)",
                                     "Bash(gh pr create:*)",
                                     "Bash(gh pr view:*)",
                                     "Bash(gh auth token:*)",
                                     "Bash(curl:*)",
                                     "Bash(node:*)",
                                     "Bash(npx:*)",
                                     "Bash(make:*)",
                                     "--disallowedTools",
                                     "Bash(git push --force:*)",
                                     "Bash(git push -f:*)",
                                     "Bash(git push origin main:*)",
                                     "Bash(gh pr merge:*)",
                                     "Bash(git reset --hard:*)",
                                     "Bash(docker rm:*)",
                                     flag,
                                     session};
    return want;
  }

  std::string log(const std::string& run_name, const std::string& ext) const {
    return state_ + "/logs/" + run_name + "." + ext;
  }

  testing::TempDir tmp_;
  std::string dir_ = tmp_ / "ws";
  std::string state_ = tmp_ / "state";
  std::string record_ = tmp_ / "record.jsonl";
  std::vector<StepRec> steps_;
  int scripts_ = 0;
};

const char* kAssistant =
    R"(print {"type":"assistant","message":{"content":[{"type":"text","text":"Reading the plan."},)"
    R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"PLAN.md"}}]},"session_id":"{session}"})";
const char* kPassed =
    R"(print {"type":"result","subtype":"success","is_error":false,"session_id":"{session}","total_cost_usd":0.42,)"
    R"("result":"ok","structured_output":{"outcome":"passed","summary":"All green."}})";

TEST_F(StageTest, NewConversationEndToEnd) {
  ::setenv("KEP_BRANCH", "inherited-value", 1);
  testing::LogCapture logs;
  auto req = request("qa", {std::string("print {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session}\"}\n") +
                                kAssistant + "\n" + "stderr warming up\n" +
                                R"(print {"type":"user","message":{"content":[{"type":"tool_result","content":"# Plan"}]}})" +
                                "\n" + kPassed + "\n"});
  auto run = Stage(Context::background(), req);
  ::unsetenv("KEP_BRANCH");

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  auto args = argv(recs[0]);
  ASSERT_GE(args.size(), 2u);
  std::string session = args.back();
  EXPECT_EQ(args, expectedArgv("qa", "Build VEL-12.", "--session-id", session));
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(recs[0]["cwd"], dir_);
  // Workspace variables reach the agent and win over inherited ones, without duplicates.
  EXPECT_EQ(recs[0]["env"]["KEP_BRANCH"], "vel-12-login");
  EXPECT_EQ(recs[0]["dups"], json::array());
  EXPECT_TRUE(recs[0]["env"].contains("PATH"));

  ASSERT_TRUE(run.Result) << run.Err;
  EXPECT_EQ(run.Result->Outcome, "passed");
  EXPECT_EQ(run.Result->Summary, "All green.");
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.SessionID, session);
  EXPECT_DOUBLE_EQ(run.CostUSD, 0.42);

  std::vector<StepRec> want_steps = {{"", "", "Reading the plan."}, {"Read", R"({"file_path":"PLAN.md"})", ""}};
  EXPECT_EQ(steps_, want_steps);

  EXPECT_TRUE(logs.contains("[claude] start qa dir=" + dir_ + " session=" + session + " resume=false"));

  // Logs and the MCP configuration, owner-only.
  EXPECT_EQ(modeOf(state_ + "/logs"), 0700u);
  EXPECT_EQ(modeOf(state_ + "/mcp"), 0700u);
  EXPECT_EQ(modeOf(state_ + "/mcp/linear-app.json"), 0600u);
  EXPECT_NE(readOrEmpty(state_ + "/mcp/linear-app.json").find("Bearer kep_relaytoken123"), std::string::npos);
  for (const char* ext : {"stream.jsonl", "stderr.log", "result.json"}) {
    EXPECT_EQ(modeOf(log(req.RunName, ext)), 0600u) << ext;
  }
  auto stream = readOrEmpty(log(req.RunName, "stream.jsonl"));
  EXPECT_TRUE(stream.starts_with(R"({"type":"system","subtype":"init","session_id":")" + session + "\"}\n"));
  size_t lines = 0;
  for (char c : stream) lines += c == '\n';
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(readOrEmpty(log(req.RunName, "stderr.log")), "warming up\n");
  auto result = readOrEmpty(log(req.RunName, "result.json"));
  EXPECT_TRUE(result.starts_with(R"({"type":"result","subtype":"success")")) << result;
  EXPECT_EQ(result.find('\n'), std::string::npos);
  EXPECT_FALSE(fs::exists(log(req.RunName + "-result", "stream.jsonl")));
}

TEST_F(StageTest, ResumedConversation) {
  testing::LogCapture logs;
  auto req = request("developer", {R"(print {"type":"result","subtype":"success","is_error":false,)"
                                   R"("structured_output":{"outcome":"built","summary":"s"}})"});
  req.Resume = "11111111-2222-4333-8444-555555555555";
  auto run = Stage(Context::background(), req);
  ASSERT_TRUE(run.Result) << run.Err;
  // The agent named no session: the resumed one stands.
  EXPECT_EQ(run.SessionID, req.Resume);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  auto args = argv(recs[0]);
  EXPECT_EQ(args, expectedArgv("developer", "Build VEL-12.", "--resume", req.Resume));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--session-id"), 0);
  EXPECT_TRUE(logs.contains("resume=true"));
}

TEST_F(StageTest, StagesPickTheirAgentAndOutcomes) {
  struct Case {
    const char* stage;
    const char* agent;
    json outcomes;
  } cases[] = {
      {"update", "kep-developer", {"built", "needs_input"}},
      {"resolve", "kep-architect", {"ready", "needs_input"}},
      {"reviewer", "kep-reviewer", {"clean", "changes_requested", "blocked", "needs_input"}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto run = Stage(Context::background(), request(c.stage, {"exit 0"}));
    EXPECT_EQ(run.Err, kNoResult);
    auto recs = records();
    ASSERT_EQ(recs.size(), ++n);
    auto args = argv(recs.back());
    EXPECT_EQ(args, expectedArgv(c.stage, "Build VEL-12.", "--session-id", args.back()));
    auto agent = std::find(args.begin(), args.end(), "--agent");
    ASSERT_NE(agent, args.end());
    EXPECT_EQ(*(agent + 1), c.agent);
    auto schema = std::find(args.begin(), args.end(), "--json-schema");
    ASSERT_NE(schema, args.end());
    EXPECT_EQ(json::parse(*(schema + 1))["properties"]["outcome"]["enum"], c.outcomes);
  }
}

TEST_F(StageTest, NoResultEventKeepsTheStartedSession) {
  auto req = request("qa", {std::string(kAssistant) + "\nexit 1\n"});
  auto run = Stage(Context::background(), req);
  EXPECT_FALSE(run.Result);
  EXPECT_EQ(run.Err, std::string(kNoResult) + " (exit status 1)");
  EXPECT_EQ(run.Ended, Ending::Normal);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);  // no follow-up without a successful result event
  EXPECT_EQ(run.SessionID, argv(recs[0]).back());
  EXPECT_DOUBLE_EQ(run.CostUSD, 0);
  EXPECT_EQ(steps_.size(), 2u);
  EXPECT_TRUE(fs::exists(log(req.RunName, "result.json")));
  EXPECT_EQ(readOrEmpty(log(req.RunName, "result.json")), "");
}

TEST_F(StageTest, FollowUpForAMissingResult) {
  const std::string success_without =
      R"(print {"type":"result","subtype":"success","is_error":false,"session_id":"{session}","total_cost_usd":0.5,"result":"Done."})";
  const std::string success_empty_outcome =
      R"(print {"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.5,"result":"Done.","structured_output":{"outcome":"","summary":""}})";
  const std::string followup_ok =
      R"(print {"type":"result","subtype":"success","is_error":false,"session_id":"{session}","total_cost_usd":0.25,"structured_output":{"outcome":"built","summary":"Built it."}})";
  const std::string followup_error =
      R"(print {"type":"result","subtype":"error_during_execution","is_error":true,"total_cost_usd":0.125,"result":""})";
  const std::string is_error =
      R"(print {"type":"result","subtype":"success","is_error":true,"session_id":"{session}","total_cost_usd":0.5,"result":"API Error"})";
  struct Case {
    const char* name;
    std::string first, second;
    size_t calls;
    std::string outcome, err;
    double cost;
  } cases[] = {
      {"follow-up returns it", success_without, followup_ok, 2, "built", "", 0.75},
      {"empty outcome counts as none", success_empty_outcome, followup_ok, 2, "built", "", 0.75},
      {"follow-up prints nothing", success_without, "exit 0", 2, "", kNoResult, 0.5},
      {"follow-up fails", success_without, followup_error, 2, "", "error_during_execution", 0.625},
      {"an error is final", is_error, followup_ok, 1, "", "API Error", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    std::filesystem::remove_all(state_ + "/logs");
    steps_.clear();
    testing::LogCapture logs;
    auto req = request("developer", {std::string(kAssistant) + "\n" + c.first, c.second});
    auto run = Stage(Context::background(), req);
    auto recs = records();
    ASSERT_EQ(recs.size(), c.calls);
    std::string session = argv(recs[0]).back();
    EXPECT_EQ(run.Result ? run.Result->Outcome : "", c.outcome);
    EXPECT_EQ(run.Err, c.err);
    EXPECT_DOUBLE_EQ(run.CostUSD, c.cost);
    EXPECT_EQ(run.SessionID, session);
    if (c.calls == 1) {
      EXPECT_FALSE(logs.contains("asking for it"));
      EXPECT_FALSE(fs::exists(log(req.RunName + "-result", "stream.jsonl")));
      continue;
    }
    EXPECT_TRUE(logs.contains("[claude] no structured result from developer; asking for it (session=" + session + ")"));
    auto first = argv(recs[0]);
    auto second = argv(recs[1]);
    EXPECT_EQ(second, expectedArgv("developer", std::string(kResultPrompt), "--resume", session));
    // Arguments 2 to 9 are those of the first call.
    EXPECT_TRUE(std::equal(first.begin() + 3, first.end() - 2, second.begin() + 3, second.end() - 2));
    for (const char* ext : {"stream.jsonl", "stderr.log", "result.json"}) {
      EXPECT_TRUE(fs::exists(log(req.RunName + "-result", ext))) << ext;
    }
    EXPECT_EQ(readOrEmpty(log(req.RunName + "-result", "result.json")).empty(), c.second == "exit 0");
  }
}

TEST_F(StageTest, StageTimeLimitKillsAnAgentThatIgnoresSIGTERM) {
  std::string pidfile = tmp_ / "pids";
  auto req = request("qa", {"pidfile " + pidfile + "\nignore-term\n" + kAssistant + "\nsleep 60000\n" + kPassed + "\n"});
  req.StageTimeout = 300ms;
  req.KillGrace = 200ms;
  auto run = Stage(Context::background(), req);
  killPids(pidfile);
  EXPECT_FALSE(run.Result);
  EXPECT_EQ(run.Err, "timed out after 300ms");
  EXPECT_EQ(run.Ended, Ending::TimedOut);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(run.SessionID, argv(recs[0]).back());
  EXPECT_EQ(steps_.size(), 2u);  // what came before the kill was still seen
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  EXPECT_FALSE(alive(pid));
}

TEST_F(StageTest, CancellationStopsTheRunWithoutAFollowUp) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto req = request("developer",
                     {R"(print {"type":"result","subtype":"success","is_error":false,"result":"Done."})"
                      "\n" +
                          std::string(kAssistant) + "\nsleep 60000\n",
                      "exit 0"});
  req.Step = [&cancel, this](std::string_view name, std::string_view input, std::string_view text) {
    steps_.push_back({std::string(name), std::string(input), std::string(text)});
    cancel();
  };
  auto run = Stage(ctx, req);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_FALSE(run.Result);
  EXPECT_EQ(run.Err, "interrupted");
  EXPECT_EQ(run.Ended, Ending::Cut);
  EXPECT_GE(steps_.size(), 1u);
}

TEST_F(StageTest, AGrandchildHoldingStdoutDoesNotHoldTheRun) {
  std::string pidfile = tmp_ / "pids";
  auto req = request("qa", {std::string(kPassed) + "\npidfile " + pidfile + "\ngrandchild 60000\n"});
  auto run = Stage(Context::background(), req);
  killPids(pidfile);
  ASSERT_TRUE(run.Result) << run.Err;
  EXPECT_EQ(run.Result->Outcome, "passed");
}

TEST_F(StageTest, ProgramThatCannotStart) {
  struct Case {
    std::string bin;
    std::string cause;
  } cases[] = {
      {"kep-no-such-claude", "exec: \"kep-no-such-claude\": executable file not found in $PATH"},
      {tmp_ / "no-such-claude", "fork/exec " + (tmp_ / "no-such-claude") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    auto req = request("qa", {"exit 0"});
    req.ClaudeBin = c.bin;
    auto run = Stage(Context::background(), req);
    EXPECT_FALSE(run.Result);
    // The cause is in the error itself, not only in a log file nobody looks at.
    EXPECT_EQ(run.Err, std::string(kNoResult) + ": starting claude: " + c.cause);
    EXPECT_EQ(run.SessionID.size(), 36u);
    auto err = readOrEmpty(log(req.RunName, "stderr.log"));
    EXPECT_EQ(err, "starting claude: " + c.cause + "\n");
    std::filesystem::remove_all(state_ + "/logs");
  }
}

TEST_F(StageTest, AnAgentThatEndsWithoutAResultSaysWhy) {
  struct Case {
    const char* name;
    std::string script;
    std::string err;
  } cases[] = {
      {"last lines on standard error",
       "stderr Loading configuration\nstderr \nstderr Error: Invalid API key\nstderr   Please run /login  \n"
       "stderr (see the log)\nexit 1",
       std::string(kNoResult) + " (exit status 1): Error: Invalid API key / Please run /login / (see the log)"},
      {"a crash without a word", "exit 3", std::string(kNoResult) + " (exit status 3)"},
      {"words but a clean exit", "stderr deprecated option\nexit 0", std::string(kNoResult) + ": deprecated option"},
      {"nothing at all", "exit 0", std::string(kNoResult)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Stage(Context::background(), request("qa", {c.script}));
    EXPECT_FALSE(run.Result);
    EXPECT_EQ(run.Err, c.err);
    EXPECT_EQ(run.Ended, Ending::Normal);
  }
}

TEST_F(StageTest, ATimeOutSaysSoAndKeepsTheCostSoFar) {
  // The first call ends without its structured result; the follow-up that asks for it hangs.
  auto req = request("developer",
                     {R"(print {"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.5,"result":"Done."})",
                      "sleep 60000"});
  req.StageTimeout = 500ms;
  req.KillGrace = 200ms;
  std::vector<double> reported;
  req.OnCost = [&](double cost) { reported.push_back(cost); };
  auto run = Stage(Context::background(), req);
  EXPECT_FALSE(run.Result);
  EXPECT_EQ(run.Err, "timed out after 500ms");
  EXPECT_EQ(run.Ended, Ending::TimedOut);
  EXPECT_DOUBLE_EQ(run.CostUSD, 0.5);
  EXPECT_EQ(reported, std::vector<double>{0.5});
  EXPECT_EQ(records().size(), 2u);
}

TEST(TimedOutAfter, TheLimitAsPeopleSetIt) {
  struct Case {
    Duration limit;
    const char* text;
  } cases[] = {
      {std::chrono::hours(2), "timed out after 2h0m"},
      {std::chrono::minutes(30), "timed out after 30m"},
      {std::chrono::seconds(90), "timed out after 1m30s"},
      {std::chrono::seconds(45), "timed out after 45s"},
      {std::chrono::hours(1) + std::chrono::seconds(5), "timed out after 1h0m5s"},
      {std::chrono::milliseconds(300), "timed out after 300ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimedOutAfter(c.limit), c.text);
}

TEST_F(StageTest, CostsAreReportedAsTheyCome) {
  const std::string without =
      R"(print {"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.5,"result":"Done."})";
  const std::string with =
      R"(print {"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.25,"structured_output":{"outcome":"built","summary":"s"}})";
  auto req = request("developer", {without, with});
  std::vector<double> reported;
  req.OnCost = [&](double cost) { reported.push_back(cost); };
  auto run = Stage(Context::background(), req);
  ASSERT_TRUE(run.Result) << run.Err;
  EXPECT_DOUBLE_EQ(run.CostUSD, 0.75);
  // The follow-up's report includes what the first call cost.
  EXPECT_EQ(reported, (std::vector<double>{0.5, 0.75}));
}

TEST_F(StageTest, WhatTheAgentLeftBehindOutsideItsGroupIsEnded) {
  std::string pidfile = tmp_ / "pids";
  testing::LogCapture logs;
  auto req = request("qa", {"detached 60000\npidfile " + pidfile + "\n" + kPassed + "\n"});
  auto run = Stage(Context::background(), req);
  std::vector<pid_t> pids;
  {
    std::ifstream in(pidfile);
    pid_t pid = 0;
    while (in >> pid) pids.push_back(pid);
  }
  killPids(pidfile);
  ASSERT_TRUE(run.Result) << run.Err;
  ASSERT_EQ(pids.size(), 2u);
  // The daemon left its agent's process group and session, yet ended with the run.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {  // at most ten seconds
    std::ifstream stat("/proc/" + std::to_string(pids[1]) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the detached process " << pids[1] << " outlived the run";
  EXPECT_TRUE(logs.contains("[claude] ended 1 process(es) " + req.RunName + " left behind"));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["env"]["KEP_AGENT_RUN"], state_ + "/logs/" + req.RunName);
}

TEST_F(StageTest, ASetUpFaultSaysWhatTheFileMustHold) {
  tmp_.write("ws/.claude/agents/reviewer.md", "no frontmatter here\n");
  tmp_.write("ws/.claude/agents/developer.md", "---\r\nname: developer\r\n---\r\nBuild.\r\n");
  std::filesystem::remove(dir_ + "/.claude/agents/architect.md");
  std::filesystem::create_directories(dir_ + "/.claude/agents/architect.md");
  const std::string must =
      ": it must begin with front matter (a line `---`, the lines `name: {agent}` and `description: …`, optionally "
      "`tools: …` and `model: …`, then a line `---`) followed by the agent's instructions, and it must be committed "
      "and pushed to origin/main, from which every worktree is made";
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string agent;
    std::string problem;
  } cases[] = {
      {"missing", [&](Request& r) { r.Dir = tmp_ / "empty"; }, "qa", ".claude/agents/qa.md is missing"},
      {"no front matter", [](Request& r) { r.Stage = "reviewer"; }, "reviewer",
       ".claude/agents/reviewer.md has no frontmatter"},
      {"lines ending in CR LF", [](Request& r) { r.Stage = "update"; }, "developer",
       ".claude/agents/developer.md has no frontmatter"},
      {"a folder in its place", [](Request& r) { r.Stage = "resolve"; }, "architect",
       ".claude/agents/architect.md cannot be read (read " + dir_ + "/.claude/agents/architect.md: not a regular file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request("qa", {kPassed});
    c.change(req);
    auto run = Stage(Context::background(), req);
    EXPECT_FALSE(run.Result);
    EXPECT_EQ(run.Ended, Ending::SetUp);
    std::string want = must;
    want.replace(want.find("{agent}"), 7, c.agent);
    EXPECT_EQ(run.Err, c.problem + want);
    EXPECT_EQ(run.SessionID, "");
    EXPECT_FALSE(fs::exists(record_)) << "no agent may start";
  }
}

TEST(ValidateAgentDefinition, AcceptsWhatAStageCanRunAndNamesWhatItCannot) {
  EXPECT_TRUE(ValidateAgentDefinition("qa", "---\nname: qa\ndescription: Checks.\n---\nVerify it.\n"));
  EXPECT_TRUE(ValidateAgentDefinition("qa", "---\nname: qa\n---\n"));
  auto bad = ValidateAgentDefinition("qa", "name: qa\n\nVerify it.\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(".claude/agents/qa.md has no frontmatter: it must begin with front "
                                                "matter"))
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("origin/main"), std::string::npos);
  EXPECT_TRUE(AgentDefinitionMissing("qa").message().starts_with(".claude/agents/qa.md is missing: it must begin"));
}

TEST_F(StageTest, FailuresBeforeAnyProcess) {
  std::string state_file = tmp_.write("state-file", "x");
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string err_part;
    bool exact;
  } cases[] = {
      {"state folder is a file", [&](Request& r) { r.StateDir = state_file; }, state_file, false},
      {"run name with a slash", [](Request& r) { r.RunName = "../escape"; }, "not a plain identifier", false},
      {"unknown stage", [](Request& r) { r.Stage = "deploy"; }, "unknown stage \"deploy\"", true},
      // Past the kernel's limit for one argument the agent could not even start.
      {"brief too large for one argument", [](Request& r) { r.Prompt = std::string(200000, 'b'); },
       "the agent's -p argument is 200000 bytes, over the limit of 131071 bytes for one argument", true},
      {"agent definition too large for one argument",
       [&](Request& r) {
         r.Stage = "architect";
         tmp_.write("ws/.claude/agents/architect.md",
                    "---\nname: architect\ndescription: d\ntools: Read\n---\n" + std::string(140000, 'a') + "\n");
       },
       "the agent's --agents argument is ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request("qa", {kPassed});
    c.change(req);
    auto run = Stage(Context::background(), req);
    EXPECT_FALSE(run.Result);
    if (c.exact) {
      EXPECT_EQ(run.Err, c.err_part);
    } else {
      EXPECT_NE(run.Err.find(c.err_part), std::string::npos) << run.Err;
    }
    EXPECT_EQ(run.SessionID, "");
    EXPECT_DOUBLE_EQ(run.CostUSD, 0);
    EXPECT_EQ(run.Ended, Ending::Normal);
    EXPECT_FALSE(fs::exists(record_));
  }
}

TEST_F(StageTest, SettingsFromTheConfiguration) {
  auto req = request("architect", {R"(print {"type":"result","subtype":"success","is_error":false,"session_id":"s-9",)"
                                   R"("structured_output":{"outcome":"split","summary":"s","slices":[{"issue":"VEL-2","repo":"api"}]}})"});
  config::Config cfg;
  cfg.StateDir = state_;
  cfg.RelayURL = "https://relay.example";
  cfg.ClaudeBin = kep::testing::paths::kFakeClaude;
  cfg.StageTimeout = 60s;
  auto run = Stage(Context::background(), cfg, "architect", dir_, req.Env, "tok", "Plan it.", "", "vel-12-architect-1",
                   {}, nullptr);
  ASSERT_TRUE(run.Result) << run.Err;
  EXPECT_EQ(run.Result->SliceIssues(), std::vector<std::string>{"VEL-2"});
  EXPECT_EQ(run.SessionID, "s-9");
  EXPECT_NE(readOrEmpty(state_ + "/mcp/linear-app.json").find("https://relay.example/v1/linear/mcp"), std::string::npos);
  EXPECT_TRUE(fs::exists(state_ + "/logs/vel-12-architect-1.stream.jsonl"));
}

// The stand-in refuses what the real command line refuses, so a wrong argument list can't
// pass these tests unnoticed.
TEST(FakeClaude, IsStrictAboutItsArguments) {
  testing::TempDir tmp;
  std::string mcp = tmp.write("mcp.json", "{}");
  std::vector<std::string> good = {"-p", "x", "--output-format", "stream-json", "--verbose", "--mcp-config", mcp};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int code;
  } cases[] = {
      {"valid", {}, 0},
      {"unknown flag", {"--dangerously-skip-permissions"}, 2},
      {"both session flags", {"--resume", "a", "--session-id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, 2},
      {"bad uuid", {"--session-id", "not-a-uuid"}, 2},
      {"repeated flag", {"--verbose"}, 2},
      {"bad schema", {"--json-schema", "{"}, 2},
      {"agent not defined", {"--agents", R"({"kep-qa":{}})", "--agent", "kep-dev"}, 2},
  };
  for (const auto& c : cases) {
    auto args = good;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    shell::Options opts;
    opts.allow_exit = true;
    auto out = shell::Run(Context::background(), kep::testing::paths::kFakeClaude, args, opts);
    EXPECT_EQ(out.exit_code, c.code) << c.name << ": " << out.err;
  }
}

}  // namespace
}  // namespace kep::runner
