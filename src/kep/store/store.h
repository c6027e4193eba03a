#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kep/base/error.h"

namespace kep::store {

// Times are kept as milliseconds since the Unix epoch; the zero time (the epoch itself, the
// default value) means "not set".
using Time = std::chrono::system_clock::time_point;
inline bool isZero(Time t) { return t == Time{}; }

// Job kinds.
using Kind = std::string;
inline constexpr std::string_view kIssue = "issue";
inline constexpr std::string_view kProject = "project";

// Job statuses.
using Status = std::string;
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kWaitingInput = "waiting_input";
inline constexpr std::string_view kWaitingDeps = "waiting_deps";
inline constexpr std::string_view kInPR = "in_pr";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCrashed = "crashed";

// queued, running, waiting_input, waiting_deps: a job in one of these is not reset by Enqueue.
bool isActive(std::string_view status);

// Enqueue's answer for a job that is already active: nothing was queued, nothing went wrong.
extern const Error ErrActive;
// Carried by every failed write (found through wraps with `is`): the change was not made, so
// nobody may be told that it was.
extern const Error ErrNotWritten;

// One row of the jobs table (all but created_at).
struct Job {
  int64_t ID = 0;
  std::string Kind;
  std::string Ref;
  std::string Status;
  std::string Stage;
  std::string Override;
  int Returns = 0;
  std::string SessionID;
  Time PausedAt{};  // zero when not paused
  std::string AgentSessionID;
  int Slot = 0;
  std::string LastFindings;
  std::string Note;
  std::vector<std::string> History;
  Time UpdatedAt{};
};

// What Update changes: absent members leave their columns alone; a present empty value is
// written as empty.
struct JobChange {
  std::optional<std::string> Status{};
  std::optional<std::string> Stage{};
  std::optional<std::string> Override{};
  std::optional<int> Returns{};
  std::optional<std::string> SessionID{};
  std::optional<Time> PausedAt{};
  bool ClearPaused = false;  // paused_at = 0; wins over PausedAt
  std::optional<std::string> AgentSessionID{};
  std::optional<int> Slot{};
  std::optional<std::string> LastFindings{};
  std::optional<std::string> Note{};
  std::optional<std::vector<std::string>> History{};
};

// What the job table shows of one job, read straight from its row: the texts are views into
// the row and, like History, valid only during the visit.
struct JobRow {
  int64_t ID = 0;
  std::string_view Ref, Status, Stage, Note;
  int Returns = 0;
  std::vector<std::string> History;
};

// A command left by a short command-line invocation for the running `start` process.
struct InboxItem {
  int64_t ID = 0;
  std::string Ref;
  std::string Kind;  // enqueue, stop, answer, conflicts
  std::string Text;
  std::string Source;  // cli
};

// One agent run of a stage (or of project planning), recorded as it starts and completed when
// it ends.
struct StageRun {
  int64_t ID = 0;
  int64_t JobID = 0;
  std::string Stage{};
  std::string Reason{};   // why it ran: first, retry, qa_defects, answered, ...
  std::string Outcome{};  // the reported outcome, or "error" for a run without result
  std::string Error{};    // why there was no result; empty with one
  Time StartedAt{};
  Time EndedAt{};
  std::string SessionID{};  // the agent's conversation id
  double CostUSD = 0;     // as the agent reported it
  std::string RunName{};  // names the run's files under <StateDir>/logs
};

// The state database (<state folder>/kep.sqlite): key-value entries, jobs and the inbox.
// One connection; safe to share between the threads of a process, and between processes
// (write-ahead log, 5 s busy timeout). Writes report their errors (a full disk, a database
// locked too long); callers whose write decides what the owner is told check them. Reads
// degrade to empty results (a row that cannot be read is logged, never silently dropped), so
// callers treat "empty" as "nothing".
class Store {
 public:
  // Creates the folder (0700) when missing, opens kep.sqlite in it and creates the tables.
  static Result<Store> Open(const std::string& state_dir);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The value, or empty text when absent or unreadable.
  std::string Get(std::string_view key);
  // Insert or replace; an empty value is how a key is cleared. Callers whose entry matters
  // (the sign-in) check the result; side data may ignore it.
  Result<void> Set(std::string_view key, std::string_view value);
  // Several entries in one transaction: all written, or none and the error.
  Result<void> SetAll(std::span<const std::pair<std::string_view, std::string_view>> entries);

