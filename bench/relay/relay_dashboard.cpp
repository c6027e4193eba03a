// The dashboard's page on the server, with 500 jobs reported by 5 machines, 50 leases and 50
// webhook deliveries: the whole request over loopback (session, store reads, the reports
// decoded, the page written). Run: build/bench/relay/bench_relay_dashboard; read the median.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_world.h"
#include "kep/protocol/json.h"

namespace {

using namespace kep;
using namespace kep::relayd;

constexpr int kMachines = 5;
constexpr int kJobsEach = 100;
// A browser session as the relay hands them out: 64 hex digits.
const std::string kSession = kep::relayd::crypto::sha256Hex("bench-dashboard-session");

std::string report(int machine) {
  static const char* kStatuses[] = {"running", "queued", "waiting_input", "done", "failed"};
  nlohmann::json jobs = nlohmann::json::array();
  for (int j = 0; j < kJobsEach; ++j) {
    const int n = machine * kJobsEach + j + 1;
    nlohmann::json job = {{"ref", "VEL-" + std::to_string(n)},
                          {"kind", "issue"},
                          {"status", kStatuses[n % 5]},
                          {"stage", "developer"},
                          {"note", "Working on <the> \"parser\" & its tests, step " + std::to_string(n)},
                          {"updatedAt", "2026-12-16T10:00:00Z"}};
    if (n % 7 == 0) job["blockedBy"] = {"VEL-" + std::to_string(n - 1)};
    jobs.push_back(job);
  }
  return nlohmann::json{{"jobs", jobs}}.dump();
}

struct World {
  // Linear is never called for the page: nothing listens there.
  bench::BenchRelay relay{"http://127.0.0.1:1"};

  World() {
    store::Store& st = relay.store();
    const auto now = service::nowMillis();
    const store::Id org = relay.seeded.org;
    for (int m = 0; m < kMachines; ++m) {
      auto id = st.createMachine(org, relay.seeded.person, crypto::sha256Hex("bench-machine-" + std::to_string(m)), now);
      if (!id) std::exit(1);
      (void)st.hello(*id, "box-" + std::to_string(m), "acme/app-" + std::to_string(m), "1.0.0", "VEL", now);
      const std::string body = report(m);
      auto decoded = protocol::decode<protocol::Status>(body);
      if (!decoded) std::exit(1);
      (void)st.saveStatus(*id, body, service::runningJobs(*decoded), now);
      for (int l = 0; l < 10; ++l) {
        (void)st.claimLease(org, "VEL-" + std::to_string(m * kJobsEach + l + 1), *id, now, 0);
      }
    }
    for (int d = 0; d < 50; ++d) {
      (void)st.addDelivery(store::Delivery{"delivery-" + std::to_string(d), "linear", "AgentSessionEvent", "created",
                                           "delegated VEL-" + std::to_string(d + 1) + " to box-0 (acme/app-0)", org,
                                           now - d * 1000});
    }
    (void)st.saveWebSession(crypto::sha256Hex(kSession), store::WebSession{relay.seeded.person, now + 3600 * 1000});
    relay.start();
  }
};

void BM_Dashboard500Jobs(benchmark::State& state) {
  static World w;
  httplib::Client cli("127.0.0.1", w.relay.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const httplib::Headers h = {{"Cookie", "kep_relay_session=" + kSession}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = cli.Get("/dashboard", h);
    if (!res || res->status != 200 || res->body.find("VEL-500") == std::string::npos) {
      std::fprintf(stderr, "%d %.300s\n", res ? res->status : -1, res ? res->body.c_str() : "");
      state.SkipWithError("the page did not show the 500 jobs");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Dashboard500Jobs)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
