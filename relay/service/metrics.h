#pragma once

// What an operator scrapes from /metrics: counters kept in atomics (a request costs a few
// relaxed increments, no lock), written out in Prometheus's text format. Labels come from
// fixed lists (route patterns, event kinds, outcomes) or a small table of status codes, never
// from raw paths, refs or tokens, so the series stay few whatever the traffic.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kep::relayd::service {

// The route pattern a request was for ("/v1/leases/{ref}"), its index in kRoutes; kOtherRoute
// for paths the relay does not serve itself.
inline constexpr std::array<std::string_view, 24> kRoutes = {
    "/",
    "/healthz",
    "/metrics",
    "/device",
    "/linear/install",
    "/linear/callback",
    "/webhooks/linear",
    "/webhooks/github/{owner}/{name}",
    "/dashboard",
    "/dashboard/jobs/{ref}",
    "/v1/device",
    "/v1/device/token",
    "/v1/me",
    "/v1/hello",
    "/v1/logout",
    "/v1/events",
    "/v1/repos",
    "/v1/status",
    "/v1/leases/{ref}",
    "/v1/dispatch/{ref}",
    "/v1/linear/setup",
    "/v1/linear/graphql",
    "/v1/linear/mcp",
    "other",
};
inline constexpr std::size_t kOtherRoute = kRoutes.size() - 1;
std::size_t routeOf(std::string_view path);

// Counts by a small integer key (an HTTP status, 0 or more), lock-free: each key takes a slot
// the first time it is seen; keys beyond the slots are counted under the last one (key -1).
class KeyedCounter {
 public:
  static constexpr int kSlots = 24;
  void add(int key);
  template <class F>
  void each(F&& f) const {
    for (const auto& s : slots_) {
      const int k = s.key.load(std::memory_order_acquire);
      if (k == 0) continue;
      f(k - kBias, s.count.load(std::memory_order_relaxed));
    }
  }

 private:
  static constexpr int kBias = 2;  // stored keys are key + 2, so 0 can mean a free slot
  struct Slot {
    std::atomic<int> key{0};
    std::atomic<std::uint64_t> count{0};
  };
  std::array<Slot, kSlots> slots_;
};

// Cumulative buckets of seconds, as Prometheus's histograms count them.
class Histogram {
 public:
  static constexpr std::array<double, 10> kBounds = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  void observe(std::chrono::nanoseconds d);
  void write(std::string& out, std::string_view name) const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_micros_{0};
};

// The gauges read from the store and the hub when scraped; -1: the store could not say, and
// the series is left out rather than shown as 0.
struct Gauges {
  std::size_t held_polls = 0;
  std::int64_t leases = -1;
  std::int64_t machines_online = -1;
};

class Metrics {
 public:
  // Event kinds and webhook outcomes counted by name; anything else is "other".
  static constexpr std::array<std::string_view, 6> kKinds = {"delegated", "prompted", "commented",
                                                             "project_planned", "merged", "other"};
  static constexpr std::array<std::string_view, 2> kSources = {"linear", "github"};
  static constexpr std::array<std::string_view, 14> kOutcomes = {
      "delegated", "waiting",  "unresolved", "prompted", "commented", "project_planned", "merged",
      "verified",  "uninstalled", "ignored", "duplicate", "refused",  "failed",          "other"};

  void request(std::size_t route, std::string_view method, int status);
  void eventAppended(std::string_view kind);
  void eventDelivered(std::string_view kind);
  // source: "linear" or "github"; outcome: what the delivery became ("delegated VEL-1 to …",
  // "refused", "duplicate"): its first word names the series.
  void webhook(std::string_view source, std::string_view outcome);
  void tokenRefresh(bool ok);
  // One call to Linear passed on for a machine (GraphQL, the tool server, set-up): how long it
  // took until Linear's answer began, and Linear's status (0: no answer at all). A status of
  // 400 or more, or none, is also counted as an error by status.
  void linearProxy(std::chrono::nanoseconds took, int status);

  // The whole exposition, with the gauges of the moment.
  std::string render(const Gauges& g) const;

 private:
  static constexpr std::size_t kMethods = 4;  // GET, POST, DELETE, other
  std::array<std::array<KeyedCounter, kMethods>, kRoutes.size()> requests_;
  std::array<std::atomic<std::uint64_t>, kKinds.size()> appended_{};
  std::array<std::atomic<std::uint64_t>, kKinds.size()> delivered_{};
  std::array<std::array<std::atomic<std::uint64_t>, kOutcomes.size()>, kSources.size()> webhooks_{};
  std::atomic<std::uint64_t> refreshes_{0}, refresh_failures_{0};
  Histogram proxy_latency_;
  KeyedCounter proxy_errors_;
};

}  // namespace kep::relayd::service
