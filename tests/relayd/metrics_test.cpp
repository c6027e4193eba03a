// /metrics: what it counts after known traffic (each count moves by exactly what the test did),
// who may read it, and the pieces under it (route patterns, address ranges, counters).

#include <future>
#include <thread>

#include "kep/base/text.h"
#include "relay/config/settings.h"
#include "relay/service/metrics.h"
#include "relay/service/service.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

using Series = std::map<std::string, double>;

// "name{labels} value" lines into a map; comments skipped.
Series parseExposition(const std::string& body) {
  // Splits each sample at its last space, so the labels stay in the key:
  // `kep_relay_requests_total{route="/v1/me",method="GET",status="200"} 2` becomes that whole name
  // with the value 2.0. Comment lines and blank lines are skipped.
  Series out;
  for (const auto& line : text::split(body, "\n")) {
    if (line.empty() || line.front() == '#') continue;
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// A series missing from a scrape reads as 0, so a counter that first appears after the traffic
// still gives the right delta.
double at(const Series& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? 0 : it->second;
}

// Labels come from a fixed table of route patterns, so the number of series stays bounded whatever
// paths clients send.
TEST(MetricsUnits, RequestsAreCountedByRoutePatternNeverByRawPath) {
  // Paths that end before their parameter ("/v1/leases/"), extra segments after an exact route,
  // and paths without a leading slash all fall to "other"; anything under /v1/linear/mcp collapses
  // to that one route.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"/dashboard", "/dashboard"},
      {"/dashboard/jobs/VEL-1", "/dashboard/jobs/{ref}"},
      {"/dashboard/jobs/", "other"},
      {"/v1/me", "/v1/me"},
      {"/v1/me/extra", "other"},
      {"/v1/leases/VEL-12", "/v1/leases/{ref}"},
      {"/v1/leases/", "other"},
      {"/v1/dispatch/PROJECT:abc", "/v1/dispatch/{ref}"},
      {"/v1/linear/mcp", "/v1/linear/mcp"},
      {"/v1/linear/mcp/sse/0123456789abcdef", "/v1/linear/mcp"},
      {"/webhooks/github/acme/app", "/webhooks/github/{owner}/{name}"},
      {"/webhooks/github/acme", "other"},
      {"/device", "/device"},
      {"/sandbox/anything", "other"},
      {"", "other"},
      {"no-slash", "other"},
  };
  for (const auto& [path, want] : cases) {
    // routeOf gives an index into kRoutes, and the test compares the pattern string found there.
    EXPECT_EQ(service::kRoutes[service::routeOf(path)], want) << path;
  }
}

TEST(MetricsUnits, AddressRangesMatchAddressesAndCidrsOfBothFamilies) {
  // A single bad entry ("/0x") makes the whole list fail to parse; the other ranges are not kept.
  auto ranges = config::parseAddressRanges("127.0.0.0/8, ::1,10.1.0.0/16,192.168.7.9,2001:db8::/32,0.0.0.0/0x");
  EXPECT_FALSE(ranges.has_value()) << "a bad prefix spoils the list";
  ranges = config::parseAddressRanges("127.0.0.0/8, ::1,10.1.0.0/16,192.168.7.9,2001:db8::/32,172.16.0.0/12");
  ASSERT_TRUE(ranges.has_value());
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.1.2", true},        {"128.0.0.1", false},
      {"::1", true},              {"::2", false},               {"::ffff:127.0.0.1", true},
      {"10.1.200.3", true},       {"10.2.0.1", false},          {"192.168.7.9", true},
      {"192.168.7.10", false},    {"2001:db8:1::5", true},      {"2001:db9::1", false},
      {"172.31.255.255", true},   {"172.32.0.0", false},        {"", false},
      {"not-an-address", false},  {"127.0.0.1:80", false},      {"::ffff:10.1.0.1", true},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(config::inRanges(*ranges, addr), want) << addr;

  // A zero-length prefix of each family matches every address of that family.
  auto all = config::parseAddressRanges("0.0.0.0/0,::/0");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(config::inRanges(*all, "8.8.8.8"));
  EXPECT_TRUE(config::inRanges(*all, "2001:db8::1"));

  // Each of these entries is refused: an empty list, a trailing comma, a prefix past 32 or 128, a
  // signed or empty prefix, a host name, an octet over 255, and a second slash.
  for (const char* bad : {"", "127.0.0.1,", "127.0.0.1/33", "::1/129", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/",
                          "localhost", "300.1.1.1", "10.0.0.0/8/8"}) {
    std::string which;
    EXPECT_FALSE(config::parseAddressRanges(bad, &which).has_value()) << bad;
  }
}

TEST(MetricsUnits, ABadAllowListStopsTheRelayFromStartingWithOneLine) {
  std::map<std::string, std::string> env = {{"KEP_RELAY_PUBLIC_URL", "https://relay.example"},
                                            {"KEP_RELAY_DATA_DIR", "/tmp/kep-relay-metrics-test"},
                                            {"LINEAR_CLIENT_ID", "id"},
                                            {"LINEAR_CLIENT_SECRET", "secret"},
                                            {"LINEAR_WEBHOOK_SECRET", "hook"}};
  auto load = [&] {
    // Stands in for the environment: a key that is not in the map reads as unset.
    return config::load([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }, {}, config::Need::Serve);
  };
  auto fine = load();
  ASSERT_TRUE(fine.has_value());
  // Without KEP_RELAY_METRICS_ALLOW, only IPv4 and IPv6 loopback may read /metrics.
  EXPECT_EQ(fine->metrics_allow, "127.0.0.0/8,::1");
  env["KEP_RELAY_METRICS_ALLOW"] = "10.0.0.0/8, 192.168.1.300";
  auto bad = load();
  ASSERT_FALSE(bad.has_value());
  ASSERT_EQ(bad.error().size(), 1u);
  EXPECT_EQ(bad.error()[0],
            "KEP_RELAY_METRICS_ALLOW: \"192.168.1.300\" is not an address or CIDR range (like 127.0.0.0/8 or ::1)");
}

TEST(MetricsUnits, CountersLoseNothingUnderConcurrencyAndOverflowIntoOther) {
  service::KeyedCounter c;
  // 4 threads × 6000 adds spread over keys 200 to 229 give 24000 adds in all and 800 for each key.
  constexpr int kThreads = 4, kEach = 6000, kKeys = 30;  // more keys than slots
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) c.add(200 + i % kKeys);
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  int keys = 0;
  bool other = false;
  c.each([&](int key, std::uint64_t n) {
    total += n;
    ++keys;
    // A key that got its own slot must show all 800 of its adds, so a key is never split between
    // its slot and the overflow; -1 is the overflow entry, and its count is not checked on its
    // own.
    if (key == -1) other = true;
    else EXPECT_EQ(n, static_cast<std::uint64_t>(kThreads * kEach / kKeys)) << key;
  });
  // The sum over all entries equals every add made, so no increment was lost between threads or
  // into the overflow.
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kEach));
  // The overflow entry is among the kSlots entries reported.
  EXPECT_EQ(keys, service::KeyedCounter::kSlots);
  EXPECT_TRUE(other);
}

