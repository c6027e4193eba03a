// Two relay instances on one PostgreSQL database (a throwaway cluster), 200 machines holding
// polls spread over both, and signed Linear webhooks (agent sessions created) arriving at a
// steady rate, spread over both. For each webhook: the time from sending it to its event in
// the machine's poll; the median and the 99th percentile, and the rate actually sustained.
// Run: build/bench/relay/bench_relay_pg_webhooks [per-second (1000)] [seconds (60)] [senders (8)] [sqlite]
// With `sqlite`: one instance on SQLite instead, every machine and sender on it.
// Each sender waits for its answer before the next: the rate holds only while the senders'
// answers come back fast enough, so the line printed says the rate actually sent.
// The throwaway cluster runs without fsync and with asynchronous commits, as the tests' does:
// the figures are the relay's and the database's work, not a disk's flushes.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_world.h"
#include "kep/base/text.h"
#include "kep/base/thread_name.h"
#include "pg_cluster.h"
#include "relay/server/server.h"

namespace {

using namespace kep;
using namespace kep::relayd;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMachines = 200;
constexpr const char* kHookSecret = "hook";  // BenchRelay's webhook secret

// What the relay asks Linear while routing: the issue (team VEL, no labels); anything else
// (the session's link, the reconciliation's pages) answered empty. Served by the relay's own
// event-driven server on one thread of its own ("linear" in the CPU line): Linear's work runs
// elsewhere in a real deployment, and a thread per connection here would take the relays' CPU.
void serveLinear(server::Request req, server::Responder reply) {
  auto body = json::parse(req.body, nullptr, false);
  const std::string query = body.is_object() ? body.value("query", "") : "";
  if (req.path == "/graphql" && query.find("issue(id:") != std::string::npos) {
    const std::string id = body["variables"].value("id", "");
    const std::string n = id.substr(id.find('-') + 1);
    return reply(server::Response::text(200,
                                        json{{"data",
                                              {{"issue",
                                                {{"id", id},
                                                 {"identifier", "VEL-" + n},
                                                 {"team", {{"id", "t-VEL"}, {"key", "VEL"}}},
                                                 {"labels", {{"nodes", json::array()}}}}}}}}
                                            .dump(),
                                        "application/json"));
  }
  reply(server::Response::text(200, R"({"data":{}})", "application/json"));
}

std::string created(int n) {
  const std::string id = std::to_string(n);
  const auto now = std::chrono::system_clock::now();
  return json{{"type", "AgentSessionEvent"},
              {"action", "created"},
              {"organizationId", "o-bench"},
              {"webhookId", "wh-bench"},
              {"webhookTimestamp", std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count()},
              {"createdAt", text::rfc3339(now)},
              {"appUserId", "app-user"},
              {"agentSession",
               {{"id", "s-" + id},
                {"status", "pending"},
                {"issueId", "i-" + id},
                {"createdAt", text::rfc3339(now)},
                {"issue", {{"id", "i-" + id}, {"identifier", "VEL-" + id}, {"team", {{"id", "t-VEL"}, {"key", "VEL"}}}}}}}}
      .dump();
}

// CPU seconds of the threads of this process, by thread name, and of the database's processes
// (named "postgres"): where the two cores went. From the scheduler's own count in nanoseconds:
// the ticks in `stat` miss threads that each run for moments, as the 200 pollers do.
std::map<std::string, double> cpuByName() {
  std::map<std::string, double> cpu;
  auto slurp = [](const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[256];
      out.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
    return out;
  };
  auto each = [&](const std::string& dir, const char* only) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string at = dir + "/" + e->d_name;
      std::string name = slurp(at + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      if (name.empty() || (only != nullptr && name != only)) continue;
      cpu[name] += std::strtod(slurp(at + "/schedstat").c_str(), nullptr) / 1e9;
    }
    ::closedir(d);
  };
  each("/proc/self/task", nullptr);
  each("/proc", "postgres");
  return cpu;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const bool sqlite = argc > 4 && std::string(argv[4]) == "sqlite";
  std::string why, url;
  if (!sqlite) {
    relayd::testing::PgCluster* cluster = relayd::testing::PgCluster::get(&why);
    if (cluster == nullptr) {
      std::fprintf(stderr, "no PostgreSQL: %s\n", why.c_str());
      return 1;
    }
    url = cluster->newDatabase(&why);
    if (url.empty()) {
      std::fprintf(stderr, "no database: %s\n", why.c_str());
      return 1;
    }
  }
  server::Options linear_opts;
  linear_opts.thread_name = "linear";
  linear_opts.access_log = [](std::string_view) {};
  auto linear = server::Server::start(linear_opts, serveLinear);
  if (!linear) {
    std::fprintf(stderr, "the Linear stand-in did not start: %s\n", linear.error().message().c_str());
    return 1;
  }
  const int linear_port = (*linear)->port();

