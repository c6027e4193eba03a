#include "kep/cli/show.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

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

std::optional<nlohmann::json> structuredOutput(const config::Config& cfg, const store::StageRun& run);

// Display width, roughly: one column per character (UTF-8 continuation bytes take none).
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string wrapped(std::string_view lead, std::string_view value, size_t width) {
  const std::string indent(columns(lead), ' ');
  const size_t room = width > indent.size() + 20 ? width - indent.size() : 20;
  std::string out;
  bool first_line = true;
  auto emit = [&](std::string_view line) {
    out.append(first_line ? std::string(lead) : indent).append(line).append(1, '\n');
    first_line = false;
  };
  for (const auto& paragraph : text::split(value, "\n")) {
    std::string line;
    for (const auto& raw_word : text::split(paragraph, " ")) {
      if (raw_word.empty()) continue;
      std::string word = text::printable(raw_word);
      // A word longer than a whole line is cut where the line ends.
      while (columns(word) > room) {
        if (!line.empty()) {
          emit(line);
          line.clear();
        }
        size_t cut = 0, cols = 0;
        while (cut < word.size() && cols < room) {
          ++cut;
          while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) ++cut;
          ++cols;
        }
        emit(std::string_view(word).substr(0, cut));
        word.erase(0, cut);
      }
      if (word.empty()) continue;
      if (!line.empty() && columns(line) + 1 + columns(word) > room) {
        emit(line);
        line.clear();
      }
      if (!line.empty()) line.append(1, ' ');
      line.append(word);
    }
    emit(line);
  }
  return out;
}

PendingQuestions pendingQuestions(const config::Config& cfg, store::Store& db, const store::Job& job) {
  PendingQuestions pending;
  auto runs = db.StageRuns(job.ID);
  // The run that paused the job is its newest one that asked.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->Outcome != "needs_input") continue;
    auto so = structuredOutput(cfg, *it);
    if (!so) break;
    if (auto s = so->find("summary"); s != so->end() && s->is_string()) pending.Summary = s->get<std::string>();
    if (auto q = so->find("questions"); q != so->end() && q->is_array()) {
      for (const auto& one : *q) {
        if (one.is_string() && !text::trim(one.get_ref<const std::string&>()).empty()) {
          pending.Questions.push_back(one.get<std::string>());
        }
      }
    }
    break;
  }
  return pending;
}

namespace {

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

// The structured result a run left in <StateDir>/logs (its follow-up call's, when the first
// call had none); nothing when neither is there or readable.
std::optional<nlohmann::json> structuredOutput(const config::Config& cfg, const store::StageRun& run) {
  if (run.RunName.empty() || !text::isPlainIdentifier(run.RunName)) return std::nullopt;
  for (const std::string& name : {run.RunName, run.RunName + "-result"}) {
    auto raw = fs::readFile(fs::join(fs::join(cfg.StateDir, "logs"), name + ".result.json"), 1 << 20);
    if (!raw || raw->empty()) continue;
    auto v = runner::parseJSON(*raw);
    if (!v || !v->is_object()) continue;
    auto so = v->find("structured_output");
    if (so != v->end() && so->is_object()) return *so;
  }
  return std::nullopt;
}

// The pull request address the newest reviewer (or resolve) result named.
std::string prURL(const config::Config& cfg, const std::vector<store::StageRun>& runs) {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    auto so = structuredOutput(cfg, *it);
    if (!so) continue;
    auto pr = so->find("prUrl");
    if (pr != so->end() && pr->is_string() && !pr->get_ref<const std::string&>().empty()) {
      return pr->get<std::string>();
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

// The same, but the value whole: wrapped at spaces to the terminal width, its own line breaks
// kept, each further line indented under the first.
void wrappedField(std::string& out, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  out.append(wrapped(fmt::format("{:<10}", label), value, kWidth));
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

// When the stage a running job is in started: its run's log is named
// <key>-<stage>-<milliseconds at the start>.stream.jsonl. The zero time when none is there.
store::Time stageStart(const config::Config& cfg, const store::Job& job) {
  const std::string prefix = workspaceKey(job) + "-" + job.Stage + "-";
  constexpr std::string_view kSuffix = ".stream.jsonl";
  int64_t newest = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fs::join(cfg.StateDir, "logs"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    auto millis = text::parseInt(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
    if (millis && *millis > newest) newest = *millis;
  }
  return newest > 0 ? store::fromMillis(newest) : store::Time{};
}

std::string stageLine(const config::Config& cfg, const store::Job& job) {
  if (job.Stage.empty()) return "-";
  if (job.Status != store::kRunning) return job.Stage;
  store::Time started = stageStart(cfg, job);
  if (store::isZero(started)) return job.Stage + " (running)";
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started);
  return fmt::format("{} (running for {})", job.Stage, text::duration(std::max(elapsed, std::chrono::seconds(0))));
}

// For a job waiting on the owner: what it asks and how to answer.
void questions(std::string& out, const config::Config& cfg, store::Store& db, const store::Job& job) {
  PendingQuestions pending = pendingQuestions(cfg, db, job);
  if (pending.Questions.empty()) {
    out.append(fmt::format("{:<10}{}\n", "waiting", "for your answer (the questions are on the Linear issue)"));
  } else {
    out.append(fmt::format("{:<10}{}\n", "waiting", "for your answer to:"));
    for (size_t i = 0; i < pending.Questions.size(); ++i) {
      out.append(wrapped(fmt::format("{:<10}{}. ", "", i + 1), pending.Questions[i], kWidth));
    }
  }
  out.append(wrapped(fmt::format("{:<10}", "answer"),
                     fmt::format("kep answer {} \"…\" (or reply on the Linear issue)", text::oneLine(job.Ref)), kWidth));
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
  field(out, "stage", stageLine(cfg, *job));
  // A slot is held only while running (slot 0 included); afterwards the number means nothing.
  field(out, "slot", job->Status == store::kRunning ? std::to_string(job->Slot) : "-");
  field(out, "returns", std::to_string(job->Returns));
  if (job->Status == store::kWaitingInput) questions(out, cfg, *c.store, *job);
  wrappedField(out, "note", job->Note);
  wrappedField(out, "findings", job->LastFindings);
  std::string key = workspaceKey(*job);
  if (text::isPlainIdentifier(key)) {
    std::string dir = fs::absolute(fs::join(cfg.WorktreesDir, key));
    field(out, "worktree", fs::isDir(dir) ? dir : dir + " (removed)");
    field(out, "branch", branchOf(cfg, dir, key));
  }
  field(out, "pr", prURL(cfg, runs));
  wrappedField(out, "history", text::join(job->History, " → "));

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
