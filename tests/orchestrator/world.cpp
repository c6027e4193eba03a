#include "support/paths.h"
#include "world.h"

#include <cstdlib>

#include "kep/base/context.h"

namespace kep::orchestrator::testing {

void World::SetUp() {
  e2e::testing::World::SetUp();
  if (HasFatalFailure()) return;
  addStageAgents();

  // The agent stand-in inherits these from us, as the real agent would inherit a user's.
  ::setenv("KEP_SANDBOX_BIN", kep::testing::paths::kSandbox, 1);
  ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
  ::setenv("GITHUB_REPO", "acme/app", 1);
  ::setenv("GITHUB_TOKEN", token_.c_str(), 1);

  cfg_ = cfg();

  auto opened = store::Store::Open(cfg_.StateDir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store_.emplace(std::move(*opened));
  store_->Set("relay.token", token_);
  store_->Set("relay.linearId", me_.value("linearId", ""));

  linear_ = std::make_unique<linear::Client>(cfg_, [this](const std::string& k) -> std::string {
    if (k == "relay.token") {
      int left = token_reads_left_.load();
      while (left > 0 && !token_reads_left_.compare_exchange_weak(left, left - 1)) {
      }
      if (left == 0) return "";
    }
    return store_->Get(k);
  });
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
  e2e::testing::World::TearDown();
  for (const char* name : {"KEP_SANDBOX_BIN", "KEP_GITHUB_API_URL", "GITHUB_REPO", "GITHUB_TOKEN"}) ::unsetenv(name);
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
