#include "kep/cli/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/show.h"
#include "kep/orchestrator/describe.h"
#include "kep/orchestrator/narrator.h"
#include "kep/orchestrator/stage_record.h"
#include "kep/runner/json_text.h"
#include "kep/runner/result.h"
#include "kep/runner/stream.h"
#include "kep/workspace/hooks.h"

namespace kep::cli {

namespace {

// How much of a line is enough to know its event type without parsing it.
constexpr size_t kTypePeek = 64;

// The top-level event type when the line starts with it ({"type":"...", blanks allowed, as
// the agent writes every event), else empty: then only a full parse can tell.
std::string_view leadingType(std::string_view line) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto take = [&](std::string_view word) {
    blanks();
    if (line.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take(R"("type")") || !take(":") || !take("\"")) return {};
  auto end = line.find('"', i);
  if (end == std::string_view::npos) return {};
  return line.substr(i, end - i);
}

// Events that carry nothing for the transcript: tool output, the start-up inventory, stream
// deltas. Their lines are the bulk of a log, and are skipped without being parsed.
bool ignoredType(std::string_view type) { return !type.empty() && type != "assistant" && type != "result"; }

}  // namespace

void Transcript::emit(std::string_view line, std::string& out) {
  rendered_.append(text::printable(line));
  rendered_.append(1, '\n');
  if (rendered_.size() >= kBatch) flush(out);
}

void Transcript::flush(std::string& out) {
  if (rendered_.empty()) return;
  out.append(orchestrator::redact(rendered_, secrets_));
  rendered_.clear();
}

void Transcript::line(std::string_view raw, std::string& out) {
  raw = text::trim(raw);
  if (raw.empty() || ignoredType(leadingType(raw))) return;
  if (leadingType(raw) == "result" || (leadingType(raw).empty() && raw.find(R"("result")") != std::string_view::npos)) {
    auto v = runner::parseJSON(raw);
    if (v && v->is_object() && v->value("type", "") == "result") {
      runner::Run run = runner::parseResultLine(raw, "");
      saw_result_ = true;
      std::string cost = fmt::format(" ({})", dollars(run.CostUSD));
      if (run.Result) {
        emit(fmt::format("= {}: {}{}", run.Result->Outcome, text::oneLine(run.Result->Summary), cost), out);
      } else {
        emit(fmt::format("= no result: {}{}", text::oneLine(run.Err), cost), out);
      }
      return;
    }
  }
  auto ev = runner::decodeStreamLine(raw);
  if (!ev || ev->Type != "assistant") return;
  for (const auto& item : ev->Content) {
    if (item.Type == "text") {
      for (auto part : text::split(text::trim(item.Text), "\n")) emit(part, out);
    } else if (item.Type == "tool_use") {
      auto a = orchestrator::describe(item.Name, item.Input, "", dir_, secrets_);
      if (!a) continue;
      std::string p = a->parameter();
      emit(p.empty() ? "> " + a->action : "> " + a->action + " " + p, out);
    }
  }
}

void Transcript::feed(std::string_view data, std::string& out) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    bool ended = nl != std::string_view::npos;
    if (!skipping_) {
      // Whole lines straight from the buffer; only a line split across reads is copied.
      if (ended && pending_.empty()) {
        if (piece.size() <= kMaxLine) {
          line(piece, out);
        } else if (!ignoredType(leadingType(piece)) &&
                   piece.substr(0, kTypePeek * 1024).find(R"("tool_result")") == std::string_view::npos) {
          emit("[a step of " + std::to_string(piece.size()) + " bytes, too long to show]", out);
        }
        continue;
      }
      pending_.append(piece);
      if (pending_.size() >= kTypePeek && ignoredType(leadingType(pending_))) {
        skipping_ = true;
      } else if (pending_.size() > kMaxLine) {
        skipping_ = true;
        // Tool output is skipped anyway; only a step of the agent's own is worth a notice.
        too_long_ = std::string_view(pending_).substr(0, kTypePeek * 1024).find(R"("tool_result")") == std::string_view::npos;
      }
      if (skipping_) {
        pending_.clear();
        pending_.shrink_to_fit();
      }
    }
    if (!ended) return;
    if (skipping_) {
      if (too_long_) emit("[a step too long to show]", out);
      skipping_ = too_long_ = false;
    } else {
      line(pending_, out);
    }
    pending_.clear();
  }
}

