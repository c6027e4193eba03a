#pragma once

// The daemon's heart: the queue of jobs while `kep start` runs. One Orchestrator per process.
// Its members are grouped by the file that implements them:
//   scheduler.cpp  Start, tick, execute, crashed, requeueCrashed, the enqueue operations,
//                  release, StopJob, stopAndWait, Shutdown
//   events.cpp     Dispatch (its activities go out through poster_, off the event loop)
//   notify.cpp     notify, fail
//   pipeline.cpp   runIssue, runIssueStage, stage, blockersMerged, teamRepos
//   questions.cpp  pause, Answer, takeAnswer, takeReason
//   projects.cpp   runProject, projectRepos, enqueueSlices
//   merges.cpp     OnMerged, markMerged, sweepConflicts, StartRecovery
// The mutex guards only the task maps; no lock is held across a store call, a network call
// or a child process. Everything else shared between tasks lives in the store.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/linear/records.h"
#include "kep/orchestrator/poster.h"
#include "kep/protocol/records.h"
#include "kep/relay/client.h"
#include "kep/runner/runner.h"
#include "kep/store/store.h"
#include "kep/workspace/workspace.h"

namespace kep::orchestrator {

using Time = std::chrono::system_clock::time_point;
// The wall clock the orchestrator reads (crash back-off, resume window, reporter); tests
// give their own.
using NowFunc = std::function<Time()>;
// A pipeline body: runs a job until it rests; an error is a crash.
using PipelineFunc = std::function<Result<void>(const Context& ctx, int64_t job_id)>;
// Runs one agent stage; runner::Stage in the product.
using AgentFunc = std::function<runner::Run(const Context& ctx, const runner::Request& req)>;

// Delay before the automatic retry after the 1st and 2nd consecutive crash; none after that.
inline const std::vector<std::chrono::minutes>& crashBackoff() {
  static const std::vector<std::chrono::minutes> table{std::chrono::minutes(1), std::chrono::minutes(5)};
  return table;
}

// The owner's pending answer ("job.<id>.answer").
struct PendingAnswer {
  std::string Text;
  std::string Mode;  // "resume" or "restart"
};

// ClaimAndEnqueue's answer when another machine holds the issue's lease: it is being built
// there, so nothing is lost by not queueing it here.
extern const Error ErrLeaseHeld;

// What a stage run took from the store. Both stay stored until the run that used them has
// recorded its outcome, so a run that is cut short, or never starts, leaves them to the next.
struct Taken {
  bool answer = false;  // the owner's pending answer
  bool reason = false;  // the stored reason for the run
};

// Activity types of notices.
inline constexpr std::string_view kThought = "thought";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kElicitation = "elicitation";

class Orchestrator {
 public:
  Orchestrator(const config::Config& cfg, store::Store& store, linear::Client& linear, github::Client& github,
               relay::Client& relay);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // ---- scheduler.cpp
  // Requeues what an earlier process left running or crashed, logs, and starts the scheduler
  // (a tick every 3 s) and the reporter. Returns at once; both end with ctx.
  void Start(const Context& ctx);
  // Queues an issue (ref upper-cased). Fails with store::ErrActive when it was already
  // active; any other error is a write that did not happen (logged here).
  Result<store::Job> EnqueueIssue(std::string_view ref, std::string_view agent_session_id, std::string_view source);
  // Leases the issue from the relay first; queues it only when the lease is granted. Fails
  // with ErrLeaseHeld when another machine holds it, with the relay's error when it could
  // not be asked, and as EnqueueIssue does.
  Result<store::Job> ClaimAndEnqueue(const Context& ctx, std::string_view ref, std::string_view source);
  Result<store::Job> EnqueueProject(std::string_view project_id, std::string_view source);
  // Marks the job stopped, cancels its task when it runs, gives its lease back and tells the
  // owner. An error is a stop that could not be written: nothing was done.
  Result<void> StopJob(const Context& ctx, std::string_view ref, std::string_view source);
  // Shutdown, after the root context was cancelled: waits up to `grace` for the job tasks
  // to end, then ends every child process still running and joins the tasks. True when no
  // job task is left.
  bool Shutdown(Duration grace);

  // ---- events.cpp
  // Handles one relay event; called only by the work loop, in event order. An error is an
  // event that was not handled (a write the store refused): it must be delivered again.
  Result<void> Dispatch(const Context& ctx, const protocol::Event& event);

  // ---- questions.cpp
  // An owner's reply to a paused job (source: linear, cli). An issue Linear cannot read now
  // keeps the answer stored and the job waiting; the scheduler tries again. An error is an
  // answer the store refused: it was not taken.
  Result<void> Answer(const Context& ctx, const store::Job& job, std::string_view text, std::string_view source);

