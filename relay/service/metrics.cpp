#include "relay/service/metrics.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace kep::relayd::service {
namespace {

constexpr std::size_t indexOf(std::string_view pattern) {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRoutes[i] == pattern) return i;
  }
  return kOtherRoute;
}

template <std::size_t N>
std::size_t nameIndex(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (names[i] == name) return i;
  }
  return N - 1;  // "other"
}

std::size_t methodIndex(std::string_view m) {
  if (m == "GET") return 0;
  if (m == "POST") return 1;
  if (m == "DELETE") return 2;
  return 3;
}
constexpr std::array<std::string_view, 4> kMethodNames = {"GET", "POST", "DELETE", "other"};

std::string statusLabel(int key) {
  if (key < 0) return "other";
  if (key == 0) return "none";
  return std::to_string(key);
}

// A number as Prometheus reads it: integers without a fraction.
std::string number(double v) { return fmt::format("{}", v); }

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::size_t routeOf(std::string_view path) {
  std::vector<std::string_view> seg;
  if (path.empty() || path.front() != '/') return kOtherRoute;
  if (path == "/") return indexOf("/");
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    seg.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  const std::size_t n = seg.size();
  for (std::string_view exact : {"/healthz", "/metrics", "/device", "/linear/install", "/linear/callback",
                                 "/webhooks/linear", "/dashboard", "/v1/device", "/v1/device/token", "/v1/me",
                                 "/v1/hello", "/v1/logout", "/v1/events", "/v1/repos", "/v1/status",
                                 "/v1/linear/setup", "/v1/linear/graphql"}) {
    if (path == exact) return indexOf(exact);
  }
  if (n == 4 && seg[0] == "webhooks" && seg[1] == "github") return indexOf("/webhooks/github/{owner}/{name}");
  if (n == 3 && seg[0] == "dashboard" && seg[1] == "jobs" && !seg[2].empty()) return indexOf("/dashboard/jobs/{ref}");
  if (n == 3 && seg[0] == "v1" && seg[1] == "leases" && !seg[2].empty()) return indexOf("/v1/leases/{ref}");
  if (n == 3 && seg[0] == "v1" && seg[1] == "dispatch" && !seg[2].empty()) return indexOf("/v1/dispatch/{ref}");
  if (n >= 3 && seg[0] == "v1" && seg[1] == "linear" && seg[2] == "mcp") return indexOf("/v1/linear/mcp");
  return kOtherRoute;
}

void KeyedCounter::add(int key) {
  const int stored = key < 0 ? 1 : key + kBias;
  for (int i = 0; i + 1 < kSlots; ++i) {
    Slot& s = slots_[static_cast<std::size_t>(i)];
    int k = s.key.load(std::memory_order_acquire);
    if (k == 0) {
      int expected = 0;
      // Another thread may take the free slot first, for this key or another: look again.
      if (s.key.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) k = stored;
      else k = expected;
    }
    if (k == stored) {
      s.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  Slot& last = slots_.back();
  int expected = 0;
  last.key.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  last.count.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::observe(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (secs <= kBounds[i]) buckets_[i].fetch_add(1, std::memory_order_relaxed);
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_micros_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count() / 1000)), std::memory_order_relaxed);
}

void Histogram::write(std::string& out, std::string_view name) const {
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    fmt::format_to(it, "{}_bucket{{le=\"{}\"}} {}\n", name, number(kBounds[i]), buckets_[i].load(std::memory_order_relaxed));
  }
  const auto count = count_.load(std::memory_order_relaxed);
  fmt::format_to(it, "{}_bucket{{le=\"+Inf\"}} {}\n", name, count);
  fmt::format_to(it, "{}_sum {}\n", name, number(static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6));
  fmt::format_to(it, "{}_count {}\n", name, count);
}

void Metrics::request(std::size_t route, std::string_view method, int status) {
  requests_[std::min(route, kOtherRoute)][methodIndex(method)].add(status);
}

void Metrics::eventAppended(std::string_view kind) { appended_[nameIndex(kKinds, kind)].fetch_add(1, std::memory_order_relaxed); }

