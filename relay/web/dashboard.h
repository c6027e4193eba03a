#pragma once

// The dashboard people of an organization look at: their machines, the jobs those report,
// leases, recent webhook deliveries and the app's install state; and one job's own page, the
// one an agent session in Linear links to. Plain records in, a whole HTML page out: every text
// in the records came from machines or Linear and is escaped here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kep::relayd::web {

using Millis = std::int64_t;  // since the Unix epoch

struct DashMachine {
  std::string name, person, repo, version;
  Millis last_seen = 0;
  bool online = false;
  int running = 0;  // jobs its last report says are running
};

struct DashJob {
  std::string ref, status, stage, note, machine;
  std::vector<std::string> blocked_by;
  Millis updated = 0;
};

struct DashLease {
  std::string ref, holder;
  Millis granted = 0;
};

struct DashDelivery {
  std::string source, kind, action, outcome;
  Millis received = 0;
};

struct Dashboard {
  std::string org_name, org_url_key, person;
  std::string linear_url;  // where Linear's pages are (https://linear.app)
  bool installed = false;
  Millis installed_at = 0;  // 0: never installed
  std::string install_url;
  std::vector<DashMachine> machines;
  std::vector<DashJob> jobs;  // newest first
  std::vector<DashLease> leases;
  std::vector<DashDelivery> deliveries;  // newest first
  Millis now = 0;
};

// Refreshes itself every this many seconds (a meta refresh: no script).
inline constexpr int kDashboardRefreshSeconds = 10;

std::string dashboard(const Dashboard& d);
// One job: d.jobs and d.leases hold only what concerns `ref`.
std::string jobPage(const Dashboard& d, std::string_view ref);

// The Linear page of a ref ("VEL-12" → <linear>/<key>/issue/VEL-12, "PROJECT:<id>" → the
// project); empty when the ref is neither.
std::string linearLink(const Dashboard& d, std::string_view ref);

}  // namespace kep::relayd::web
