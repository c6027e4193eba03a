#include "kep/store/store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <thread>

#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/store/impl.h"

namespace kep::store {

namespace {

// The steps that bring a database from one schema version to the next: step i turns version
// i into version i + 1 (version 0 is a new file, or one written before versions were kept,
// hence IF NOT EXISTS). A later change of the tables is one more step at the end; the
// version stamped in the file (PRAGMA user_version) is the number of steps applied.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL DEFAULT '',
  override TEXT NOT NULL DEFAULT '',
  returns INTEGER NOT NULL DEFAULT 0,
  session_id TEXT NOT NULL DEFAULT '',
  paused_at INTEGER NOT NULL DEFAULT 0,
  agent_session_id TEXT NOT NULL DEFAULT '',
  slot INTEGER NOT NULL DEFAULT 0,
  last_findings TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  history TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (kind, ref)
);
CREATE TABLE IF NOT EXISTS inbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ref TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql",
    // One row per agent run of a stage (or of project planning): what `kep show` and
    // `kep logs` read. Jobs keep their ids across re-runs, so rows only ever accumulate.
    R"sql(
CREATE TABLE IF NOT EXISTS stage_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL,
  stage TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  session_id TEXT NOT NULL DEFAULT '',
  cost_usd REAL NOT NULL DEFAULT 0,
  run_name TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS stage_runs_by_job ON stage_runs (job_id, id);
)sql",
};

constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// How long Open keeps retrying a database that another process is creating or migrating:
// the same wait as the busy timeout of every other statement.
constexpr auto kOpenPatience = std::chrono::milliseconds(5000);
constexpr int kBusyTimeoutMs = 5000;

