#include "kep/orchestrator/orchestrator.h"

#include <algorithm>
#include <utility>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/orchestrator/reporter.h"
#include "kep/orchestrator/stage_record.h"
#include "kep/shell/shell.h"

namespace kep::orchestrator {

const Error ErrLeaseHeld = Error::sentinel("the lease is held by another machine");

namespace {

// The least time Shutdown leaves the poster to deliver what the event loop handed over.
constexpr Duration kPosterGrace = std::chrono::seconds(2);

std::vector<std::string> statuses(std::initializer_list<std::string_view> list) {
  std::vector<std::string> out;
  for (auto s : list) out.emplace_back(s);
  return out;
}

// An issue job by its upper-cased ref, else a project job by its ref.
std::optional<store::Job> findJob(store::Store& store, std::string_view ref) {
  if (auto job = store.ByRef(store::kIssue, text::upper(ref))) return job;
  if (auto job = store.ByRef(store::kProject, ref)) return job;
  // The command line upper-cases what people type, and project ids are lower-case.
  std::string wanted = text::lower(ref);
  std::optional<store::Job> found;
  store.ForEach({}, [&](const store::Job& job) {
    if (!found && job.Kind == store::kProject && text::lower(job.Ref) == wanted) found = job;
  });
  return found;
}

}  // namespace

Orchestrator::~Orchestrator() {
  if (stop_) stop_();
  if (scheduler_.joinable()) scheduler_.join();
  if (reporter_.joinable()) reporter_.join();
  std::map<uint64_t, std::jthread> tasks;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, cancel] : cancels_) cancels.push_back(cancel);
    tasks.swap(tasks_);
  }
  for (auto& cancel : cancels) cancel();
  for (auto& [tid, task] : tasks) {
    if (task.joinable()) task.join();
  }
}

void Orchestrator::Start(const Context& ctx) {
  if (int n = interruptUnfinishedRuns(store_); n > 0) {
    log::printf("[scheduler] {} agent run(s) an earlier kep left unfinished recorded as interrupted", n);
  }
  store_.ForEach(statuses({store::kRunning}), [&](const store::Job& job) {
    store_.Update(job.ID, {.Status = std::string(store::kQueued)});
  });
  store_.ForEach(statuses({store::kCrashed}), [&](const store::Job& job) {
    store_.ClearCrashes(job.ID);
    store_.Update(job.ID, {.Status = std::string(store::kQueued)});
    log::printf("[scheduler] {} crashed before the restart; retrying it", job.Ref);
  });
  log::printf("[scheduler] started, max {} in parallel", cfg_.MaxParallel);

  auto [run, stop] = withCancel(ctx);
  stop_ = stop;
  reporter_ = std::jthread([this, run] {
    Reporter reporter;
    reporter.tick(run, store_, relay_, now());
    while (run.sleepFor(report_interval_)) reporter.tick(run, store_, relay_, now());
  });
  scheduler_ = std::jthread([this, run] {
    while (run.sleepFor(tick_interval_)) tick(run);
  });
}

bool Orchestrator::Shutdown(Duration grace) {
  if (stop_) stop_();
  auto until = std::chrono::steady_clock::now() + grace;
  auto all_ended = [this] { return running_.empty(); };
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, cancel] : cancels_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();
  {
    std::unique_lock lock(mu_);
    task_ended_.wait_until(lock, until, all_ended);
  }
  // Whatever is still alive has had its SIGTERM and its grace: no agent or hook may outlive
  // us, or the next start would hand its worktree to a second agent.
  shell::TerminateAll(std::max<Duration>(Duration::zero(), until - std::chrono::steady_clock::now()));
  bool ended = false;
  {
    std::unique_lock lock(mu_);
    ended = task_ended_.wait_for(lock, std::chrono::seconds(2), all_ended);
  }
  if (scheduler_.joinable()) scheduler_.join();
  if (reporter_.joinable()) reporter_.join();
  reapTasks();
  // The thoughts handed over by the last events go out before the process does.
  (void)poster_.close(std::max<Duration>(kPosterGrace, until - std::chrono::steady_clock::now()));
  return ended;
}

void Orchestrator::reapTasks() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t tid : finished_) {
      auto it = tasks_.find(tid);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // Their bodies have returned; joining only waits for the thread's last instructions.
  for (auto& task : done) task.join();
}

Result<void> Orchestrator::applyCommand(const Context& ctx, const store::InboxItem& item) {
  if (item.Kind == "stop") return StopJob(ctx, item.Ref, item.Source);
  if (item.Kind == "answer") {
    if (auto job = findJob(store_, item.Ref)) return Answer(ctx, *job, item.Text, item.Source);
    return {};
  }
  if (item.Kind == "enqueue") {
    // Refused leases and relay errors are logged and end the command; only a refused write
    // keeps it.
    auto queued = ClaimAndEnqueue(ctx, item.Ref, item.Source);
    if (!queued && is(queued.error(), store::ErrNotWritten)) return kep::fail(queued.error());
    return {};
  }
  if (item.Kind == "conflicts") {
    auto started = StartRecovery(ctx, item.Ref, item.Source);
    if (!started) {
      if (is(started.error(), store::ErrNotWritten)) return started;
      log::printf("[conflicts] {}: {}", item.Ref, started.error());
    }
  }
  return {};
}

