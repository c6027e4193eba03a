// PostgreSQL: one database that several relays share.
//
// What sharing needs beyond the common SQL:
// - Event order per machine. Ids come from one sequence, and transactions that took ids can
//   commit out of order; a poll that answered id 11 while 10 was still uncommitted would skip
//   10 for good. So an event is appended under a transaction-scoped advisory lock on its
//   machine, taken before its id: the machine's next event waits for the previous one's commit
//   and takes a higher id, so within one machine's stream ids commit in order, and any snapshot
//   that shows an id shows every lower id of that machine. Streams of different machines do
//   not wait for each other; the cost is that one machine's appends run one at a time.
// - Waking held polls on other instances: once an event has committed, its NOTIFY goes out
//   from the listening connection, together with the others committed meanwhile, to a LISTEN
//   on each instance's own connection. Not from inside the event's transaction: PostgreSQL
//   serializes every committing transaction that notifies behind one lock, held through the
//   commit's WAL flush, so each event's commit would wait for every other's. Should a
//   notification be lost (the listening connection dropped and came back, or the instance died
//   between the commit and its announcement), a check every two seconds asks which machines
//   have events newer than the ones announced.
// - Ids that never go backwards: at start, under a lock that holds appends back, the sequence is
//   raised above every stored id and to the clock (sql.h).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/base/thread_name.h"
#include "relay/store/crypto.h"
#include "relay/store/pg.h"
#include "relay/store/sql.h"

namespace kep::relayd::store {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Advisory lock keys (pairs of 32-bit numbers): one for migrations, one class for machines.
constexpr const char* kLockSchema = "SELECT pg_advisory_xact_lock(1801807216, 0)";
// An event in one statement: the machine's lock first (the fenced subquery yields its row, and
// so takes the lock, before the row's id is drawn from the sequence), then the row. The lock
// ends at the commit. No row when the event's delivery reached the machine before.
std::string eventInsert(const sql::EventSql& e) {
  return fmt::format(
      "INSERT INTO events(org_id, machine_id, kind, body, at, delivery) SELECT {0}, {1}, {2}, {3}, {4}, {5} "
      "FROM {6}LATERAL (SELECT pg_advisory_xact_lock(1801807217, ({1} % 2147483648)::integer) OFFSET 0) lk "
      "ON CONFLICT (delivery, machine_id) WHERE delivery <> '' DO NOTHING RETURNING id, machine_id",
      e.org, e.machine, e.kind, e.body, e.at, e.delivery, e.from);
}
const sql::EventSql kEventParams{"", "$1", "$2", "$3", "$4", "$5", "$6"};
const std::string kInsertEvent = "WITH e AS (" + eventInsert(kEventParams) + ") SELECT id FROM e";
// The same, recording the delivery's outcome ($7) as well: the update runs whether or not the
// event was written (a delivery handled again finds it there), and commits with it.
const std::string kInsertEventWithOutcome =
    "WITH e AS (" + eventInsert(kEventParams) +
    "), o AS (UPDATE deliveries SET outcome = $7, org_id = $1 WHERE identity = $6) SELECT id FROM e";
constexpr const char* kChannel = "kep_relay";
// Announcements waiting for the listening connection beyond this size (about 40,000 of them)
// are dropped: the database is not answering, and the other instances' checks find those events.
constexpr std::size_t kMaxPendingBytes = 1 << 20;
constexpr auto kCheckEvery = std::chrono::seconds(2);
// An event whose transaction took longer than this from its id to its commit may escape the
// check (its notification still reaches held polls, and a poll that expires finds it).
constexpr auto kCheckWindow = std::chrono::seconds(10);
// After a failed connection, requests fail at once for this long instead of each waiting for
// the server's time-out.
constexpr auto kRetryAfter = std::chrono::seconds(1);

// Says that the database is out of reach once when it happens and then at most once a minute
// while it lasts (with how many calls failed meanwhile), and once when it answers again: an
// outage costs the log a line a minute, not one per request.
class Outage {
 public:
  // Until the store has opened, a failure is the caller's to report (the relay does not start).
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void down(const Error& e) {
    std::lock_guard lock(mu_);
    if (!armed_) return;
    const auto now = SteadyClock::now();
    if (!down_) {
      down_ = true;
      since_ = said_ = now;
      unsaid_ = 0;
      kep::log::printf("[relay] the database is out of reach ({}); requests answer 503 until it is back", e);
    } else if (now - said_ >= std::chrono::minutes(1)) {
      kep::log::printf("[relay] still out of reach ({} more failures in the last minute): {}", unsaid_, e);
      said_ = now;
      unsaid_ = 0;
    } else {
      ++unsaid_;
    }
  }
  void up() {
    std::lock_guard lock(mu_);
    if (!down_) return;
    down_ = false;
    kep::log::printf("[relay] the database answers again (out of reach for {} s)",
                     std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - since_).count());
  }