bool isBusy(const sql::Db& db) {
  int rc = sqlite3_errcode(db.get());
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

Result<int> userVersion(const sql::Db& db) {
  auto st = sql::Stmt::prepare(db, "PRAGMA user_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return failf("no schema version");
  return static_cast<int>(st->int64(0));
}

// Applies the missing migration steps in one write transaction, so a crash or a second
// process never sees half a schema. `busy` tells whether a failure was a lock held elsewhere.
Result<void> migrate(sql::Db& db, const std::string& path, bool& busy) {
  busy = false;
  auto sqlFailed = [&](const Error& e) -> Result<void> {
    busy = isBusy(db);
    return fail(e);
  };
  auto newer = [&](int found) {
    return errorf("{} was written by a newer kep (schema version {}, this kep knows up to {})", path, found,
                  kSchemaVersion);
  };
  auto current = userVersion(db);
  if (!current) return sqlFailed(current.error());
  if (*current > kSchemaVersion) return fail(newer(*current));
  if (*current == kSchemaVersion) return {};
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return sqlFailed(r.error());
  auto rollback = [&](Result<void> failed) {
    (void)db.exec("ROLLBACK");
    return failed;
  };
  // Read again under the write lock: another process may have migrated meanwhile.
  current = userVersion(db);
  if (!current) return rollback(sqlFailed(current.error()));
  if (*current > kSchemaVersion) return rollback(fail(newer(*current)));
  for (int v = *current; v < kSchemaVersion; ++v) {
    if (auto r = db.exec(kMigrations[v]); !r) return rollback(sqlFailed(wrap(r.error(), "creating schema")));
  }
  auto stamp = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
  if (auto r = db.exec(stamp.c_str()); !r) return rollback(sqlFailed(wrap(r.error(), "creating schema")));
  if (auto r = db.exec("COMMIT"); !r) return rollback(sqlFailed(r.error()));
  return {};
}

std::string crashKey(int64_t id) { return fmt::format("job.{}.crashes", id); }
std::string retryKey(int64_t id) { return fmt::format("job.{}.retryAt", id); }

}  // namespace

int64_t toMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time fromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

int64_t nowMillis() { return toMillis(std::chrono::system_clock::now()); }

const Error ErrActive = Error::sentinel("already active");
const Error ErrNotWritten = Error::sentinel("not written");

bool isActive(std::string_view status) {
  return status == kQueued || status == kRunning || status == kWaitingInput || status == kWaitingDeps;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> Store::Open(const std::string& state_dir) {
  if (auto r = fs::mkdirAll(state_dir, 0700); !r) return fail(r.error());
  std::string path = fs::join(state_dir, "kep.sqlite");
  // The file holds the relay token: create it owner-only before SQLite does (SQLite would
  // use 0644, and its -wal and -shm files copy the main file's mode).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
  ::close(fd);

  auto db = sql::Db::open(path);
  if (!db) return fail(db.error());
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
  // Several processes may create or migrate the same new file at once. Switching to the
  // write-ahead log and the first schema write can fail at once with "database is locked"
  // where SQLite does not call the busy handler (a lock upgrade it would deadlock on), so
  // both are retried here for as long as any other statement would wait.
  auto deadline = std::chrono::steady_clock::now() + kOpenPatience;
  auto pause = std::chrono::milliseconds(2);
  for (int attempt = 0;; ++attempt) {
    bool busy = false;
    Result<void> r = db->exec("PRAGMA journal_mode=WAL");
    if (!r) {
      busy = isBusy(*db);
      r = fail(wrap(r.error(), "open {}", path));
    }
    if (r) r = migrate(*db, path, busy);
    if (r) break;
    if (!busy || std::chrono::steady_clock::now() >= deadline || attempt >= 1000) return fail(r.error());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  // With the write-ahead log, NORMAL syncs at checkpoints instead of at every commit: a power
  // cut may lose the last few commits but never corrupts the file, and each short command and
  // each handled event no longer waits on the disk.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  return Store(std::move(impl));
}

std::string Store::Get(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, "SELECT value FROM kv WHERE key = ?");
  if (!st) return "";
  st->bind(1, key);
  auto row = st->step();
  if (!row || !*row) return "";
  return st->text(0);
}

namespace {

Result<void> upsert(const sql::Db& db, std::string_view key, std::string_view value) {
  auto st = sql::Stmt::prepare(db,
                               "INSERT INTO kv (key, value) VALUES (?, ?) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return fail(writeFailed(st.error(), "writing {}", key));
  if (auto r = st->bind(1, key).bind(2, value).run(); !r) return fail(writeFailed(r.error(), "writing {}", key));
  return {};
}

}  // namespace

Result<void> Store::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(impl_->mu);
  return upsert(impl_->db, key, value);
}

Result<void> Store::SetAll(std::span<const std::pair<std::string_view, std::string_view>> entries) {
  std::lock_guard lock(impl_->mu);
  // IMMEDIATE takes the write lock up front (waiting the busy timeout), so the entries either
  // all land or none do; a deferred transaction could fail half way on the lock upgrade.
  if (auto r = impl_->db.exec("BEGIN IMMEDIATE"); !r) return fail(ErrNotWritten.withMessage(r.error().message()));
  for (const auto& [key, value] : entries) {
    if (auto r = upsert(impl_->db, key, value); !r) {
      (void)impl_->db.exec("ROLLBACK");
      return r;
    }
  }
  if (auto r = impl_->db.exec("COMMIT"); !r) {
    (void)impl_->db.exec("ROLLBACK");
    return fail(ErrNotWritten.withMessage(r.error().message()));
  }
  return {};
}

std::pair<int, Time> Store::Crashes(int64_t id) {
  auto count = text::parseInt(Get(crashKey(id)));
  auto retry = text::parseInt(Get(retryKey(id)));
  int n = count && *count > 0 && *count < INT32_MAX ? static_cast<int>(*count) : 0;
  return {n, retry ? fromMillis(*retry) : Time{}};
}

int Store::RecordCrash(int64_t id, Time retry_at) {
  std::lock_guard lock(impl_->mu);
  int n = Crashes(id).first + 1;
  std::string count = std::to_string(n), retry = isZero(retry_at) ? std::string() : std::to_string(toMillis(retry_at));
  std::string ck = crashKey(id), rk = retryKey(id);
  // Both or neither: a count without its retry time would hold the job back for good. A
  // failure is dropped: a crash count only paces retries.
  std::pair<std::string_view, std::string_view> entries[] = {{ck, count}, {rk, retry}};
  (void)SetAll(entries);
  return n;
}

void Store::ClearCrashes(int64_t id) {
  std::lock_guard lock(impl_->mu);
  std::string ck = crashKey(id), rk = retryKey(id);
  std::pair<std::string_view, std::string_view> entries[] = {{ck, ""}, {rk, ""}};
  (void)SetAll(entries);
}

Result<void> Store::AddInbox(std::string_view ref, std::string_view kind, std::string_view text,
                             std::string_view source) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               "INSERT INTO inbox (ref, kind, text, source, created_at) VALUES (?, ?, ?, ?, ?)");
  if (!st) return fail(st.error());
  return st->bind(1, ref).bind(2, kind).bind(3, text).bind(4, source).bind(5, static_cast<long long>(nowMillis())).run();
}