  // ---- merges.cpp
  // An error is a merge whose job could not be marked done.
  Result<void> OnMerged(const Context& ctx, const protocol::Event& event);
  Result<void> StartRecovery(const Context& ctx, std::string_view identifier, std::string_view finder);

  // ---- Used inside the orchestrator; public so tests can drive one piece at a time.

  // scheduler.cpp
  void tick(const Context& ctx);
  void execute(const Context& ctx, int64_t id);
  void crashed(const store::Job& job, const Error& err);
  void requeueCrashed(Time now);
  void release(const Context& ctx, std::string_view ref);
  // Gives back the lease of a job that has ended (done, failed, stopped), so another machine
  // can pick the work up: the issue's, or "PROJECT:" and the project id.
  void releaseJob(const Context& ctx, const store::Job& job);
  // Cancels the job's running task (if any) and waits up to `timeout` for it to end; true
  // when no task of the job is left.
  bool stopAndWait(int64_t id, Duration timeout);
  // True while a task of the job is alive.
  bool isRunning(int64_t id);

  // notify.cpp
  // Tells the owner: an activity in the job's agent session when it has one and `type` is
  // set, else a comment on the issue when `comment` is true and an issue is given. Failures
  // are logged only.
  void notify(const Context& ctx, const store::Job& job, std::string_view message, const linear::Issue* issue,
              bool comment, std::string_view type, bool ephemeral);
  // Once the store holds a job's outcome, what follows it (the lease given back, labels,
  // the owner told) must happen even when kep is stopping at that moment: it runs on this
  // short clock of its own instead of the job's context, which shutdown cancels. Shorter than
  // `kep start`'s shutdown grace, so a Linear that hangs can't hold the stop up.
  static std::pair<Context, CancelFunc> afterOutcome();
  // Sets the job failed with the reason, gives its lease back and tells the owner. Fails only
  // when the store refused the status (the owner is then told nothing).
  Result<void> fail(const Context& ctx, const store::Job& job, const linear::Issue* issue, std::string_view reason);
  // The text with what must not leave a run hidden: the configured secrets (GITHUB_TOKEN, the
  // relay token), the `extra` values (a workspace's hook values) and whatever narration hides.
  std::string redact(std::string_view text, const std::vector<std::string>& extra = {});
  // The run's error and result texts redacted with the hook values of `env`.
  void redactRun(runner::Run& run, const std::map<std::string, std::string>& env);

  // pipeline.cpp
  Result<void> runIssue(const Context& ctx, int64_t id);
  // `taken` tells what the run used from the store (nothing when the agent never ran).
  runner::Run runIssueStage(const Context& ctx, const store::Job& job, const linear::Issue& issue,
                            const std::string& stage, const workspace::Workspace& ws, bool retrying,
                            const std::string& problem, Taken& taken);
  // Runs the agent for one stage, narrated when the job has an agent session and
  // LinearActivity is "steps".
  runner::Run stage(const Context& ctx, const store::Job& job, runner::Request req);
  // False when the job now waits for its blockers; an error when that wait could not be stored.
  Result<bool> blockersMerged(const Context& ctx, const store::Job& job, const linear::Issue& issue);
  std::vector<protocol::RepoInfo> teamRepos(const Context& ctx, std::string_view team_key);

  // questions.cpp
  Result<void> pause(const Context& ctx, const store::Job& job, const linear::Issue* issue, std::string_view stage,
                     const runner::Run& run);
  // The owner's pending answer, left stored; none when there is none or it doesn't decode
  // (an undecodable one is cleared).
  std::optional<PendingAnswer> pendingAnswer(int64_t id);
  // The stored reason for the next run, left stored; `first` when there is none.
  std::string pendingReason(int64_t id);
  // Clears what a run took once its outcome is recorded: the answer, and the reason (reset
  // to `first`).
  void settleTaken(int64_t id, const Taken& taken);
  // Applies a stored answer whose issue Linear could not read when it came: the owner's
  // comment, the label and the job's return to the queue. Called by Answer and the tick.
  Result<void> applyAnswer(const Context& ctx, const store::Job& job);
  // The waiting jobs whose answer is still to be applied, tried again (each tick).
  void retryAnswers(const Context& ctx);

