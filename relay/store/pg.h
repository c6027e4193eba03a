#pragma once

// A thin owner of libpq's handles: a connection and a command's result, freed with their
// scope, and libpq's errors turned into one-line Errors (ErrUnavailable when the server is out
// of reach, ErrDuplicate when a unique key would break).

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "kep/base/error.h"

namespace kep::relayd::store::pg {

// The result of one command.
class Reply {
 public:
  Reply() = default;
  explicit Reply(PGresult* r) : r_(r) {}
  ~Reply() { PQclear(r_); }
  Reply(Reply&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Reply& operator=(Reply&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  int rows() const { return PQntuples(r_); }
  // A column's text; empty for NULL.
  std::string_view text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col))};
  }
  // A whole number column; 0 for NULL.
  std::int64_t number(int row, int col) const;
  // Rows inserted, changed or deleted.
  int affected() const;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_ = nullptr;
};

class Connection {
 public:
  // Connects with the relay's defaults (time-outs, keep-alives, its name on the server), which
  // the URL's own parameters override. Fails with ErrUnavailable when the server cannot be
  // reached.
  static Result<Connection> open(const std::string& url);
  Connection() = default;
  ~Connection() {
    if (c_ != nullptr) PQfinish(c_);
  }
  Connection(Connection&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* get() const { return c_; }
  bool ok() const { return c_ != nullptr && PQstatus(c_) == CONNECTION_OK; }
  int socket() const { return c_ == nullptr ? -1 : PQsocket(c_); }

  // Statements without parameters (several, separated by semicolons).
  Result<Reply> exec(const char* sql);
  Result<void> prepare(const std::string& name, const char* sql, const std::vector<Oid>& types);
  Result<Reply> execPrepared(const std::string& name, const std::vector<const char*>& values);
  // The outcome of a command: its reply, or the error it ended with.
  Result<Reply> check(PGresult* r, std::string_view what) const;

 private:
  explicit Connection(PGconn* c) : c_(c) {}
  PGconn* c_ = nullptr;
};

// The connection's last error as one line (libpq's messages span several).
std::string lastError(const PGconn* c);
// True for errors that mean the server went away or refuses connections for now.
bool connectionLost(const PGconn* c, const PGresult* r);

// "the PostgreSQL database relay on db.internal:5432": no user, no password, no options.
std::string describe(const std::string& url);
// True when url is a connection string libpq can read.
bool parses(const std::string& url);

// The type ids the relay binds parameters as.
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

}  // namespace kep::relayd::store::pg