 private:
  std::mutex mu_;
  bool armed_ = false;
  bool down_ = false;
  SteadyClock::time_point since_, said_;
  long unsaid_ = 0;
};

// One connection with its prepared statements.
class PgConn final : public sql::Conn {
 public:
  PgConn(pg::Connection c, Outage& outage) : c_(std::move(c)), outage_(outage) {}

  Result<std::unique_ptr<sql::Rows>> query(const char* sql, std::span<const sql::Param> params) override;
  Result<void> exec(const char* script) override {
    auto r = c_.exec(script);
    if (!r) return noteFailure(r.error());
    return {};
  }
  bool broken() const override { return broken_ || !c_.ok(); }

 private:
  std::unexpected<Error> noteFailure(const Error& e) {
    if (is(e, ErrUnavailable)) {
      broken_ = true;
      outage_.down(e);
    }
    return fail(e);
  }

  pg::Connection c_;
  Outage& outage_;
  // Prepared statements by the text's address and the parameters' types.
  std::map<std::pair<const char*, std::string>, std::string> prepared_;
  bool broken_ = false;
};

class PgRows final : public sql::Rows {
 public:
  explicit PgRows(pg::Reply r) : r_(std::move(r)) {}
  Result<bool> next() override { return ++row_ < r_.rows(); }
  std::int64_t i64(int col) const override { return r_.number(row_, col); }
  std::string str(int col) const override { return std::string(r_.text(row_, col)); }
  int changes() const override { return r_.affected(); }

 private:
  pg::Reply r_;
  int row_ = -1;
};

Result<std::unique_ptr<sql::Rows>> PgConn::query(const char* sql, std::span<const sql::Param> params) {
  std::string types_key;
  std::vector<Oid> types;
  std::vector<std::string> numbers;
  numbers.reserve(params.size());
  std::vector<const char*> values;
  for (const auto& p : params) {
    if (const auto* n = std::get_if<std::int64_t>(&p)) {
      types.push_back(pg::kInt8);
      types_key += 'i';
      numbers.push_back(std::to_string(*n));
      values.push_back(numbers.back().c_str());
    } else {
      const auto& s = std::get<std::string>(p);
      // PostgreSQL's text holds no NUL; sent as it is, the rest would be cut off unseen.
      if (s.find('\0') != std::string::npos) return failf("running a query: a text parameter holds a NUL byte");
      types.push_back(pg::kText);
      types_key += 't';
      values.push_back(s.c_str());
    }
  }
  auto key = std::make_pair(sql, types_key);
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    std::string name = "q" + std::to_string(prepared_.size());
    if (auto r = c_.prepare(name, sql, types); !r) return noteFailure(r.error());
    it = prepared_.emplace(key, std::move(name)).first;
  }
  auto r = c_.execPrepared(it->second, values);
  if (!r) return noteFailure(r.error());
  return std::unique_ptr<sql::Rows>(std::make_unique<PgRows>(std::move(*r)));
}

// Carries notifications between the relays sharing the database. Listeners in this process
// hear this process's commits directly (publish) and other processes' through LISTEN.
class PgNotifier final : public Notifier {
 public:
  PgNotifier(std::string url, std::string instance, Outage& outage)
      : url_(std::move(url)), instance_(std::move(instance)), outage_(outage) {}
  ~PgNotifier() override { stop(); }