TEST(MetricsUnits, LinearProxyLatencyIsAHistogramAndItsErrorsAreCountedByStatus) {
  service::Metrics m;
  using std::chrono::milliseconds;
  // Samples of 30ms, 2s, 40s and 10ms, with statuses 200, 502, 0 (no response) and 401.
  m.linearProxy(milliseconds(30), 200);
  m.linearProxy(milliseconds(2000), 502);
  m.linearProxy(milliseconds(40000), 0);
  m.linearProxy(milliseconds(10), 401);
  Series s = parseExposition(m.render({}));
  // Buckets are cumulative: le=0.025 holds only the 10ms sample, le=0.05 adds 30ms, le=2.5 adds
  // 2s, and only +Inf holds the 40s sample.
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_bucket{le=\"0.025\"}"), 1);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_bucket{le=\"0.05\"}"), 2);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_bucket{le=\"1\"}"), 2);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_bucket{le=\"2.5\"}"), 3);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_bucket{le=\"30\"}"), 3);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_bucket{le=\"+Inf\"}"), 4);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_seconds_count"), 4);
  // 0.03 + 2 + 40 + 0.01 = 42.04 seconds.
  EXPECT_NEAR(at(s, "kep_relay_linear_proxy_seconds_sum"), 42.04, 1e-6);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_errors_total{status=\"502\"}"), 1);
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_errors_total{status=\"401\"}"), 1);
  // Status 0 is labelled "none"; a 200 is not an error and has no series.
  EXPECT_EQ(at(s, "kep_relay_linear_proxy_errors_total{status=\"none\"}"), 1);
  EXPECT_EQ(s.count("kep_relay_linear_proxy_errors_total{status=\"200\"}"), 0u);
  // Gauges the store could not give are left out, not shown as 0.
  EXPECT_EQ(s.count("kep_relay_leases_held"), 0u);
}

