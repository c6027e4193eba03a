#include "e2e_world.h"

#include <chrono>
#include <cstdlib>

#include <httplib.h>

#include "kep/base/context.h"
#include "support/paths.h"

extern char** environ;

namespace kep::e2e::testing {

void World::SetUp() {
  git_ = std::make_unique<kep::testing::GitFixture>();
  sandbox::server::Options opts;
  opts.pollHold = std::chrono::milliseconds(200);
  opts.approveAfterPolls = 1;
  opts.deviceInterval = 1;
  server_ = std::make_unique<sandbox::server::Server>(opts);
  auto started = server_->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  base_ = server_->baseURL();

  auto tok = control("POST", "/sandbox/tokens", {{"machine", "e2e"}, {"repo", "acme/app"}});
  ASSERT_TRUE(tok.is_object() && tok.contains("token")) << tok.dump();
  token_ = tok["token"].get<std::string>();
  me_ = tok["me"];
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());
  // The repository that builds VEL (its default, so projects of VEL are planned there too),
  // registered as `kep init` does: the relay routes VEL's work to this machine.
  if (register_app_) {
    ASSERT_FALSE(
        control("POST", "/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}}).is_null());
  }
}

void World::TearDown() {
  if (server_) server_->Stop();
}

void World::addStageAgents() {
  for (std::string name : {"architect", "developer", "qa", "reviewer"}) {
    git_->dir().write("repo/.claude/agents/" + name + ".md",
                      "---\nname: " + name + "\ndescription: The " + name +
                          " stage.\ntools: Read, Edit, Write, Glob, Grep, Bash\n---\nYou are the " + name +
                          ". Follow the brief.\n");
  }
  git_->git(git_->repo(), {"add", ".claude"});
  git_->git(git_->repo(), {"commit", "--quiet", "-m", "Add the stage agents"});
  git_->git(git_->repo(), {"push", "--quiet", "origin", "main"});
}

json World::control(const std::string& method, const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", server_->port());
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_read_timeout(std::chrono::seconds(30));
  httplib::Result res = method == "GET" ? c.Get(path.c_str())
                                        : c.Post(path.c_str(), body.is_null() ? "{}" : body.dump(),
                                                 "application/json");
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
    return nullptr;
  }
  if (res->status / 100 != 2) {
    ADD_FAILURE() << method << " " << path << ": " << res->status << " " << res->body;
    return nullptr;
  }
  return json::parse(res->body, nullptr, false);
}

std::string World::newIssue(const std::string& title, const std::string& state, const std::string& description) {
  json body = {{"title", title}, {"team", "VEL"}};
  if (!state.empty()) body["state"] = state;
  if (!description.empty()) body["description"] = description;
  auto issue = control("POST", "/sandbox/issues", body);
  if (!issue.is_object() || !issue.contains("identifier")) {
    ADD_FAILURE() << "creating issue: " << issue.dump();
    return "";
  }
  return issue["identifier"].get<std::string>();
}

std::string World::kv(const std::string& key) const {
  if (key == "relay.token") return token_;
  if (key == "relay.linearId") return me_.value("linearId", "");
  return "";
}

config::Config World::cfg() const {
  config::Config c;
  c.Home = git_->dir() / "home";
  c.StateDir = git_->dir() / "home/state";
  c.Repo = git_->repo();
  c.WorktreesDir = git_->dir() / "worktrees";
  c.RelayURL = base_;
  c.LinearTeamKey = "VEL";
  c.GitHubRepo = "acme/app";
  c.GitHubToken = token_;
  c.StageTimeout = std::chrono::seconds(60);
  c.ClaudeBin = std::string(kep::testing::paths::kSourceDir) + "/sandbox/claude";
  return c;
}

std::vector<std::string> World::kepEnv() const {
  const config::Config c = cfg();
  return {"KEP_HOME=" + c.Home,
          "KEP_STATE_DIR=" + c.StateDir,
          "KEP_REPO=" + c.Repo,
          "KEP_WORKTREES_DIR=" + c.WorktreesDir,
          "KEP_RELAY_URL=" + base_,
          "LINEAR_TEAM_KEY=" + c.LinearTeamKey,
          "GITHUB_REPO=" + c.GitHubRepo,
          "GITHUB_TOKEN=" + token_,
          "CLAUDE_BIN=" + c.ClaudeBin,
          std::string("KEP_SANDBOX_BIN=") + kep::testing::paths::kSandbox,
          "KEP_GITHUB_API_URL=" + base_ + "/github/"};
}

shell::Output World::runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& extra, const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  shell::Options opts;
  opts.dir = dir;
  opts.env = std::move(env);
  opts.timeout = std::chrono::seconds(30);
  opts.allow_exit = true;
  return shell::Run(Context::background(), program, args, opts);
}

}  // namespace kep::e2e::testing
