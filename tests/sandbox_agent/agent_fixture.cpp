#include "agent_fixture.h"

#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/base/http.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "kep/statemachine/tables.h"

extern char** environ;

namespace kep::sandbox::agent::testing {
namespace {

std::string newSession() {
  uuid_t id;
  uuid_generate_random(id);
  char out[37];
  uuid_unparse_lower(id, out);
  return out;
}

// The result schema kep's runner builds for a stage.
json schemaFor(const std::string& stage) {
  json outcomes = json::array();
  for (auto o : statemachine::Outcomes(stage)) outcomes.push_back(std::string(o));
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"outcome", "summary"}},
          {"properties",
           {{"outcome", {{"type", "string"}, {"enum", outcomes}}},
            {"summary", {{"type", "string"}, {"description", "Two or three sentences for the owner: what happened and what is next."}}},
            {"questions", {{"type", "array"}, {"items", {{"type", "string"}}}}},
            {"findings", {{"type", "array"}, {"items", {{"type", "string"}}}}},
            {"slices",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"additionalProperties", false},
                {"required", {"issue", "repo"}},
                {"properties", {{"issue", {{"type", "string"}}}, {"repo", {{"type", "string"}}}}}}}}},
            {"prUrl", {{"type", "string"}}}}}};
}

std::string agentOf(const std::string& stage) { return statemachine::Agent(stage); }

std::string titleOf(const std::string& stage) {
  if (stage == "update") return "developer (updating the branch)";
  if (stage == "resolve") return "architect (resolving conflicts)";
  return stage;
}

}  // namespace

json AgentRun::result() const {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->value("type", "") == "result") return *it;
  }
  return nullptr;
}

json AgentRun::structured() const {
  json r = result();
  if (!r.is_object() || !r.contains("structured_output")) return nullptr;
  return r["structured_output"];
}

std::vector<std::string> AgentRun::tools() const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.value("type", "") != "assistant") continue;
    for (const auto& item : e["message"]["content"]) {
      if (item.value("type", "") == "tool_use") out.push_back(item.value("name", ""));
    }
  }
  return out;
}

void AgentWorld::SetUp() {
  tmp_ = std::make_unique<kep::testing::TempDir>();
  git_ = std::make_unique<kep::testing::GitFixture>();
  server_ = std::make_unique<server::Server>(server::Options{});
  auto started = server_->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  token_ = control("/sandbox/tokens", {{"machine", "test-machine"}, {"repo", "acme/app"}}).value("token", "");
  ASSERT_FALSE(token_.empty());
  control("/sandbox/teams", {{"key", "VEL"}});

  state_dir_ = *tmp_ / "state";
  ASSERT_TRUE(fs::mkdirAll(state_dir_ + "/mcp", 0700).has_value());
  mcp_path_ = state_dir_ + "/mcp/linear-app.json";
  const json mcp = {{"mcpServers",
                     {{"linear-server",
                       {{"type", "http"},
                        {"url", server_->baseURL() + "/v1/linear/mcp"},
                        {"headers", {{"Authorization", "Bearer " + token_}}}}}}}};
  ASSERT_TRUE(fs::writeFileAtomic(mcp_path_, mcp.dump(), 0600).has_value());
}

void AgentWorld::TearDown() {
  if (server_) server_->Stop();
}

json AgentWorld::control(const std::string& path, const json& body) {
  http::Client client(std::chrono::seconds(10));
  http::Request req{"POST", server_->baseURL() + path, {{"Content-Type", "application/json"}}, body.dump()};
  auto resp = client.Do(Context::background(), req);
  EXPECT_TRUE(resp.has_value()) << path;
  if (!resp) return nullptr;
  EXPECT_EQ(resp->status, 200) << path << ": " << resp->body;
  return json::parse(resp->body, nullptr, false);
}

namespace {
json getJson(const std::string& url) {
  http::Client client(std::chrono::seconds(10));
  auto resp = client.Do(Context::background(), {"GET", url, {}, std::nullopt});
  EXPECT_TRUE(resp.has_value()) << url;
  if (!resp) return nullptr;
  EXPECT_EQ(resp->status, 200) << url << ": " << resp->body;
  return json::parse(resp->body, nullptr, false);
}
}  // namespace

std::string AgentWorld::newIssue(const std::string& title, const std::string& description, const std::string& state) {
  json made = control("/sandbox/issues", {{"team", "VEL"}, {"title", title}, {"description", description}, {"state", state}});
  return made.value("identifier", "");
}

json AgentWorld::issue(const std::string& identifier) {
  return getJson(server_->baseURL() + "/sandbox/issues/" + identifier);
}

json AgentWorld::pulls() { return getJson(server_->baseURL() + "/sandbox/pulls").value("pulls", json::array()); }

std::string AgentWorld::lowerNumber(const std::string& identifier) {
  return identifier.substr(identifier.find('-') + 1);
}

std::string AgentWorld::worktree(const std::string& identifier) {
  auto it = worktrees_.find(identifier);
  if (it != worktrees_.end()) return it->second;
  const std::string dir = *tmp_ / ("worktrees/" + text::lower(identifier));
  git_->git(git_->repo(), {"fetch", "--quiet", "origin"});
  git_->git(git_->repo(), {"worktree", "add", "--detach", dir, "origin/main"});
  worktrees_[identifier] = dir;
  return dir;
}

