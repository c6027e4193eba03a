#include "relay/web/dashboard.h"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "kep/base/text.h"
#include "relay/web/pages.h"

namespace kep::relayd::web {
namespace {

// A ref as one path segment (refs like PROJECT:<id> keep their colon).
std::string pathSegment(std::string_view s) { return text::percentEncode(s, ":"); }

// Tables scroll sideways inside their box on a narrow screen; the page itself never does.
constexpr std::string_view kStyle = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 0 auto; padding: .5em 1em 2em; max-width: 80em; color: #222; }
h1 { font-size: 1.3em; margin: .6em 0 .2em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .4em; }
.sub, .empty, .age { color: #666; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3em .6em .3em 0; border-bottom: 1px solid #e4e4e4; vertical-align: top; }
th { font-weight: 600; white-space: nowrap; }
td.note { white-space: pre-wrap; word-break: break-word; }
.on { color: #176f2c; } .off { color: #8a5a00; } .bad { color: #a11; }
a { color: #1a55b5; }
)";

std::string when(Millis at, Millis now) {
  if (at <= 0) return "<span class=\"empty\">never</span>";
  const std::string iso = text::rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
  const long long secs = (now - at) / 1000;
  std::string ago;
  if (secs < 5) ago = "just now";
  else if (secs < 90) ago = fmt::format("{} s ago", secs);
  else if (secs < 90 * 60) ago = fmt::format("{} min ago", secs / 60);
  else if (secs < 48 * 3600) ago = fmt::format("{} h ago", secs / 3600);
  else ago = fmt::format("{} days ago", secs / 86400);
  return fmt::format("<time datetime=\"{}\" title=\"{}\">{}</time>", escape(iso), escape(iso), ago);
}

std::string shell(const Dashboard& d, std::string_view title, std::string_view body) {
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="refresh" content="{}">
<title>{} · kep relay</title>
<style>{}</style>
</head>
<body>
<p class="sub">{} · signed in as {}</p>
{}
</body>
</html>
)",
                     kDashboardRefreshSeconds, escape(title), kStyle, escape(d.org_name), escape(d.person), body);
}

std::string refCell(const Dashboard& d, std::string_view ref, bool with_page) {
  std::string out;
  const std::string link = linearLink(d, ref);
  if (link.empty()) out = escape(ref);
  else out = fmt::format("<a href=\"{}\">{}</a>", escape(link), escape(ref));
  if (with_page) out += fmt::format(" <a class=\"sub\" href=\"/dashboard/jobs/{}\">details</a>", escape(pathSegment(ref)));
  return out;
}

std::string table(std::string_view head, const std::string& rows, std::string_view empty) {
  if (rows.empty()) return fmt::format("<p class=\"empty\">{}</p>\n", empty);
  return fmt::format("<div class=\"scroll\"><table>\n<thead><tr>{}</tr></thead>\n<tbody>\n{}</tbody>\n</table></div>\n", head,
                     rows);
}

std::string jobRows(const Dashboard& d, bool with_page) {
  std::string rows;
  auto it = std::back_inserter(rows);
  for (const auto& j : d.jobs) {
    std::string blocked;
    for (const auto& b : j.blocked_by) blocked += (blocked.empty() ? "" : ", ") + refCell(d, b, false);
    fmt::format_to(it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"note\">{}</td><td>{}</td><td>{}</td></tr>\n",
                   refCell(d, j.ref, with_page), escape(j.status), escape(j.stage), blocked, escape(j.note),
                   escape(j.machine), when(j.updated, d.now));
  }
  return table("<th>ref</th><th>status</th><th>stage</th><th>blocked by</th><th>note</th><th>machine</th><th>updated</th>",
               rows, "No machine reports a job.");
}

std::string leaseRows(const Dashboard& d) {
  std::string rows;
  for (const auto& l : d.leases) {
    rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", refCell(d, l.ref, true), escape(l.holder),
                        when(l.granted, d.now));
  }
  return table("<th>ref</th><th>held by</th><th>since</th>", rows, "No leases.");
}

std::string installState(const Dashboard& d) {
  if (d.installed) {
    return fmt::format("<p>The kep app is <b class=\"on\">installed</b> in {} (since {}).</p>\n", escape(d.org_name),
                       when(d.installed_at, d.now));
  }
  return fmt::format("<p>The kep app is <b class=\"bad\">not installed</b> in {}: no delegation reaches a machine. An admin "
                     "installs it again at <a href=\"{}\">{}</a>.</p>\n",
                     escape(d.org_name), escape(d.install_url), escape(d.install_url));
}

}  // namespace

