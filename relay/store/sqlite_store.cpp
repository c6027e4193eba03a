#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "relay/store/store.h"

namespace kep::relayd::store {
namespace {

// Step i brings the schema from version i to i + 1. The version sits in a table of its own
// (not SQLite's user_version) so the same bookkeeping works on any database.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE organizations (
  id INTEGER PRIMARY KEY,
  linear_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  url_key TEXT NOT NULL DEFAULT '',
  app_user_id TEXT NOT NULL DEFAULT '',
  installed INTEGER NOT NULL DEFAULT 0,
  access_token TEXT NOT NULL DEFAULT '',
  refresh_token TEXT NOT NULL DEFAULT '',
  token_expires_at INTEGER NOT NULL DEFAULT 0,
  installed_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE people (
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES organizations(id),
  linear_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  suspended INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  UNIQUE (org_id, linear_id)
);
CREATE INDEX people_email ON people(email);
CREATE TABLE machines (
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES organizations(id),
  person_id INTEGER NOT NULL REFERENCES people(id),
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  repo TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  team_key TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0,
  last_poll INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX machines_org ON machines(org_id);
CREATE TABLE device_codes (
  id INTEGER PRIMARY KEY,
  code_hash TEXT NOT NULL UNIQUE,
  user_code TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  person_id INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE repos (
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL REFERENCES organizations(id),
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  alias TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  teams TEXT NOT NULL DEFAULT '[]',
  default_for TEXT NOT NULL DEFAULT '[]',
  secret TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (org_id, name_key)
);
CREATE TABLE leases (
  org_id INTEGER NOT NULL,
  ref TEXT NOT NULL,
  machine_id INTEGER NOT NULL,
  granted_at INTEGER NOT NULL,
  PRIMARY KEY (org_id, ref)
);
CREATE INDEX leases_machine ON leases(machine_id);
CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  org_id INTEGER NOT NULL,
  machine_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX events_machine ON events(machine_id, id);
CREATE TABLE statuses (
  machine_id INTEGER PRIMARY KEY,
  body TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE deliveries (
  id INTEGER PRIMARY KEY,
  identity TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT '',
  org_id INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL
);
CREATE TABLE oauth_states (
  state_hash TEXT PRIMARY KEY,
  purpose TEXT NOT NULL,
  user_code TEXT NOT NULL DEFAULT '',
  browser TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE web_sessions (
  id_hash TEXT PRIMARY KEY,
  person_id INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT INTO meta(key, value) VALUES ('auth_epoch', 0);
)sql",
    R"sql(
CREATE INDEX deliveries_received ON deliveries(received_at);
CREATE TABLE agent_sessions (
  org_id INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  issue TEXT NOT NULL DEFAULT '',
  issue_id TEXT NOT NULL DEFAULT '',
  linear_created_at INTEGER NOT NULL DEFAULT 0,
  at INTEGER NOT NULL,
  PRIMARY KEY (org_id, session_id)
);
CREATE TABLE waiting_work (
  id INTEGER PRIMARY KEY,
  org_id INTEGER NOT NULL,
  repo_key TEXT NOT NULL,
  repo TEXT NOT NULL,
  ref TEXT NOT NULL,
  body TEXT NOT NULL,
  at INTEGER NOT NULL,
  UNIQUE (org_id, ref)
);
CREATE INDEX waiting_work_repo ON waiting_work(org_id, repo_key);
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// One connection with its prepared statements, reused across calls.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }
  Error error(std::string_view what) const { return errorf("{}: {}", what, sqlite3_errmsg(db_)); }

  Result<void> exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e(msg != nullptr ? msg : sqlite3_errmsg(db_));
      sqlite3_free(msg);
      return fail(e);
    }
    return {};
  }

  // A statement from the cache (keyed by the text's address: every SQL text is a literal).
  Result<sqlite3_stmt*> prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      return fail(error("preparing a query"));
    }
    cache_.emplace(sql, st);
    return st;
  }

 private:
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> cache_;
};

// One run of a cached statement: binds $1.. in order, steps, reads columns.
class Query {
 public:
  template <class... Args>
  static Result<Query> run(Conn& c, const char* sql, const Args&... args) {
    auto st = c.prepare(sql);
    if (!st) return fail(st.error());
    Query q(c, *st);
    int i = 0;
    (q.bind(++i, args), ...);
    if (q.rc_ != SQLITE_OK) return fail(c.error("binding a query"));
    return q;
  }
  Query(Query&& o) noexcept : c_(o.c_), st_(o.st_), rc_(o.rc_) { o.st_ = nullptr; }
  Query& operator=(Query&&) = delete;
  ~Query() {
    if (st_ != nullptr) sqlite3_reset(st_);
  }

  // True when a row is ready.
  Result<bool> next() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(c_->error("running a query"));
  }
  Result<void> done() {
    for (;;) {
      auto r = next();
      if (!r) return fail(r.error());
      if (!*r) return {};
    }
  }
  std::int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  bool flag(int col) const { return sqlite3_column_int64(st_, col) != 0; }
  std::string str(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
  }
  int changes() const { return sqlite3_changes(c_->db()); }