std::string AgentWorld::briefFor(const Call& call) const {
  const std::string wt = const_cast<AgentWorld*>(this)->worktree(call.identifier);
  std::string out = "You are the " + titleOf(call.stage) + " stage of the agent pipeline for Linear issue **" +
                    call.identifier + "** (\"the issue\").\n\n";
  if (call.stage == "developer") {
    out += "Implement " + call.identifier + " on branch `" + branchOf(call.identifier) +
           "`, per your definition. Commit when the gate is green; don't push. ";
    if (call.reason == "qa_defects") out += "Return trip: QA found defects. Read the most recent QA defect comment.";
    if (call.reason == "first" || call.reason.empty()) out += "First build pass.";
  } else if (call.stage == "reviewer") {
    out += "Review " + call.identifier + " on branch `" + branchOf(call.identifier) + "`, the final gate. ";
    out += call.pr_url.empty() ? "On a clean review push the branch, open the PR, and move the issue to **In PR**."
                               : "A pull request is already open for this branch (" + call.pr_url +
                                     "): on a clean review push the branch to update it, **don't open another one**.";
  } else if (call.stage == "resolve") {
    out += "**Conflict recovery.** " + call.identifier + "'s pull request was clean when it was opened, but the branch `" +
           branchOf(call.identifier) + "` now conflicts with it.";
  } else {
    out += "Do the " + call.stage + " work for " + call.identifier + ".";
  }
  if (!call.answer.empty()) {
    out += "\n\n**Resuming after a pause.** Read your handoff note (your latest comment on the issue). The owner "
           "answered:\n\n> " + call.answer + "\n\nRemove the `needs-input` label, then continue.";
  }
  out += "\n\n## Your environment (this run only)\n\n- Worktree: `" + wt + "`. Branch: `" + branchOf(call.identifier) +
         "` (it may not exist yet).\n";
  out += "\nPost your report as a Linear comment, as your definition says.";
  return out;
}

std::vector<std::string> AgentWorld::argsFor(const Call& call, const std::string& session) const {
  const std::string agent = agentOf(call.stage);
  const json definition = {{"kep-" + agent,
                            {{"prompt", "You are the " + agent + "."},
                             {"description", agent},
                             {"tools", {"Read", "Edit", "Bash", "StructuredOutput"}}}}};
  std::vector<std::string> args = {"-p",
                                   call.prompt.empty() ? briefFor(call) : call.prompt,
                                   "--agents",
                                   definition.dump(),
                                   "--agent",
                                   "kep-" + agent,
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--json-schema",
                                   schemaFor(call.stage).dump(),
                                   "--permission-mode",
                                   "auto",
                                   "--permission-prompts",
                                   "none",
                                   "--mcp-config",
                                   mcp_path_,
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
                                   "--disallowedTools",
                                   "Bash(git push --force:*)",
                                   "Bash(git push -f:*)",
                                   "Bash(git push origin main:*)",
                                   "Bash(gh pr merge:*)",
                                   "Bash(git reset --hard:*)",
                                   "Bash(docker rm:*)"};
  if (call.resume.empty()) {
    args.insert(args.end(), {"--session-id", session});
  } else {
    args.insert(args.end(), {"--resume", call.resume});
  }
  args.insert(args.end(), call.extra_args.begin(), call.extra_args.end());
  return args;
}

AgentRun AgentWorld::run(const Call& call, std::string* session_out) {
  const std::string session = call.resume.empty() ? newSession() : call.resume;
  if (session_out != nullptr) *session_out = session;
  return runArgs(call.identifier, argsFor(call, session), call.timeout_seconds);
}

AgentRun AgentWorld::runArgs(const std::string& identifier, const std::vector<std::string>& args, int timeout_seconds,
                             const std::string& program, const std::vector<std::string>& extra_env) {
  const std::string wt = worktree(identifier);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const std::vector<std::pair<std::string, std::string>> workspace = {
      {"KEP_ISSUE", identifier},
      {"KEP_KEY", text::lower(identifier)},
      {"KEP_WORKTREE", wt},
      {"KEP_BRANCH", branchOf(identifier)},
      {"KEP_SLOT", "1"},
      {"KEP_REPO", git_->repo()},
      {"KEP_STATE", state_dir_ + "/repo"},
      {"GITHUB_REPO", "acme/app"},
      {"GITHUB_TOKEN", token_},
      {"KEP_GITHUB_API_URL", server_->baseURL() + "/github/"},
  };
  for (const auto& [k, v] : workspace) env.push_back(k + "=" + v);
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  shell::Options opts;
  opts.dir = wt;
  opts.env = env;
  opts.timeout = std::chrono::seconds(timeout_seconds);
  opts.allow_exit = true;
  shell::Output out = shell::Run(Context::background(), program, args, opts);
  AgentRun r;
  // KEP_TEST_DUMP_AGENT=1 shows what each run printed, for looking at a failure.
  if (std::getenv("KEP_TEST_DUMP_AGENT") != nullptr) {
    std::fprintf(stderr, "%s\n--stderr--\n%s\n", out.out.c_str(), out.err.c_str());
  }
  r.exit_code = out.exit_code;
  r.err = out.err;
  for (const auto& line : text::split(out.out, "\n")) {
    if (text::trim(line).empty()) continue;
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) r.events.push_back(j);
  }
  return r;
}

}  // namespace kep::sandbox::agent::testing
