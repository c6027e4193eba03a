#include "kep/cli/show.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/base/fs.h"
#include "kep/cli/command.h"
#include "kep/orchestrator/describe.h"
#include "kep/orchestrator/refs.h"
#include "kep/runner/json_text.h"
#include "kep/shell/shell.h"
#include "kep/cli/tabwriter.h"

namespace kep::cli {

std::optional<store::Job> findJob(store::Store& db, std::string_view ref) {
  std::string wanted(text::trim(ref));
  if (wanted.empty()) return std::nullopt;
  if (auto j = db.ByRef(store::kIssue, text::upper(wanted))) return j;
  if (auto j = db.ByRef(store::kProject, wanted)) return j;
  // Project ids arrive from Linear in lower case but are typed in any case.
  std::optional<store::Job> found;
  std::string lowered = text::lower(wanted);
  db.ForEach({}, [&](const store::Job& j) {
    if (!found && j.Kind == store::kProject && text::lower(j.Ref) == lowered) found = j;
  });
  return found;
}

Error unknownJob(std::string_view ref) { return errorf("unknown job {}", text::quote(ref)); }

double jobCost(store::Store& db, const store::Job& job) {
  std::string stored = db.Get(fmt::format("job.{}.cost", job.ID));
  double total = 0;
  if (!stored.empty()) {
    auto parsed = std::from_chars(stored.data(), stored.data() + stored.size(), total);
    if (parsed.ec == std::errc{} && total >= 0) return total;
  }
  return db.StageRunCost(job.ID);
}

std::string dollars(double usd) { return fmt::format("${:.4f}", usd); }

Result<void> writeOut(std::ostream& out, std::string_view data) {
  errno = 0;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) return failf("write /dev/stdout: {}", errno != 0 ? std::strerror(errno) : "write failed");
  return {};
}

std::string workspaceKey(const store::Job& j) {
  if (j.Kind == store::kProject) return orchestrator::projectKey(j.Ref);
  return text::lower(j.Ref);
}

namespace {

constexpr size_t kWidth = 80;

std::string git(const std::vector<std::string>& args) {
  shell::Options opts;
  opts.allow_exit = true;
  opts.timeout = std::chrono::seconds(10);
  auto r = shell::Run(Context::background(), "git", args, opts);
  if (!r.ok() || r.exit_code != 0) return "";
  return std::string(text::trim(r.out));
}

// The branch checked out in the worktree, else the first local branch named for the key.
std::string branchOf(const config::Config& cfg, const std::string& dir, const std::string& key) {
  if (fs::isDir(dir)) {
    std::string head = git({"-C", dir, "symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!head.empty()) return head;
  }
  std::string refs = git({"-C", cfg.Repo, "for-each-ref", "--format=%(refname:short)", "refs/heads/" + key + "-*",
                          "refs/remotes/origin/" + key + "-*"});
  auto lines = text::split(refs, "\n");
  std::string first = lines.empty() ? std::string() : std::string(text::trim(lines[0]));
  if (text::startsWith(first, "origin/")) first = first.substr(7);
  return first;
}

// The pull request address the newest reviewer (or resolve) result named.
std::string prURL(const config::Config& cfg, const std::vector<store::StageRun>& runs) {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->RunName.empty() || !text::isPlainIdentifier(it->RunName)) continue;
    for (const std::string& name : {it->RunName, it->RunName + "-result"}) {
      auto raw = fs::readFile(fs::join(fs::join(cfg.StateDir, "logs"), name + ".result.json"), 1 << 20);
      if (!raw || raw->empty()) continue;
      auto v = runner::parseJSON(*raw);
      if (!v || !v->is_object()) continue;
      auto so = v->find("structured_output");
      if (so == v->end() || !so->is_object()) continue;
      auto pr = so->find("prUrl");
      if (pr != so->end() && pr->is_string() && !pr->get_ref<const std::string&>().empty()) {
        return pr->get<std::string>();
      }
    }
  }
  return "";
}

// "label     value", the value on one line and cut to the terminal width.
void field(std::string& out, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  out.append(fmt::format("{:<10}", label));
  out.append(orchestrator::clip(text::oneLine(value), kWidth - 10));
  out.append(1, '\n');
}

std::string localTime(store::Time t) {
  if (store::isZero(t)) return "-";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string took(const store::StageRun& r) {
  if (store::isZero(r.StartedAt) || store::isZero(r.EndedAt) || r.EndedAt < r.StartedAt) return "-";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(r.EndedAt - r.StartedAt);
  return text::duration(secs);
}

}  // namespace

Result<void> cmdShow(CommandContext& c) {
  if (c.args.empty()) return failf("usage: kep show VEL-12");
  auto job = findJob(*c.store, c.args[0]);
  if (!job) return fail(unknownJob(c.args[0]));
  const config::Config& cfg = *c.config;
  auto runs = c.store->StageRuns(job->ID);

  std::string out;
  out.append(fmt::format("{} ({})\n", text::oneLine(job->Ref), job->Kind));
  field(out, "status", job->Status);
  field(out, "stage", job->Stage.empty() ? "-" : job->Stage);
  field(out, "slot", job->Slot > 0 ? std::to_string(job->Slot) : "-");
  field(out, "returns", std::to_string(job->Returns));
  field(out, "note", job->Note);
  field(out, "findings", job->LastFindings);
  std::string key = workspaceKey(*job);
  if (text::isPlainIdentifier(key)) {
    std::string dir = fs::absolute(fs::join(cfg.WorktreesDir, key));
    field(out, "worktree", fs::isDir(dir) ? dir : dir + " (removed)");
    field(out, "branch", branchOf(cfg, dir, key));
  }
  field(out, "pr", prURL(cfg, runs));

  if (!runs.empty()) {
    std::string cells = "\nstage\toutcome\treason\tstarted\ttook\tcost\n";
    for (const auto& r : runs) {
      cells.append(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", text::oneLine(r.Stage), text::oneLine(r.Outcome),
                               text::oneLine(r.Reason), localTime(r.StartedAt), took(r), dollars(r.CostUSD)));
      // Why a run had no result sits under it, after the table's last tab so it never widens a column.
      if (!r.Error.empty()) {
        cells.append("\t" + orchestrator::clip(text::oneLine(r.Error), kWidth - 12) + "\n");
      }
    }
    out.append(alignColumns(cells, 0, 2));
  }
  out.append(fmt::format("\ntotal cost  {}\n", dollars(jobCost(*c.store, *job))));
  return writeOut(c.out, out);
}

}  // namespace kep::cli