void Orchestrator::tick(const Context& ctx) {
  reapTasks();
  // Each command leaves the inbox only once it has been applied: a process that dies part
  // way through leaves the rest for the next one.
  for (const auto& item : store_.Inbox()) {
    if (ctx.done()) return;
    if (auto applied = applyCommand(ctx, item); !applied) {
      // In order: the later commands wait with it for the next pass.
      log::printf("[scheduler] {} {}: {}; kept for the next pass", item.Kind, item.Ref, applied.error());
      break;
    }
    if (auto removed = store_.RemoveInbox(item.ID); !removed) log::printf("[store] {}", removed.error());
  }
  if (store_.Get("relay.token").empty()) return;
  retryAnswers(ctx);
  requeueCrashed(now());
  for (const auto& job : store_.List(statuses({store::kQueued}))) {
    if (ctx.done() || !startJob(ctx, job)) break;
  }
}

bool Orchestrator::startJob(const Context& ctx, const store::Job& job) {
  auto [job_ctx, cancel] = withCancel(ctx);
  uint64_t tid = 0;
  int slot = 0;
  {
    std::lock_guard lock(mu_);
    if (std::cmp_greater_equal(running_.size(), cfg_.MaxParallel)) {
      cancel();
      return false;
    }
    // Its previous task has not finished cleaning up (the job was queued again meanwhile):
    // the next pass starts it, so one job never has two tasks.
    if (running_.contains(job.ID)) {
      cancel();
      return true;
    }
    while (std::any_of(running_.begin(), running_.end(), [&](const auto& e) { return e.second == slot; })) ++slot;
    tid = next_task_id_++;
    running_[job.ID] = slot;
    cancels_[job.ID] = cancel;
    task_ids_[job.ID] = tid;
  }
  // Only a job still queued starts: a stop (or anything else) that came after the list was
  // read wins.
  auto started = store_.StartQueued(job.ID, slot);
  if (!started || !*started) {
    if (!started) log::printf("[scheduler] {}: {}", job.Ref, started.error());
    {
      std::lock_guard lock(mu_);
      if (auto owner = task_ids_.find(job.ID); owner != task_ids_.end() && owner->second == tid) {
        running_.erase(job.ID);
        cancels_.erase(job.ID);
        task_ids_.erase(owner);
      }
    }
    cancel();
    return true;
  }
  std::jthread task([this, job_ctx, cancel, id = job.ID, tid] {
    execute(job_ctx, id);
    cancel();
    std::lock_guard lock(mu_);
    // Only this task's own entries: a newer task of the same job may own them by now.
    auto owner = task_ids_.find(id);
    if (owner != task_ids_.end() && owner->second == tid) {
      running_.erase(id);
      cancels_.erase(id);
      task_ids_.erase(owner);
    }
    finished_.push_back(tid);
    task_ended_.notify_all();
  });
  std::lock_guard lock(mu_);
  tasks_.emplace(tid, std::move(task));
  return true;
}

void Orchestrator::execute(const Context& ctx, int64_t id) {
  auto job = store_.ByID(id);
  if (!job) return;
  // The "queued" thought may still be on its way: the pipeline's first words come after it.
  (void)poster_.flush(ctx, job->AgentSessionID, Poster::kFlushLimit);
  auto& pipeline = job->Kind == store::kIssue ? issue_pipeline_ : project_pipeline_;
  auto result = pipeline(ctx, id);
  if (!result && !ctx.done()) crashed(*job, result.error());
}

void Orchestrator::crashed(const store::Job& job, const Error& err) {
  const auto& table = crashBackoff();
  auto [n, previous_retry] = store_.Crashes(job.ID);
  Time retry_at{};
  if (n >= 0 && std::cmp_less(n, table.size())) retry_at = now() + table[static_cast<size_t>(n)];
  int count = store_.RecordCrash(job.ID, retry_at);
  const std::string why = redact(err.message());
  log::printf("[orchestrator] job {} crashed ({} in a row): {}", job.Ref, count, why);
  // The job's context is released when execute returns; the owner must still hear of it.
  Context ctx = Context::background();
  if (!store::isZero(retry_at)) {
    if (auto r = store_.Update(job.ID, {.Status = std::string(store::kCrashed), .Note = why}); !r) {
      log::printf("[store] {}: recording the crash: {}", job.Ref, r.error());
      return;
    }
    auto delay = table[static_cast<size_t>(std::clamp(count - 1, 0, static_cast<int>(table.size()) - 1))];
    notify(ctx, job, fmt::format("Pipeline error: {}. kep retries it in {}.", why, text::duration(delay)), nullptr,
           false, kThought, false);
    return;
  }
  std::string note = fmt::format("crashed {} times in a row: {}. Fix it, then `kep run {}` (or restart kep).", count,
                                 why, job.Ref);
  if (auto r = store_.Update(job.ID, {.Status = std::string(store::kCrashed), .Note = note}); !r) {
    log::printf("[store] {}: recording the crash: {}", job.Ref, r.error());
    return;
  }
  notify(ctx, job, "Pipeline error, stopped: " + note, nullptr, true, kError, false);
}

