#include "relay/store/pg.h"

#include <charconv>
#include <cstring>

#include "kep/base/text.h"
#include "relay/store/store.h"

namespace kep::relayd::store::pg {
namespace {

// The first line of a libpq message, without "ERROR:" and trailing white space.
std::string oneLine(const char* msg) {
  std::string_view s = msg == nullptr ? std::string_view() : std::string_view(msg);
  s = s.substr(0, s.find('\n'));
  for (std::string_view prefix : {"ERROR:", "FATAL:"}) {
    if (text::startsWith(s, prefix)) s.remove_prefix(prefix.size());
  }
  s = text::trim(s);
  return s.empty() ? std::string("no answer from the server") : std::string(s);
}

// The relay's defaults, given before the URL so that what the URL says wins.
struct Defaults {
  std::vector<const char*> keys{"connect_timeout", "application_name", "client_encoding", "keepalives",
                                "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                "options", "dbname"};
  std::vector<const char*> values{"5", "kep-relay", "UTF8", "1", "10", "5", "3", "15000",
                                  // A statement that hangs gives its worker back; a crashed
                                  // transaction's locks are freed.
                                  "-c statement_timeout=30000 -c idle_in_transaction_session_timeout=60000"};
};

}  // namespace

std::int64_t Reply::number(int row, int col) const {
  std::string_view t = text(row, col);
  std::int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

int Reply::affected() const {
  const char* n = PQcmdTuples(r_);
  int v = 0;
  if (n != nullptr) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string lastError(const PGconn* c) { return oneLine(c == nullptr ? nullptr : PQerrorMessage(c)); }

bool connectionLost(const PGconn* c, const PGresult* r) {
  if (c == nullptr || PQstatus(c) != CONNECTION_OK || r == nullptr) return true;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state == nullptr) return PQresultStatus(r) == PGRES_FATAL_ERROR && PQstatus(c) != CONNECTION_OK;
  std::string_view s(state);
  // 08: connection exceptions; 57P01-57P03: the server shutting down or starting up.
  return text::startsWith(s, "08") || s == "57P01" || s == "57P02" || s == "57P03";
}

Result<Connection> Connection::open(const std::string& url) {
  Defaults d;
  d.values.push_back(url.c_str());
  d.keys.push_back(nullptr);
  d.values.push_back(nullptr);
  Connection c(PQconnectdbParams(d.keys.data(), d.values.data(), 1));
  if (c.c_ == nullptr) return fail(ErrUnavailable.withMessage("connecting to PostgreSQL: out of memory"));
  if (PQstatus(c.c_) != CONNECTION_OK) {
    return fail(ErrUnavailable.withMessage(fmt::format("connecting to {}: {}", describe(url), lastError(c.c_))));
  }
  // The server's notices ("relation … already exists, skipping") are not the relay's news.
  PQsetNoticeProcessor(c.c_, [](void*, const char*) {}, nullptr);
  return c;
}

Result<Reply> Connection::check(PGresult* raw, std::string_view what) const {
  Reply r(raw);
  const auto st = raw == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(raw);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  std::string msg = fmt::format("{}: {}", what,
                                raw != nullptr ? oneLine(PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY))
                                               : lastError(c_));
  if (connectionLost(c_, raw)) return fail(ErrUnavailable.withMessage(std::move(msg)));
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  if (state != nullptr && std::string_view(state) == "23505") return fail(ErrDuplicate.withMessage(std::move(msg)));
  return fail(Error(std::move(msg)));
}

Result<Reply> Connection::exec(const char* sql) { return check(PQexec(c_, sql), "running a query"); }

Result<void> Connection::prepare(const std::string& name, const char* sql, const std::vector<Oid>& types) {
  auto r = check(PQprepare(c_, name.c_str(), sql, static_cast<int>(types.size()), types.data()), "preparing a query");
  if (!r) return fail(r.error());
  return {};
}

Result<Reply> Connection::execPrepared(const std::string& name, const std::vector<const char*>& values) {
  return check(PQexecPrepared(c_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0),
               "running a query");
}

std::string describe(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return "the PostgreSQL database";
  std::string db, host, port;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k(o->keyword);
    if (k == "dbname") db = o->val;
    else if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    else if (k == "port") port = o->val;
  }
  PQconninfoFree(opts);
  std::string out = "the PostgreSQL database";
  if (!db.empty()) out += " " + text::quote(db);
  if (!host.empty()) out += " on " + host + (port.empty() ? "" : ":" + port);
  return out;
}

bool parses(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts != nullptr) PQconninfoFree(opts);
  if (err != nullptr) PQfreemem(err);  // not shown: it may quote part of a password
  return opts != nullptr;
}

}  // namespace kep::relayd::store::pg
