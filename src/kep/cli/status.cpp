#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/show.h"
#include "kep/cli/tabwriter.h"
#include "kep/store/state_lock.h"

namespace kep::cli {

namespace {

// A job that failed and was retried many times has a long history; the table shows its end.
constexpr size_t kHistoryShown = 5;

bool wantsJSON(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--json" || a == "-json") return true;
  }
  return false;
}

// One JSON array of the jobs, written a job at a time. The keys are a contract with
// scripts: new ones may be added, none renamed.
Result<void> statusJSON(CommandContext& c) {
  std::string chunk = "[";
  bool first = true;
  Result<void> written;
  std::vector<std::string> unreadable;
  c.store->ForEach(
      {},
      [&](const store::Job& j) {
        nlohmann::ordered_json o;
        o["ref"] = j.Ref;
        o["kind"] = j.Kind;
        o["status"] = j.Status;
        o["stage"] = j.Stage;
        o["slot"] = j.Slot;
        o["returns"] = j.Returns;
        o["note"] = j.Note;
        o["history"] = j.History;
        o["updated"] = store::isZero(j.UpdatedAt) ? std::string() : text::rfc3339(j.UpdatedAt);
        o["cost"] = jobCost(*c.store, j);
        // What a waiting job asks, so a script can show it beside the job.
        if (j.Status == store::kWaitingInput) o["questions"] = pendingQuestions(*c.config, *c.store, j).Questions;
        chunk.append(first ? "\n  " : ",\n  ");
        first = false;
        // Invalid UTF-8 in a note (a tool's raw output) becomes U+FFFD instead of an exception.
        chunk.append(o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (chunk.size() >= 64 * 1024 && written) {
          written = writeOut(c.out, chunk);
          chunk.clear();
        }
      },
      [&](int64_t id, const Error& why) { unreadable.push_back(fmt::format("job {}: {}", id, why.message())); });
  chunk.append(first ? "]\n" : "\n]\n");
  if (written) written = writeOut(c.out, chunk);
  if (!written) return written;
  if (!unreadable.empty()) {
    return failf("{} cannot be read ({})", unreadable.size() == 1 ? std::string("1 job") : fmt::format("{} jobs", unreadable.size()),
                 text::join(unreadable, "; "));
  }
  return {};
}

void appendHistory(std::string& cells, const std::vector<std::string>& history) {
  size_t first = 0;
  if (history.size() > kHistoryShown + 1) {
    first = history.size() - kHistoryShown;
    cells.append("… ").append(std::to_string(first)).append(" earlier");
  }
  for (size_t i = first; i < history.size(); ++i) {
    if (i > 0) cells.append(" → ");
    cells.append(text::oneLine(history[i]));
  }
}

// After Ctrl-C the jobs a `kep start` ran still read `running`: say that nothing moves them.
std::string noDaemonLine(const config::Config& cfg, size_t running, size_t queued) {
  if (running + queued == 0 || store::LockHolder(cfg.StateDir)) return "";
  std::vector<std::string> parts;
  if (running > 0) parts.push_back(fmt::format("{} running", running));
  if (queued > 0) parts.push_back(fmt::format("{} queued", queued));
  return fmt::format("No `kep start` is running for this project: the {} {} until one starts.\n",
                     text::join(parts, " and "), running + queued == 1 ? "job waits" : "jobs wait");
}

}  // namespace

Result<void> cmdStatus(CommandContext& c) {
  if (wantsJSON(c.args)) return statusJSON(c);
  // Rows go straight into the cells; thousands of jobs are never all held at once. Every
  // cell is put on one line with its control characters escaped: a note can hold a whole
  // multi-line git error, and a tab or line feed would break the table.
  std::string cells = "job\tstatus\tstage\treturns\thistory\n";
  size_t jobs = 0, running = 0, queued = 0;
  std::vector<std::string> unreadable;
  c.store->ForEach(
      {},
      [&](const store::Job& j) {
        ++jobs;
        if (j.Status == store::kRunning) ++running;
        if (j.Status == store::kQueued) ++queued;
        cells.append(text::oneLine(j.Ref)).append(1, '\t').append(text::oneLine(j.Status)).append(1, '\t');
        cells.append(text::oneLine(j.Stage));
        cells.append("\treturns=").append(std::to_string(j.Returns)).append(1, '\t');
        appendHistory(cells, j.History);
        cells.append(1, '\n');
        // The note goes on its own line, under the history column.
        if (!j.Note.empty()) cells.append("\t\t\t\t").append(text::oneLine(j.Note)).append(1, '\n');
      },
      [&](int64_t id, const Error& why) { unreadable.push_back(fmt::format("job {}: {}", id, why.message())); });
  std::string table = jobs == 0 ? std::string("No jobs.\n") : alignColumns(cells, 0, 2);
  // Commands left by `run`, `stop` and the rest do nothing until a `start` drains them; say
  // so, or "No jobs." reads as if they were lost.
  if (int64_t waiting = c.store->InboxCount(); waiting > 0) {
    table += fmt::format("{} {} for `kep start`.\n", waiting, waiting == 1 ? "command waits" : "commands wait");
  }
  table += noDaemonLine(*c.config, running, queued);
  if (auto w = writeOut(c.out, table); !w) return w;
  if (!unreadable.empty()) {
    return failf("{} cannot be read from {} ({})",
                 unreadable.size() == 1 ? std::string("1 job") : fmt::format("{} jobs", unreadable.size()),
                 fs::join(c.config->StateDir, "kep.sqlite"), text::join(unreadable, "; "));
  }
  return {};
}

}  // namespace kep::cli