  // Queues a job for (kind, ref): a new one, or a finished one reset for another run. An
  // already active job only takes the non-empty agent session id and fails with ErrActive;
  // any other error is a write that did not happen (nothing was queued).
  Result<Job> Enqueue(std::string_view kind, std::string_view ref, std::string_view agent_session_id);
  // Writes the present members of change, and updated_at, in one statement.
  Result<void> Update(int64_t id, const JobChange& change);
  // Moves a queued job to running in the given slot, in one conditional statement: false
  // (and nothing written) when the job is no longer queued, say because a stop came first.
  Result<bool> StartQueued(int64_t id, int slot);
  // Appends one "<stage>:<outcome>" entry to the job's history.
  void PushHistory(int64_t id, std::string_view entry);
  // Every job in id order, or those whose status is one of `statuses`; unreadable rows are
  // logged and left out.
  std::vector<Job> List(const std::vector<std::string>& statuses = {});
  // The same jobs handed to `visit` one at a time, without holding them all; false when the
  // query failed part way (the jobs visited so far were still visited). A row that cannot be
  // read (a column of the wrong type) goes to `unreadable` with its id and why, or to the log.
  bool ForEach(const std::vector<std::string>& statuses, const std::function<void(const Job&)>& visit,
               const std::function<void(int64_t, const Error&)>& unreadable = {});
  // Every job in id order as the job table shows it, without reading the rest of its row:
  // what `kep status` needs for tens of thousands of jobs. A row that cannot be read goes to
  // `unreadable` with its id and why; false when the query failed part way.
  bool ForEachRow(const std::function<void(const JobRow&)>& visit,
                  const std::function<void(int64_t, const Error&)>& unreadable);
  // Single-job lookups; nothing when absent or unreadable.
  std::optional<Job> ByID(int64_t id);
  std::optional<Job> ByRef(std::string_view kind, std::string_view ref);
  std::optional<Job> BySession(std::string_view agent_session_id);

  // Removes a job whose status is one of `statuses`, with its run records and its job.<id>.*
  // entries, in one transaction. False (and nothing removed) when the job is not in one of
  // them, or gone; an error when the database refused.
  Result<bool> Forget(int64_t id, const std::vector<std::string>& statuses);

  // Consecutive crashes of a job and when it may run again (zero: no automatic retry).
  std::pair<int, Time> Crashes(int64_t id);
  // Counts one more crash and stores the retry time; returns the new count.
  int RecordCrash(int64_t id, Time retry_at);
  void ClearCrashes(int64_t id);

  // Records one run; returns its id.
  Result<int64_t> AddStageRun(const StageRun& run);
  // Rewrites every column of the recorded run run.ID (a run recorded as it starts is
  // completed when it ends).
  Result<void> UpdateStageRun(const StageRun& run);
  // The cost a run still going has reported so far.
  Result<void> SetStageRunCost(int64_t id, double cost_usd);
  // Gives every run recorded with outcome `from` the outcome `to`; how many there were.
  Result<int> ReplaceStageRunOutcome(std::string_view from, std::string_view to);
  // A job's runs, oldest first (unreadable rows are logged and left out).
  std::vector<StageRun> StageRuns(int64_t job_id);
  // The sum of a job's recorded run costs.
  double StageRunCost(int64_t job_id);

  Result<void> AddInbox(std::string_view ref, std::string_view kind, std::string_view text,
                        std::string_view source);
  // How many commands wait in the inbox (0 when the count cannot be read).
  int64_t InboxCount();
  // The waiting commands in id order, left in the inbox: the reader removes each one once it
  // has been applied, so a process that dies part way leaves the rest for the next. Rows of
  // the wrong shape are logged and removed.
  std::vector<InboxItem> Inbox();
  // Removes one command from the inbox.
  Result<void> RemoveInbox(int64_t id);
  // The waiting commands in id order, removed from the inbox. Commands added meanwhile stay
  // for the next drain.
  std::vector<InboxItem> DrainInbox();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  using Arg = std::variant<int64_t, std::string>;
  // The first job matching condition ("id = ?", "kind = ? AND ref = ?", ...).
  std::optional<Job> one(std::string_view condition, const std::vector<Arg>& args);
  std::unique_ptr<Impl> impl_;
};

// Milliseconds since the epoch and back; what every time column holds.
int64_t toMillis(Time t);
Time fromMillis(int64_t ms);

}  // namespace kep::store