  bench::BenchRelay a("http://127.0.0.1:" + std::to_string(linear_port), url);
  a.cfg.poll_hold = std::chrono::seconds(2);  // the machines stop soon after the last event
  std::vector<std::string> tokens;
  for (int i = 0; i < kMachines; ++i) {
    tokens.push_back(crypto::sha256Hex("pg-webhooks-machine-" + std::to_string(i)));
    if (!a.store().createMachine(a.seeded.org, a.seeded.person, crypto::sha256Hex(tokens.back()), service::nowMillis())) {
      std::fprintf(stderr, "seeding machines failed\n");
      return 1;
    }
  }
  a.start();
  std::unique_ptr<relayd::Relay> b;
  if (!sqlite) b = a.startAnother();
  const int ports[2] = {a.port, sqlite ? a.port : bench::BenchRelay::portOf(*b)};
  for (int i = 0; i < kMachines; ++i) {
    httplib::Client cli("127.0.0.1", ports[i % 2]);
    json hello{{"repo", "acme/app"}, {"machine", "box-" + std::to_string(i)}, {"version", "1.0.0"}, {"teamKey", "VEL"}};
    auto res = cli.Post("/v1/hello", {{"Authorization", "Bearer " + tokens[i]}}, hello.dump(), "application/json");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "hello failed\n");
      return 1;
    }
  }

  const int total = rate * seconds;
  std::vector<std::atomic<long long>> sent_ns(static_cast<std::size_t>(total) + 1);
  std::mutex mu;
  std::vector<double> delays_ms;
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  auto nowNs = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };

  std::vector<std::thread> pollers;
  for (int i = 0; i < kMachines; ++i) {
    pollers.emplace_back([&, i] {
      nameThisThread("poller");
      httplib::Client cli("127.0.0.1", ports[i % 2]);
      cli.set_tcp_nodelay(true);
      cli.set_read_timeout(30);
      cli.set_keep_alive(true);  // as kep start does: one connection a machine
      long long cursor = 0;
      while (!done) {
        auto res = cli.Get("/v1/events?after=" + std::to_string(cursor), {{"Authorization", "Bearer " + tokens[i]}});
        const long long at = nowNs();
        if (!res || res->status != 200) continue;
        auto body = json::parse(res->body, nullptr, false);
        if (!body.is_object()) continue;
        for (const auto& e : body["events"]) {
          cursor = std::max(cursor, e.value("id", 0LL));
          const std::string issue = e.value("issue", "");
          const int n = std::atoi(issue.c_str() + std::min<std::size_t>(issue.size(), 4));
          if (n <= 0 || n > total || sent_ns[static_cast<std::size_t>(n)] == 0) continue;
          std::lock_guard lock(mu);
          delays_ms.push_back(static_cast<double>(at - sent_ns[static_cast<std::size_t>(n)]) / 1e6);
          ++received;
        }
      }
    });
  }

  // Senders: each keeps its own connection to one instance and its share of the rate.
  const int kSenders = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  std::atomic<int> acked{0}, refused{0};
  double sender_cpu_s = 0;
  const auto cpu_before = cpuByName();
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      nameThisThread("sender");
      httplib::Client cli("127.0.0.1", ports[s % 2]);
      cli.set_tcp_nodelay(true);
      cli.set_keep_alive(true);
      for (int n = s + 1, k = 0; n <= total; n += kSenders, ++k) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<long long>(n) * 1'000'000'000LL / rate));
        const std::string body = created(n);
        httplib::Headers h{{"Linear-Signature", crypto::hmacSha256Hex(kHookSecret, body)},
                           {"Linear-Event", "AgentSessionEvent"},
                           {"Linear-Delivery", "d-" + std::to_string(n)}};
        sent_ns[static_cast<std::size_t>(n)] = nowNs();
        auto res = cli.Post("/webhooks/linear", h, body, "application/json");
        (res && res->status == 200 ? acked : refused)++;
      }
      // A thread's own count goes with it once joined: keep it.
      timespec cpu{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      std::lock_guard lock(mu);
      sender_cpu_s += static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    });
  }
  for (auto& t : senders) t.join();
  const double sending_s = std::chrono::duration<double>(Clock::now() - start).count();
  auto cpu_after = cpuByName();
  cpu_after["sender"] += sender_cpu_s;
  for (int i = 0; i < 300 && received < acked; ++i) std::this_thread::sleep_for(milliseconds(100));
  done = true;
  for (auto& t : pollers) t.join();
  (*linear)->stop(std::chrono::seconds(1));

  std::lock_guard lock(mu);
  std::printf("%s, %d machines polling: %d webhooks sent in %.1f s (%.0f/s, %d refused), %d events received\n",
              sqlite ? "one instance on SQLite" : "two instances on PostgreSQL", kMachines, acked.load() + refused.load(), sending_s, (acked + refused) / sending_s, refused.load(),
              received.load());
  std::printf("webhook sent -> event in its machine's poll: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              pct(delays_ms, 0.5), pct(delays_ms, 0.99), pct(delays_ms, 1.0));
  std::string by_part;
  double total_cpu = 0;
  for (const auto& [name, secs] : cpu_after) {
    const auto was = cpu_before.find(name);
    const double used = secs - (was == cpu_before.end() ? 0 : was->second);
    if (used < 0.05) continue;
    total_cpu += used;
    by_part += fmt::format("{}{} {:.1f} s", by_part.empty() ? "" : ", ", name, used);
  }
  std::printf("CPU while sending (%.1f s of it in %.1f s on %ld cores): %s\n", total_cpu, sending_s, ::sysconf(_SC_NPROCESSORS_ONLN),
              by_part.c_str());
  return received == acked ? 0 : 1;
}
