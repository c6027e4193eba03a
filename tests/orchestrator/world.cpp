#include "world.h"

#include <cstdlib>

#include <httplib.h>

#include "kep/base/context.h"

namespace kep::orchestrator::testing {
namespace {

constexpr const char* kAgentTemplate =
    "---\nname: {name}\ndescription: The {name} stage.\ntools: Read, Edit, Write, Glob, Grep, Bash\n---\n"
    "You are the {name}. Follow the brief.\n";

std::string agentFile(const std::string& name) {
  std::string text = kAgentTemplate;
  for (std::size_t at; (at = text.find("{name}")) != std::string::npos;) text.replace(at, 6, name);
  return text;
}

}  // namespace

void World::SetUp() {
  git_ = std::make_unique<kep::testing::GitFixture>();
  for (const char* a : {"architect", "developer", "qa", "reviewer"}) {
    git_->dir().write(std::string("repo/.claude/agents/") + a + ".md", agentFile(a));
  }
  git_->git(git_->repo(), {"add", ".claude"});
  git_->git(git_->repo(), {"commit", "--quiet", "-m", "Add the stage agents"});
  git_->git(git_->repo(), {"push", "--quiet", "origin", "main"});

  sandbox::server::Options opts;
  opts.pollHold = std::chrono::milliseconds(200);
  server_ = std::make_unique<sandbox::server::Server>(opts);
  auto started = server_->Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  base_ = server_->baseURL();
  auto tok = control("POST", "/sandbox/tokens", {{"machine", "orchestrator"}, {"repo", "acme/app"}});
  ASSERT_TRUE(tok.is_object() && tok.contains("token")) << tok.dump();
  token_ = tok["token"].get<std::string>();
  me_ = tok["me"];
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}}).is_null());

  // The agent stand-in inherits these from us, as the real agent would inherit a user's.
  ::setenv("KEP_SANDBOX_BIN", KEP_SANDBOX_BIN, 1);
  ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
  ::setenv("GITHUB_REPO", "acme/app", 1);
  ::setenv("GITHUB_TOKEN", token_.c_str(), 1);

  cfg_.Home = git_->dir() / "home";
  cfg_.StateDir = git_->dir() / "home/state";
  cfg_.Repo = git_->repo();
  cfg_.WorktreesDir = git_->dir() / "worktrees";
  cfg_.RelayURL = base_;
  cfg_.LinearTeamKey = "VEL";
  cfg_.GitHubRepo = "acme/app";
  cfg_.GitHubToken = token_;
  cfg_.StageTimeout = std::chrono::seconds(60);
  cfg_.ClaudeBin = std::string(KEP_SOURCE_DIR) + "/sandbox/claude";

  auto opened = store::Store::Open(cfg_.StateDir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store_.emplace(std::move(*opened));
  store_->Set("relay.token", token_);
  store_->Set("relay.linearId", me_.value("linearId", ""));

  linear_ = std::make_unique<linear::Client>(cfg_, [this](const std::string& k) { return store_->Get(k); });
  github_ = std::make_unique<github::Client>(cfg_);
  relay_ = std::make_unique<relay::Client>(base_, token_);
  orch_ = std::make_unique<Orchestrator>(cfg_, *store_, *linear_, *github_, *relay_);
  orch_->setClock([this] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset_ms_.load());
  });
  orch_->setAgent([this](const Context& ctx, const runner::Request& req) {
    Script s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      s = script_;
    }
    if (s) {
      if (auto run = s(ctx, req)) return *run;
    }
    return runner::Stage(ctx, req);
  });
}

void World::TearDown() {
  orch_.reset();
  relay_.reset();
  github_.reset();
  linear_.reset();
  store_.reset();
  if (server_) server_->Stop();
  for (const char* name : {"KEP_SANDBOX_BIN", "KEP_GITHUB_API_URL", "GITHUB_REPO", "GITHUB_TOKEN"}) ::unsetenv(name);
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

int64_t World::delegate(const std::string& identifier) {
  auto d = control("POST", "/sandbox/issues/" + identifier + "/delegate", json::object());
  if (!d.is_object()) return 0;
  auto job = orch_->EnqueueIssue(identifier, d.value("agentSessionId", ""), "linear");
  EXPECT_TRUE(job.has_value());
  return job ? job->ID : 0;
}

int64_t World::queue(const std::string& identifier) {
  auto job = orch_->EnqueueIssue(identifier, "", "cli");
  EXPECT_TRUE(job.has_value());
  return job ? job->ID : 0;
}

Result<void> World::runJob(int64_t id, std::chrono::seconds limit) {
  store_->Update(id, {.Status = std::string(store::kRunning), .Slot = 0});
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  auto done = orch_->runIssue(ctx, id);
  EXPECT_FALSE(ctx.done()) << "the pipeline ran into the test's deadline";
  return done;
}

store::Job World::job(int64_t id) {
  auto j = store_->ByID(id);
  EXPECT_TRUE(j.has_value());
  return j.value_or(store::Job{});
}

std::vector<std::string> World::activities(const std::string& identifier) {
  std::vector<std::string> out;
  auto issue = sandboxIssue(identifier);
  if (!issue.is_object()) return out;
  for (const auto& s : issue["sessions"]) {
    for (const auto& a : s["activities"]) out.push_back(a["content"].value("body", ""));
  }
  return out;
}

std::vector<std::string> World::comments(const std::string& identifier) {
  std::vector<std::string> out;
  auto issue = sandboxIssue(identifier);
  if (!issue.is_object()) return out;
  for (const auto& c : issue["comments"]) out.push_back(c.value("body", ""));
  return out;
}

std::vector<std::string> World::stagesRun() {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.Stage);
  return out;
}

std::vector<runner::Request> World::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace kep::orchestrator::testing