void Transcript::finish(std::string& out) {
  if (!skipping_ && !pending_.empty()) line(pending_, out);
  pending_.clear();
  skipping_ = too_long_ = false;
  flush(out);
}

namespace {

constexpr size_t kReadSize = 1 << 20;
constexpr auto kFollowPoll = std::chrono::milliseconds(200);

Result<void> flushOut(std::ostream& os, std::string& buf) {
  if (buf.empty()) return {};
  auto written = writeOut(os, buf);
  buf.clear();
  return written;
}

// A run still going: the newest stream log of the job's workspace (of `stage` when given)
// whose run has no record yet.
std::string liveRun(const std::string& logs, const std::string& key, const std::string& stage,
                    const std::vector<store::StageRun>& runs) {
  std::string best;
  long long best_ms = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    std::string name = entry.path().filename().string();
    constexpr std::string_view kSuffix = ".stream.jsonl";
    if (!text::endsWith(name, kSuffix) || !text::startsWith(name, key + "-")) continue;
    std::string run = name.substr(0, name.size() - kSuffix.size());
    if (text::endsWith(run, "-result")) continue;
    // <key>-<stage>-<milliseconds>
    auto dash = run.rfind('-');
    if (dash == std::string::npos || dash <= key.size()) continue;
    std::string run_stage = run.substr(key.size() + 1, dash - key.size() - 1);
    auto ms = text::parseInt(run.substr(dash + 1));
    if (!ms || run_stage.find('-') != std::string::npos) continue;
    if (!stage.empty() && run_stage != stage) continue;
    if (*ms > best_ms) {
      best_ms = *ms;
      best = run;
    }
  }
  if (best.empty()) return "";
  for (const auto& r : runs) {
    if (r.RunName == best) return r.Outcome == orchestrator::kRunRunning ? best : "";
  }
  return best;
}

// The run's record once it has ended; none while it runs or when it has none.
std::optional<store::StageRun> endedRecord(store::Store& db, int64_t job_id, const std::string& run) {
  for (const auto& r : db.StageRuns(job_id)) {
    if (r.RunName == run && r.Outcome != orchestrator::kRunRunning) return r;
  }
  return std::nullopt;
}

// The last line of a transcript whose run gave no result to show: how the run ended, from
// its record (or, while the record is not yet completed, from a job already stopped).
std::string closingLine(const std::optional<store::StageRun>& rec, const std::optional<store::Job>& job) {
  std::string outcome = rec ? rec->Outcome : std::string();
  if (outcome == orchestrator::kRunStopped || (!rec && job && job->Status == store::kStopped)) {
    return "= stopped: the run was stopped";
  }
  if (outcome == orchestrator::kRunInterrupted) return "= interrupted: kep ended during the run";
  if (rec && !rec->Error.empty()) return "= no result: " + text::oneLine(rec->Error);
  return "";
}

// Renders one file from `offset`; returns the new offset.
Result<off_t> renderFrom(const std::string& path, off_t offset, Transcript& t, std::ostream& os, std::string& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return offset;
    return failf("open {}: {}", path, std::strerror(errno));
  }
  std::string chunk(kReadSize, '\0');
  for (;;) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    offset += n;
    t.feed(std::string_view(chunk.data(), static_cast<size_t>(n)), buf);
    t.flush(buf);
    if (buf.size() >= kReadSize) {
      if (auto r = flushOut(os, buf); !r) {
        ::close(fd);
        return fail(r.error());
      }
    }
  }
  ::close(fd);
  return offset;
}