void Orchestrator::requeueCrashed(Time now) {
  for (const auto& job : store_.List(statuses({store::kCrashed}))) {
    auto [count, retry_at] = store_.Crashes(job.ID);
    if (store::isZero(retry_at) || now < retry_at) continue;
    log::printf("[scheduler] retrying {} after a crash", job.Ref);
    store_.Update(job.ID, {.Status = std::string(store::kQueued)});
  }
}

// Cancel functions are called outside the lock: they signal child processes.
CancelFunc Orchestrator::cancelOf(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = cancels_.find(id);
  return it == cancels_.end() ? CancelFunc{} : it->second;
}

bool Orchestrator::stopAndWait(int64_t id, Duration timeout) {
  if (auto cancel = cancelOf(id)) cancel();
  std::unique_lock lock(mu_);
  return task_ended_.wait_for(lock, timeout, [&] { return !running_.contains(id); });
}

bool Orchestrator::isRunning(int64_t id) {
  std::lock_guard lock(mu_);
  return running_.contains(id);
}

Result<void> Orchestrator::StopJob(const Context& ctx, std::string_view ref, std::string_view source) {
  auto job = findJob(store_, ref);
  if (!job) return {};
  // Unwritten, the stop would be undone by the next start: nothing happens until it is.
  auto stopped =
      store_.Update(job->ID, {.Status = std::string(store::kStopped), .Note = "stopped from " + std::string(source)});
  if (!stopped) {
    log::printf("[store] {}: stopping it: {}", job->Ref, stopped.error());
    return stopped;
  }
  if (auto cancel = cancelOf(job->ID)) cancel();
  releaseJob(ctx, *job);
  notify(ctx, *job,
         fmt::format("Stopped from {}. Delegate again (or `kep run {}`) to pick up where it left off.", source, job->Ref),
         nullptr, false, kResponse, false);
  return {};
}

Result<store::Job> Orchestrator::EnqueueIssue(std::string_view ref, std::string_view agent_session_id,
                                              std::string_view source) {
  std::string upper = text::upper(ref);
  auto job = store_.Enqueue(store::kIssue, upper, agent_session_id);
  if (job) {
    log::printf("[scheduler] queued {} ({})", upper, source);
  } else if (is(job.error(), store::ErrActive)) {
    log::printf("[scheduler] {} already active ({})", ref, source);
  } else {
    log::printf("[scheduler] {}: couldn't queue it ({}): {}", upper, source, job.error());
  }
  return job;
}

Result<store::Job> Orchestrator::ClaimAndEnqueue(const Context& ctx, std::string_view ref, std::string_view source) {
  auto lease = relay_.Claim(ctx, text::upper(ref));
  if (!lease) {
    log::printf("[scheduler] {}: couldn't lease it from the relay: {}", ref, lease.error());
    return kep::fail(lease.error());
  }
  if (lease->Granted) return EnqueueIssue(ref, "", source);
  log::printf("[scheduler] {} is already being built by {}", ref, lease->Holder);
  return kep::fail(ErrLeaseHeld);
}

void Orchestrator::release(const Context& ctx, std::string_view ref) {
  auto released = relay_.Release(ctx, ref);
  if (!released) log::printf("[scheduler] releasing {}: {}", ref, released.error());
}

void Orchestrator::releaseJob(const Context& ctx, const store::Job& job) {
  if (job.Kind == store::kIssue) {
    release(ctx, job.Ref);
  } else if (text::isPlainIdentifier(job.Ref)) {
    release(ctx, "PROJECT:" + job.Ref);
  }
}

Result<store::Job> Orchestrator::EnqueueProject(std::string_view project_id, std::string_view source) {
  auto job = store_.Enqueue(store::kProject, project_id, "");
  if (job) {
    log::printf("[scheduler] queued project {} ({})", project_id, source);
  } else if (!is(job.error(), store::ErrActive)) {
    log::printf("[scheduler] project {}: couldn't queue it ({}): {}", project_id, source, job.error());
  }
  return job;
}

}  // namespace kep::orchestrator