 private:
  Query(Conn& c, sqlite3_stmt* st) : c_(&c), st_(st) {}
  void bind(int i, std::int64_t v) { keep(sqlite3_bind_int64(st_, i, v)); }
  void bind(int i, int v) { keep(sqlite3_bind_int64(st_, i, v)); }
  void bind(int i, bool v) { keep(sqlite3_bind_int64(st_, i, v ? 1 : 0)); }
  void bind(int i, const std::string& v) {
    keep(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void bind(int i, const char* v) { keep(sqlite3_bind_text(st_, i, v, -1, SQLITE_TRANSIENT)); }
  void keep(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
  }
  Conn* c_;
  sqlite3_stmt* st_;
  int rc_ = SQLITE_OK;
};

// BEGIN IMMEDIATE: the write lock is taken at the start, so two writers queue instead of
// deadlocking on an upgrade. Rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  Result<void> begin() {
    auto r = c_.exec("BEGIN IMMEDIATE");
    if (r) open_ = true;
    return r;
  }
  Result<void> commit() {
    auto r = c_.exec("COMMIT");
    if (r) open_ = false;
    return r;
  }
  ~Tx() {
    if (open_) (void)c_.exec("ROLLBACK");
  }

 private:
  Conn& c_;
  bool open_ = false;
};

std::string listJSON(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }
std::vector<std::string> parseList(const std::string& s) {
  try {
    auto j = nlohmann::json::parse(s);
    if (j.is_array()) return j.get<std::vector<std::string>>();
  } catch (const std::exception&) {
  }
  return {};
}

template <class T>
std::unexpected<Error> failed(const T& r, std::string_view what) {
  return fail(wrap(r.error(), "{}", what));
}

#define TRY_Q(var, expr, what)           \
  auto var = (expr);                     \
  if (!var) return failed(var, what);
#define TRY_STEP(q, what)                \
  {                                      \
    auto _d = (q).done();                \
    if (!_d) return failed(_d, what);    \
  }

constexpr const char* kOrgCols =
    "id, linear_id, name, url_key, app_user_id, installed, access_token, refresh_token, token_expires_at, installed_at";
Organization readOrg(const Query& q, int c = 0) {
  return Organization{q.i64(c),      q.str(c + 1), q.str(c + 2), q.str(c + 3), q.str(c + 4),
                      q.flag(c + 5), q.str(c + 6), q.str(c + 7), q.i64(c + 8), q.i64(c + 9)};
}
Person readPerson(const Query& q, int c = 0) {
  return Person{q.i64(c), q.i64(c + 1), q.str(c + 2), q.str(c + 3), q.str(c + 4), q.str(c + 5), q.flag(c + 6)};
}
Machine readMachine(const Query& q, int c = 0) {
  return Machine{q.i64(c),      q.i64(c + 1), q.i64(c + 2), q.str(c + 3),  q.str(c + 4), q.str(c + 5),
                 q.str(c + 6),  q.i64(c + 7), q.i64(c + 8), q.i64(c + 9), q.i64(c + 10)};
}
#define MACHINE_COLS "m.id, m.org_id, m.person_id, m.name, m.repo, m.version, m.team_key, m.created_at, m.last_seen, m.last_poll, m.revoked_at"
#define LEASE_SELECT                                                                                  \
  "SELECT l.ref, l.org_id, l.machine_id, l.granted_at, COALESCE(m.name, ''), COALESCE(p.email, ''), " \
  "COALESCE(m.last_seen, 0) FROM leases l LEFT JOIN machines m ON m.id = l.machine_id "               \
  "LEFT JOIN people p ON p.id = m.person_id "
LeaseView readLease(const Query& q) {
  return LeaseView{q.str(0), q.i64(1), q.i64(2), q.i64(3), q.str(4), q.str(5), q.i64(6)};
}
#define EVENT_COLS "id, org_id, machine_id, kind, body, at"
EventRow readEvent(const Query& q) { return EventRow{q.i64(0), q.i64(1), q.i64(2), q.str(3), q.str(4), q.i64(5)}; }
#define REPO_COLS "id, org_id, name, alias, description, teams, default_for, secret, verified"
Repo readRepo(const Query& q) {
  return Repo{q.i64(0), q.i64(1), q.str(2), q.str(3), q.str(4), parseList(q.str(5)), parseList(q.str(6)), q.str(7),
              q.flag(8)};
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  Result<std::unique_ptr<Conn>> connect() {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    auto conn = std::make_unique<Conn>(raw);
    if (rc != SQLITE_OK) return fail(conn->error(fmt::format("opening {}", text::quote(path_))));
    sqlite3_busy_timeout(raw, 5000);
    // WAL with NORMAL syncing: a commit survives the relay's own crash; only the host losing
    // power can undo the last few.
    if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"); !r) {
      return fail(wrap(r.error(), "opening {}", text::quote(path_)));
    }
    return conn;
  }

  Result<void> migrate() {
    auto c = connect();
    if (!c) return fail(c.error());
    Conn& conn = **c;
    Tx tx(conn);
    if (auto r = tx.begin(); !r) return fail(wrap(r.error(), "opening {}", text::quote(path_)));
    if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r) {
      return fail(wrap(r.error(), "creating schema"));
    }
    int version = 0;
    {
      TRY_Q(q, Query::run(conn, "SELECT version FROM schema_version"), "reading the schema version");
      TRY_Q(row, q->next(), "reading the schema version");
      if (*row) version = static_cast<int>(q->i64(0));
    }
    if (version > kSchemaVersion) {
      return failf("{} was written by a newer kep-relay (schema version {}, this one knows up to {})",
                   text::quote(path_), version, kSchemaVersion);
    }
    for (int v = version; v < kSchemaVersion; ++v) {
      if (auto r = conn.exec(kMigrations[v]); !r) return fail(wrap(r.error(), "creating schema version {}", v + 1));
    }
    if (version != kSchemaVersion) {
      if (auto r = conn.exec("DELETE FROM schema_version"); !r) return fail(wrap(r.error(), "creating schema"));
      TRY_Q(q, Query::run(conn, "INSERT INTO schema_version(version) VALUES ($1)", kSchemaVersion), "creating schema");
      TRY_STEP(*q, "creating schema");
    }
    if (auto r = tx.commit(); !r) return fail(wrap(r.error(), "creating schema"));
    release(std::move(*c));
    return {};
  }

  // A pooled connection, back in the pool when the handle goes.
  struct Handle {
    Handle(SqliteStore* store, std::unique_ptr<Conn> conn) : s(store), c(std::move(conn)) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = delete;
    SqliteStore* s;
    std::unique_ptr<Conn> c;
    ~Handle() {
      if (c) s->release(std::move(c));
    }
    Conn& operator*() { return *c; }
  };
  Result<Handle> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return Handle{this, std::move(c)};
      }
    }
    auto c = connect();
    if (!c) return fail(c.error());
    return Handle{this, std::move(*c)};
  }
  void release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(c));
  }

