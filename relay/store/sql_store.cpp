/*
 * Implements the whole Store once in SQL over the sql::Database seam, so each driver supplies only
 * connections, type spellings and its few shared-database hooks. Every public method takes a
 * pooled connection (CONN), runs statements through Query::run with positional parameters, and
 * maps rows with the read* helpers, whose column offsets must match the column lists beside them.
 * Writes that depend on each other become one WITH statement where the database allows, and
 * otherwise share a Tx that rolls back unless committed. open() migrates the schema and raises the
 * event id floor before the store is handed out. Every event that commits goes through
 * committed(), which tells the driver and then this process's listeners.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "relay/store/sql.h"

namespace kep::relayd::store {

// Sentinel errors that callers test with is() rather than by message text.
const Error ErrDuplicate = Error::sentinel("a row with this key exists");
const Error ErrUnavailable = Error::sentinel("the database is out of reach");

// ErrUnavailable failures are not logged here: PgConn and PgNotifier report an outage through
// Outage, once and then at most once a minute, so logging each failed call as well would repeat
// it.
void logFailure(const Error& e, std::string_view doing) {
  if (is(e, ErrUnavailable)) return;
  // An empty `doing` prints the error alone, with no "doing: " prefix.
  if (doing.empty()) kep::log::printf("[relay] {}", e);
  else kep::log::printf("[relay] {}: {}", doing, e);
}

namespace sql {
namespace {

using ConnPtr = std::unique_ptr<Conn>;

// Step i brings the schema from version i to i + 1, in every database: the types in braces
// are spelled by each (Types).
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE organizations (
  id {id},
  linear_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  url_key TEXT NOT NULL DEFAULT '',
  app_user_id TEXT NOT NULL DEFAULT '',
  installed INTEGER NOT NULL DEFAULT 0,
  access_token TEXT NOT NULL DEFAULT '',
  refresh_token TEXT NOT NULL DEFAULT '',
  token_expires_at {big} NOT NULL DEFAULT 0,
  installed_at {big} NOT NULL DEFAULT 0,
  created_at {big} NOT NULL
);
CREATE TABLE people (
  id {id},
  org_id {big} NOT NULL REFERENCES organizations(id),
  linear_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  suspended INTEGER NOT NULL DEFAULT 0,
  created_at {big} NOT NULL,
  UNIQUE (org_id, linear_id)
);
CREATE INDEX people_email ON people(email);
CREATE TABLE machines (
  id {id},
  org_id {big} NOT NULL REFERENCES organizations(id),
  person_id {big} NOT NULL REFERENCES people(id),
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  repo TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  team_key TEXT NOT NULL DEFAULT '',
  created_at {big} NOT NULL,
  last_seen {big} NOT NULL DEFAULT 0,
  last_poll {big} NOT NULL DEFAULT 0,
  revoked_at {big} NOT NULL DEFAULT 0
);
CREATE INDEX machines_org ON machines(org_id);
CREATE TABLE device_codes (
  id {id},
  code_hash TEXT NOT NULL UNIQUE,
  user_code TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  person_id {big} NOT NULL DEFAULT 0,
  created_at {big} NOT NULL,
  expires_at {big} NOT NULL
);
CREATE TABLE repos (
  id {id},
  org_id {big} NOT NULL REFERENCES organizations(id),
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  alias TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  teams TEXT NOT NULL DEFAULT '[]',
  default_for TEXT NOT NULL DEFAULT '[]',
  secret TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  created_at {big} NOT NULL,
  updated_at {big} NOT NULL,
  UNIQUE (org_id, name_key)
);
CREATE TABLE leases (
  org_id {big} NOT NULL,
  ref TEXT NOT NULL,
  machine_id {big} NOT NULL,
  granted_at {big} NOT NULL,
  PRIMARY KEY (org_id, ref)
);
CREATE INDEX leases_machine ON leases(machine_id);
CREATE TABLE events (
  id {event_id},
  org_id {big} NOT NULL,
  machine_id {big} NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  at {big} NOT NULL
);
CREATE INDEX events_machine ON events(machine_id, id);
CREATE TABLE statuses (
  machine_id {big} PRIMARY KEY,
  body TEXT NOT NULL,
  at {big} NOT NULL
);
CREATE TABLE deliveries (
  id {id},
  identity TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL DEFAULT '',
  org_id {big} NOT NULL DEFAULT 0,
  received_at {big} NOT NULL
);
CREATE TABLE oauth_states (
  state_hash TEXT PRIMARY KEY,
  purpose TEXT NOT NULL,
  user_code TEXT NOT NULL DEFAULT '',
  browser TEXT NOT NULL,
  created_at {big} NOT NULL
);
CREATE TABLE web_sessions (
  id_hash TEXT PRIMARY KEY,
  person_id {big} NOT NULL,
  expires_at {big} NOT NULL
);
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value {big} NOT NULL
);
INSERT INTO meta(key, value) VALUES ('auth_epoch', 0);
)sql",
    R"sql(
CREATE INDEX deliveries_received ON deliveries(received_at);
CREATE TABLE agent_sessions (
  org_id {big} NOT NULL,
  session_id TEXT NOT NULL,
  issue TEXT NOT NULL DEFAULT '',
  issue_id TEXT NOT NULL DEFAULT '',
  linear_created_at {big} NOT NULL DEFAULT 0,
  at {big} NOT NULL,
  PRIMARY KEY (org_id, session_id)
);
CREATE TABLE waiting_work (
  id {id},
  org_id {big} NOT NULL,
  repo_key TEXT NOT NULL,
  repo TEXT NOT NULL,
  ref TEXT NOT NULL,
  body TEXT NOT NULL,
  at {big} NOT NULL,
  UNIQUE (org_id, ref)
);
CREATE INDEX waiting_work_repo ON waiting_work(org_id, repo_key);
)sql",
    // Routing weighs when each machine was last handed work: kept on the machine, since a
    // lookup in the leases for each machine would cost every delegation as much again.
    R"sql(
ALTER TABLE machines ADD COLUMN handed_at {big} NOT NULL DEFAULT 0;
UPDATE machines SET handed_at = COALESCE((SELECT max(l.granted_at) FROM leases l WHERE l.machine_id = machines.id), 0);
)sql",
    // Each event remembers the webhook delivery it came from, so that a delivery handled again
    // after its first handler died reaches no machine twice.
    R"sql(
ALTER TABLE events ADD COLUMN delivery TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX events_delivery ON events(delivery, machine_id) WHERE delivery <> '';
)sql",
    // Routing counts each machine's running jobs in the database, so that it need not read
    // and decode every machine's report for each piece of work. Reports written before this
    // count none until the machine's next one, a few seconds later.
    R"sql(
ALTER TABLE statuses ADD COLUMN running INTEGER NOT NULL DEFAULT 0;
)sql",
    // Everything routing weighs lives on the machine, so that choosing one reads one row per
    // machine of the repository, found by its own index, with no join and no lower() per row:
    // the repository as compared, and the running jobs and time of the last report (the
    // report itself stays in statuses, written in the same statement).
    R"sql(
ALTER TABLE machines ADD COLUMN repo_key TEXT NOT NULL DEFAULT '';
ALTER TABLE machines ADD COLUMN running INTEGER NOT NULL DEFAULT 0;
ALTER TABLE machines ADD COLUMN reported_at {big} NOT NULL DEFAULT 0;
UPDATE machines SET repo_key = lower(repo),
  running = COALESCE((SELECT s.running FROM statuses s WHERE s.machine_id = machines.id), 0),
  reported_at = COALESCE((SELECT s.at FROM statuses s WHERE s.machine_id = machines.id), 0);
ALTER TABLE statuses DROP COLUMN running;
CREATE INDEX machines_repo ON machines(org_id, repo_key);
)sql",
};

// Puts the driver's spelling in place of every {id}, {event_id} and {big} in one migration step.
// After each replacement the search resumes past the inserted text, so a spelling is never
// rescanned. Example with PostgreSQL's types: "id {id}," becomes "id BIGINT GENERATED BY DEFAULT
// AS IDENTITY PRIMARY KEY," and "at {big} NOT NULL" becomes "at BIGINT NOT NULL".
std::string ddl(std::string_view step, const Types& t) {
  std::string out(step);
  for (auto [name, spelled] : {std::pair{"{id}", t.id}, std::pair{"{event_id}", t.event_id}, std::pair{"{big}", t.big}}) {
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + std::strlen(spelled))) {
      out.replace(at, std::strlen(name), spelled);
    }
  }
  return out;
}

// One run of a statement: binds $1.. in order, then reads row by row.
class Query {
 public:
  // The leading empty Param keeps the array non-empty when a statement takes no arguments, since a
  // zero-length array is ill-formed; subspan(1) drops it again, so the first argument binds to $1.
  template <class... Args>
  static Result<Query> run(Conn& c, const char* sql, const Args&... args) {
    const Param params[] = {Param(), param(args)...};
    auto rows = c.query(sql, std::span<const Param>(params).subspan(1));
    if (!rows) return fail(rows.error());
    return Query(std::move(*rows));
  }

  Result<bool> next() { return rows_->next(); }
  // Steps through every remaining row, so an error that surfaces only while reading is still
  // returned; used after writes and after the one row a caller wanted.
  Result<void> done() {
    for (;;) {
      auto r = next();
      if (!r) return fail(r.error());
      if (!*r) return {};
    }
  }
  std::int64_t i64(int col) const { return rows_->i64(col); }
  // Flags are stored as 0/1 integers (see param(bool)); any nonzero value reads as true.
  bool flag(int col) const { return rows_->i64(col) != 0; }
  std::string str(int col) const { return rows_->str(col); }
  int changes() const { return rows_->changes(); }

 private:
  explicit Query(std::unique_ptr<Rows> rows) : rows_(std::move(rows)) {}
  // Widens each argument to a Param: int and bool become int64 (bool as 0/1) and C strings become
  // std::string, so literals such as "approved" can be passed as they are.
  static Param param(std::int64_t v) { return v; }
  static Param param(int v) { return std::int64_t{v}; }
  static Param param(bool v) { return std::int64_t{v ? 1 : 0}; }
  static Param param(const std::string& v) { return v; }
  static Param param(const char* v) { return std::string(v); }
  std::unique_ptr<Rows> rows_;
};

// A writing transaction, rolled back unless committed.
class Tx {
 public:
  // Nothing happens until begin(); helpers that take the same Conn& run their statements inside
  // the transaction simply by using that connection.
  Tx(Conn& c, const Database& db) : c_(c), db_(db) {}
  Result<void> begin() {
    auto r = c_.exec(db_.beginWrite());
    if (r) open_ = true;
    return r;
  }
  Result<void> commit() {
    auto r = c_.exec("COMMIT");
    open_ = false;  // a failed COMMIT has ended the transaction too
    return r;
  }
  // Any early return between a successful begin() and commit() ends here and rolls back, so no
  // step of a failed change is left applied; the ROLLBACK's own result is discarded.
  ~Tx() {
    if (open_) (void)c_.exec("ROLLBACK");
  }

 private:
  Conn& c_;
  const Database& db_;
  bool open_ = false;
};

// The list columns (teams, default_for) hold JSON arrays of strings as text.
std::string listJSON(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }
// Text that is not JSON, or a JSON value that is not an array of strings, reads as an empty list
// instead of failing the whole row: "", "{}" and "[1]" all give {}.
std::vector<std::string> parseList(const std::string& s) {
  try {
    auto j = nlohmann::json::parse(s);
    if (j.is_array()) return j.get<std::vector<std::string>>();
  } catch (const std::exception&) {
  }
  return {};
}

// Adds what was being done to the error of any Result-like value, for the TRY macros below.
template <class T>
std::unexpected<Error> failed(const T& r, std::string_view what) {
  return fail(wrap(r.error(), "{}", what));
}

// Declares `var` in the enclosing scope without braces, so the checked result stays usable
// afterwards; two TRY_Q in one scope therefore need different names (q, row), and a nested block
// is needed to reuse one.
#define TRY_Q(var, expr, what)           \
  auto var = (expr);                     \
  if (!var) return failed(var, what);
// The braces scope `_d`, so TRY_STEP can appear any number of times in one function.
#define TRY_STEP(q, what)                \
  {                                      \
    auto _d = (q).done();                \
    if (!_d) return failed(_d, what);    \
  }

// The order here is the order readOrg reads; a column added to one must be added to the other at
// the same place.
constexpr const char* kOrgCols =
    "id, linear_id, name, url_key, app_user_id, installed, access_token, refresh_token, token_expires_at, installed_at";
// `c` is the first column's position, so the same reader serves a joined row whose organization
// columns start later (addLinearDelivery reads them from column 2).
Organization readOrg(const Query& q, int c = 0) {
  return Organization{q.i64(c),      q.str(c + 1), q.str(c + 2), q.str(c + 3), q.str(c + 4),
                      q.flag(c + 5), q.str(c + 6), q.str(c + 7), q.i64(c + 8), q.i64(c + 9)};
}
// Reads seven columns: id, org_id, linear_id, name, email, url, suspended; readPrincipal reads
// them starting at column 11.
Person readPerson(const Query& q, int c = 0) {
  return Person{q.i64(c), q.i64(c + 1), q.str(c + 2), q.str(c + 3), q.str(c + 4), q.str(c + 5), q.flag(c + 6)};
}
// Reads the eleven columns of MACHINE_COLS in their order; columns 3 to 6 are text, the rest
// numbers.
Machine readMachine(const Query& q, int c = 0) {
  return Machine{q.i64(c),      q.i64(c + 1), q.i64(c + 2), q.str(c + 3),  q.str(c + 4), q.str(c + 5),
                 q.str(c + 6),  q.i64(c + 7), q.i64(c + 8), q.i64(c + 9), q.i64(c + 10)};
}
// Aliased as m: a statement using it must name machines m.
#define MACHINE_COLS "m.id, m.org_id, m.person_id, m.name, m.repo, m.version, m.team_key, m.created_at, m.last_seen, m.last_poll, m.revoked_at"
// The machine and person are LEFT JOINed, so a lease whose holder row is gone still reads, with an
// empty name and email and last_seen 0.
#define LEASE_COLS                                                                                    \
  "x.ref, x.org_id, x.machine_id, x.granted_at, COALESCE(m.name, ''), COALESCE(p.email, ''), "         \
  "COALESCE(m.last_seen, 0)"
#define LEASE_SELECT                                                                                  \
  "SELECT " LEASE_COLS " FROM leases x LEFT JOIN machines m ON m.id = x.machine_id "                   \
  "LEFT JOIN people p ON p.id = m.person_id "
// Seven columns in LEASE_COLS order, from position `c`; claimWithEvent reads a holder's lease from
// the middle of its row.
LeaseView readLease(const Query& q, int c = 0) {
  return LeaseView{q.str(c), q.i64(c + 1), q.i64(c + 2), q.i64(c + 3), q.str(c + 4), q.str(c + 5), q.i64(c + 6)};
}
// Unaliased: only for statements reading events alone or a subquery over them.
#define EVENT_COLS "id, org_id, machine_id, kind, body, at"
// Always from column 0, so only for result rows that start with EVENT_COLS.
EventRow readEvent(const Query& q) { return EventRow{q.i64(0), q.i64(1), q.i64(2), q.str(3), q.str(4), q.i64(5)}; }
#define REPO_COLS "id, org_id, name, alias, description, teams, default_for, secret, verified"
// teams and default_for come back parsed from their JSON text; verified is a flag.
Repo readRepo(const Query& q, int c = 0) {
  return Repo{q.i64(c),      q.i64(c + 1),           q.str(c + 2), q.str(c + 3), q.str(c + 4), parseList(q.str(c + 5)),
              parseList(q.str(c + 6)), q.str(c + 7), q.flag(c + 8)};
}
// Counts commas plus one, at compile time where the list is a constant: "id, name, repo" gives 3.
// Only valid for lists whose expressions hold no commas of their own.
constexpr int columnCount(std::string_view cols) {
  return 1 + static_cast<int>(std::count(cols.begin(), cols.end(), ','));
}
// A column list with each column named through its table's alias, for a join.
std::string qualified(std::string_view alias, std::string_view cols) {
  std::string out;
  for (std::string_view rest = cols; !rest.empty();) {
    const auto comma = rest.find(',');
    std::string_view col = rest.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(col);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// The order must match readRoutingMachine; claimOnce and claimWithEvent take its count as the
// offset of the columns that follow it.
constexpr const char* kRoutingCols = "id, name, repo, last_poll, running, reported_at, handed_at";
// running is narrowed to int; the other numbers stay 64-bit.
RoutingMachine readRoutingMachine(const Query& q) {
  return RoutingMachine{q.i64(0), q.str(1), q.str(2), q.i64(3), static_cast<int>(q.i64(4)), q.i64(5), q.i64(6)};
}
// The repository's machine that gets the next piece of work, in routing's order (the store's
// bestMachine says which). $1 is the organization; `repo` and `online_since` name the others.
std::string bestMachineSql(std::string_view repo, std::string_view online_since) {
  return fmt::format(
      "SELECT {} FROM machines WHERE org_id = $1 AND repo_key = lower({}) AND revoked_at = 0 "
      "ORDER BY CASE WHEN last_poll >= {} THEN 0 ELSE 1 END, "
      "running + CASE WHEN handed_at > reported_at THEN 1 ELSE 0 END, handed_at, last_poll DESC, id LIMIT 1",
      kRoutingCols, repo, online_since);
}


// A pooled connection for the rest of the call, named c.
#define CONN(what)                        \
  auto _h = acquire();                    \
  if (!_h) return failed(_h, what);       \
  Conn& c = **_h;

// Microseconds since the Unix epoch, held in the Millis integer type; migrate passes it as the
// floor for event ids.
Millis microsNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pool: free_ holds idle connections, open_ counts every connection made and not yet dropped,
// and max_ (0 for no limit) caps open_; all three are guarded by mu_, and cv_ wakes callers
// waiting for a slot.
class SqlStore final : public Store {
 public:
  // The claim-with-event statement needs the driver's eventClause, so it is built once here, and
  // only for a database that writes in WITH.
  explicit SqlStore(std::unique_ptr<Database> db)
      : db_(std::move(db)),
        max_(db_->maxConnections()),
        work_event_sql_(db_->writesInWith() ? workEventSql(*db_) : std::string()) {}

  // The whole migration runs in one transaction behind the driver's schema lock, so of two
  // processes starting together the second waits, then reads the version the first wrote and runs
  // nothing. Example: stored version 3 with six steps runs kMigrations[3], [4] and [5], then
  // records 6; any step failing rolls every step back.
  Result<void> migrate() {
    CONN("opening the database");
    // One step per version: the latest version is the number of steps.
    const int latest = static_cast<int>(std::size(kMigrations));
    const std::string where = db_->name();
    Tx tx(c, *db_);
    if (auto r = tx.begin(); !r) return fail(wrap(r.error(), "opening {}", where));
    // Taken after BEGIN: PostgreSQL's advisory lock here is transaction-scoped, so it holds until
    // the commit below.
    if (auto r = db_->lockSchema(c); !r) return fail(wrap(r.error(), "opening {}", where));
    // The version sits in a table of its own (not SQLite's user_version), the same in every
    // database.
    if (auto r = c.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r) {
      return fail(wrap(r.error(), "creating schema"));
    }
    // An empty schema_version table, as in a new database, means version 0, so every step runs.
    int version = 0;
    {
      // The braces end q and row here, so the TRY_Q below may declare q again.
      TRY_Q(q, Query::run(c, "SELECT version FROM schema_version"), "reading the schema version");
      TRY_Q(row, q->next(), "reading the schema version");
      if (*row) version = static_cast<int>(q->i64(0));
    }
    // A schema newer than this code knows is refused rather than used, since the statements below
    // may not fit it.
    if (version > latest) {
      return failf("{} was written by a newer kep-relay (schema version {}, this one knows up to {})", where, version,
                   latest);
    }
    for (int v = version; v < latest; ++v) {
      if (auto r = c.exec(ddl(kMigrations[v], db_->types()).c_str()); !r) {
        return fail(wrap(r.error(), "creating schema version {}", v + 1));
      }
    }
    // Written only when a step ran; delete then insert keeps the table at exactly one row.
    if (version != latest) {
      if (auto r = c.exec("DELETE FROM schema_version"); !r) return fail(wrap(r.error(), "creating schema"));
      TRY_Q(q, Query::run(c, "INSERT INTO schema_version(version) VALUES ($1)", latest), "creating schema");
      TRY_STEP(*q, "creating schema");
    }
    if (auto r = tx.commit(); !r) return fail(wrap(r.error(), "creating schema"));
    // A copy restored from a backup knows only the ids it had then, while machines' cursors may
    // have gone further: starting new ids at the clock (in microseconds, which no relay hands
    // out faster) keeps them above every id handed out before, restored or not.
    if (auto r = db_->raiseEventFloor(c, microsNow()); !r) return fail(wrap(r.error(), "setting the event ids"));
    return {};
  }

  // A pooled connection, back in the pool when the handle goes (unless it broke).
  struct Handle {
    Handle(SqlStore* store, ConnPtr conn) : s(store), c(std::move(conn)) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = delete;
    SqlStore* s;
    ConnPtr c;
    ~Handle() {
      if (s != nullptr && c) s->release(std::move(c));
    }
    Conn& operator*() { return *c; }
  };
  // Reuses the most recently returned idle connection. Otherwise it reserves a slot by raising
  // open_ under the lock and connects outside it, so a slow connect holds no other caller back.
  // Example: with a limit of 12 and twelve connections in use, a thirteenth caller waits until one
  // is released.
  Result<Handle> acquire() {
    {
      std::unique_lock lock(mu_);
      // With a limit, wait for a connection to come back rather than open one more.
      cv_.wait(lock, [&] { return !free_.empty() || max_ == 0 || open_ < max_; });
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return Handle{this, std::move(c)};
      }
      ++open_;
    }
    auto c = db_->connect();
    if (!c) {
      // The failed connect gives its reserved slot back, waking one waiter to try in its place.
      dropOne();
      return fail(c.error());
    }
    return Handle{this, std::move(*c)};
  }
  // A broken connection is dropped along with every idle one; open_ falls by their count plus one
  // for the broken one. The stale connections close as `stale` goes out of scope, after the lock
  // is released, and notify_all wakes as many waiters as slots were freed.
  void release(ConnPtr c) {
    if (c->broken()) {
      // The server went away: the idle connections went with it.
      std::vector<ConnPtr> stale;
      {
        std::lock_guard lock(mu_);
        stale.swap(free_);
        open_ -= static_cast<int>(stale.size()) + 1;
      }
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mu_);
      // Pushed on the back, where acquire takes from, so the most recently used connection is
      // reused first.
      free_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
  void dropOne() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }


  Notifier& notifier() override { return db_->notifier(); }

  // Tells this process's listeners now, and other processes' once the transaction commits.
  Result<void> announce(Conn& c, Id machine_id, Id event_id) { return db_->announce(c, machine_id, event_id); }


  // A round trip on a pooled connection: failing to connect fails here through acquire, with the
  // same error as any other call.
  Result<void> ping() override {
    CONN("reaching the database");
    TRY_Q(q, Query::run(c, "SELECT 1"), "reaching the database");
    TRY_STEP(*q, "reaching the database");
    return {};
  }

  // On a known linear_id only name and url_key change; created_at and the install's tokens stay.
  // The statement text is static, so its address lasts the whole program, as the
  // prepared-statement cache keyed on that address requires.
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

  // Marks the organization installed and stores the tokens in one UPDATE; an unknown id changes
  // nothing and still succeeds.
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
      out.push_back(readOrg(*q));
    }
    return out;
  }

  // Only an installed organization takes new tokens: false when the id is unknown or the app was
  // uninstalled meanwhile, so a late refresh cannot bring tokens back.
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

  // Clears the tokens with the flag. False when it was not installed, so of two handlers of the
  // same uninstall only one sees true.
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

  // On a known person, name, email and url are updated; suspended is left as it is.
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

  // Raising auth_epoch marks that who may act has changed; the value returned is always 0 and only
  // an error matters.
  Result<int> bumpEpoch(Conn& c) {
    TRY_Q(q, Query::run(c, "UPDATE meta SET value = value + 1 WHERE key = 'auth_epoch'"), "noting the change");
    TRY_STEP(*q, "noting the change");
    return 0;
  }

  // Matches email case-insensitively, so every person row with that address in any organization
  // changes; `suspended` binds as 0 or 1.
  Result<int> setSuspended(const std::string& email, bool suspended) override {
    return suspendWhere("UPDATE people SET suspended = $1 WHERE lower(email) = lower($2)", suspended, email);
  }

  Result<int> suspendLinearUser(Id org_id, const std::string& linear_id) override {
    return suspendWhere("UPDATE people SET suspended = 1 WHERE org_id = $1 AND linear_id = $2", org_id, linear_id);
  }

  // A change of who is suspended, and the word to every held poll (theirs end).
  template <class... Args>
  Result<int> suspendWhere(const char* sql, const Args&... args) {
    CONN("suspending");
    Tx tx(c, *db_);
    if (auto r = tx.begin(); !r) return failed(r, "suspending");
    TRY_Q(q, Query::run(c, sql, args...), "suspending");
    TRY_STEP(*q, "suspending");
    int n = q->changes();
    if (auto r = bumpEpoch(c); !r) return fail(r.error());
    if (auto r = announce(c, 0, 0); !r) return failed(r, "suspending");
    if (auto r = tx.commit(); !r) return failed(r, "suspending");
    notifier().publish(0);
    return n;
  }

  // A new code starts as pending; decideDevice and useDevice move it on.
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

  // Both lookups read the same six columns; only the key column differs.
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

  // Decides only a pending, unexpired code, and approving and denying both end the pending state,
  // so a second decision, or one after expiry, answers false.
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

  // Moves approved to used in one conditional write, so a code is redeemed once: a second attempt
  // answers false.
  Result<bool> useDevice(const std::string& code_hash) override {
    CONN("using a device code");
    TRY_Q(q, Query::run(c, "UPDATE device_codes SET status = 'used' WHERE code_hash = $1 AND status = 'approved'",
                        code_hash),
          "using a device code");
    TRY_STEP(*q, "using a device code");
    return q->changes() == 1;
  }

  // $4 fills both created_at and last_seen, so a new machine counts as seen when it is made.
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

// Columns 0 to 10 are the machine, 11 to 17 the person, 18 to 23 six of the organization's columns
// (no tokens); readPrincipal reads these positions.
#define PRINCIPAL_SELECT                                                                                   \
  "SELECT " MACHINE_COLS                                                                                   \
  ", p.id, p.org_id, p.linear_id, p.name, p.email, p.url, p.suspended, "                                   \
  "o.id, o.linear_id, o.name, o.url_key, o.app_user_id, o.installed "
#define PRINCIPAL_FROM "FROM machines m JOIN people p ON p.id = m.person_id JOIN organizations o ON o.id = m.org_id "

  // The organization is filled only in part: its token fields keep their defaults.
  static Principal readPrincipal(const Query& q) {
    Principal p;
    p.machine = readMachine(q);
    p.person = readPerson(q, 11);
    p.org.id = q.i64(18);
    p.org.linear_id = q.str(19);
    p.org.name = q.str(20);
    p.org.url_key = q.str(21);
    p.org.app_user_id = q.str(22);
    p.org.installed = q.flag(23);
    return p;
  }

  // Matches on the token hash alone: a revoked machine or a suspended person still comes back,
  // with revoked_at and suspended as stored.
  Result<std::optional<Principal>> authenticate(const std::string& token_hash) override {
    CONN("checking a token");
    TRY_Q(q, Query::run(c, PRINCIPAL_SELECT PRINCIPAL_FROM "WHERE m.token_hash = $1", token_hash), "checking a token");
    TRY_Q(row, q->next(), "checking a token");
    if (!*row) return std::optional<Principal>{};
    return std::optional<Principal>(readPrincipal(*q));
  }

  Result<std::optional<PollRead>> authenticatePoll(const std::string& token_hash, Id after, int limit) override {
    CONN("checking a token");
    // One round trip for what every poll asks twice: whose token, and what is new. The events
    // come only for a live machine of a person not suspended; the subquery keeps the read to
    // `limit` rows of the index however far behind the cursor is.
    TRY_Q(q,
          Query::run(c,
                     PRINCIPAL_SELECT ", e.id, e.org_id, e.machine_id, e.kind, e.body, e.at " PRINCIPAL_FROM
                     "LEFT JOIN (SELECT " EVENT_COLS " FROM events "
                     "WHERE machine_id = (SELECT id FROM machines WHERE token_hash = $1) AND id > $2 "
                     "ORDER BY id LIMIT $3) e ON m.revoked_at = 0 AND p.suspended = 0 "
                     "WHERE m.token_hash = $1 ORDER BY e.id",
                     token_hash, after, limit),
          "checking a token");
    // The principal comes from the first row; each row with a nonzero event id adds an event, so a
    // poll with nothing new still gets its principal and an empty list. No row at all means an
    // unknown token.
    std::optional<PollRead> out;
    for (;;) {
      TRY_Q(row, q->next(), "checking a token");
      if (!*row) break;
      if (!out) out = PollRead{readPrincipal(*q), {}};
      // The event's columns follow the principal's 24, at positions 24 to 29.
      if (const Id id = q->i64(24); id != 0) {
        out->events.push_back(EventRow{id, q->i64(25), q->i64(26), q->str(27), q->str(28), q->i64(29)});
      }
    }
    return out;
  }

  // Writes only when the stored time is older than now minus `coarse`, limiting writes to one per
  // machine per interval. Example: coarse 30000, last_poll 100000, now 120000: 100000 < 90000
  // fails, so nothing is written. A poll updates last_seen and last_poll, judged on last_poll.
  Result<void> touchMachine(Id machine_id, Millis now, bool poll, Millis coarse) override {
    CONN("noting a machine");
    const char* sql = poll ? "UPDATE machines SET last_seen = $1, last_poll = $1 WHERE id = $2 AND last_poll < $3"
                           : "UPDATE machines SET last_seen = $1 WHERE id = $2 AND last_seen < $3";
    TRY_Q(q, Query::run(c, sql, now, machine_id, now - coarse), "noting a machine");
    TRY_STEP(*q, "noting a machine");
    return {};
  }

  // repo_key is stored lowered here; routing matches on it.
  Result<void> hello(Id machine_id, const std::string& name, const std::string& repo, const std::string& version,
                     const std::string& team_key, Millis now) override {
    CONN("saving the hello");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE machines SET name = $1, repo = $2, repo_key = lower($2), version = $3, team_key = $4, "
                     "last_seen = $5 WHERE id = $6",
                     name, repo, version, team_key, now, machine_id),
          "saving the hello");
    TRY_STEP(*q, "saving the hello");
    return {};
  }

  // Only the first revocation changes anything: an already revoked machine answers false and the
  // untouched transaction rolls back. The machine's leases go in the same transaction, so its work
  // can be claimed again, and announce with event 0 reaches other processes at the commit.
  Result<bool> revokeMachine(Id machine_id, Millis now) override {
    CONN("revoking a machine");
    Tx tx(c, *db_);
    if (auto r = tx.begin(); !r) return failed(r, "revoking a machine");
    TRY_Q(q, Query::run(c, "UPDATE machines SET revoked_at = $1 WHERE id = $2 AND revoked_at = 0", now, machine_id),
          "revoking a machine");
    TRY_STEP(*q, "revoking a machine");
    if (q->changes() == 0) return false;
    TRY_Q(d, Query::run(c, "DELETE FROM leases WHERE machine_id = $1", machine_id), "releasing the machine's leases");
    TRY_STEP(*d, "releasing the machine's leases");
    if (auto r = bumpEpoch(c); !r) return fail(r.error());
    if (auto r = announce(c, machine_id, 0); !r) return failed(r, "revoking a machine");
    if (auto r = tx.commit(); !r) return failed(r, "revoking a machine");
    notifier().publish(machine_id);
    return true;
  }

  // org_id 0 lists every organization's machines; the status body (empty when none was reported)
  // and the person's email come after the eleven machine columns, at 11 and 12.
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

  Result<std::optional<RoutingMachine>> bestMachine(Id org_id, const std::string& repo, Millis online_since) override {
    CONN("choosing a repository's machine");
    return bestMachineIn(c, org_id, repo, online_since);
  }

  // Repository as $2 and online-since as $3; the statement is built once, on first use.
  Result<std::optional<RoutingMachine>> bestMachineIn(Conn& c, Id org_id, const std::string& repo,
                                                      Millis online_since) {
    static const std::string kAlone = bestMachineSql("$2", "$3");
    TRY_Q(q, Query::run(c, kAlone.c_str(), org_id, repo, online_since), "choosing a repository's machine");
    TRY_Q(row, q->next(), "choosing a repository's machine");
    if (!*row) return std::optional<RoutingMachine>{};
    return std::optional<RoutingMachine>(readRoutingMachine(*q));
  }

  // 0 when the meta row is missing.
  Result<std::int64_t> authEpoch() override {
    CONN("reading the auth epoch");
    TRY_Q(q, Query::run(c, "SELECT value FROM meta WHERE key = 'auth_epoch'"), "reading the auth epoch");
    TRY_Q(row, q->next(), "reading the auth epoch");
    return *row ? q->i64(0) : 0;
  }

  Result<std::optional<LeaseView>> leaseOf(Conn& c, Id org_id, const std::string& ref) {
    TRY_Q(q, Query::run(c, LEASE_SELECT "WHERE x.org_id = $1 AND x.ref = $2", org_id, ref), "reading a lease");
    TRY_Q(row, q->next(), "reading a lease");
    if (!*row) return std::optional<LeaseView>{};
    return std::optional<LeaseView>(readLease(*q));
  }

  // A lease is granted when it is free, already the claimant's own, or its holder is gone
  // (revoked, deleted, or not seen since the cut-off): one conditional write. $1 org, $2 ref,
  // $3 the claimant (`claimant` stands for it: a parameter or a column), $4 now, $5 the cut-off.
  static std::string leaseUpsert(const std::string& claimant, const std::string& from) {
    // The WHERE keeps SQLite from reading ON CONFLICT as a join's ON.
    return "INSERT INTO leases(org_id, ref, machine_id, granted_at) SELECT $1, $2, " + claimant + ", $4" + from +
           " WHERE true ON CONFLICT(org_id, ref) DO UPDATE SET machine_id = excluded.machine_id, "
           "granted_at = CASE WHEN leases.machine_id = excluded.machine_id THEN leases.granted_at "
           "ELSE excluded.granted_at END "
           "WHERE leases.machine_id = excluded.machine_id OR NOT EXISTS (SELECT 1 FROM machines h "
           "WHERE h.id = leases.machine_id AND h.revoked_at = 0 AND h.last_seen >= $5) "
           "RETURNING machine_id, granted_at";
  }
  // A lease newly handed (not the holder's own claimed again) is weighed by routing: noted on
  // the machine by the same statement as the grant.
  static std::string markHanded(const std::string& claimant) {
    // Marks handed_at only when l's row shows this claimant granted at exactly $4, meaning a new
    // grant: a holder claiming again keeps its old granted_at. handed_at < $4 keeps the value from
    // going back.
    return "handed AS (UPDATE machines SET handed_at = $4 WHERE id = " + claimant +
           " AND handed_at < $4 AND EXISTS (SELECT 1 FROM l WHERE l.machine_id = " + claimant +
           " AND l.granted_at = $4))";
  }

  Result<LeaseClaim> claimLease(Id org_id, const std::string& ref, Id machine_id, Millis now,
                                Millis stale_before) override {
    CONN("claiming a lease");
    return claimLeaseIn(c, org_id, ref, machine_id, now, stale_before);
  }

  // Granted when the upsert returns a row naming the claimant; a lease held by another live
  // machine makes the conditional DO UPDATE skip the row, so nothing comes back.
  Result<LeaseClaim> claimLeaseIn(Conn& c, Id org_id, const std::string& ref, Id machine_id, Millis now,
                                  Millis stale_before) {
    const bool one_statement = db_->writesInWith();
    // Elsewhere the two writes share a transaction: a lease is never granted without its mark.
    Tx tx(c, *db_);
    if (!one_statement) {
      if (auto r = tx.begin(); !r) return failed(r, "claiming a lease");
    }
    // For a database that writes in WITH: the upsert as l, the handed mark reading it, and the
    // result from l, in one statement.
    static const std::string kOne =
        "WITH l AS (" + leaseUpsert("$3::bigint", "") + "), " + markHanded("$3") + " SELECT machine_id, granted_at FROM l";
    static const std::string kPlain = leaseUpsert("$3", "");
    TRY_Q(q, Query::run(c, (one_statement ? kOne : kPlain).c_str(), org_id, ref, machine_id, now, stale_before),
          "claiming a lease");
    TRY_Q(row, q->next(), "claiming a lease");
    std::optional<Millis> granted_at;
    if (*row && q->i64(0) == machine_id) granted_at = q->i64(1);
    TRY_STEP(*q, "claiming a lease");
    // granted_at equal to now means a new grant. Example: a lease held since 500 and claimed again
    // at 900 comes back with 500, so no handed mark is written.
    if (granted_at == now && !one_statement) {
      TRY_Q(h, Query::run(c, "UPDATE machines SET handed_at = $1 WHERE id = $2 AND handed_at < $1", now, machine_id),
            "claiming a lease");
      TRY_STEP(*h, "claiming a lease");
    }
    if (!one_statement) {
      if (auto r = tx.commit(); !r) return failed(r, "claiming a lease");
    }
    // The claimant's lease is built from what the write returned; only a refused claim reads the
    // lease again.
    return settleClaim(c, org_id, ref, machine_id, granted_at);
  }

  // The claim's answer: the claimant's own lease when granted (when it was granted, given; no
  // second read: every delegation claims one), else the lease as it stands.
  Result<LeaseClaim> settleClaim(Conn& c, Id org_id, const std::string& ref, Id machine_id,
                                 std::optional<Millis> granted_at) {
    LeaseClaim out;
    if (granted_at) {
      out.granted = true;
      out.lease.ref = ref;
      out.lease.org_id = org_id;
      out.lease.machine_id = machine_id;
      out.lease.granted_at = *granted_at;
      return out;
    }
    auto view = leaseOf(c, org_id, ref);
    if (!view) return fail(view.error());
    // The lease may be gone by now, when its holder released it after the write: out then names
    // machine 0, which claimForWork treats as a reason to try again.
    if (*view) out.lease = **view;
    return out;
  }

  // At most three attempts. The event, if not already written by the claim, goes to the machine
  // now holding the ref: the chosen one when granted, else the holder. The outcome is recorded
  // only with a delivery, joining outcome_before, the holder's name (or `unnamed` when it has
  // none) and outcome_after: "sent to " + "mac1" + "." gives "sent to mac1.".
  Result<WorkClaim> claimForWork(Id org_id, const std::string& repo, Millis online_since, const std::string& ref,
                                 Millis now, Millis stale_before, const WorkEvent* event) override {
    CONN("choosing a repository's machine");
    // A refused claim whose holder let go of the ref before the lease was read back names no
    // machine: the work would go nowhere, so the claim is made again (now likely granted).
    for (int attempt = 1;; ++attempt) {
      bool event_written = false;
      auto out = claimOnce(c, org_id, repo, online_since, ref, now, stale_before, event, event_written);
      if (!out) return out;
      // No machine for the repository: nothing is claimed and no event is written.
      if (!out->machine) return out;
      if (!out->claim.granted && out->claim.lease.machine_id == 0 && attempt < 3) continue;
      if (event != nullptr && !event_written) {
        const bool granted = out->claim.granted;
        const Id target = granted ? out->machine->id : out->claim.lease.machine_id;
        const std::string& name = granted ? out->machine->name : out->claim.lease.machine_name;
        std::string outcome;
        if (!event->delivery.empty()) {
          outcome = event->outcome_before + (name.empty() ? event->unnamed : name) + event->outcome_after;
        }
        // appendEventIn also reports the commit through committed().
        auto id = appendEventIn(c, org_id, target, event->kind, event->body, event->at, event->delivery, outcome);
        if (!id) return fail(id.error());
        out->event_id = *id;
      }
      return out;
    }
  }

  // One try of claimForWork. Where the database allows, the claim and its event are one
  // statement (`event_written` then says so); elsewhere the caller appends the event.
  Result<WorkClaim> claimOnce(Conn& c, Id org_id, const std::string& repo, Millis online_since, const std::string& ref,
                              Millis now, Millis stale_before, const WorkEvent* event, bool& event_written) {
    // Without writes in WITH the choice and the claim are two statements, and the event is left to
    // the caller; event_written stays false.
    WorkClaim out;
    if (!db_->writesInWith()) {
      auto best = bestMachineIn(c, org_id, repo, online_since);
      if (!best) return fail(best.error());
      out.machine = std::move(*best);
      if (!out.machine) return out;
      auto claim = claimLeaseIn(c, org_id, ref, out.machine->id, now, stale_before);
      if (!claim) return fail(claim.error());
      out.claim = std::move(*claim);
      return out;
    }
    if (event != nullptr) return claimWithEvent(c, org_id, repo, online_since, ref, now, stale_before, *event,
                                                event_written);
    // The claim's parameters, with the repository as $3 (the claimant's place: here the claimant
    // is the machine chosen) and online-since as $6.
    static const std::string kClaim = "WITH " + claimClauses() + " SELECT " + qualified("b", kRoutingCols) +
                                      ", COALESCE(l.machine_id, 0), COALESCE(l.granted_at, 0) FROM b LEFT JOIN l ON true";
    // b has LIMIT 1, so the result is one row when a machine was chosen and none otherwise; l's
    // columns come out as 0 when the claim was refused. The arguments follow claimClauses'
    // numbering, with the repository as $3 and online-since as $6.
    TRY_Q(q, Query::run(c, kClaim.c_str(), org_id, ref, repo, now, stale_before, online_since),
          "choosing a repository's machine");
    TRY_Q(row, q->next(), "choosing a repository's machine");
    if (!*row) return out;
    out.machine = readRoutingMachine(*q);
    // Seven routing columns, so l's machine_id is at 7 and granted_at at 8.
    const int n = columnCount(kRoutingCols);
    std::optional<Millis> granted_at;
    if (q->i64(n) == out.machine->id) granted_at = q->i64(n + 1);
    TRY_STEP(*q, "choosing a repository's machine");
    auto claim = settleClaim(c, org_id, ref, out.machine->id, granted_at);
    if (!claim) return fail(claim.error());
    out.claim = std::move(*claim);
    return out;
  }

  // The machine's choice `b`, the claim `l` (a row only when granted) and its mark: $1 org,
  // $2 ref, $3 the repository, $4 now, $5 the cut-off, $6 online-since.
  static std::string claimClauses() {
    // l selects FROM b with b.id as claimant, so when no machine is chosen no lease is written;
    // the handed mark finds its claimant through a subquery on b.
    return "b AS (" + bestMachineSql("$3", "$6") + "), l AS (" + leaseUpsert("b.id", " FROM b") + "), " +
           markHanded("(SELECT id FROM b)");
  }

  // The statement of claimWithEvent. $7 kind, $8 body, $9 at, $10 the delivery; $11 and $12 the
  // outcome's words around the machine's name, $13 the name of a machine without one.
  static std::string workEventSql(const Database& db) {
    // The event's FROM is t, so it is written once for t's one row, or not at all when t is empty;
    // its machine is t's, the machine the work goes to.
    const std::string e = db.eventClause(sql::EventSql{"t, ", "$1", "t.machine_id", "$7", "$8", "$9", "$10"});
    // The result row: b's seven columns, l's two (7 and 8), h's seven (9 to 15) and the event's id
    // (16). h has a row only when the claim was refused, a machine was chosen and the holder's
    // machine row exists. o names t's machine in the delivery's outcome, and only for a non-empty
    // delivery.
    return
        "WITH " + claimClauses() +
        ", h(ref, org_id, machine_id, granted_at, name, email, last_seen) AS (" LEASE_SELECT
        "WHERE x.org_id = $1 AND x.ref = $2 AND m.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM l) "
        "AND EXISTS (SELECT 1 FROM b)), "
        "t(machine_id, name) AS (SELECT id, name FROM b WHERE EXISTS (SELECT 1 FROM l) "
        "UNION ALL SELECT machine_id, name FROM h), "
        "e AS (" + e + "), "
        "o AS (UPDATE deliveries SET outcome = $11 || COALESCE(NULLIF(t.name, ''), $13) || $12, org_id = $1 "
        "FROM t WHERE identity = $10 AND $10 <> '') "
        "SELECT " + qualified("b", kRoutingCols) +
        ", COALESCE(l.machine_id, 0), COALESCE(l.granted_at, 0), "
        "COALESCE(h.ref, ''), COALESCE(h.org_id, 0), COALESCE(h.machine_id, 0), COALESCE(h.granted_at, 0), "
        "COALESCE(h.name, ''), COALESCE(h.email, ''), COALESCE(h.last_seen, 0), COALESCE(e.id, 0) "
        "FROM b LEFT JOIN l ON true LEFT JOIN h ON true LEFT JOIN e ON true";
  }

  // The claim with the event for the machine the work goes to, as one statement: after the
  // claim's clauses, `h` is the lease a refused claim leaves (its holder, live), `t` the machine
  // the work goes to (the one chosen when granted, else the holder), then the event for it and
  // the delivery's outcome naming it. A holder this statement cannot see (its lease committed
  // after the statement began) leaves `t` empty and nothing written: the caller appends then.
  Result<WorkClaim> claimWithEvent(Conn& c, Id org_id, const std::string& repo, Millis online_since,
                                   const std::string& ref, Millis now, Millis stale_before, const WorkEvent& ev,
                                   bool& event_written) {
    WorkClaim out;
    TRY_Q(q,
          Query::run(c, work_event_sql_.c_str(), org_id, ref, repo, now, stale_before, online_since, ev.kind, ev.body,
                     ev.at, ev.delivery, ev.outcome_before, ev.outcome_after, ev.unnamed),
          "choosing a repository's machine");
    TRY_Q(row, q->next(), "choosing a repository's machine");
    // No row: no machine for the repository, and nothing was written.
    if (!*row) return out;
    out.machine = readRoutingMachine(*q);
    const int n = columnCount(kRoutingCols);
    const bool granted = q->i64(n) == out.machine->id;
    // Column 11 is h's machine_id, nonzero only when h found a live holder.
    const bool held = q->i64(n + 4) != 0;  // the holder's machine
    if (granted) {
      out.claim.granted = true;
      out.claim.lease.ref = ref;
      out.claim.lease.org_id = org_id;
      out.claim.lease.machine_id = out.machine->id;
      out.claim.lease.granted_at = q->i64(n + 1);
    } else if (held) {
      // h's seven columns read as a lease, from column 9.
      out.claim.lease = readLease(*q, n + 2);
    }
    // 0 when no event was written: t was empty, or the delivery had reached that machine before.
    out.event_id = q->i64(n + 9);
    TRY_STEP(*q, "choosing a repository's machine");
    // Neither granted nor held: t was empty and nothing was written. The lease is read as it
    // stands, and event_written stays false, so claimForWork tries again or appends.
    if (!granted && !held) {
      auto claim = settleClaim(c, org_id, ref, out.machine->id, std::nullopt);
      if (!claim) return fail(claim.error());
      out.claim = std::move(*claim);
      return out;
    }
    // Set even when the event id is 0: the statement ran for a machine whose delivery was already
    // there, so appending again would add nothing.
    event_written = true;
    // lease.machine_id is the machine t chose, the chosen one when granted and the holder
    // otherwise, which is the machine the event was written for.
    if (out.event_id != 0) committed(out.claim.lease.machine_id, out.event_id);
    return out;
  }

  // Deletes only the caller's own lease. When nothing was deleted, the lease is read to tell
  // whether no one holds the ref or another machine does.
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

  // Removes the ref's leases in every organization; the count says how many.
  Result<int> forceRelease(const std::string& ref) override {
    CONN("releasing a lease");
    TRY_Q(q, Query::run(c, "DELETE FROM leases WHERE ref = $1", ref), "releasing a lease");
    TRY_STEP(*q, "releasing a lease");
    return q->changes();
  }

  // org_id 0 lists every organization's leases.
  Result<std::vector<LeaseView>> leases(Id org_id) override {
    CONN("listing leases");
    TRY_Q(q, Query::run(c, LEASE_SELECT "WHERE ($1 = 0 OR x.org_id = $1) ORDER BY x.org_id, x.ref", org_id),
          "listing leases");
    std::vector<LeaseView> out;
    for (;;) {
      TRY_Q(row, q->next(), "listing leases");
      if (!*row) break;
      out.push_back(readLease(*q));
    }
    return out;
  }

  Result<Id> appendEvent(Id org_id, Id machine_id, const std::string& kind, const std::string& body, Millis at,
                         const std::string& delivery, const std::string& outcome) override {
    CONN("saving an event");
    return appendEventIn(c, org_id, machine_id, kind, body, at, delivery, outcome);
  }

  // An outcome counts only with a delivery. Where WITH writes, one statement records both.
  // Otherwise the insert and the outcome share a transaction, and the outcome is written even when
  // the event already existed (id 0). Listeners hear only after the commit.
  Result<Id> appendEventIn(Conn& c, Id org_id, Id machine_id, const std::string& kind, const std::string& body,
                           Millis at, const std::string& delivery, const std::string& outcome) {
    const bool with_outcome = !outcome.empty() && !delivery.empty();
    // One statement where the database allows, so no transaction of its own: every append costs
    // the database one round trip, the delivery's outcome included.
    if (!with_outcome || db_->writesInWith()) {
      auto id = db_->insertEvent(c, org_id, machine_id, kind, body, at, delivery, with_outcome ? outcome : "");
      if (!id) return failed(id, "saving an event");
      // Id 0 means the delivery had reached this machine before: nothing new, so no one is woken.
      if (*id != 0) committed(machine_id, *id);
      return id;
    }
    Tx tx(c, *db_);
    if (auto r = tx.begin(); !r) return failed(r, "saving an event");
    auto id = db_->insertEvent(c, org_id, machine_id, kind, body, at, delivery, "");
    if (!id) return failed(id, "saving an event");
    if (auto r = outcomeIn(c, delivery, org_id, outcome); !r) return failed(r, "saving an event");
    if (auto r = tx.commit(); !r) return failed(r, "saving an event");
    if (*id != 0) committed(machine_id, *id);
    return id;
  }

  // An event appended and committed: the machine's listeners hear of it, here and elsewhere.
  void committed(Id machine_id, Id event_id) {
    db_->committed(machine_id, event_id);
    notifier().publish(machine_id);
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

  // Events after the cursor `after`, oldest first, at most `limit`.
  Result<std::vector<EventRow>> eventsAfter(Id machine_id, Id after, int limit) override {
    CONN("reading events");
    TRY_Q(q,
          Query::run(c, "SELECT " EVENT_COLS " FROM events WHERE machine_id = $1 AND id > $2 ORDER BY id LIMIT $3",
                     machine_id, after, limit),
          "reading events");
    return eventRows(*q, "reading events");
  }

  // Reads the newest `limit` events newest first, then reverses them. Example: ids 1 to 10 with
  // limit 3 read 10, 9, 8 and return 8, 9, 10. machine_id 0 reads every machine's events.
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

  // Names are matched case-insensitively through name_key, which holds the name lowered.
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
    // Two statements rather than "$1 = 0 OR org_id = $1": PostgreSQL plans such a statement
    // afresh on every call, and this one runs for every piece of work.
    TRY_Q(q,
          org_id == 0 ? Query::run(c, "SELECT " REPO_COLS " FROM repos ORDER BY org_id, name_key")
                      : Query::run(c, "SELECT " REPO_COLS " FROM repos WHERE org_id = $1 ORDER BY name_key", org_id),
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

  // One transaction: other repositories give up the team defaults first, then this one is inserted
  // or updated and read back. On a known name, empty alias, description and teams keep the stored
  // values, default_for changes only when set_default_for is set, and the stored secret stays:
  // new_secret is used only for a new row.
  Result<Repo> upsertRepo(Id org_id, const RepoChange& ch, const std::string& new_secret, Millis now) override {
    CONN("registering a repository");
    Tx tx(c, *db_);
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

  // True only when the row was inserted; an existing repository is left untouched.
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

  // True when this identity is new; a delivery seen before changes nothing and answers false.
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

  Result<LinearAdmission> addLinearDelivery(const Delivery& d, const std::string& linear_org_id,
                                            const AgentSession* session) override {
    if (!db_->writesInWith()) {
      auto added = addDelivery(d);
      if (!added) return fail(added.error());
      LinearAdmission out{*added, {}, {}, {}};
      // Removes the delivery only when this call recorded it; one recorded earlier by another
      // handler is left alone.
      auto forget = [&](const Error& e) -> Result<LinearAdmission> {
        // Left recorded, the delivery would be taken for one in flight until it counts as abandoned.
        if (*added) (void)dropDelivery(d.identity);
        return fail(e);
      };
      auto org = organizationByLinearId(linear_org_id);
      if (!org) return forget(org.error());
      out.org = std::move(*org);
      // An unknown workspace answers with no organization and no repositories; the delivery stays
      // recorded.
      if (!out.org) return out;
      auto repos = this->repos(out.org->id);
      if (!repos) return forget(repos.error());
      out.repos = std::move(*repos);
      // The session's org_id comes from the workspace found, and the session is recorded only with
      // a new delivery.
      if (session != nullptr && *added) {
        AgentSession s = *session;
        s.org_id = out.org->id;
        auto fresh = addAgentSession(s);
        if (!fresh) return forget(fresh.error());
        out.session_added = *fresh;
      }
      return out;
    }
    CONN("recording a delivery");
    // The workspace and its repositories are joined to a row that is always there, so that a
    // workspace the app is not installed in still answers whether the delivery was new. An id
    // of 0 is no workspace, or no repository. The session is recorded only with a new delivery
    // ($9 = 1: one was given).
    static const std::string sql = fmt::format(
        "WITH d AS (INSERT INTO deliveries(identity, source, kind, action, outcome, org_id, received_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(identity) DO NOTHING RETURNING 1), "
        "s AS (INSERT INTO agent_sessions(org_id, session_id, issue, issue_id, linear_created_at, at) "
        "SELECT id, $10, $11, $12, $13, $7 FROM organizations WHERE linear_id = $8 AND $9 = 1 "
        "AND EXISTS (SELECT 1 FROM d) ON CONFLICT(org_id, session_id) DO NOTHING RETURNING 1) "
        "SELECT (SELECT count(*) FROM d), (SELECT count(*) FROM s), {}, {} FROM (SELECT 1 AS one) AS always "
        "LEFT JOIN organizations o ON o.linear_id = $8 LEFT JOIN repos r ON r.org_id = o.id ORDER BY r.name_key",
        qualified("o", kOrgCols), qualified("r", REPO_COLS));
    // `none` fills the session's parameters when no session is given; $9 is then 0, so the session
    // insert writes nothing.
    const AgentSession none;
    const AgentSession& s = session != nullptr ? *session : none;
    TRY_Q(q,
          Query::run(c, sql.c_str(), d.identity, d.source, d.kind, d.action, d.outcome, d.org_id, d.received_at,
                     linear_org_id, session != nullptr, s.session_id, s.issue, s.issue_id, s.linear_created_at),
          "recording a delivery");
    LinearAdmission out;
    for (bool first = true;; first = false) {
      TRY_Q(row, q->next(), "recording a delivery");
      if (!*row) {
        if (first) return failf("recording a delivery: no row");
        break;
      }
      // Columns 0 and 1 are the two counts, the organization's ten columns start at 2, and the
      // repository's at 12.
      constexpr int org_at = 2, repo_at = org_at + columnCount(kOrgCols);
      if (first) {
        // Every row repeats the counts and the organization, so they are read from the first row
        // only.
        out.added = q->i64(0) == 1;
        if (q->i64(org_at) != 0) out.org = readOrg(*q, org_at);
        if (session != nullptr && out.added && out.org) out.session_added = q->i64(1) == 1;
      }
      if (q->i64(repo_at) != 0) out.repos.push_back(readRepo(*q, repo_at));
    }
    return out;
  }

  Result<void> setDeliveryOutcome(const std::string& identity, Id org_id, const std::string& outcome) override {
    CONN("recording a delivery");
    return outcomeIn(c, identity, org_id, outcome);
  }

  // An org_id of 0 leaves the stored organization as it is; an unknown identity changes nothing.
  Result<void> outcomeIn(Conn& c, const std::string& identity, Id org_id, const std::string& outcome) {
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

  // No value for an unknown identity; a known one may hold an empty outcome.
  Result<std::optional<std::string>> deliveryOutcome(const std::string& identity) override {
    CONN("reading a delivery");
    TRY_Q(q, Query::run(c, "SELECT outcome FROM deliveries WHERE identity = $1", identity), "reading a delivery");
    TRY_Q(row, q->next(), "reading a delivery");
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(q->str(0));
  }

  // Succeeds only while the outcome is still the received marker and received_at is older than
  // abandoned_before; the new received_at makes the row look fresh, so no other relay takes it
  // again until it ages once more.
  Result<bool> retakeDelivery(const std::string& identity, Millis now, Millis abandoned_before) override {
    CONN("taking over a delivery");
    // One UPDATE: of two relays retaking the same delivery, one changes the row.
    TRY_Q(q,
          Query::run(c,
                     "UPDATE deliveries SET received_at = $1 WHERE identity = $2 AND outcome = $3 AND received_at < $4",
                     now, identity, std::string(kDeliveryReceived), abandoned_before),
          "taking over a delivery");
    TRY_STEP(*q, "taking over a delivery");
    return q->changes() == 1;
  }

  // Newest first, with id breaking ties between deliveries received at the same time; org_id 0
  // lists every organization's.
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

  // True for a new session; a known one is left unchanged and answers false.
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

  // True when any delegated event or waiting work of the organization names the session. Example:
  // session id a_b gives the field "agentSessionId":"a_b" and the pattern
  // %"agentSessionId":"a\_b"%. The match is exact text, so the stored JSON must hold the field
  // with no space after the colon.
  Result<bool> sessionDelegated(Id org_id, const std::string& session_id) override {
    CONN("reading an agent session's events");
    // The event's own JSON names its session: matched as that field exactly, LIKE's wildcards
    // in it escaped.
    const std::string field = "\"agentSessionId\":" + nlohmann::json(session_id).dump();
    std::string pattern = "%";
    for (char ch : field) {
      if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
      pattern += ch;
    }
    pattern += '%';
    TRY_Q(q,
          Query::run(c,
                     "SELECT (SELECT COUNT(*) FROM events WHERE org_id = $1 AND kind = 'delegated' AND body LIKE $2 ESCAPE '\\') + "
                     "(SELECT COUNT(*) FROM waiting_work WHERE org_id = $1 AND body LIKE $2 ESCAPE '\\')",
                     org_id, pattern),
          "reading an agent session's events");
    TRY_Q(row, q->next(), "reading an agent session's events");
    return *row && q->i64(0) > 0;
  }

  // 0 when the organization has no sessions.
  Result<Millis> newestAgentSession(Id org_id) override {
    CONN("reading agent sessions");
    TRY_Q(q, Query::run(c, "SELECT COALESCE(MAX(linear_created_at), 0) FROM agent_sessions WHERE org_id = $1", org_id),
          "reading agent sessions");
    TRY_Q(row, q->next(), "reading agent sessions");
    return *row ? q->i64(0) : 0;
  }

  // A ref already waiting in the organization is left as it is and answers false.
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

  // The rows are deleted as they are returned, so each piece of waiting work is taken once. They
  // are sorted by id, oldest first, since RETURNING gives no order.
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

  Result<void> saveStatus(Id machine_id, const std::string& body, int running, Millis at) override {
    CONN("saving a status report");
    // The report and what routing reads of it are written together, so they never disagree.
    if (db_->writesInWith()) {
      // One statement: the status upsert runs as s beside the machine update, with $4 as the time
      // in both.
      TRY_Q(q,
            Query::run(c,
                       "WITH s AS (INSERT INTO statuses(machine_id, body, at) VALUES ($1, $2, $4) "
                       "ON CONFLICT(machine_id) DO UPDATE SET body = excluded.body, at = excluded.at) "
                       "UPDATE machines SET running = $3, reported_at = $4 WHERE id = $1",
                       machine_id, body, running, at),
            "saving a status report");
      TRY_STEP(*q, "saving a status report");
      return {};
    }
    // SQLite numbers its parameters in the order they first appear: each statement binds its own.
    Tx tx(c, *db_);
    if (auto r = tx.begin(); !r) return failed(r, "saving a status report");
    TRY_Q(q,
          Query::run(c,
                     "INSERT INTO statuses(machine_id, body, at) VALUES ($1, $2, $3) "
                     "ON CONFLICT(machine_id) DO UPDATE SET body = excluded.body, at = excluded.at",
                     machine_id, body, at),
          "saving a status report");
    TRY_STEP(*q, "saving a status report");
    TRY_Q(m, Query::run(c, "UPDATE machines SET running = $1, reported_at = $2 WHERE id = $3", running, at, machine_id),
          "saving a status report");
    TRY_STEP(*m, "saving a status report");
    if (auto r = tx.commit(); !r) return failed(r, "saving a status report");
    return {};
  }

  // A plain insert: a state hash already stored fails instead of replacing it.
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

  // Deleting while reading makes a state usable once: a second take of the same hash finds
  // nothing.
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

  // Saving under a known id replaces its person and expiry.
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

  // Expiry is not checked here: the caller compares expires_at, and purge removes expired
  // sessions.
  Result<std::optional<WebSession>> webSession(const std::string& id_hash) override {
    CONN("reading a browser session");
    TRY_Q(q, Query::run(c, "SELECT person_id, expires_at FROM web_sessions WHERE id_hash = $1", id_hash),
          "reading a browser session");
    TRY_Q(row, q->next(), "reading a browser session");
    if (!*row) return std::optional<WebSession>{};
    return std::optional<WebSession>(WebSession{q->i64(0), q->i64(1)});
  }

  // 0 when the table holds no row.
  Result<int> schemaVersion() override {
    CONN("reading the schema version");
    TRY_Q(q, Query::run(c, "SELECT version FROM schema_version"), "reading the schema version");
    TRY_Q(row, q->next(), "reading the schema version");
    if (!*row) return 0;
    int v = static_cast<int>(q->i64(0));
    TRY_STEP(*q, "reading the schema version");
    return v;
  }

  // A new secret clears verified, so the repository must prove the new secret; an unknown name
  // answers no value.
  Result<std::optional<Repo>> rotateRepoSecret(Id org_id, const std::string& name,
                                               const std::string& new_secret) override {
    CONN("changing a webhook secret");
    TRY_Q(q,
          Query::run(c,
                     "UPDATE repos SET secret = $1, verified = 0 WHERE org_id = $2 AND name_key = $3 "
                     "RETURNING " REPO_COLS,
                     new_secret, org_id, text::lower(name)),
          "changing a webhook secret");
    TRY_Q(row, q->next(), "changing a webhook secret");
    if (!*row) return std::optional<Repo>{};
    Repo r = readRepo(*q);
    TRY_STEP(*q, "changing a webhook secret");
    return std::optional<Repo>(std::move(r));
  }

  // One transaction: reads every organization, reseals each one that has a token, and writes it
  // back only where both tokens are still the values read. Any mismatch fails the whole change,
  // and nothing is written. The count is the organizations resealed; those with no tokens are
  // skipped.
  Result<int> resealTokens(const Reseal& reseal) override {
    CONN("sealing the tokens anew");
    Tx tx(c, *db_);
    if (auto r = tx.begin(); !r) return failed(r, "sealing the tokens anew");
    static const std::string sql = fmt::format("SELECT {} FROM organizations ORDER BY id", kOrgCols);
    std::vector<Organization> orgs;
    {
      TRY_Q(q, Query::run(c, sql.c_str()), "sealing the tokens anew");
      for (;;) {
        TRY_Q(row, q->next(), "sealing the tokens anew");
        if (!*row) break;
        orgs.push_back(readOrg(*q));
      }
    }
    int n = 0;
    for (const Organization& o : orgs) {
      if (o.access_token.empty() && o.refresh_token.empty()) continue;
      auto sealed = reseal(o);
      if (!sealed) return fail(sealed.error());
      // Compared with what was read, so a refresh that slipped in (PostgreSQL reads without
      // locking the rows) fails the whole change instead of being overwritten.
      TRY_Q(q,
            Query::run(c,
                       "UPDATE organizations SET access_token = $1, refresh_token = $2 "
                       "WHERE id = $3 AND access_token = $4 AND refresh_token = $5",
                       sealed->first, sealed->second, o.id, o.access_token, o.refresh_token),
            "sealing the tokens anew");
      TRY_STEP(*q, "sealing the tokens anew");
      if (q->changes() != 1) {
        return failf("the tokens of {} changed meanwhile (a relay is still running): stop every relay and run it again",
                     text::quote(o.name.empty() ? o.linear_id : o.name));
      }
      ++n;
    }
    if (auto r = tx.commit(); !r) return failed(r, "sealing the tokens anew");
    return n;
  }

  // Each table is purged by its own statement outside any transaction; a failure stops the
  // remaining ones. Device codes and sign-ins go an hour after expiry or creation, browser
  // sessions at expiry, deliveries after seven days, and agent sessions and events before
  // `events_before`.
  Result<void> purge(Millis now, Millis events_before) override {
    CONN("purging");
    // An hour in milliseconds, the unit of `now`.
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
  std::unique_ptr<Database> db_;
  // 0 means no limit; taken from the driver once, at construction.
  const int max_;
  const std::string work_event_sql_;  // where the database writes in WITH
  // Guards free_ and open_; cv_ wakes callers waiting in acquire.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnPtr> free_;
  int open_ = 0;  // connections made and not yet dropped, in the pool or in use
};

}  // namespace

// The shared append for a database with one writer: a plain insert, where a delivery already sent
// to the machine leaves no row and answers 0. The outcome is ignored here; appendEventIn records
// it in the same transaction instead.
Result<Id> Database::insertEvent(Conn& c, Id org_id, Id machine_id, const std::string& kind, const std::string& body,
                                 std::int64_t at, const std::string& delivery, const std::string& /*outcome*/) {
  auto q = Query::run(c,
                      "INSERT INTO events(org_id, machine_id, kind, body, at, delivery) VALUES ($1, $2, $3, $4, $5, $6) "
                      "ON CONFLICT (delivery, machine_id) WHERE delivery <> '' DO NOTHING RETURNING id",
                      org_id, machine_id, kind, body, at, delivery);
  if (!q) return fail(q.error());
  auto row = q->next();
  if (!row) return fail(row.error());
  if (!*row) return Id{0};  // the delivery reached this machine before
  const Id id = q->i64(0);
  // Reads to the end so the statement finishes before the id is returned.
  if (auto r = q->done(); !r) return fail(r.error());
  return id;
}

// The store is returned only after migrate has brought the schema up to date and raised the event
// id floor; on failure the store is destroyed with its connections.
Result<std::unique_ptr<Store>> open(std::unique_ptr<Database> db) {
  auto s = std::make_unique<SqlStore>(std::move(db));
  if (auto r = s->migrate(); !r) return fail(r.error());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace sql
}  // namespace kep::relayd::store