  void start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Listening before the store is handed out: every commit after this is either heard or,
    // should its notification be lost later, above the newest id read here and so found by
    // the check. (A thread that connected later would take as its floor ids committed before
    // it listened, and miss them for good.) When the database is not there yet, the thread
    // keeps trying.
    (void)connect();
    thread_ = std::thread([this] {
      nameThisThread("relay-listen");
      loop();
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_.exchange(-1));
  }

  void publish(std::int64_t machine_id) override { local_.publish(machine_id); }

  // An event committed: the other instances hear of it soon, with the events committed
  // meanwhile, in one round trip of the listening connection.
  void announceSoon(Id machine_id, Id event_id) {
    known(machine_id, event_id);
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = pending_.empty();
      if (pending_.size() < kMaxPendingBytes) {
        if (!first) pending_ += ',';
        pending_ += payload(machine_id, event_id);
      }
    }
    if (first && wake_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }
  std::uint64_t subscribe(Listener l) override { return local_.subscribe(std::move(l)); }
  void unsubscribe(std::uint64_t id) override { local_.unsubscribe(id); }

  // The payload of this process's notifications: instance:machine:event.
  std::string payload(Id machine_id, Id event_id) const { return fmt::format("{}:{}:{}", instance_, machine_id, event_id); }
  // An event announced (by this process or another): the check need not wake its machine.
  void known(Id machine_id, Id event_id) {
    std::lock_guard lock(mu_);
    auto& k = known_[machine_id];
    k = std::max(k, event_id);
  }

 private:
  void loop();
  bool connect();
  void received(std::string_view payload);
  // Every notification libpq has read.
  void drain() {
    while (PGnotify* n = PQnotifies(conn_.get())) {
      received(n->extra);
      PQfreemem(n);
    }
  }
  void checked(const pg::Reply& r);
  // Waits for the socket (or only the stop signal when fd < 0) until the deadline.
  bool wait(int fd, SteadyClock::time_point until, bool* readable);

  const std::string url_;
  const std::string instance_;
  Outage& outage_;
  InProcessNotifier local_;
  std::thread thread_;
  std::atomic<int> wake_fd_{-1};
  std::atomic<bool> stopping_{false};

  // Owned by the thread.
  pg::Connection conn_;
  // The newest id seen at each check, so the next one looks back far enough.
  std::deque<std::pair<SteadyClock::time_point, Id>> seen_;

  std::mutex mu_;
  std::unordered_map<Id, Id> known_;  // machine → newest event id announced for it
  std::string pending_;                // payloads to announce, separated by commas
};

bool PgNotifier::wait(int fd, SteadyClock::time_point until, bool* readable) {
  *readable = false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
  if (n > 0 && fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) *readable = true;
  if (n > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  return !stopping_;
}

bool PgNotifier::connect() {
  auto c = pg::Connection::open(url_);
  if (!c) {
    outage_.down(c.error());
    return false;
  }
  auto r = c->exec((std::string("LISTEN ") + kChannel).c_str());
  if (!r) {
    outage_.down(wrap(r.error(), "listening for other relays' events"));
    return false;
  }
  if (seen_.empty()) {
    auto top = c->exec("SELECT COALESCE(max(id), 0) FROM events");
    if (!top) {
      outage_.down(wrap(top.error(), "listening for other relays' events"));
      return false;
    }
    seen_.emplace_back(SteadyClock::now(), top->number(0, 0));
  }
  outage_.up();
  conn_ = std::move(*c);
  return true;
}

void PgNotifier::received(std::string_view payload) {
  // instance:machine:event
  auto parts = text::split(payload, ":");
  if (parts.size() != 3) return;
  auto machine = text::parseInt(parts[1]);
  auto event = text::parseInt(parts[2]);
  if (!machine || !event) return;
  if (*event > 0) known(*machine, *event);
  // This process's own commits reached its listeners already.
  if (parts[0] != instance_) local_.publish(*machine);
}

void PgNotifier::checked(const pg::Reply& r) {
  Id top = seen_.empty() ? 0 : seen_.back().second;
  std::vector<Id> wake;
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < r.rows(); ++i) {
      const Id machine = r.number(i, 0), newest = r.number(i, 1);
      top = std::max(top, newest);
      auto& k = known_[machine];
      if (newest > k) {
        k = newest;
        wake.push_back(machine);
      }
    }
  }
  const auto now = SteadyClock::now();
  seen_.emplace_back(now, top);
  // Keep the newest entry older than the window: the next check starts there.
  while (seen_.size() > 1 && seen_[1].first <= now - kCheckWindow) seen_.pop_front();
  {
    std::lock_guard lock(mu_);
    const Id floor = seen_.front().second;
    std::erase_if(known_, [&](const auto& kv) { return kv.second <= floor; });
  }
  for (Id m : wake) local_.publish(m);
}

