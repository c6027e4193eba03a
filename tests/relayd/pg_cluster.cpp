#include "pg_cluster.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace kep::relayd::testing {
namespace {

namespace stdfs = std::filesystem;

// The newest installed server: Debian keeps each major version under /usr/lib/postgresql.
std::string findBin() {
  std::string best;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    if (stdfs::exists(bin + "/initdb") && stdfs::exists(bin + "/pg_ctl") && bin > best) best = bin;
  }
  return best;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The password of the cluster's one role: the cluster listens on loopback, where other local
// users could reach it while the tests run.
constexpr const char* kPassword = "kep-test-cluster";

}  // namespace

bool PgCluster::installed(std::string* why) {
  if (!findBin().empty()) return true;
  *why = "PostgreSQL's server programs (initdb, pg_ctl) are not installed: apt-get install postgresql";
  return false;
}

PgCluster* PgCluster::get(std::string* why) {
  static std::unique_ptr<PgCluster> cluster;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<PgCluster> c(new PgCluster());
    if (c->init(&failure)) cluster = std::move(c);
  }
  if (!cluster) *why = failure;
  return cluster.get();
}

bool PgCluster::init(std::string* why) {
  if (!installed(why)) return false;
  bin_ = findBin();
  std::string tmpl = stdfs::temp_directory_path().string() + "/kep-pg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "no folder for the cluster";
    return false;
  }
  dir_ = tmpl;
  if (::geteuid() == 0) {
    // The server refuses to run as root: hand the folder to an unprivileged user.
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) pw = ::getpwnam("nobody");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "running as root with no unprivileged user to run PostgreSQL as";
      return false;
    }
    user_ = pw->pw_name;
  }
  // Should this program die before its destructors run, a watchdog stops the server and
  // removes the folder once the program is gone.
  std::ostringstream dog;
  dog << "(while kill -0 " << ::getpid() << " 2>/dev/null; do sleep 1; done; "
      << (user_.empty() ? "" : "setpriv --reuid=" + user_ + " --regid=" + user_ + " --clear-groups -- ") << bin_
      << "/pg_ctl -D " << dir_ << "/data -m immediate stop; rm -rf " << dir_ << ") >/dev/null 2>&1 </dev/null &";
  if (std::system(dog.str().c_str()) != 0) {
    *why = "could not start the cluster's watchdog";
    return false;
  }

  {
    std::ofstream pw(dir_ + "/pwfile");
    pw << kPassword << "\n";
  }
  if (!user_.empty()) {
    const passwd* p = ::getpwnam(user_.c_str());
    if (p != nullptr) (void)!::chown((dir_ + "/pwfile").c_str(), p->pw_uid, p->pw_gid);
  }
  if (!as(bin_ + "/initdb -D " + dir_ + "/data --no-sync -U kep --pwfile=" + dir_ +
          "/pwfile -A scram-sha-256 -E UTF8 --locale=C --no-instructions")) {
    *why = "initdb failed: " + logTail();
    return false;
  }
  // A free port may be taken between asking and binding: try a few.
  for (int i = 0; i < 5 && !running_; ++i) {
    port_ = freePort();
    start();
  }
  if (!running_) {
    *why = "the PostgreSQL cluster did not start: " + logTail();
    return false;
  }
  return true;
}

std::string PgCluster::logTail() const {
  std::ifstream in(dir_ + "/log");
  std::string line, out;
  std::vector<std::string> last;
  while (std::getline(in, line)) {
    last.push_back(line);
    if (last.size() > 5) last.erase(last.begin());
  }
  for (const auto& l : last) out += l + " | ";
  return out;
}

bool PgCluster::as(const std::string& command) {
  std::string line = user_.empty() ? command
                                   : "setpriv --reuid=" + user_ + " --regid=" + user_ + " --clear-groups -- " + command;
  line = "cd / && " + line + " >>" + dir_ + "/log 2>&1 </dev/null";
  return std::system(line.c_str()) == 0;
}

bool PgCluster::start() {
  // Durability is not what these tests are about: no syncing, so they run quickly. A benchmark
  // that measures what durable commits cost (as a real server makes them) sets
  // KEP_TEST_PG_DURABLE=1.
  const char* durable = std::getenv("KEP_TEST_PG_DURABLE");
  const bool sync = durable != nullptr && std::string(durable) == "1";
  std::ostringstream o;
  o << "-c listen_addresses=127.0.0.1 -p " << port_ << " -c unix_socket_directories="
    << (sync ? "" : " -c fsync=off -c synchronous_commit=off -c full_page_writes=off") << " -c max_connections=300";
  running_ = as(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 120 -o '" + o.str() + "' start");
  return running_;
}

void PgCluster::stop() {
  if (running_) as(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 120 stop");
  running_ = false;
}

PgCluster::~PgCluster() {
  if (running_) as(bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w -t 60 stop");
  std::error_code ec;
  stdfs::remove_all(dir_, ec);
}

std::string PgCluster::url(const std::string& database) const {
  // The relay's own 5 s connect time-out is for a server that answers promptly; beside a busy
  // build the cluster may take longer to accept, which is not what these tests are about.
  return "postgresql://kep:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port_) + "/" + database +
         "?connect_timeout=60";
}

std::string PgCluster::newDatabase(std::string* error) {
  const std::string name = "relay_" + std::to_string(++databases_);
  std::string err = exec(url("postgres"), "CREATE DATABASE " + name);
  if (!err.empty()) {
    if (error != nullptr) *error = err;
    return {};
  }
  return url(name);
}

bool PgCluster::run(const std::string& program, const std::string& args) {
  return as(bin_ + "/" + program + " " + args);
}

std::string PgCluster::exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  if (err.empty()) return err;
  return err.substr(0, err.find('\n'));
}

}  // namespace kep::relayd::testing
