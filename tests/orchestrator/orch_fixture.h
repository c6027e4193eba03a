#pragma once

// One orchestrator in this process against an in-process kep-sandbox: a real store in a temp
// folder, real relay/Linear/GitHub clients over loopback, scripted pipelines and a clock the
// test moves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kep/config/config.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"
#include "sandbox/server/server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kep::orchestrator::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Waits (bounded) until pred holds; polls every 5 ms.
inline bool eventually(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(10)) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// What a scripted pipeline does for one job ref.
struct Script {
  enum class Act { Return, Fail, Block, Rest };
  Act act = Act::Return;
  std::string status{};  // Rest: the resting status written
};

// Scripted pipelines: per ref, return at once, fail, block until cancelled or released, or
// write a resting status. Counts the runs of each ref.
class Pipelines {
 public:
  explicit Pipelines(store::Store& store) : store_(store) {}

  void set(const std::string& ref, Script s) {
    std::lock_guard lock(mu_);
    scripts_[ref] = std::move(s);
  }
  // Runs before the scripted act of a ref (e.g. to mimic a completed stage).
  void before(const std::string& ref, std::function<void(int64_t id)> f) {
    std::lock_guard lock(mu_);
    before_[ref] = std::move(f);
  }
  // Lets blocked pipelines of the ref return.
  void release(const std::string& ref) {
    std::lock_guard lock(mu_);
    released_[ref] = true;
    cv_.notify_all();
  }
  // Blocked pipelines of the ref wait again.
  void hold(const std::string& ref) {
    std::lock_guard lock(mu_);
    released_[ref] = false;
  }
  int runs(const std::string& ref) {
    std::lock_guard lock(mu_);
    return runs_[ref];
  }
  int active() { return active_.load(); }

  PipelineFunc func() {
    return [this](const Context& ctx, int64_t id) -> Result<void> {
      auto job = store_.ByID(id);
      std::string ref = job ? job->Ref : "";
      Script s;
      std::function<void(int64_t)> before;
      {
        std::lock_guard lock(mu_);
        ++runs_[ref];
        s = scripts_[ref];
        before = before_[ref];
      }
      ++active_;
      struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
      } done{active_};
      if (before) before(id);
      switch (s.act) {
        case Script::Act::Return:
          return {};
        case Script::Act::Fail:
          return failf("boom");
        case Script::Act::Rest:
          store_.Update(id, {.Status = s.status});
          return {};
        case Script::Act::Block: {
          auto reg = ctx.onCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
          });
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, 30s, [&] { return ctx.done() || released_[ref]; });
          if (ctx.done()) return fail(*ctx.err());
          return {};
        }
      }
      return {};
    };
  }

 private:
  store::Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::function<void(int64_t)>> before_;
  std::map<std::string, bool> released_;
  std::map<std::string, int> runs_;
  std::atomic<int> active_{0};
};