int64_t Store::InboxCount() {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, "SELECT count(*) FROM inbox");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->int64(0);
}

namespace {

// The waiting commands in id order; rows of the wrong shape are logged and their ids go to
// `unreadable`; the highest id read, readable or not, to last_id. Nothing on a failed query.
std::optional<std::vector<InboxItem>> readInbox(const sql::Db& db, long long& last_id,
                                                std::vector<long long>& unreadable) {
  std::vector<InboxItem> items;
  last_id = 0;
  auto st = sql::Stmt::prepare(db, "SELECT id, ref, kind, text, source FROM inbox ORDER BY id");
  if (!st) return std::nullopt;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    // A row of the wrong shape is removed with the rest (it would block nothing but come back
    // every time), and logged so that no command disappears without a trace.
    bool readable = st->isInteger(0);
    for (int c = 1; c <= 4 && readable; ++c) readable = st->isText(c);
    if (!readable) {
      log::printf("[store] inbox row {} (kind {}) cannot be read, removed", st->int64(0), text::quote(st->text(2)));
      unreadable.push_back(st->int64(0));
      last_id = std::max<long long>(last_id, st->int64(0));
      continue;
    }
    items.push_back(InboxItem{st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4)});
    last_id = std::max<long long>(last_id, items.back().ID);
  }
  return items;
}

Result<void> deleteInbox(const sql::Db& db, const char* condition, long long id) {
  auto del = sql::Stmt::prepare(db, std::string("DELETE FROM inbox WHERE id ") + condition + " ?");
  if (!del) return fail(del.error());
  return del->bind(1, id).run();
}

}  // namespace

std::vector<InboxItem> Store::Inbox() {
  std::lock_guard lock(impl_->mu);
  long long last_id = 0;
  std::vector<long long> unreadable;
  auto items = readInbox(impl_->db, last_id, unreadable);
  if (!items) return {};
  // Only the unreadable rows go now; every readable one waits until it has been applied.
  for (long long id : unreadable) (void)deleteInbox(impl_->db, "=", id);
  return std::move(*items);
}

Result<void> Store::RemoveInbox(int64_t id) {
  std::lock_guard lock(impl_->mu);
  if (auto r = deleteInbox(impl_->db, "=", id); !r) {
    return fail(writeFailed(r.error(), "removing inbox command {}", id));
  }
  return {};
}

std::vector<InboxItem> Store::DrainInbox() {
  std::lock_guard lock(impl_->mu);
  long long last_id = 0;
  std::vector<long long> unreadable;
  auto items = readInbox(impl_->db, last_id, unreadable);
  if (!items) return {};  // a failed read removes nothing
  if (last_id == 0) return std::move(*items);
  // Only up to the last id read: rows added since the select wait for the next drain.
  if (!deleteInbox(impl_->db, "<=", last_id)) {
    // Not removed: hand out nothing now rather than the same commands twice later.
    return {};
  }
  return std::move(*items);
}

}  // namespace kep::store