class MetricsHttp : public RelayWorld {
 protected:
  // Every scrape checks the status and the Prometheus text content type, and keeps the raw body in
  // last_ for failure messages and for the checks that nothing leaks into labels.
  Series scrape() {
    Reply r = get("/metrics");
    EXPECT_EQ(r.status, 200) << r.raw;
    auto type = r.headers.find("Content-Type");
    EXPECT_TRUE(type != r.headers.end() && text::startsWith(type->second, "text/plain; version=0.0.4")) << r.raw;
    last_ = r.raw;
    return parseExposition(r.raw);
  }
  std::string last_;
};

TEST_F(MetricsHttp, CountsMoveByExactlyWhatHappened) {
  install(bob());
  const std::string token = signIn(bob());
  hello(token, "acme/app", "box-a", "VEL");
  linear_->addIssue("i-1", "VEL-1", "VEL");

  // Counts are compared to this snapshot, so sign-in, hello and install traffic before it, and the
  // scrapes themselves, do not upset the deltas checked.
  const Series before = scrape();
  auto delta = [&](const Series& now, const std::string& name) { return at(now, name) - at(before, name); };

  // Requests, by route pattern, method and status.
  EXPECT_EQ(call("GET", "/v1/me", token).status, 200);
  EXPECT_EQ(call("GET", "/v1/me", token).status, 200);
  // A well-formed but unknown 64-character token is answered 401 and counted under the same route.
  EXPECT_EQ(call("GET", "/v1/me", std::string(64, 'f')).status, 401);
  // The lease on VEL-99 is claimed and released again, so it does not add to the leases held at
  // the end.
  EXPECT_EQ(call("POST", "/v1/leases/VEL-99", token, "{}").status, 200);
  EXPECT_EQ(call("DELETE", "/v1/leases/VEL-99", token).status, 200);
  EXPECT_EQ(get("/no/such/page").status, 404);

  // A poll held until an event arrives: one held poll, then an event appended and delivered.
  auto poll = std::async(std::launch::async, [&] { return call("GET", "/v1/events?after=0", token); });
  // Waits until the held-polls gauge shows exactly this poll before the webhook arrives; otherwise
  // the event could be fetched without a hold.
  ASSERT_TRUE(waitUntil([&] { return at(scrape(), "kep_relay_held_polls") == 1; })) << last_;
  // A delegation by webhook: appended to the machine's stream, which wakes the poll.
  const json created = sessionCreated("s-1", "i-1", "VEL-1", "VEL");
  ASSERT_EQ(linearHook(created).status, 200);
  Reply got = poll.get();
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body["events"].size(), 1u);
  // The same delivery again, and one with a wrong signature.
  ASSERT_EQ(linearHook(created).status, 200);
  ASSERT_EQ(linearHook(sessionCreated("s-9", "i-1", "VEL-1", "VEL"), std::string(64, '0')).status, 401);

  const Series after = scrape();
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/v1/me",method="GET",status="200"})"), 2);
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/v1/me",method="GET",status="401"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/v1/leases/{ref}",method="POST",status="200"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/v1/leases/{ref}",method="DELETE",status="200"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="other",method="GET",status="404"})"), 1);
  // The events request counts once, under its path without the query string.
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/v1/events",method="GET",status="200"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/webhooks/linear",method="POST",status="200"})"), 2);
  EXPECT_EQ(delta(after, R"(kep_relay_requests_total{route="/webhooks/linear",method="POST",status="401"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_events_appended_total{kind="delegated"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_events_delivered_total{kind="delegated"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_webhook_deliveries_total{source="linear",outcome="delegated"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_webhook_deliveries_total{source="linear",outcome="duplicate"})"), 1);
  EXPECT_EQ(delta(after, R"(kep_relay_webhook_deliveries_total{source="linear",outcome="refused"})"), 1);
  EXPECT_EQ(at(after, "kep_relay_held_polls"), 0);
  // Of the two leases, VEL-99 was released and the delegation holds VEL-1, so one is held.
  EXPECT_EQ(at(after, "kep_relay_leases_held"), 1);  // VEL-1, the delegation's
  EXPECT_EQ(at(after, "kep_relay_machines_online"), 1);
  // No ref, token or raw path ever becomes a label.
  EXPECT_EQ(last_.find("VEL-"), std::string::npos);
  EXPECT_EQ(last_.find(token), std::string::npos);
  EXPECT_EQ(last_.find("/no/such"), std::string::npos);

  // The app's token refreshed after Linear's 401, then a refresh Linear refuses. The relay's
  // own calls after each webhook (the session's link) land first, so they refresh nothing.
  ASSERT_TRUE(waitUntil([&] { return linear_->sessionUpdates().size() == 1; }));
  // With the access token expired, the next webhook's Linear call gets a 401 and the relay
  // refreshes once, successfully.
  linear_->expireAccessTokens();
  linear_->addIssue("i-2", "VEL-2", "VEL");
  ASSERT_EQ(linearHook(sessionCreated("s-2", "i-2", "VEL-2", "VEL")).status, 200);
  Series refreshed = scrape();
  EXPECT_EQ(delta(refreshed, "kep_relay_token_refreshes_total"), 1);
  EXPECT_EQ(delta(refreshed, "kep_relay_token_refresh_failures_total"), 0);
  ASSERT_TRUE(waitUntil([&] { return linear_->sessionUpdates().size() == 2; }));
  linear_->expireAccessTokens();
  linear_->refuseRefreshes(true);
  linear_->addIssue("i-3", "VEL-3", "VEL");
  ASSERT_EQ(linearHook(sessionCreated("s-3", "i-3", "VEL-3", "VEL")).status, 200);
  Series refused = scrape();
  // The refused refresh still counts in refreshes_total, which reaches 2 over the baseline, and
  // adds 1 to the failures.
  EXPECT_EQ(delta(refused, "kep_relay_token_refreshes_total"), 2);
  EXPECT_EQ(delta(refused, "kep_relay_token_refresh_failures_total"), 1);
}

