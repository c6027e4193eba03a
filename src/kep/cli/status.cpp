#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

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

// A cell's text on one line, control characters escaped (a note can hold a whole multi-line
// git error; a tab or line feed would break the table). Plain text, nearly all of it, is
// copied as it is, without a temporary.
void appendCell(std::string& out, std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch >= 0x7f) {
      out.append(text::oneLine(s));
      return;
    }
  }
  out.append(s);
}

void appendHistory(std::string& out, const std::vector<std::string>& history) {
  size_t first = 0;
  if (history.size() > kHistoryShown + 1) {
    first = history.size() - kHistoryShown;
    out.append("… ").append(std::to_string(first)).append(" earlier");
  }
  for (size_t i = first; i < history.size(); ++i) {
    if (i > 0) out.append(" → ");
    appendCell(out, history[i]);
  }
}

// The job table. Every line has the same four leading cells (a note's line has them empty),
// so the columns are one run over the whole table: the widths are known once every row has
// been read, and the lines are then padded and written out a chunk at a time. Each line is
// kept once, with where its cells end, in blocks that never move: tens of thousands of jobs
// cost no copy of the whole table and no buffer that grows by copying itself.
class JobTable {
 public:
  static constexpr size_t kColumns = 4;
  static constexpr size_t kPadding = 2;

  JobTable() {
    row("job", "status", "stage", "returns");
    text().append("history");
    endLine();
  }

  // Starts a line with its four aligned cells; its last cell is appended to text() next.
  void row(std::string_view ref, std::string_view status, std::string_view stage, std::string_view returns) {
    line_.clear();
    size_t c = 0;
    for (std::string_view cell : {ref, status, stage, returns}) {
      appendCell(line_, cell);
      ends_[c++] = line_.size();
    }
  }
  // A note's line: four empty cells, then the note.
  void note(std::string_view note) {
    line_.clear();
    ends_.fill(0);
    appendCell(line_, note);
    endLine();
  }
  std::string& text() { return line_; }
  void endLine() {
    ends_[kColumns] = line_.size();
    Header h{};
    for (size_t c = 0; c <= kColumns; ++c) h.ends[c] = static_cast<uint32_t>(ends_[c]);
    for (size_t c = 0; c < kColumns; ++c) {
      widths_[c] = std::max(widths_[c], displayWidth(cell(line_, h, c)));
    }
    char* at = room(sizeof h + line_.size());
    std::memcpy(at, &h, sizeof h);
    std::memcpy(at + sizeof h, line_.data(), line_.size());
  }

  // Writes the laid-out table, a chunk at a time.
  Result<void> write(std::ostream& out) const {
    std::string chunk;
    chunk.reserve(kChunk + 4096);
    for (const Block& b : blocks_) {
      for (size_t at = 0; at < b.used;) {
        Header h;
        std::memcpy(&h, b.data.get() + at, sizeof h);
        std::string_view line(b.data.get() + at + sizeof h, h.ends[kColumns]);
        at += sizeof h + line.size();
        for (size_t c = 0; c < kColumns; ++c) {
          std::string_view text = cell(line, h, c);
          chunk.append(text).append(widths_[c] + kPadding - displayWidth(text), ' ');
        }
        chunk.append(cell(line, h, kColumns)).append(1, '\n');
        if (chunk.size() >= kChunk) {
          if (auto w = writeOut(out, chunk); !w) return w;
          chunk.clear();
        }
      }
    }
    return writeOut(out, chunk);
  }

 private:
  static constexpr size_t kChunk = 1 << 16;
  static constexpr size_t kBlock = 1 << 20;

  // Where each cell of a kept line ends (SQLite caps a text at 1 GB, so 32 bits hold it).
  struct Header {
    std::array<uint32_t, kColumns + 1> ends;
  };
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0, used = 0;
  };

  static std::string_view cell(std::string_view line, const Header& h, size_t c) {
    size_t from = c == 0 ? 0 : h.ends[c - 1];
    return line.substr(from, h.ends[c] - from);
  }

  // `n` bytes at the end of the last block, or of a new one.
  char* room(size_t n) {
    if (blocks_.empty() || blocks_.back().used + n > blocks_.back().size) {
      size_t size = std::max(kBlock, n);
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size, 0});
    }
    Block& b = blocks_.back();
    char* at = b.data.get() + b.used;
    b.used += n;
    return at;
  }

  std::string line_;  // the line being built
  std::array<size_t, kColumns + 1> ends_{};
  std::vector<Block> blocks_;
  std::array<size_t, kColumns> widths_{};
};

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
  JobTable table;
  size_t jobs = 0, running = 0, queued = 0;
  std::vector<std::string> unreadable;
  c.store->ForEachRow(
      [&](const store::JobRow& j) {
        ++jobs;
        if (j.Status == store::kRunning) ++running;
        if (j.Status == store::kQueued) ++queued;
        char returns[32];
        auto n = fmt::format_to_n(returns, sizeof returns, "returns={}", j.Returns);
        table.row(j.Ref, j.Status, j.Stage, std::string_view(returns, n.size));
        appendHistory(table.text(), j.History);
        table.endLine();
        // The note goes on its own line, under the history column.
        if (!j.Note.empty()) table.note(j.Note);
      },
      [&](int64_t id, const Error& why) { unreadable.push_back(fmt::format("job {}: {}", id, why.message())); });
  if (jobs == 0) {
    if (auto w = writeOut(c.out, "No jobs.\n"); !w) return w;
  } else if (auto w = table.write(c.out); !w) {
    return w;
  }
  // Commands left by `run`, `stop` and the rest do nothing until a `start` drains them; say
  // so, or "No jobs." reads as if they were lost.
  std::string tail;
  if (int64_t waiting = c.store->InboxCount(); waiting > 0) {
    tail += fmt::format("{} {} for `kep start`.\n", waiting, waiting == 1 ? "command waits" : "commands wait");
  }
  tail += noDaemonLine(*c.config, running, queued);
  if (auto w = writeOut(c.out, tail); !w) return w;
  if (!unreadable.empty()) {
    return failf("{} cannot be read from {} ({})",
                 unreadable.size() == 1 ? std::string("1 job") : fmt::format("{} jobs", unreadable.size()),
                 fs::join(c.config->StateDir, "kep.sqlite"), text::join(unreadable, "; "));
  }
  return {};
}

}  // namespace kep::cli