// A clock the test moves.
class TestClock {
 public:
  Time now() const { return Time(std::chrono::milliseconds(ms_.load())); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
  NowFunc func() {
    return [this] { return now(); };
  }

 private:
  std::atomic<int64_t> ms_{1'800'000'000'000};
};

class OrchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::server::Options opts;
    opts.pollHold = 200ms;
    server_ = std::make_unique<sandbox::server::Server>(opts);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto tok = control("POST", "/sandbox/tokens", {{"machine", "orch"}, {"repo", "acme/app"}});
    ASSERT_TRUE(tok.contains("token")) << tok.dump();
    token_ = tok["token"].get<std::string>();
    control("POST", "/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
    // The repository that builds VEL, registered as `kep init` does, so the relay routes
    // VEL's delegations to this machine.
    control("POST", "/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}});

    cfg_.Home = dir_ / "home";
    cfg_.StateDir = dir_ / "state";
    cfg_.Repo = dir_ / "repo";
    cfg_.WorktreesDir = dir_ / "worktrees";
    cfg_.RelayURL = server_->baseURL();
    cfg_.LinearTeamKey = "VEL";
    cfg_.GitHubRepo = "acme/app";
    cfg_.GitHubToken = token_;
    cfg_.MaxParallel = 2;
    auto opened = store::Store::Open(cfg_.StateDir);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::make_unique<store::Store>(std::move(*opened));
    store_->Set("relay.token", token_);
    relay_ = std::make_unique<relay::Client>(cfg_.RelayURL, token_);
    linear_ = std::make_unique<linear::Client>(cfg_, [this](const std::string& k) { return store_->Get(k); });
    github_ = std::make_unique<github::Client>(cfg_);
    pipelines_ = std::make_unique<Pipelines>(*store_);
    makeOrchestrator();
  }

  void TearDown() override {
    cancel_();
    orch_.reset();
    if (server_) server_->Stop();
  }

  void makeOrchestrator() {
    orch_.reset();
    orch_ = std::make_unique<Orchestrator>(cfg_, *store_, *linear_, *github_, *relay_);
    orch_->setClock(clock_.func());
    orch_->setPipelines(pipelines_->func(), pipelines_->func());
  }

  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(30));
    httplib::Result res = method == "GET" ? c.Get(path.c_str())
                                          : c.Post(path.c_str(), body.is_null() ? "{}" : body.dump(),
                                                   "application/json");
    if (!res || res->status / 100 != 2) {
      ADD_FAILURE() << method << " " << path << ": " << (res ? res->body : httplib::to_string(res.error()));
      return json::object();
    }
    return json::parse(res->body, nullptr, false);
  }
  std::string newIssue(const std::string& title) {
    return control("POST", "/sandbox/issues", {{"title", title}, {"team", "VEL"}}).value("identifier", "");
  }
  // Every activity body posted to the issue's agent sessions, oldest first.
  std::vector<std::string> activities(const std::string& identifier) {
    std::vector<std::string> out;
    json issue = control("GET", "/sandbox/issues/" + identifier);
    for (const auto& s : issue.value("sessions", json::array())) {
      for (const auto& a : s["activities"]) out.push_back(a["content"].value("body", ""));
    }
    return out;
  }
  // Delegates the issue in the sandbox and returns the delegated event the relay delivers.
  protocol::Event delegate(const std::string& identifier) {
    control("POST", "/sandbox/issues/" + identifier + "/delegate");
    return lastEvent();
  }
  protocol::Event lastEvent() {
    auto events = relay_->Events(Context::background(), seen_);
    EXPECT_TRUE(events.has_value() && !events->empty());
    if (!events || events->empty()) return {};
    seen_ = events->back().ID;
    return events->back();
  }
  // Drives a tick and waits until every job task it started has ended.
  void tickAndSettle() {
    orch_->tick(ctx_);
    settle();
  }
  void settle() {
    EXPECT_TRUE(eventually([&] {
      for (const auto& j : store_->List()) {
        if (orch_->isRunning(j.ID)) return false;
      }
      return true;
    }));
  }
  store::Job job(const std::string& ref) {
    auto j = store_->ByRef(store::kIssue, ref);
    if (!j) j = store_->ByRef(store::kProject, ref);
    EXPECT_TRUE(j.has_value()) << ref;
    return j.value_or(store::Job{});
  }

  kep::testing::TempDir dir_;
  kep::testing::LogCapture logs_;
  std::unique_ptr<sandbox::server::Server> server_;
  std::string token_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<relay::Client> relay_;
  std::unique_ptr<linear::Client> linear_;
  std::unique_ptr<github::Client> github_;
  std::unique_ptr<Pipelines> pipelines_;
  std::unique_ptr<Orchestrator> orch_;
  TestClock clock_;
  std::pair<Context, CancelFunc> root_ = withCancel(Context::background());
  Context& ctx_ = root_.first;
  CancelFunc& cancel_ = root_.second;
  int64_t seen_ = 0;
};

}  // namespace kep::orchestrator::testing