TEST_F(MetricsHttp, OnlyAllowedAddressesMayReadIt) {
  // Loopback by default; a client a proxy names from outside is not loopback.
  EXPECT_EQ(get("/metrics").status, 200);
  // The test connects over loopback, yet a proxy header naming an outside client is judged as that
  // client and refused.
  EXPECT_EQ(get("/metrics", {{"X-Forwarded-For", "203.0.113.9"}}).status, 403);
  // A list that begins with loopback but also names an outside address is refused.
  EXPECT_EQ(get("/metrics", {{"X-Forwarded-For", "127.0.0.1, 203.0.113.9"}}).status, 403);
  // The standard Forwarded header with a quoted, bracketed IPv6 address and a port is read too.
  EXPECT_EQ(get("/metrics", {{"Forwarded", "for=\"[2001:db8::1]:4711\""}}).status, 403);
  EXPECT_EQ(get("/metrics", {{"X-Forwarded-For", "127.0.0.5"}}).status, 200);

  struct Case {
    const char* allow;
    int status;
  };
  for (const auto& c : {Case{"127.0.0.2/32", 403}, Case{"10.0.0.0/8,::1", 403}, Case{"10.0.0.0/8, 127.0.0.1", 200},
                        Case{"0.0.0.0/0", 200}}) {
    SCOPED_TRACE(c.allow);
    // The allow list is read when the relay starts, so each case restarts it with the new setting.
    stop();
    cfg_.metrics_allow = c.allow;
    start();
    Reply r = get("/metrics");
    EXPECT_EQ(r.status, c.status) << r.raw;
    // A refused scrape must not carry the metrics in its body.
    EXPECT_EQ(r.raw.find("kep_relay_requests_total") != std::string::npos, c.status == 200);
  }
}

}  // namespace
}  // namespace kep::relayd::testing
