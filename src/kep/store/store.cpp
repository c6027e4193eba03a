#include "kep/store/store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/store/impl.h"

namespace kep::store {

namespace {

constexpr const char* kSchema = R"sql(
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
)sql";

std::string crashKey(int64_t id) { return fmt::format("job.{}.crashes", id); }
std::string retryKey(int64_t id) { return fmt::format("job.{}.retryAt", id); }

}  // namespace

int64_t toMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time fromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

int64_t nowMillis() { return toMillis(std::chrono::system_clock::now()); }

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
  // The busy timeout first, so even switching to the write-ahead log waits for other users.
  sqlite3_busy_timeout(db->get(), 5000);
  if (auto r = db->exec("PRAGMA journal_mode=WAL"); !r) return fail(wrap(r.error(), "open {}", path));
  if (auto r = db->exec(kSchema); !r) return fail(wrap(r.error(), "creating schema"));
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

void Store::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               "INSERT INTO kv (key, value) VALUES (?, ?) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return;
  (void)st->bind(1, key).bind(2, value).run();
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
  Set(crashKey(id), std::to_string(n));
  Set(retryKey(id), isZero(retry_at) ? std::string() : std::to_string(toMillis(retry_at)));
  return n;
}

void Store::ClearCrashes(int64_t id) {
  std::lock_guard lock(impl_->mu);
  Set(crashKey(id), "");
  Set(retryKey(id), "");
}

Result<void> Store::AddInbox(std::string_view ref, std::string_view kind, std::string_view text,
                             std::string_view source) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               "INSERT INTO inbox (ref, kind, text, source, created_at) VALUES (?, ?, ?, ?, ?)");
  if (!st) return fail(st.error());
  return st->bind(1, ref).bind(2, kind).bind(3, text).bind(4, source).bind(5, static_cast<long long>(nowMillis())).run();
}

std::vector<InboxItem> Store::DrainInbox() {
  std::lock_guard lock(impl_->mu);
  std::vector<InboxItem> items;
  {
    auto st = sql::Stmt::prepare(impl_->db, "SELECT id, ref, kind, text, source FROM inbox ORDER BY id");
    if (!st) return {};
    for (;;) {
      auto row = st->step();
      if (!row) return {};  // a failed read removes nothing
      if (!*row) break;
      if (!st->isInteger(0)) continue;
      items.push_back(InboxItem{st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4)});
    }
  }
  if (items.empty()) return items;
  // Only up to the last id read: rows added since the select wait for the next drain.
  auto del = sql::Stmt::prepare(impl_->db, "DELETE FROM inbox WHERE id <= ?");
  if (!del || !del->bind(1, static_cast<long long>(items.back().ID)).run()) {
    // Not removed: hand out nothing now rather than the same commands twice later.
    return {};
  }
  return items;
}

}  // namespace kep::store
