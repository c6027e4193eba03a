// What the issue pipeline itself costs per stage, beside the agent: reading and checking the
// issue in Linear, preparing the worktree, the brief, the store, the notices and the stray
// sweep. Each iteration takes one new issue (or two at once, as two slots do) from Backlog to
// In PR through the four stages with the sandbox's agent stand-in; the time reported is the
// run's wall time minus the time spent inside the agent runner, divided by the stages run.
// The sandbox serves on loopback in this process, origin is a bare repository in a temp
// folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kep/base/text.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/relay/client.h"
#include "kep/shell/shell.h"
#include "kep/store/store.h"
#include "sandbox/server/server.h"

namespace {

using nlohmann::json;

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir});
  kep::shell::Options opts;
  opts.timeout = std::chrono::seconds(60);
  auto out = kep::shell::Run(kep::Context::background(), "git", args, opts);
  if (!out.ok()) {
    std::fprintf(stderr, "git %s failed\n", args.size() > 2 ? args[2].c_str() : "");
    std::abort();
  }
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

struct World {
  World() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/kep-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    std::string origin = dir + "/origin.git";
    std::string repo = dir + "/repo";
    git(dir, {"init", "--quiet", "--bare", "-b", "main", origin});
    git(dir, {"init", "--quiet", "-b", "main", repo});
    git(repo, {"config", "user.name", "bench"});
    git(repo, {"config", "user.email", "bench@kep.invalid"});
    write(repo + "/README.md", "# bench\n");
    for (const char* a : {"architect", "developer", "qa", "reviewer"}) {
      write(repo + "/.claude/agents/" + a + ".md",
            std::string("---\nname: ") + a + "\ndescription: d\ntools: Read, Bash\n---\nFollow the brief.\n");
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "--quiet", "-m", "start"});
    git(repo, {"remote", "add", "origin", origin});
    git(repo, {"push", "--quiet", "origin", "main"});

    kep::sandbox::server::Options opts;
    opts.pollHold = std::chrono::milliseconds(200);
    server = std::make_unique<kep::sandbox::server::Server>(opts);
    if (!server->Start()) std::abort();
    auto tok = control("/sandbox/tokens", {{"machine", "bench"}, {"repo", "acme/app"}});
    token = tok["token"].get<std::string>();
    control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
    control("/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}});

    ::setenv("KEP_SANDBOX_BIN", KEP_SANDBOX_BIN, 1);
    ::setenv("KEP_GITHUB_API_URL", (server->baseURL() + "/github/").c_str(), 1);
    ::setenv("GITHUB_REPO", "acme/app", 1);
    ::setenv("GITHUB_TOKEN", token.c_str(), 1);
    cfg.Home = dir + "/home";
    cfg.StateDir = dir + "/home/state";
    cfg.Repo = repo;
    cfg.WorktreesDir = dir + "/worktrees";
    cfg.RelayURL = server->baseURL();
    cfg.LinearTeamKey = "VEL";
    cfg.GitHubRepo = "acme/app";
    cfg.GitHubToken = token;
    cfg.StageTimeout = std::chrono::seconds(60);
    cfg.ClaudeBin = std::string(KEP_SOURCE_DIR) + "/sandbox/claude";
    auto opened = kep::store::Store::Open(cfg.StateDir);
    if (!opened) std::abort();
    store = std::make_unique<kep::store::Store>(std::move(*opened));
    store->Set("relay.token", token);
    linear = std::make_unique<kep::linear::Client>(cfg, [this](const std::string& k) { return store->Get(k); });
    github = std::make_unique<kep::github::Client>(cfg);
    relay = std::make_unique<kep::relay::Client>(cfg.RelayURL, token);
    orch = std::make_unique<kep::orchestrator::Orchestrator>(cfg, *store, *linear, *github, *relay);
    orch->setAgent([this](const kep::Context& ctx, const kep::runner::Request& req) {
      auto start = std::chrono::steady_clock::now();
      auto run = kep::runner::Stage(ctx, req);
      auto took = std::chrono::steady_clock::now() - start;
      std::lock_guard lock(mu);
      in_agent += took;
      ++stages;
      auto& mine = per_dir[req.Dir];
      mine.first += took;
      ++mine.second;
      return run;
    });
  }
  ~World() {
    orch.reset();
    server->Stop();
    std::filesystem::remove_all(dir);
  }
  json control(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", server->port());
    auto res = c.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status / 100 != 2) std::abort();
    return json::parse(res->body);
  }

  std::string dir;
  std::string token;
  std::unique_ptr<kep::sandbox::server::Server> server;
  kep::config::Config cfg;
  std::unique_ptr<kep::store::Store> store;
  std::unique_ptr<kep::linear::Client> linear;
  std::unique_ptr<kep::github::Client> github;
  std::unique_ptr<kep::relay::Client> relay;
  std::unique_ptr<kep::orchestrator::Orchestrator> orch;
  std::mutex mu;
  std::chrono::steady_clock::duration in_agent{};
  int stages = 0;
  // By worktree: the time inside the agent and the stages run, for jobs run side by side.
  std::map<std::string, std::pair<std::chrono::steady_clock::duration, int>> per_dir;
};

