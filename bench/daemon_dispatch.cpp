// Events dispatched per second by the work loop: delegations of distinct issues polled from
// an in-process kep-sandbox, handed to the orchestrator's Dispatch (each queues a job and
// hands its "queued" thought to the background poster, which posts it to the agent session
// meanwhile), cursor stored after each. Pipelines are scripted to return at once and the
// scheduler does not run: the figure is the event path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kep/cli/start.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/orchestrator.h"
#include "sandbox/server/server.h"

namespace {

using nlohmann::json;

void BM_DispatchDelegations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // 0: the events are handled as routed slices (no agent session, so no Linear call).
  const bool with_session = state.range(1) != 0;
  kep::sandbox::server::Options opts;
  opts.pollHold = std::chrono::milliseconds(50);
  kep::sandbox::server::Server server(opts);
  if (!server.Start()) std::abort();
  httplib::Client c("127.0.0.1", server.port());
  auto post = [&](const std::string& path, const json& body) {
    auto res = c.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status / 100 != 2) std::abort();
    return json::parse(res->body);
  };
  post("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
  // acme/app builds VEL and this machine is its one: the relay routes every delegation here.
  post("/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}});
  std::string token = post("/sandbox/tokens", {{"machine", "bench"}, {"repo", "acme/app"}})["token"];

  std::string tmpl = std::filesystem::temp_directory_path().string() + "/kep-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  kep::config::Config cfg;
  cfg.StateDir = dir + "/state";
  cfg.RelayURL = server.baseURL();
  cfg.GitHubRepo = "acme/app";
  auto opened = kep::store::Store::Open(cfg.StateDir);
  if (!opened) std::abort();
  kep::store::Store store = std::move(*opened);
  store.Set("relay.token", token);
  kep::relay::Client relay(cfg.RelayURL, token);
  kep::linear::Client linear(cfg, [&store](const std::string& k) { return store.Get(k); });
  kep::github::Client github(cfg);
  kep::orchestrator::Orchestrator orch(cfg, store, linear, github, relay);
  auto done = [](const kep::Context&, int64_t) -> kep::Result<void> { return {}; };
  orch.setPipelines(done, done);

  int64_t last = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) {
      std::string issue = post("/sandbox/issues", {{"title", "t"}, {"team", "VEL"}})["identifier"];
      post("/sandbox/issues/" + issue + "/delegate", json::object());
    }
    last += n;
    auto [ctx, cancel] = kep::withCancel(kep::Context::background());
    state.ResumeTiming();
    auto ended = kep::cli::eventLoop(ctx, store, relay, [&](const kep::Context& c2, const kep::protocol::Event& ev) {
      kep::Result<void> handled;
      if (with_session) {
        handled = orch.Dispatch(c2, ev);
      } else {
        kep::protocol::Event slice = ev;
        slice.AgentSessionID.clear();
        handled = orch.Dispatch(c2, slice);
      }
      // The last event of the batch ends the loop (unacknowledged: the next pass sees it again).
      if (ev.ID >= last) cancel();
      return handled;
    });
    if (!ended) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
  server.Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DispatchDelegations)
    ->Args({500, 1})
    ->Args({500, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
