#include "sandbox_orchestrator.h"

#include <cstdlib>
#include <thread>

#include "kep/workspace/workspace.h"
#include "support/paths.h"

namespace kep::orchestrator::testing {

void SandboxOrchestrator::SetUp() {
  World::SetUp();
  if (HasFatalFailure()) return;
  addStageAgents();

  // What the sandbox's agent reads from its environment (the runner adds the workspace's).
  ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
  ::setenv("KEP_SANDBOX_BIN", kep::testing::paths::kSandbox, 1);
  ::setenv("GITHUB_REPO", "acme/app", 1);
  ::setenv("GITHUB_TOKEN", token_.c_str(), 1);

  config_ = cfg();
  config_.MaxReturns = 3;
  auto opened = store::Store::Open(config_.StateDir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store_ = std::make_unique<store::Store>(std::move(*opened));
  store_->Set("relay.token", token_);
  linear_ = std::make_unique<linear::Client>(config_, [this](const std::string& k) { return kv(k); });
  github_ = std::make_unique<github::Client>(config_);
  github_->recheck_interval = std::chrono::milliseconds(20);
  relay_ = std::make_unique<relay::Client>(base_, token_);
  orch_ = std::make_unique<Orchestrator>(config_, *store_, *linear_, *github_, *relay_);
  logs_ = std::make_unique<kep::testing::LogCapture>();
  std::tie(ctx_, cancel_) = withTimeout(Context::background(), std::chrono::minutes(3));
}

void SandboxOrchestrator::TearDown() {
  if (cancel_) cancel_();
  // The orchestrator's sweep task ends with the cancelled context before the clients go.
  orch_.reset();
  relay_.reset();
  github_.reset();
  linear_.reset();
  store_.reset();
  logs_.reset();
  for (const char* name : {"KEP_GITHUB_API_URL", "KEP_SANDBOX_BIN", "GITHUB_REPO", "GITHUB_TOKEN", "LINEAR_TEAM_KEY"}) {
    ::unsetenv(name);
  }
  World::TearDown();
}

store::Job SandboxOrchestrator::addJob(std::string_view ref, std::string_view status, store::JobChange change,
                                       std::string_view kind) {
  auto made = store_->Enqueue(kind, ref, "");
  EXPECT_TRUE(made.has_value()) << "enqueue " << ref;
  if (!made) return {};
  change.Status = std::string(status);
  store_->Update(made->ID, change);
  return job(made->ID);
}

std::string SandboxOrchestrator::delegate(const std::string& identifier) {
  control("POST", "/sandbox/issues/" + identifier + "/delegate", json::object());
  json issue = sandboxIssue(identifier);
  if (!issue.is_object() || issue["sessions"].empty()) {
    ADD_FAILURE() << "no agent session on " << identifier;
    return "";
  }
  return issue["sessions"].back()["id"].get<std::string>();
}

int SandboxOrchestrator::openPull(const std::string& identifier, const std::string& title) {
  json pr = control("POST", "/sandbox/pulls",
                    {{"repo", "acme/app"},
                     {"head", workspace::BranchName(identifier, title)},
                     {"base", "main"},
                     {"title", title}});
  return pr.is_object() ? pr.value("number", 0) : 0;
}

std::vector<std::string> SandboxOrchestrator::activities(const std::string& identifier) {
  std::vector<std::string> out;
  json issue = sandboxIssue(identifier);
  if (!issue.is_object() || issue["sessions"].empty()) return out;
  for (const json& a : issue["sessions"].back()["activities"]) {
    const json& content = a["content"];
    out.push_back(content.is_object() ? content.value("body", content.dump()) : content.dump());
  }
  return out;
}

std::vector<std::string> SandboxOrchestrator::comments(const std::string& identifier) {
  std::vector<std::string> out;
  json issue = sandboxIssue(identifier);
  if (!issue.is_object()) return out;
  for (const json& c : issue["comments"]) out.push_back(c.value("body", ""));
  return out;
}

std::vector<std::string> SandboxOrchestrator::delegatedEvents() {
  std::vector<std::string> out;
  json events = control("GET", "/sandbox/events?after=0");
  if (!events.is_object()) return out;
  for (const json& e : events["events"]) {
    if (e.value("kind", "") == "delegated") out.push_back(e.value("issue", ""));
  }
  return out;
}

bool SandboxOrchestrator::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::min(limit, std::chrono::milliseconds(30000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

int SandboxOrchestrator::logCount(const std::string& part) const {
  int n = 0;
  for (const std::string& line : logs_->lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace kep::orchestrator::testing