void Metrics::eventDelivered(std::string_view kind) {
  delivered_[nameIndex(kKinds, kind)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::webhook(std::string_view source, std::string_view outcome) {
  const std::size_t s = source == "github" ? 1 : 0;
  auto end = outcome.find_first_of(" :");
  webhooks_[s][nameIndex(kOutcomes, outcome.substr(0, end))].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::tokenRefresh(bool ok) {
  refreshes_.fetch_add(1, std::memory_order_relaxed);
  if (!ok) refresh_failures_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::linearProxy(std::chrono::nanoseconds took, int status) {
  proxy_latency_.observe(took);
  if (status == 0 || status >= 400) proxy_errors_.add(status);
}

std::string Metrics::render(const Gauges& g) const {
  std::string out;
  out.reserve(8192);
  auto it = std::back_inserter(out);

  header(out, "kep_relay_requests_total", "counter", "HTTP requests answered, by route pattern, method and status.");
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    for (std::size_t m = 0; m < kMethods; ++m) {
      requests_[r][m].each([&](int status, std::uint64_t n) {
        fmt::format_to(it, "kep_relay_requests_total{{route=\"{}\",method=\"{}\",status=\"{}\"}} {}\n", kRoutes[r],
                       kMethodNames[m], statusLabel(status), n);
      });
    }
  }
  header(out, "kep_relay_held_polls", "gauge", "Event polls waiting for news now.");
  fmt::format_to(it, "kep_relay_held_polls {}\n", g.held_polls);

  header(out, "kep_relay_events_appended_total", "counter", "Events written to machines' streams, by kind.");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    fmt::format_to(it, "kep_relay_events_appended_total{{kind=\"{}\"}} {}\n", kKinds[k], appended_[k].load(std::memory_order_relaxed));
  }
  header(out, "kep_relay_events_delivered_total", "counter", "Events handed to machines in poll answers, by kind.");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    fmt::format_to(it, "kep_relay_events_delivered_total{{kind=\"{}\"}} {}\n", kKinds[k], delivered_[k].load(std::memory_order_relaxed));
  }

  header(out, "kep_relay_webhook_deliveries_total", "counter", "Webhook deliveries received, by source and what they became.");
  for (std::size_t s = 0; s < kSources.size(); ++s) {
    for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
      const auto n = webhooks_[s][o].load(std::memory_order_relaxed);
      if (n == 0) continue;
      fmt::format_to(it, "kep_relay_webhook_deliveries_total{{source=\"{}\",outcome=\"{}\"}} {}\n", kSources[s], kOutcomes[o], n);
    }
  }

  header(out, "kep_relay_linear_proxy_seconds", "histogram", "Time until Linear answered a call passed on for a machine.");
  proxy_latency_.write(out, "kep_relay_linear_proxy_seconds");
  header(out, "kep_relay_linear_proxy_errors_total", "counter", "Calls passed on to Linear that failed, by Linear's status (none: no answer).");
  proxy_errors_.each([&](int status, std::uint64_t n) {
    fmt::format_to(it, "kep_relay_linear_proxy_errors_total{{status=\"{}\"}} {}\n", statusLabel(status), n);
  });

  if (g.leases >= 0) {
    header(out, "kep_relay_leases_held", "gauge", "Leases held by machines now.");
    fmt::format_to(it, "kep_relay_leases_held {}\n", g.leases);
  }
  if (g.machines_online >= 0) {
    header(out, "kep_relay_machines_online", "gauge", "Machines that polled in the last 90 seconds.");
    fmt::format_to(it, "kep_relay_machines_online {}\n", g.machines_online);
  }

  header(out, "kep_relay_token_refreshes_total", "counter", "Refreshes of the app's Linear tokens asked for.");
  fmt::format_to(it, "kep_relay_token_refreshes_total {}\n", refreshes_.load(std::memory_order_relaxed));
  header(out, "kep_relay_token_refresh_failures_total", "counter", "Refreshes of the app's Linear tokens that failed.");
  fmt::format_to(it, "kep_relay_token_refresh_failures_total {}\n", refresh_failures_.load(std::memory_order_relaxed));
  return out;
}

}  // namespace kep::relayd::service
