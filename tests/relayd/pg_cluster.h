#pragma once

// A throwaway PostgreSQL server for the relay's tests: initdb and pg_ctl in a temporary
// folder, listening on 127.0.0.1 at a free port, removed when the test program ends (and by a
// watchdog should the program die first). Run as an unprivileged user when the tests run as
// root, since the server refuses root.

#include <string>

namespace kep::relayd::testing {

class PgCluster {
 public:
  // False (and why) when the server's programs are not installed: tests skip then.
  static bool installed(std::string* why);
  // This program's cluster, started on first use. Null (and why) when it would not start.
  static PgCluster* get(std::string* why);

  // A new empty database; its URL, or empty (and the error in *error) when it was refused.
  std::string newDatabase(std::string* error = nullptr);
  // Runs SQL on a database (by URL) through libpq; an empty string when it went well, else
  // the error.
  static std::string exec(const std::string& url, const std::string& sql);
  // Runs one of the server's programs (pg_dump, pg_restore, …) with arguments already quoted
  // for the shell; true when it exited with 0.
  bool run(const std::string& program, const std::string& args);

  // Stops the server (fast: connections are cut), and starts it again on the same port.
  void stop();
  bool start();

  int port() const { return port_; }
  // The cluster's own folder, where its programs may write (a dump).
  const std::string& folder() const { return dir_; }
  std::string url(const std::string& database) const;
  ~PgCluster();

 private:
  PgCluster() = default;
  bool init(std::string* why);
  // Runs a command line as the cluster's user; its output goes to the cluster's log.
  bool as(const std::string& command);
  // The last lines the cluster's programs wrote, for a failure's message.
  std::string logTail() const;

  std::string bin_, dir_, user_;
  int port_ = 0;
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace kep::relayd::testing
