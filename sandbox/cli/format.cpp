// How `show` and `jobs` lay out what the sandbox returns.

#include <sstream>

#include "sandbox/cli/cli.h"

namespace kep::sandbox::cli {
namespace {

using nlohmann::json;

std::string s(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string joined(const json& j, const char* key) {
  std::string out;
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
  for (const auto& v : j[key]) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += v.get<std::string>();
  }
  return out;
}

// Every line of a multi-line text, indented.
void indented(std::ostringstream& out, const std::string& text, const std::string& pad) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out << pad << line << "\n";
}

std::string activityLine(const json& content) {
  const std::string type = s(content, "type");
  if (type == "action") {
    std::string line = "action: " + s(content, "action");
    if (!s(content, "parameter").empty()) line += " " + s(content, "parameter");
    return line;
  }
  return type + ": " + s(content, "body");
}

}  // namespace

std::string FormatIssue(const json& issue) {
  std::ostringstream out;
  out << s(issue, "identifier") << "  " << s(issue, "title") << "\n";
  out << "State:       " << s(issue, "state") << "\n";
  const std::string labels = joined(issue, "labels");
  out << "Labels:      " << (labels.empty() ? "(none)" : labels) << "\n";
  if (!joined(issue, "blockedBy").empty()) out << "Blocked by:  " << joined(issue, "blockedBy") << "\n";
  if (!joined(issue, "blocks").empty()) out << "Blocks:      " << joined(issue, "blocks") << "\n";
  out << "URL:         " << s(issue, "url") << "\n";
  out << "\nDescription:\n";
  if (s(issue, "description").empty()) {
    out << "  (empty)\n";
  } else {
    indented(out, s(issue, "description"), "  ");
  }
  const json comments = issue.value("comments", json::array());
  out << "\nComments (" << comments.size() << "):\n";
  for (const auto& c : comments) {
    out << "  " << s(c, "at") << "  " << s(c, "author") << ":\n";
    indented(out, s(c, "body"), "    ");
  }
  for (const auto& session : issue.value("sessions", json::array())) {
    const json activities = session.value("activities", json::array());
    out << "\nAgent session " << s(session, "id") << " (" << s(session, "status") << "), " << activities.size()
        << " activities:\n";
    for (const auto& a : activities) {
      std::string line = activityLine(a.value("content", json::object()));
      if (a.value("ephemeral", false)) line += "  (ephemeral)";
      const auto nl = line.find('\n');
      out << "  " << s(a, "at") << "  " << line.substr(0, nl) << "\n";
      if (nl != std::string::npos) indented(out, line.substr(nl + 1), "    ");
    }
  }
  return out.str();
}

std::string FormatJobs(const json& status) {
  const json latest = status.is_object() ? status.value("latest", json()) : json();
  if (!latest.is_object()) return "No dashboard report yet.\n";
  const json jobs = latest.value("jobs", json::array());
  if (jobs.empty()) return "No live jobs.\n";
  std::vector<std::vector<std::string>> rows = {{"REF", "KIND", "STATUS", "STAGE", "UPDATED", "NOTE"}};
  for (const auto& j : jobs) {
    std::string note = s(j, "note");
    if (!joined(j, "blockedBy").empty()) note = "blocked by " + joined(j, "blockedBy");
    rows.push_back({s(j, "ref"), s(j, "kind"), s(j, "status"), s(j, "stage"), s(j, "updatedAt"), note});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::ostringstream out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
  return out.str();
}

}  // namespace kep::sandbox::cli