void BM_PipelineOverheadPerStage(benchmark::State& state) {
  World w;
  int n = 0;
  for (auto _ : state) {
    auto issue = w.control("/sandbox/issues", {{"title", "Bench issue " + std::to_string(++n)}, {"team", "VEL"}});
    auto job = w.orch->EnqueueIssue(issue["identifier"].get<std::string>(), "", "bench");
    w.store->Update(job->ID, {.Status = std::string(kep::store::kRunning)});
    w.in_agent = {};
    w.stages = 0;
    auto start = std::chrono::steady_clock::now();
    auto done = w.orch->runIssue(kep::Context::background(), job->ID);
    auto total = std::chrono::steady_clock::now() - start;
    if (!done || w.store->ByID(job->ID)->Status != kep::store::kInPR || w.stages != 4) {
      state.SkipWithError("the issue did not reach In PR in four stages");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(total - w.in_agent).count() / w.stages);
  }
}
BENCHMARK(BM_PipelineOverheadPerStage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Two jobs in two slots at once, as `kep start` runs them with MAX_PARALLEL=2: each job's own
// time (its wall time less its time in the agent) per stage, averaged over both.
void BM_PipelineOverheadPerStageTwoJobs(benchmark::State& state) {
  World w;
  int n = 0;
  for (auto _ : state) {
    std::vector<int64_t> ids;
    for (int slot = 0; slot < 2; ++slot) {
      auto issue = w.control("/sandbox/issues", {{"title", "Bench issue " + std::to_string(++n)}, {"team", "VEL"}});
      auto job = w.orch->EnqueueIssue(issue["identifier"].get<std::string>(), "", "bench");
      w.store->Update(job->ID, {.Status = std::string(kep::store::kRunning), .Slot = slot});
      ids.push_back(job->ID);
    }
    {
      std::lock_guard lock(w.mu);
      w.per_dir.clear();
    }
    std::vector<std::chrono::steady_clock::duration> took(2);
    std::vector<bool> ok(2, false);
    {
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < 2; ++i) {
        tasks.emplace_back([&, i] {
          auto start = std::chrono::steady_clock::now();
          ok[i] = w.orch->runIssue(kep::Context::background(), ids[i]).has_value();
          took[i] = std::chrono::steady_clock::now() - start;
        });
      }
    }
    double per_stage = 0;
    bool fine = true;
    for (size_t i = 0; i < 2; ++i) {
      auto job = w.store->ByID(ids[i]);
      std::string dir = w.cfg.WorktreesDir + "/" + kep::text::lower(job->Ref);
      auto [agent, stages] = w.per_dir[dir];
      fine = fine && ok[i] && job->Status == kep::store::kInPR && stages == 4;
      if (stages > 0) per_stage += std::chrono::duration<double>(took[i] - agent).count() / stages / 2;
    }
    if (!fine) {
      state.SkipWithError("the issues did not reach In PR in four stages each");
      break;
    }
    state.SetIterationTime(per_stage);
  }
}
BENCHMARK(BM_PipelineOverheadPerStageTwoJobs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