std::string linearLink(const Dashboard& d, std::string_view ref) {
  if (d.linear_url.empty() || d.org_url_key.empty()) return {};
  const std::string base = d.linear_url + "/" + pathSegment(d.org_url_key);
  if (text::startsWith(ref, "PROJECT:") && ref.size() > 8) return base + "/project/" + pathSegment(ref.substr(8));
  // An issue identifier: a team key, a dash, a number.
  const auto dash = ref.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == ref.size()) return {};
  for (char c : ref.substr(dash + 1)) {
    if (c < '0' || c > '9') return {};
  }
  if (!text::isPlainIdentifier(ref.substr(0, dash))) return {};
  return base + "/issue/" + pathSegment(ref);
}

std::string dashboard(const Dashboard& d) {
  std::string body = "<h1>kep relay</h1>\n" + installState(d);
  auto it = std::back_inserter(body);

  std::string rows;
  for (const auto& m : d.machines) {
    fmt::format_to(std::back_inserter(rows),
                   "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td><span class=\"{}\">{}</span> {}</td><td>{}</td></tr>\n",
                   m.name.empty() ? "<span class=\"empty\">(no hello yet)</span>" : escape(m.name), escape(m.person),
                   escape(m.repo), escape(m.version), m.online ? "on" : "off", m.online ? "online" : "offline",
                   when(m.last_seen, d.now), m.running);
  }
  fmt::format_to(it, "<h2>Machines ({})</h2>\n{}", d.machines.size(),
                 table("<th>name</th><th>person</th><th>repository</th><th>version</th><th>last seen</th><th>running</th>",
                       rows, "No machine is signed in."));
  fmt::format_to(it, "<h2>Jobs ({})</h2>\n{}", d.jobs.size(), jobRows(d, true));
  fmt::format_to(it, "<h2>Leases ({})</h2>\n{}", d.leases.size(), leaseRows(d));

  rows.clear();
  for (const auto& w : d.deliveries) {
    fmt::format_to(std::back_inserter(rows), "<tr><td>{}</td><td>{}</td><td>{} {}</td><td>{}</td></tr>\n",
                   when(w.received, d.now), escape(w.source), escape(w.kind), escape(w.action), escape(w.outcome));
  }
  fmt::format_to(it, "<h2>Webhook deliveries (last {})</h2>\n{}", d.deliveries.size(),
                 table("<th>received</th><th>from</th><th>what</th><th>became</th>", rows, "No webhook delivery yet."));
  return shell(d, "Dashboard", body);
}

std::string jobPage(const Dashboard& d, std::string_view ref) {
  std::string body = fmt::format("<p><a href=\"/dashboard\">← dashboard</a></p>\n<h1>{}</h1>\n", refCell(d, ref, false));
  if (d.jobs.empty()) {
    body += fmt::format("<p class=\"empty\">No machine has reported {} yet. This page refreshes itself.</p>\n", escape(ref));
  } else {
    body += jobRows(d, false);
  }
  body += "<h2>Lease</h2>\n";
  if (d.leases.empty()) {
    body += "<p class=\"empty\">Nobody holds it.</p>\n";
  } else {
    for (const auto& l : d.leases) {
      body += fmt::format("<p>Held by {} since {}.</p>\n", escape(l.holder), when(l.granted, d.now));
    }
  }
  return shell(d, std::string(ref), body);
}

}  // namespace kep::relayd::web
