#include "sandbox/agent/agent.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kep/base/context.h"
#include "kep/base/http.h"
#include "kep/base/text.h"
#include "kep/statemachine/names.h"
#include "sandbox/agent/args.h"
#include "sandbox/agent/draft.h"
#include "sandbox/agent/linear_api.h"
#include "sandbox/agent/mcp_config.h"
#include "sandbox/agent/memory.h"
#include "sandbox/agent/outcome.h"
#include "sandbox/agent/player.h"
#include "sandbox/agent/prompt.h"
#include "sandbox/agent/stages.h"
#include "sandbox/agent/stream.h"

namespace kep::sandbox::agent {

namespace sm = kep::statemachine;

namespace {

// What `--version` answers, shaped like the real command's answer.
constexpr const char* kStandInVersion = "2.0.0";

// How long [hang] waits to be killed before giving up on its own.
constexpr auto kHangLimit = std::chrono::hours(1);

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string workingFolder() {
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return ".";
  return buf.data();
}

// The tools the session announces: what the agent definition grants, else everything the
// command line allows.
std::vector<std::string> announcedTools(const nlohmann::json& definition, const Args& args) {
  std::vector<std::string> tools;
  if (auto t = definition.find("tools"); t != definition.end() && t->is_array()) {
    for (const auto& v : *t) {
      if (v.is_string()) tools.push_back(v.get<std::string>());
    }
  }
  if (tools.empty()) tools = args.allowed_tools;
  return tools;
}

// The stage a resumed conversation belongs to when nothing was remembered about it.
std::string stageOfAgent(const std::string& agent) {
  if (text::startsWith(agent, "kep-")) return agent.substr(4);
  return agent;
}

Result<Outcome> playStage(StageRun& run, LinearIssue& issue) {
  if (run.stage == sm::kStageArchitect) return architect(run, issue);
  if (run.stage == sm::kStageResolve) return resolve(run, issue);
  if (run.stage == sm::kStageDeveloper) return developer(run, issue);
  if (run.stage == sm::kStageUpdate) return update(run, issue);
  if (run.stage == sm::kStageQA) return qa(run, issue);
  if (run.stage == sm::kStageReviewer) return reviewer(run, issue);
  return failf("no stage called {}", text::quote(run.stage));
}

// [ask]: the first run of the stage asks the owner instead of working. Later runs (the
// answer arrives in the prompt) take the needs-input label off and go on.
std::optional<Result<Outcome>> askFirst(StageRun& run, LinearIssue& issue) {
  if (run.marked("ask", {"architect"}) && run.prompt.answer.empty() &&
      !run.memory.fired(run.identifier, "ask:" + run.stage)) {
    (void)run.memory.fire(run.identifier, "ask:" + run.stage);
    const std::string question =
        fmt::format("Should {} keep the current behaviour for existing users, or change it for everyone?",
                    plainTitle(issue));
    run.play.say("One decision here is the owner's to make; asking before going on.");
    if (auto c = run.play.comment(issue, fmt::format("**Question from the {}** (the work waits for your "
                                                     "answer)\n\n1. {}",
                                                     run.stage, question));
        !c) {
      return fail(c.error());
    }
    if (auto a = run.play.addLabel(issue, std::string(sm::kLabelNeedsInput)); !a) return fail(a.error());
    return Outcome{.outcome = std::string(sm::kOutcomeNeedsInput),
                   .summary = fmt::format("The {} needs one decision from you before going on.", run.stage),
                   .questions = {question}};
  }
  if (!run.prompt.answer.empty()) {
    run.play.say(fmt::format("The owner answered: \"{}\". Going on with that.", run.prompt.answer));
  }
  if (issue.Has(sm::kLabelNeedsInput)) {
    if (auto r = run.play.removeLabel(issue, std::string(sm::kLabelNeedsInput)); !r) return fail(r.error());
  }
  return std::nullopt;
}

void finish(Stream& out, const Outcome& outcome) {
  const nlohmann::json structured = outcome.toJson();
  const std::string id = out.toolUse("StructuredOutput", structured);
  out.toolResult(id, "Structured output provided successfully");
  out.result(structured, outcome.summary);
}

int runFailed(Stream& out, const std::string& message) {
  out.say("I couldn't finish this stage: " + message);
  out.errorResult(message);
  std::fprintf(stderr, "kep-sandbox agent: %s\n", message.c_str());
  return 1;
}

// The runner's follow-up call: hand over what the earlier call of this conversation held back.
int followUp(Stream& out, const Memory& memory, const std::string& session) {
  auto record = memory.session(session);
  if (!record || !record->contains("structured")) {
    out.say("There is nothing to report: this conversation did no stage work.");
    out.result(std::nullopt, "Nothing to report.");
    return 0;
  }
  if (record->value("withholdAlways", false)) {
    out.say("Done.");
    out.result(std::nullopt, "Done.");
    return 0;
  }
  const nlohmann::json structured = (*record)["structured"];
  const std::string id = out.toolUse("StructuredOutput", structured);
  out.toolResult(id, "Structured output provided successfully");
  out.result(structured, structured.value("summary", ""));
  return 0;
}

// Every call is written down for the tests that check what kep handed the agent: the
// process id, the conversation (started or resumed), the agent and the prompt, one file
// per call named so that the names sort in call order.
void recordCall(const Memory& memory, const Args& args, const std::string& session) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  nlohmann::json call = {{"pid", static_cast<long long>(getpid())},
                         {"session", session},
                         {"resumed", args.resume.empty() ? nlohmann::json(nullptr) : nlohmann::json(args.resume)},
                         {"agent", args.agent},
                         {"prompt", args.prompt}};
  if (auto saved = memory.saveCall(fmt::format("{:020d}-{}", ns, getpid()), call); !saved) {
    std::fprintf(stderr, "kep-sandbox agent: recording the call: %s\n", saved.error().message().c_str());
  }
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> raw;
  for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i]);
  // What `kep check` and `kep start` ask to see that the agent program runs.
  if (raw.size() == 1 && raw[0] == "--version") {
    std::printf("%s (kep-sandbox agent stand-in)\n", kStandInVersion);
    return 0;
  }
  if (isDraftCall(raw)) return DraftMain(raw);
  auto args = parseArgs(raw);
  if (!args) {
    std::fprintf(stderr, "error: %s\n", args.error().message().c_str());
    return 2;
  }
  const nlohmann::json agents = nlohmann::json::parse(args->agents_json, nullptr, false);
  if (agents.is_discarded() || !agents.is_object() || !agents.contains(args->agent) ||
      !agents[args->agent].is_object()) {
    std::fprintf(stderr, "error: --agent %s is not defined by --agents\n", text::quote(args->agent).c_str());
    return 2;
  }
  const nlohmann::json schema = nlohmann::json::parse(args->json_schema, nullptr, false);
  if (schema.is_discarded() || !schema.is_object()) {
    std::fprintf(stderr, "error: --json-schema is not a JSON schema object\n");
    return 2;
  }
  auto mcp = readMcpConfig(args->mcp_config);
  if (!mcp) {
    std::fprintf(stderr, "error: %s\n", mcp.error().message().c_str());
    return 1;
  }
  http::GlobalInit();

  const std::string session = args->conversation();
  const std::string cwd = workingFolder();
  Stream out(stdout, session, cwd);
  if (!args->max_budget_usd.empty()) out.setBudget(std::strtod(args->max_budget_usd.c_str(), nullptr));
  out.init(announcedTools(agents[args->agent], *args), args->agent);

  const Memory memory(mcp->dir + "/sandbox-agent");
  recordCall(memory, *args, session);
  Prompt prompt = parsePrompt(args->prompt);
  if (prompt.kind == PromptKind::FollowUp) return followUp(out, memory, session);

  // Which stage and which issue: from the brief, else from what this conversation did before.
  std::string stage = prompt.stage;
  std::string identifier = prompt.identifier;
  if (prompt.kind == PromptKind::Resume || prompt.kind == PromptKind::Unknown) {
    if (auto record = memory.session(session)) {
      stage = record->value("stage", "");
      identifier = record->value("identifier", "");
      // A resumed planning conversation plans its project again, with the answer in hand.
      if (const std::string project = record->value("project", ""); !project.empty()) {
        prompt.kind = PromptKind::Project;
        prompt.project = project;
      }
    }
    if (stage.empty()) stage = stageOfAgent(args->agent);
  }
  if (identifier.empty()) identifier = envOr(prompt.kind == PromptKind::Project ? "KEP_KEY" : "KEP_ISSUE");
  if (identifier.empty()) return runFailed(out, "no issue named in the prompt or in KEP_ISSUE");

  const Context ctx = Context::background();
  const Linear linear(mcp->relay_url, mcp->token);
  Player play(ctx, out, linear, cwd);
  std::string branch = envOr("KEP_BRANCH");
  if (branch.empty()) branch = prompt.branch;
  StageRun run{play, prompt, memory, stage, identifier, branch, {}};

  std::optional<LinearIssue> issue;
  if (prompt.kind != PromptKind::Project) {
    auto read = play.getIssue(identifier);
    if (!read) return runFailed(out, read.error().message());
    issue = *read;
    run.markers = parseMarkers(issue->Title + "\n" + issue->Description);
  } else {
    run.markers = parseMarkers(prompt.project);
  }

  if (run.marked("hang")) {
    out.say("Working on it…");
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::seconds(1));
    return runFailed(out, "gave up waiting to be stopped");
  }

  Result<Outcome> outcome = failf("nothing played");
  if (!issue) {
    outcome = planProject(run);
  } else if (auto asked = askFirst(run, *issue)) {
    outcome = std::move(*asked);
  } else {
    outcome = playStage(run, *issue);
  }
  if (!outcome) return runFailed(out, outcome.error().message());

  const auto allowed = allowedOutcomes(schema);
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), outcome->outcome) == allowed.end()) {
    return runFailed(out, fmt::format("outcome {} is not allowed by the result schema", text::quote(outcome->outcome)));
  }

  // [no-result-once]: the first run of the stage ends without a result even after the
  // follow-up call; the stage's next run reports as usual.
  const bool withhold_once = run.once("no-result-once");
  const bool withhold = run.marked("no-result") || run.marked("no-result-ever") || withhold_once;
  nlohmann::json record = {{"stage", stage},
                           {"identifier", identifier},
                           {"structured", outcome->toJson()},
                           {"withholdAlways", run.marked("no-result-ever") || withhold_once}};
  if (prompt.kind == PromptKind::Project) record["project"] = prompt.project;
  if (auto saved = memory.saveSession(session, record); !saved) {
    std::fprintf(stderr, "kep-sandbox agent: remembering the conversation: %s\n", saved.error().message().c_str());
  }
  if (withhold) {
    // Ends like an agent that forgot the structured output tool: a plain text reply only.
    out.say(outcome->summary);
    out.result(std::nullopt, outcome->summary);
    return 0;
  }
  finish(out, *outcome);
  return 0;
}

}  // namespace kep::sandbox::agent