// What may be hidden: the workspace's variables as the agent saw them and the credentials
// this machine holds.
std::vector<std::string> secretsFor(CommandContext& c, const store::Job& job, const std::string& key,
                                    const std::string& dir) {
  workspace::Workspace ws{.Key = key, .Dir = dir, .Branch = "", .Slot = job.Slot, .Env = {}, .FetchedAt = {}};
  auto env = workspace::kepVariables(*c.config, ws, job.Ref);
  env.erase("KEP_BRANCH");
  env["relay.token"] = c.store->Get("relay.token");
  env["GITHUB_TOKEN"] = c.config->GitHubToken;
  return orchestrator::secretsOf(env);
}

}  // namespace

Result<void> cmdLogs(CommandContext& c) {
  std::vector<std::string> words;
  bool follow = false;
  for (const auto& a : c.args) {
    if (a == "-f" || a == "--follow" || a == "-follow") {
      follow = true;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty() || words.size() > 2) return failf("usage: kep logs VEL-12 [STAGE] [-f]");
  auto job = findJob(*c.store, words[0]);
  if (!job) return fail(unknownJob(words[0]));
  std::string stage = words.size() == 2 ? text::lower(words[1]) : std::string();
  if (!stage.empty() && !text::isPlainIdentifier(stage)) return failf("unknown stage {}", text::quote(words[1]));

  std::string key = workspaceKey(*job);
  if (!text::isPlainIdentifier(key)) return fail(unknownJob(words[0]));
  const std::string logs = fs::join(c.config->StateDir, "logs");
  auto runs = c.store->StageRuns(job->ID);

  std::string run = job->Status == store::kRunning ? liveRun(logs, key, stage, runs) : std::string();
  bool live = !run.empty();
  if (!live) {
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      if (!it->RunName.empty() && (stage.empty() || it->Stage == stage)) {
        run = it->RunName;
        break;
      }
    }
  }
  if (run.empty() || !text::isPlainIdentifier(run)) {
    if (stage.empty()) return failf("{} has no agent runs yet", job->Ref);
    return failf("{} has no {} run", job->Ref, stage);
  }

  std::string dir = fs::absolute(fs::join(c.config->WorktreesDir, key));
  Transcript transcript(dir, secretsFor(c, *job, key, dir));
  std::string buf;
  std::string main_log = fs::join(logs, run + ".stream.jsonl");
  std::string follow_up = fs::join(logs, run + "-result.stream.jsonl");
  if (!fs::exists(main_log)) return failf("{} has no stream log ({})", run, main_log);

  auto offset = renderFrom(main_log, 0, transcript, c.out, buf);
  if (!offset) return fail(offset.error());
  if (follow && live) {
    // Until the run is recorded (the stage ended) or the job stops running.
    for (;;) {
      if (auto r = flushOut(c.out, buf); !r) return r;
      std::this_thread::sleep_for(kFollowPoll);
      auto more = renderFrom(main_log, *offset, transcript, c.out, buf);
      if (!more) return fail(more.error());
      offset = more;
      bool ended = fs::exists(follow_up) || endedRecord(*c.store, job->ID, run).has_value();
      auto now_job = c.store->ByID(job->ID);
      if (!now_job || now_job->Status != store::kRunning) ended = true;
      if (ended) {
        // What was written between the last read and the end.
        more = renderFrom(main_log, *offset, transcript, c.out, buf);
        if (!more) return fail(more.error());
        break;
      }
    }
  }
  transcript.finish(buf);
  bool saw_result = transcript.sawResult();
  if (fs::exists(follow_up)) {
    Transcript again(dir, secretsFor(c, *job, key, dir));
    auto r = renderFrom(follow_up, 0, again, c.out, buf);
    if (!r) return fail(r.error());
    again.finish(buf);
    saw_result = again.sawResult();
  }
  if (!saw_result) {
    std::optional<store::Job> now_job = live ? c.store->ByID(job->ID) : std::nullopt;
    if (std::string last = closingLine(endedRecord(*c.store, job->ID, run), now_job); !last.empty()) {
      transcript.addLine(last, buf);
    }
  }
  return flushOut(c.out, buf);
}

}  // namespace kep::cli