#define CONN(what)                        \
  auto _h = acquire();                    \
  if (!_h) return failed(_h, what);       \
  Conn& c = **_h;

  Notifier& notifier() override { return notifier_; }

  Result<void> ping() override {
    CONN("reaching the database");
    TRY_Q(q, Query::run(c, "SELECT 1"), "reaching the database");
    TRY_STEP(*q, "reaching the database");
    return {};
  }

  Result<Organization> upsertOrganization(const std::string& linear_id, const std::string& name,
                                          const std::string& url_key, Millis now) override {
    CONN("saving an organization");
    static const std::string sql = fmt::format(
        "INSERT INTO organizations(linear_id, name, url_key, created_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT(linear_id) DO UPDATE SET name = excluded.name, url_key = excluded.url_key RETURNING {}",
        kOrgCols);
    TRY_Q(q, Query::run(c, sql.c_str(), linear_id, name, url_key, now), "saving an organization");
    TRY_Q(row, q->next(), "saving an organization");
    if (!*row) return failf("saving an organization: no row");
    Organization o = readOrg(*q);
    TRY_STEP(*q, "saving an organization");
    return o;
  }

  Result<void> saveInstall(Id org_id, const std::string& app_user_id, const std::string& access_token,
                           const std::string& refresh_token, Millis expires_at, Millis now) override {
    CONN("saving the install");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE organizations SET app_user_id = $1, installed = 1, access_token = $2, refresh_token = $3, "
                     "token_expires_at = $4, installed_at = $5 WHERE id = $6",
                     app_user_id, access_token, refresh_token, expires_at, now, org_id),
          "saving the install");
    TRY_STEP(*q, "saving the install");
    return {};
  }

  Result<std::optional<Organization>> organization(Id org_id) override {
    CONN("reading an organization");
    static const std::string sql = fmt::format("SELECT {} FROM organizations WHERE id = $1", kOrgCols);
    TRY_Q(q, Query::run(c, sql.c_str(), org_id), "reading an organization");
    TRY_Q(row, q->next(), "reading an organization");
    if (!*row) return std::optional<Organization>{};
    return std::optional<Organization>(readOrg(*q));
  }

  Result<std::optional<Organization>> organizationByLinearId(const std::string& linear_id) override {
    CONN("reading an organization");
    static const std::string sql = fmt::format("SELECT {} FROM organizations WHERE linear_id = $1", kOrgCols);
    TRY_Q(q, Query::run(c, sql.c_str(), linear_id), "reading an organization");
    TRY_Q(row, q->next(), "reading an organization");
    if (!*row) return std::optional<Organization>{};
    return std::optional<Organization>(readOrg(*q));
  }

  Result<std::vector<Organization>> organizations() override {
    CONN("listing organizations");
    static const std::string sql = fmt::format("SELECT {} FROM organizations ORDER BY id", kOrgCols);
    TRY_Q(q, Query::run(c, sql.c_str()), "listing organizations");
    std::vector<Organization> out;
    for (;;) {
      TRY_Q(row, q->next(), "listing organizations");
      if (!*row) break;
      Organization o = readOrg(*q);
      o.access_token.clear();
      o.refresh_token.clear();
      out.push_back(std::move(o));
    }
    return out;
  }

  Result<bool> saveTokens(Id org_id, const std::string& access_token, const std::string& refresh_token,
                          Millis expires_at) override {
    CONN("saving the app's tokens");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE organizations SET access_token = $1, refresh_token = $2, token_expires_at = $3 "
                     "WHERE id = $4 AND installed = 1",
                     access_token, refresh_token, expires_at, org_id),
          "saving the app's tokens");
    TRY_STEP(*q, "saving the app's tokens");
    return q->changes() == 1;
  }

  Result<bool> markUninstalled(Id org_id) override {
    CONN("marking the app uninstalled");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE organizations SET installed = 0, access_token = '', refresh_token = '', "
                     "token_expires_at = 0 WHERE id = $1 AND installed = 1",
                     org_id),
          "marking the app uninstalled");
    TRY_STEP(*q, "marking the app uninstalled");
    return q->changes() == 1;
  }

  Result<Person> upsertPerson(Id org_id, const std::string& linear_id, const std::string& name,
                              const std::string& email, const std::string& url, Millis now) override {
    CONN("saving a person");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO people(org_id, linear_id, name, email, url, created_at) VALUES ($1, $2, $3, $4, $5, $6) "
                     "ON CONFLICT(org_id, linear_id) DO UPDATE SET name = excluded.name, email = excluded.email, "
                     "url = excluded.url RETURNING id, org_id, linear_id, name, email, url, suspended",
                     org_id, linear_id, name, email, url, now),
          "saving a person");
    TRY_Q(row, q->next(), "saving a person");
    if (!*row) return failf("saving a person: no row");
    Person p = readPerson(*q);
    TRY_STEP(*q, "saving a person");
    return p;
  }

  Result<std::optional<Person>> person(Id person_id) override {
    CONN("reading a person");
    TRY_Q(q,
          Query::run(c, "SELECT id, org_id, linear_id, name, email, url, suspended FROM people WHERE id = $1", person_id),
          "reading a person");
    TRY_Q(row, q->next(), "reading a person");
    if (!*row) return std::optional<Person>{};
    return std::optional<Person>(readPerson(*q));
  }

  Result<int> bumpEpoch(Conn& c) {
    TRY_Q(q, Query::run(c, "UPDATE meta SET value = value + 1 WHERE key = 'auth_epoch'"), "noting the change");
    TRY_STEP(*q, "noting the change");
    return 0;
  }

  Result<int> setSuspended(const std::string& email, bool suspended) override {
    CONN("suspending");
    Tx tx(c);
    if (auto r = tx.begin(); !r) return failed(r, "suspending");
    TRY_Q(q, Query::run(c, "UPDATE people SET suspended = $1 WHERE lower(email) = lower($2)", suspended, email),
          "suspending");
    TRY_STEP(*q, "suspending");
    int n = q->changes();
    if (auto r = bumpEpoch(c); !r) return fail(r.error());
    if (auto r = tx.commit(); !r) return failed(r, "suspending");
    notifier_.publish(0);
    return n;
  }

  Result<void> createDeviceCode(const std::string& code_hash, const std::string& user_code, Millis now,
                                Millis expires_at) override {
    CONN("saving a device code");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO device_codes(code_hash, user_code, status, created_at, expires_at) "
                     "VALUES ($1, $2, 'pending', $3, $4)",
                     code_hash, user_code, now, expires_at),
          "saving a device code");
    TRY_STEP(*q, "saving a device code");
    return {};
  }

  Result<std::optional<DeviceCode>> deviceBy(const char* sql, const std::string& key) {
    CONN("reading a device code");
    TRY_Q(q, Query::run(c, sql, key), "reading a device code");
    TRY_Q(row, q->next(), "reading a device code");
    if (!*row) return std::optional<DeviceCode>{};
    return std::optional<DeviceCode>(DeviceCode{q->i64(0), q->str(1), q->str(2), q->i64(3), q->i64(4), q->i64(5)});
  }
  Result<std::optional<DeviceCode>> deviceByUserCode(const std::string& user_code) override {
    return deviceBy(
        "SELECT id, user_code, status, person_id, created_at, expires_at FROM device_codes WHERE user_code = $1",
        user_code);
  }
  Result<std::optional<DeviceCode>> deviceByHash(const std::string& code_hash) override {
    return deviceBy(
        "SELECT id, user_code, status, person_id, created_at, expires_at FROM device_codes WHERE code_hash = $1",
        code_hash);
  }

  Result<bool> decideDevice(const std::string& user_code, Id person_id, bool approve, Millis now) override {
    CONN("deciding a device code");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE device_codes SET status = $1, person_id = $2 "
                     "WHERE user_code = $3 AND status = 'pending' AND expires_at > $4",
                     approve ? "approved" : "denied", person_id, user_code, now),
          "deciding a device code");
    TRY_STEP(*q, "deciding a device code");
    return q->changes() == 1;
  }

  Result<bool> useDevice(const std::string& code_hash) override {
    CONN("using a device code");
    TRY_Q(q, Query::run(c, "UPDATE device_codes SET status = 'used' WHERE code_hash = $1 AND status = 'approved'",
                        code_hash),
          "using a device code");
    TRY_STEP(*q, "using a device code");
    return q->changes() == 1;
  }

  Result<Id> createMachine(Id org_id, Id person_id, const std::string& token_hash, Millis now) override {
    CONN("saving a machine");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO machines(org_id, person_id, token_hash, created_at, last_seen) "
                     "VALUES ($1, $2, $3, $4, $4) RETURNING id",
                     org_id, person_id, token_hash, now),
          "saving a machine");
    TRY_Q(row, q->next(), "saving a machine");
    if (!*row) return failf("saving a machine: no row");
    Id id = q->i64(0);
    TRY_STEP(*q, "saving a machine");
    return id;
  }

  Result<std::optional<Principal>> authenticate(const std::string& token_hash) override {
    CONN("checking a token");
    TRY_Q(q,
          Query::run(c,
                     "SELECT " MACHINE_COLS
                     ", p.id, p.org_id, p.linear_id, p.name, p.email, p.url, p.suspended, "
                     "o.id, o.linear_id, o.name, o.url_key, o.app_user_id, o.installed "
                     "FROM machines m JOIN people p ON p.id = m.person_id JOIN organizations o ON o.id = m.org_id "
                     "WHERE m.token_hash = $1",
                     token_hash),
          "checking a token");
    TRY_Q(row, q->next(), "checking a token");
    if (!*row) return std::optional<Principal>{};
    Principal p;
    p.machine = readMachine(*q);
    p.person = readPerson(*q, 11);
    p.org.id = q->i64(18);
    p.org.linear_id = q->str(19);
    p.org.name = q->str(20);
    p.org.url_key = q->str(21);
    p.org.app_user_id = q->str(22);
    p.org.installed = q->flag(23);
    return std::optional<Principal>(std::move(p));
  }

  Result<void> touchMachine(Id machine_id, Millis now, bool poll, Millis coarse) override {
    CONN("noting a machine");
    const char* sql = poll ? "UPDATE machines SET last_seen = $1, last_poll = $1 WHERE id = $2 AND last_poll < $3"
                           : "UPDATE machines SET last_seen = $1 WHERE id = $2 AND last_seen < $3";
    TRY_Q(q, Query::run(c, sql, now, machine_id, now - coarse), "noting a machine");
    TRY_STEP(*q, "noting a machine");
    return {};
  }

  Result<void> hello(Id machine_id, const std::string& name, const std::string& repo, const std::string& version,
                     const std::string& team_key, Millis now) override {
    CONN("saving the hello");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE machines SET name = $1, repo = $2, version = $3, team_key = $4, last_seen = $5 "
                     "WHERE id = $6",
                     name, repo, version, team_key, now, machine_id),
          "saving the hello");
    TRY_STEP(*q, "saving the hello");
    return {};
  }

  Result<bool> revokeMachine(Id machine_id, Millis now) override {
    CONN("revoking a machine");
    Tx tx(c);
    if (auto r = tx.begin(); !r) return failed(r, "revoking a machine");
    TRY_Q(q, Query::run(c, "UPDATE machines SET revoked_at = $1 WHERE id = $2 AND revoked_at = 0", now, machine_id),
          "revoking a machine");
    TRY_STEP(*q, "revoking a machine");
    if (q->changes() == 0) return false;
    TRY_Q(d, Query::run(c, "DELETE FROM leases WHERE machine_id = $1", machine_id), "releasing the machine's leases");
    TRY_STEP(*d, "releasing the machine's leases");
    if (auto r = bumpEpoch(c); !r) return fail(r.error());
    if (auto r = tx.commit(); !r) return failed(r, "revoking a machine");
    notifier_.publish(machine_id);
    return true;
  }

  Result<std::vector<MachineView>> machines(Id org_id, bool include_revoked) override {
    CONN("listing machines");
    TRY_Q(q,
          Query::run(c,
                     "SELECT " MACHINE_COLS
                     ", p.email, COALESCE(s.body, '') FROM machines m JOIN people p ON p.id = m.person_id "
                     "LEFT JOIN statuses s ON s.machine_id = m.id "
                     "WHERE ($1 = 0 OR m.org_id = $1) AND ($2 = 1 OR m.revoked_at = 0) ORDER BY m.id",
                     org_id, include_revoked),
          "listing machines");
    std::vector<MachineView> out;
    for (;;) {
      TRY_Q(row, q->next(), "listing machines");
      if (!*row) break;
      out.push_back(MachineView{readMachine(*q), q->str(11), q->str(12)});
    }
    return out;
  }

  Result<std::int64_t> authEpoch() override {
    CONN("reading the auth epoch");
    TRY_Q(q, Query::run(c, "SELECT value FROM meta WHERE key = 'auth_epoch'"), "reading the auth epoch");
    TRY_Q(row, q->next(), "reading the auth epoch");
    return *row ? q->i64(0) : 0;
  }

  Result<std::optional<LeaseView>> leaseOf(Conn& c, Id org_id, const std::string& ref) {
    TRY_Q(q, Query::run(c, LEASE_SELECT "WHERE l.org_id = $1 AND l.ref = $2", org_id, ref), "reading a lease");
    TRY_Q(row, q->next(), "reading a lease");
    if (!*row) return std::optional<LeaseView>{};
    return std::optional<LeaseView>(readLease(*q));
  }

  Result<LeaseClaim> claimLease(Id org_id, const std::string& ref, Id machine_id, Millis now,
                                Millis stale_before) override {
    CONN("claiming a lease");
    // One conditional write: the update only happens when the lease is the claimant's own, or
    // its holder is gone (revoked, deleted, or not seen since stale_before).
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO leases(org_id, ref, machine_id, granted_at) VALUES ($1, $2, $3, $4) "
                     "ON CONFLICT(org_id, ref) DO UPDATE SET machine_id = excluded.machine_id, "
                     "granted_at = CASE WHEN leases.machine_id = excluded.machine_id THEN leases.granted_at "
                     "ELSE excluded.granted_at END "
                     "WHERE leases.machine_id = excluded.machine_id OR NOT EXISTS (SELECT 1 FROM machines h "
                     "WHERE h.id = leases.machine_id AND h.revoked_at = 0 AND h.last_seen >= $5) "
                     "RETURNING machine_id",
                     org_id, ref, machine_id, now, stale_before),
          "claiming a lease");
    TRY_Q(row, q->next(), "claiming a lease");
    bool granted = *row && q->i64(0) == machine_id;
    TRY_STEP(*q, "claiming a lease");
    auto view = leaseOf(c, org_id, ref);
    if (!view) return fail(view.error());
    LeaseClaim out;
    out.granted = granted;
    if (*view) out.lease = **view;
    return out;
  }

  Result<std::pair<ReleaseOutcome, LeaseView>> releaseLease(Id org_id, const std::string& ref, Id machine_id) override {
    CONN("releasing a lease");
    TRY_Q(q, Query::run(c, "DELETE FROM leases WHERE org_id = $1 AND ref = $2 AND machine_id = $3", org_id, ref,
                        machine_id),
          "releasing a lease");
    TRY_STEP(*q, "releasing a lease");
    if (q->changes() == 1) return std::pair{ReleaseOutcome::Released, LeaseView{}};
    auto view = leaseOf(c, org_id, ref);
    if (!view) return fail(view.error());
    if (!*view) return std::pair{ReleaseOutcome::NotHeld, LeaseView{}};
    return std::pair{ReleaseOutcome::HeldByOther, **view};
  }

  Result<int> forceRelease(const std::string& ref) override {
    CONN("releasing a lease");
    TRY_Q(q, Query::run(c, "DELETE FROM leases WHERE ref = $1", ref), "releasing a lease");
    TRY_STEP(*q, "releasing a lease");
    return q->changes();
  }

  Result<std::vector<LeaseView>> leases(Id org_id) override {
    CONN("listing leases");
    TRY_Q(q, Query::run(c, LEASE_SELECT "WHERE ($1 = 0 OR l.org_id = $1) ORDER BY l.org_id, l.ref", org_id),
          "listing leases");
    std::vector<LeaseView> out;
    for (;;) {
      TRY_Q(row, q->next(), "listing leases");
      if (!*row) break;
      out.push_back(readLease(*q));
    }
    return out;
  }

  Result<Id> appendEvent(Id org_id, Id machine_id, const std::string& kind, const std::string& body,
                         Millis at) override {
    CONN("saving an event");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO events(org_id, machine_id, kind, body, at) VALUES ($1, $2, $3, $4, $5) RETURNING id",
                     org_id, machine_id, kind, body, at),
          "saving an event");
    TRY_Q(row, q->next(), "saving an event");
    if (!*row) return failf("saving an event: no row");
    Id id = q->i64(0);
    TRY_STEP(*q, "saving an event");
    notifier_.publish(machine_id);
    return id;
  }

  Result<std::vector<EventRow>> eventRows(Query& q, std::string_view what) {
    std::vector<EventRow> out;
    for (;;) {
      auto row = q.next();
      if (!row) return failed(row, what);
      if (!*row) break;
      out.push_back(readEvent(q));
    }
    return out;
  }

  Result<std::vector<EventRow>> eventsAfter(Id machine_id, Id after, int limit) override {
    CONN("reading events");
    TRY_Q(q,
          Query::run(c, "SELECT " EVENT_COLS " FROM events WHERE machine_id = $1 AND id > $2 ORDER BY id LIMIT $3",
                     machine_id, after, limit),
          "reading events");
    return eventRows(*q, "reading events");
  }

  Result<std::vector<EventRow>> lastEvents(Id machine_id, int limit) override {
    CONN("reading events");
    TRY_Q(q,
          Query::run(c,
                     "SELECT " EVENT_COLS " FROM events WHERE ($1 = 0 OR machine_id = $1) ORDER BY id DESC LIMIT $2",
                     machine_id, limit),
          "reading events");
    auto rows = eventRows(*q, "reading events");
    if (rows) std::reverse(rows->begin(), rows->end());
    return rows;
  }

  Result<std::optional<Repo>> repoIn(Conn& c, Id org_id, const std::string& name) {
    TRY_Q(q,
          Query::run(c, "SELECT " REPO_COLS " FROM repos WHERE org_id = $1 AND name_key = $2", org_id,
                     text::lower(name)),
          "reading a repository");
    TRY_Q(row, q->next(), "reading a repository");
    if (!*row) return std::optional<Repo>{};
    return std::optional<Repo>(readRepo(*q));
  }

  Result<std::optional<Repo>> repo(Id org_id, const std::string& name) override {
    CONN("reading a repository");
    return repoIn(c, org_id, name);
  }

  Result<std::vector<Repo>> reposIn(Conn& c, Id org_id) {
    TRY_Q(q, Query::run(c, "SELECT " REPO_COLS " FROM repos WHERE ($1 = 0 OR org_id = $1) ORDER BY org_id, name_key",
                        org_id),
          "listing repositories");
    std::vector<Repo> out;
    for (;;) {
      TRY_Q(row, q->next(), "listing repositories");
      if (!*row) break;
      out.push_back(readRepo(*q));
    }
    return out;
  }

  Result<std::vector<Repo>> repos(Id org_id) override {
    CONN("listing repositories");
    return reposIn(c, org_id);
  }

  // The team keys `keys` stop being the default of any other repository of the organization.
  Result<void> takeDefaults(Conn& c, Id org_id, const std::string& name_key, const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    auto all = reposIn(c, org_id);
    if (!all) return fail(all.error());
    for (const Repo& r : *all) {
      if (text::lower(r.name) == name_key) continue;
      std::vector<std::string> kept;
      for (const auto& k : r.default_for) {
        if (std::none_of(keys.begin(), keys.end(), [&](const std::string& x) { return text::upper(x) == text::upper(k); })) {
          kept.push_back(k);
        }
      }
      if (kept.size() == r.default_for.size()) continue;
      TRY_Q(q, Query::run(c, "UPDATE repos SET default_for = $1 WHERE id = $2", listJSON(kept), r.id),
            "moving a team's default");
      TRY_STEP(*q, "moving a team's default");
    }
    return {};
  }

  Result<Repo> upsertRepo(Id org_id, const RepoChange& ch, const std::string& new_secret, Millis now) override {
    CONN("registering a repository");
    Tx tx(c);
    if (auto r = tx.begin(); !r) return failed(r, "registering a repository");
    const std::string key = text::lower(ch.name);
    if (ch.set_default_for) {
      if (auto r = takeDefaults(c, org_id, key, ch.default_for); !r) return fail(r.error());
    }
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO repos(org_id, name, name_key, alias, description, teams, default_for, secret, "
                     "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9) "
                     "ON CONFLICT(org_id, name_key) DO UPDATE SET "
                     "alias = CASE WHEN excluded.alias <> '' THEN excluded.alias ELSE repos.alias END, "
                     "description = CASE WHEN excluded.description <> '' THEN excluded.description "
                     "ELSE repos.description END, "
                     "teams = CASE WHEN excluded.teams <> '[]' THEN excluded.teams ELSE repos.teams END, "
                     "default_for = CASE WHEN $10 = 1 THEN excluded.default_for ELSE repos.default_for END, "
                     "updated_at = excluded.updated_at",
                     org_id, ch.name, key, ch.alias, ch.description, listJSON(ch.teams), listJSON(ch.default_for),
                     new_secret, now, ch.set_default_for),
          "registering a repository");
    TRY_STEP(*q, "registering a repository");
    auto r = repoIn(c, org_id, ch.name);
    if (!r) return fail(r.error());
    if (!*r) return failf("registering a repository: it vanished");
    if (auto cr = tx.commit(); !cr) return failed(cr, "registering a repository");
    return **r;
  }

  Result<bool> insertRepoIfMissing(Id org_id, const RepoChange& ch, const std::string& new_secret,
                                   Millis now) override {
    CONN("registering a repository");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO repos(org_id, name, name_key, alias, description, teams, default_for, secret, "
                     "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9) "
                     "ON CONFLICT(org_id, name_key) DO NOTHING",
                     org_id, ch.name, text::lower(ch.name), ch.alias, ch.description, listJSON(ch.teams),
                     listJSON(ch.default_for), new_secret, now),
          "registering a repository");
    TRY_STEP(*q, "registering a repository");
    return q->changes() == 1;
  }

  Result<void> setRepoVerified(Id repo_id) override {
    CONN("marking a repository verified");
    TRY_Q(q, Query::run(c, "UPDATE repos SET verified = 1 WHERE id = $1", repo_id), "marking a repository verified");
    TRY_STEP(*q, "marking a repository verified");
    return {};
  }

  Result<bool> addDelivery(const Delivery& d) override {
    CONN("recording a delivery");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO deliveries(identity, source, kind, action, outcome, org_id, received_at) "
                     "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(identity) DO NOTHING",
                     d.identity, d.source, d.kind, d.action, d.outcome, d.org_id, d.received_at),
          "recording a delivery");
    TRY_STEP(*q, "recording a delivery");
    return q->changes() == 1;
  }

  Result<void> setDeliveryOutcome(const std::string& identity, Id org_id, const std::string& outcome) override {
    CONN("recording a delivery");
    TRY_Q(q,
          Query::run(c, "UPDATE deliveries SET outcome = $1, org_id = CASE WHEN $2 <> 0 THEN $2 ELSE org_id END "
                        "WHERE identity = $3",
                     outcome, org_id, identity),
          "recording a delivery");
    TRY_STEP(*q, "recording a delivery");
    return {};
  }

  Result<void> dropDelivery(const std::string& identity) override {
    CONN("forgetting a delivery");
    TRY_Q(q, Query::run(c, "DELETE FROM deliveries WHERE identity = $1", identity), "forgetting a delivery");
    TRY_STEP(*q, "forgetting a delivery");
    return {};
  }

  Result<std::vector<Delivery>> deliveries(Id org_id, int limit) override {
    CONN("listing deliveries");
    TRY_Q(q,
          Query::run(c,
                     "SELECT identity, source, kind, action, outcome, org_id, received_at FROM deliveries "
                     "WHERE ($1 = 0 OR org_id = $1) ORDER BY received_at DESC, id DESC LIMIT $2",
                     org_id, limit),
          "listing deliveries");
    std::vector<Delivery> out;
    for (;;) {
      TRY_Q(row, q->next(), "listing deliveries");
      if (!*row) break;
      out.push_back(Delivery{q->str(0), q->str(1), q->str(2), q->str(3), q->str(4), q->i64(5), q->i64(6)});
    }
    return out;
  }

  Result<bool> addAgentSession(const AgentSession& s) override {
    CONN("recording an agent session");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO agent_sessions(org_id, session_id, issue, issue_id, linear_created_at, at) "
                     "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(org_id, session_id) DO NOTHING",
                     s.org_id, s.session_id, s.issue, s.issue_id, s.linear_created_at, s.at),
          "recording an agent session");
    TRY_STEP(*q, "recording an agent session");
    return q->changes() == 1;
  }

  Result<std::optional<AgentSession>> agentSession(Id org_id, const std::string& session_id) override {
    CONN("reading an agent session");
    TRY_Q(q,
          Query::run(c,
                     "SELECT org_id, session_id, issue, issue_id, linear_created_at, at FROM agent_sessions "
                     "WHERE org_id = $1 AND session_id = $2",
                     org_id, session_id),
          "reading an agent session");
    TRY_Q(row, q->next(), "reading an agent session");
    if (!*row) return std::optional<AgentSession>{};
    return std::optional<AgentSession>(AgentSession{q->i64(0), q->str(1), q->str(2), q->str(3), q->i64(4), q->i64(5)});
  }

  Result<void> dropAgentSession(Id org_id, const std::string& session_id) override {
    CONN("forgetting an agent session");
    TRY_Q(q, Query::run(c, "DELETE FROM agent_sessions WHERE org_id = $1 AND session_id = $2", org_id, session_id),
          "forgetting an agent session");
    TRY_STEP(*q, "forgetting an agent session");
    return {};
  }

  Result<Millis> newestAgentSession(Id org_id) override {
    CONN("reading agent sessions");
    TRY_Q(q, Query::run(c, "SELECT COALESCE(MAX(linear_created_at), 0) FROM agent_sessions WHERE org_id = $1", org_id),
          "reading agent sessions");
    TRY_Q(row, q->next(), "reading agent sessions");
    return *row ? q->i64(0) : 0;
  }

  Result<bool> addWaiting(const WaitingWork& w) override {
    CONN("keeping waiting work");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO waiting_work(org_id, repo_key, repo, ref, body, at) VALUES ($1, $2, $3, $4, $5, $6) "
                     "ON CONFLICT(org_id, ref) DO NOTHING",
                     w.org_id, text::lower(w.repo), w.repo, w.ref, w.body, w.at),
          "keeping waiting work");
    TRY_STEP(*q, "keeping waiting work");
    return q->changes() == 1;
  }

  Result<std::vector<WaitingWork>> takeWaiting(Id org_id, const std::string& repo) override {
    CONN("taking waiting work");
    TRY_Q(q,
          Query::run(c,
                     "DELETE FROM waiting_work WHERE org_id = $1 AND repo_key = $2 "
                     "RETURNING id, org_id, repo, ref, body, at",
                     org_id, text::lower(repo)),
          "taking waiting work");
    std::vector<WaitingWork> out;
    for (;;) {
      TRY_Q(row, q->next(), "taking waiting work");
      if (!*row) break;
      out.push_back(WaitingWork{q->i64(0), q->i64(1), q->str(2), q->str(3), q->str(4), q->i64(5)});
    }
    std::sort(out.begin(), out.end(), [](const WaitingWork& a, const WaitingWork& b) { return a.id < b.id; });
    return out;
  }

  Result<void> saveStatus(Id machine_id, const std::string& body, Millis at) override {
    CONN("saving a status report");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO statuses(machine_id, body, at) VALUES ($1, $2, $3) "
                     "ON CONFLICT(machine_id) DO UPDATE SET body = excluded.body, at = excluded.at",
                     machine_id, body, at),
          "saving a status report");
    TRY_STEP(*q, "saving a status report");
    return {};
  }

  Result<void> saveOAuthState(const std::string& state_hash, const OAuthState& st) override {
    CONN("saving a sign-in");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO oauth_states(state_hash, purpose, user_code, browser, created_at) "
                     "VALUES ($1, $2, $3, $4, $5)",
                     state_hash, st.purpose, st.user_code, st.browser, st.created_at),
          "saving a sign-in");
    TRY_STEP(*q, "saving a sign-in");
    return {};
  }

  Result<std::optional<OAuthState>> takeOAuthState(const std::string& state_hash) override {
    CONN("reading a sign-in");
    TRY_Q(q,
          Query::run(c,
                     "DELETE FROM oauth_states WHERE state_hash = $1 RETURNING purpose, user_code, browser, created_at",
                     state_hash),
          "reading a sign-in");
    TRY_Q(row, q->next(), "reading a sign-in");
    if (!*row) return std::optional<OAuthState>{};
    OAuthState st{q->str(0), q->str(1), q->str(2), q->i64(3)};
    TRY_STEP(*q, "reading a sign-in");
    return std::optional<OAuthState>(std::move(st));
  }

  Result<void> saveWebSession(const std::string& id_hash, const WebSession& s) override {
    CONN("saving a browser session");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO web_sessions(id_hash, person_id, expires_at) VALUES ($1, $2, $3) "
                     "ON CONFLICT(id_hash) DO UPDATE SET person_id = excluded.person_id, expires_at = excluded.expires_at",
                     id_hash, s.person_id, s.expires_at),
          "saving a browser session");
    TRY_STEP(*q, "saving a browser session");
    return {};
  }

  Result<std::optional<WebSession>> webSession(const std::string& id_hash) override {
    CONN("reading a browser session");
    TRY_Q(q, Query::run(c, "SELECT person_id, expires_at FROM web_sessions WHERE id_hash = $1", id_hash),
          "reading a browser session");
    TRY_Q(row, q->next(), "reading a browser session");
    if (!*row) return std::optional<WebSession>{};
    return std::optional<WebSession>(WebSession{q->i64(0), q->i64(1)});
  }

  Result<void> purge(Millis now, Millis events_before) override {
    CONN("purging");
    const Millis hour = 3600 * 1000;
    for (auto [sql, cutoff] : {std::pair{"DELETE FROM device_codes WHERE expires_at < $1", now - hour},
                               std::pair{"DELETE FROM oauth_states WHERE created_at < $1", now - hour},
                               std::pair{"DELETE FROM web_sessions WHERE expires_at < $1", now},
                               std::pair{"DELETE FROM deliveries WHERE received_at < $1", now - 7 * 24 * hour},
                               std::pair{"DELETE FROM agent_sessions WHERE at < $1", events_before},
                               std::pair{"DELETE FROM events WHERE at < $1", events_before}}) {
      TRY_Q(q, Query::run(c, sql, cutoff), "purging");
      TRY_STEP(*q, "purging");
    }
    return {};
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> free_;
  InProcessNotifier notifier_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqlite(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = fs::mkdirAll(path.substr(0, slash), 0700); !r) return fail(wrap(r.error(), "creating the data folder"));
  }
  auto s = std::make_unique<SqliteStore>(path);
  if (auto r = s->migrate(); !r) return fail(r.error());
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace kep::relayd::store