void PgNotifier::loop() {
  auto backoff = std::chrono::milliseconds(250);
  auto next_check = SteadyClock::now();
  // The one query in flight on the connection, if any: the check, or announcements.
  enum class Asked { Nothing, Check, Announce } asked = Asked::Nothing;
  auto sent_at = SteadyClock::now();
  while (!stopping_) {
    if (!conn_.ok()) {
      asked = Asked::Nothing;
      if (!connect()) {
        bool unused = false;
        if (!wait(-1, SteadyClock::now() + backoff, &unused)) break;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        // The events waiting to be announced are found by the other instances' checks.
        std::lock_guard lock(mu_);
        pending_.clear();
        continue;
      }
      backoff = std::chrono::milliseconds(250);
      next_check = SteadyClock::now();  // what the gap may have hidden
    }
    const auto now = SteadyClock::now();
    if (asked == Asked::Nothing) {
      std::string batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(pending_);
      }
      const bool announce = !batch.empty();
      if (announce || now >= next_check) {
        const std::string low = std::to_string(seen_.front().second);
        const char* values[] = {announce ? batch.c_str() : low.c_str()};
        const Oid types[] = {announce ? pg::kText : pg::kInt8};
        const char* sql = announce ? "SELECT pg_notify('kep_relay', p) FROM unnest(string_to_array($1, ',')) p"
                                   : "SELECT machine_id, max(id) FROM events WHERE id > $1 GROUP BY machine_id";
        if (PQsendQueryParams(conn_.get(), sql, 1, types, values, nullptr, nullptr, 0) == 0) {
          conn_ = pg::Connection();
          continue;
        }
        asked = announce ? Asked::Announce : Asked::Check;
        sent_at = now;
        if (!announce) next_check = now + kCheckEvery;
      }
    }
    // The check doubles as a heartbeat: a connection that answers nothing for this long is gone.
    if (asked != Asked::Nothing && now - sent_at > std::chrono::seconds(15)) {
      outage_.down(ErrUnavailable.withMessage("the database stopped answering for 15 s"));
      conn_ = pg::Connection();
      continue;
    }
    bool readable = false;
    const auto until = asked != Asked::Nothing ? sent_at + std::chrono::seconds(15) : next_check;
    if (!wait(conn_.socket(), until, &readable)) break;
    if (!readable) continue;
    if (PQconsumeInput(conn_.get()) == 0) {
      outage_.down(ErrUnavailable.withMessage(fmt::format("listening for other relays' events: {}", pg::lastError(conn_.get()))));
      conn_ = pg::Connection();
      continue;
    }
    drain();
    while (asked != Asked::Nothing && PQisBusy(conn_.get()) == 0) {
      PGresult* res = PQgetResult(conn_.get());
      if (res == nullptr) {
        asked = Asked::Nothing;
        break;
      }
      pg::Reply r(res);
      // Announcements that failed are found by the other instances' checks.
      if (asked == Asked::Check && PQresultStatus(res) == PGRES_TUPLES_OK) checked(r);
    }
    // Reading the answer may have parsed notifications behind it.
    drain();
  }
  conn_ = pg::Connection();
}

class PgDatabase final : public sql::Database {
 public:
  explicit PgDatabase(std::string url)
      : url_(std::move(url)), name_(pg::describe(url_)), notifier_(url_, crypto::randomHex(8), outage_) {}