  // projects.cpp
  Result<void> runProject(const Context& ctx, int64_t id);
  std::vector<protocol::RepoInfo> projectRepos(std::string_view project_id);
  // Places the slices; true when the split issue is itself one of them (it goes on). Slices
  // that could be neither dispatched nor leased here are kept for the job's next run and
  // make an error (a crash of the parent, retried): the owner hears only what happened.
  Result<bool> enqueueSlices(const Context& ctx, const store::Job& job, const linear::Issue* issue,
                             const std::vector<std::string>& slices);
  // The slices of a split that a crash left unplaced ("job.<id>.slices"): every slice of the
  // split, in order, and those still to place. None when nothing is left.
  struct KeptSlices {
    std::vector<std::string> all;
    std::vector<std::string> left;
  };
  std::optional<KeptSlices> keptSlices(int64_t id);
  // Places `left` (slices of `all`), then settles the parent as enqueueSlices does.
  Result<bool> placeSlices(const Context& ctx, const store::Job& job, const linear::Issue* issue,
                           const std::vector<std::string>& all, const std::vector<std::string>& left);

  // merges.cpp
  Result<void> markMerged(const Context& ctx, std::string_view branch, bool this_repo);
  void sweepConflicts(const Context& ctx);
  // Starts a conflict sweep in the sweep task, or, while one runs, asks for one more after it.
  // ctx must outlive the call (the daemon's root context): the sweep runs on under it.
  void requestSweep(const Context& ctx);
  // Waits up to `timeout` until no sweep runs or is asked for; true when none is left.
  bool waitSweeps(Duration timeout);

  // ---- Test seams.
  void setClock(NowFunc now) { now_ = std::move(now); }
  // scheduler.cpp: the scheduler's beat (3 s) and the reporter's (5 s).
  void setIntervals(Duration tick, Duration report) {
    tick_interval_ = tick;
    report_interval_ = report;
  }
  void setPipelines(PipelineFunc issue, PipelineFunc project) {
    issue_pipeline_ = std::move(issue);
    project_pipeline_ = std::move(project);
  }
  void setAgent(AgentFunc agent) { agent_ = std::move(agent); }
  // pipeline.cpp: the least time between two narrated steps (3 s).
  void setNarrateInterval(Duration d) { narrate_interval_ = d; }
  Time now() const { return now_(); }

  const config::Config& cfg() const { return cfg_; }
  store::Store& db() { return store_; }

 private:
  const config::Config& cfg_;
  store::Store& store_;
  linear::Client& linear_;
  github::Client& github_;
  relay::Client& relay_;

  NowFunc now_;
  PipelineFunc issue_pipeline_;    // runIssue unless a test set another
  PipelineFunc project_pipeline_;  // runProject unless a test set another
  AgentFunc agent_;                // runner::Stage unless a test set another
  Duration narrate_interval_ = std::chrono::seconds(3);  // pipeline.cpp: narrator pacing

  // ---- scheduler.cpp state; guarded by mu_.
  std::mutex mu_;
  std::condition_variable task_ended_;
  std::map<int64_t, int> running_;          // job id -> slot, while its task is alive
  std::map<int64_t, CancelFunc> cancels_;   // job id -> cancels its task's context
  std::map<int64_t, uint64_t> task_ids_;    // job id -> the task that owns the entries above
  uint64_t next_task_id_ = 1;
  std::map<uint64_t, std::jthread> tasks_;  // job tasks by task id, joined once finished
  std::vector<uint64_t> finished_;          // tasks whose body has returned
  CancelFunc stop_;                          // ends the scheduler and reporter (set by Start)
  Duration tick_interval_ = std::chrono::seconds(3);
  Duration report_interval_ = std::chrono::seconds(5);
  std::jthread scheduler_;
  std::jthread reporter_;
  // scheduler.cpp: starts one queued job when there is room; false ends the pass.
  bool startJob(const Context& ctx, const store::Job& job);
  // scheduler.cpp: joins the tasks that have finished.
  void reapTasks();
  // scheduler.cpp: the cancel function of the job's running task, or an empty one.
  CancelFunc cancelOf(int64_t id);
  // scheduler.cpp: applies one inbox command; an error is one the store refused (kept).
  Result<void> applyCommand(const Context& ctx, const store::InboxItem& item);

  // Activities the event loop hands over instead of posting them itself (events.cpp);
  // notify and execute flush a session's before posting to it directly.
  Poster poster_;

  // ---- merges.cpp: the sweep task, so GitHub's slow mergeability never holds the event
  // loop; guarded by sweep_mu_. Declared last so the task is joined before anything it uses.
  std::mutex sweep_mu_;
  std::condition_variable sweep_idle_;
  bool sweeping_ = false;     // a sweep task is alive
  bool sweep_again_ = false;  // a merge arrived during the running sweep
  std::jthread sweeper_;
};

}  // namespace kep::orchestrator