  void startListening() {
    outage_.arm();
    notifier_.start();
  }

  std::string name() const override { return name_; }

  Result<std::unique_ptr<sql::Conn>> connect() override {
    Error failure;
    {
      std::lock_guard lock(mu_);
      if (SteadyClock::now() < retry_at_) failure = last_failure_;
    }
    if (failure.message().empty()) {
      auto c = pg::Connection::open(url_);
      if (c) {
        outage_.up();
        return std::unique_ptr<sql::Conn>(std::make_unique<PgConn>(std::move(*c), outage_));
      }
      std::lock_guard lock(mu_);
      retry_at_ = SteadyClock::now() + kRetryAfter;
      failure = last_failure_ = c.error();
    }
    outage_.down(failure);
    return fail(failure);
  }

  // Enough for every worker and a few background tasks; more would only queue in the server.
  int maxConnections() const override { return 12; }

  sql::Types types() const override {
    return {"BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY",
            "BIGINT"};
  }

  bool writesInWith() const override { return true; }

  Result<void> lockSchema(sql::Conn& c) override { return c.exec(kLockSchema); }

  Result<void> raiseEventFloor(sql::Conn& c, std::int64_t floor) override {
    // The table lock holds every append back (an INSERT takes its lock before its id), so
    // nothing takes an id between reading the sequence and setting it.
    if (auto r = c.exec("BEGIN; LOCK TABLE events IN SHARE ROW EXCLUSIVE MODE"); !r) {
      (void)c.exec("ROLLBACK");
      return r;
    }
    auto q = c.query(
        "SELECT setval(pg_get_serial_sequence('events', 'id'), GREATEST($1, "
        "(SELECT COALESCE(max(id), 0) FROM events), nextval(pg_get_serial_sequence('events', 'id'))))",
        std::array<sql::Param, 1>{floor});
    if (!q) {
      (void)c.exec("ROLLBACK");
      return fail(q.error());
    }
    return c.exec("COMMIT");
  }

  Result<Id> insertEvent(sql::Conn& c, Id org_id, Id machine_id, const std::string& kind, const std::string& body,
                         std::int64_t at, const std::string& delivery, const std::string& outcome) override {
    auto q = outcome.empty()
                 ? c.query(kInsertEvent.c_str(), std::array<sql::Param, 6>{org_id, machine_id, kind, body, at, delivery})
                 : c.query(kInsertEventWithOutcome.c_str(),
                           std::array<sql::Param, 7>{org_id, machine_id, kind, body, at, delivery, outcome});
    if (!q) return fail(q.error());
    auto row = (*q)->next();
    if (!row) return fail(row.error());
    if (!*row) return Id{0};  // the delivery reached this machine before
    return (*q)->i64(0);
  }

  std::string eventClause(const sql::EventSql& e) const override { return eventInsert(e); }
  void committed(Id machine_id, Id event_id) override { notifier_.announceSoon(machine_id, event_id); }

  Result<void> announce(sql::Conn& c, Id machine_id, Id event_id) override {
    auto q = c.query("SELECT pg_notify('kep_relay', $1)",
                     std::array<sql::Param, 1>{notifier_.payload(machine_id, event_id)});
    if (!q) return fail(q.error());
    if (event_id > 0) notifier_.known(machine_id, event_id);
    return {};
  }

  Notifier& notifier() override { return notifier_; }

 private:
  const std::string url_;
  const std::string name_;
  Outage outage_;  // before the notifier, which uses it
  PgNotifier notifier_;
  std::mutex mu_;
  SteadyClock::time_point retry_at_{};
  Error last_failure_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgres(const std::string& url) {
  if (!pg::parses(url)) return failf("KEP_RELAY_DATABASE is not a PostgreSQL URL (postgres://user@host:port/database)");
  auto db = std::make_unique<PgDatabase>(url);
  auto* raw = db.get();
  auto s = sql::open(std::move(db));
  if (!s) return fail(s.error());
  raw->startListening();
  return s;
}

}  // namespace kep::relayd::store
