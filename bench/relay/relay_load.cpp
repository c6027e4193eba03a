// Load figures for kep-relay on loopback. Run: build/bench/relay/bench_relay_load [polls|leases|me|all]
//   polls  N machines (default 5000) each holding GET /v1/events: the relay's resident memory
//          and its CPU while they wait (a spawned kep-relay), then the time from appending an
//          event to its arrival in the held poll (an in-process relay, 200 samples).
//   leases 50 clients claiming the same 100 refs at once: each ref granted exactly once, claims/s.
//   me     GET /v1/me on kept-alive connections for 5 s: requests/s.
// Machines are seeded straight into the relay's database, with known tokens.

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/protocol/records.h"
#include "kep/shell/shell.h"
#include "relay/service/app.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"

extern char** environ;

namespace {

using namespace kep;
using namespace kep::relayd;
using Clock = std::chrono::steady_clock;

std::string tokenFor(int i) { return crypto::sha256Hex("bench-machine-" + std::to_string(i)); }

// Seeds one organization with n machines of one person; tokens are tokenFor(i).
std::vector<store::Id> seed(const std::string& db, int n) {
  auto st = store::openSqlite(db);
  if (!st) {
    std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  auto org = (*st)->upsertOrganization("o-bench", "Bench", "bench", 1);
  auto person = (*st)->upsertPerson(org->id, "u-bench", "Bench", "bench@bench.test", "", 1);
  std::vector<store::Id> ids;
  const auto now = service::nowMillis();
  for (int i = 0; i < n; ++i) {
    auto id = (*st)->createMachine(org->id, person->id, crypto::sha256Hex(tokenFor(i)), now);
    (void)(*st)->hello(*id, "box-" + std::to_string(i), "bench/app", "bench", "", now);
    ids.push_back(*id);
  }
  return ids;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n";
  if (!body.empty() || method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// Reads one whole response (headers and Content-Length body) from a blocking socket.
bool readResponse(int fd, std::string& buf, std::string* body = nullptr, int* status = nullptr) {
  char tmp[8192];
  for (;;) {
    auto hdr_end = buf.find("\r\n\r\n");
    if (hdr_end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      std::size_t len = cl == std::string::npos || cl > hdr_end ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= hdr_end + 4 + len) {
        if (status) *status = std::stoi(buf.substr(9, 3));
        if (body) *body = buf.substr(hdr_end + 4, len);
        buf.erase(0, hdr_end + 4 + len);
        return true;
      }
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void raiseFiles() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A spawned kep-relay on a free port with its own data folder.
struct Spawned {
  std::string dir;
  int port = 0;
  pid_t pid = 0;
  std::thread th;
  std::pair<Context, CancelFunc> run = withCancel(Context::background());
  std::atomic<bool> ready{false};

  Spawned(const std::string& d, int p, const std::string& hold) : dir(d), port(p) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    for (std::string s : {"KEP_RELAY_PUBLIC_URL=" + url, "KEP_RELAY_LISTEN=127.0.0.1:" + std::to_string(port),
                          "KEP_RELAY_DATA_DIR=" + dir, std::string("LINEAR_CLIENT_ID=b"), std::string("LINEAR_CLIENT_SECRET=b"),
                          std::string("LINEAR_WEBHOOK_SECRET=b"), "KEP_RELAY_POLL_HOLD=" + hold}) {
      env.push_back(s);
    }
    th = std::thread([this, env] {
      shell::StreamOptions o;
      o.env = env;
      o.stderr_path = dir + "/relay.log";
      o.grace = std::chrono::seconds(10);
      o.on_line = [this](std::string_view l) {
        if (l.find("listening") != std::string_view::npos) ready = true;
      };
      shell::Stream(run.first, KEP_RELAY_BIN, {"serve"}, o);
    });
    for (int i = 0; i < 500 && !ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The relay's pid: the child of ours that listens there (the newest kep-relay we started).
    std::string out;
    FILE* f = popen(("pgrep -n -f '^" + std::string(KEP_RELAY_BIN) + " serve'").c_str(), "r");
    char b[64] = {0};
    if (f && fgets(b, sizeof b, f)) pid = std::atoi(b);
    if (f) pclose(f);
  }
  ~Spawned() {
    run.second();
    th.join();
  }
  long rssKiB() const {
    std::ifstream s("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(s, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  double cpuSeconds() const {
    std::ifstream s("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(s)), {});
    auto close = all.rfind(')');
    std::istringstream rest(all.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // After the name: state is field 3; utime 14, stime 15 (1-based over the whole line).
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string tempDir() {
  char tmpl[] = "/tmp/kep-relay-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Opens n held polls; returns their sockets (or fewer on failure).
std::vector<int> holdPolls(int port, int n, int first = 0) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    std::string req = request("GET", "/v1/events?after=0", tokenFor(first + i));
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    fds.push_back(fd);
  }
  return fds;
}

void polls(int n) {
  raiseFiles();
  {
    std::string dir = tempDir();
    seed(dir + "/relay.sqlite", n);
    Spawned relay(dir, freePort(), "120s");
    long idle_rss = relay.rssKiB();
    auto fds = holdPolls(relay.port, n);
    // Held once the relay noted every poll (the first poll of a machine always writes).
    auto st = store::openSqlite(dir + "/relay.sqlite");
    for (int i = 0; i < 600; ++i) {
      auto ms = (*st)->machines(0, false);
      auto polled = std::count_if(ms->begin(), ms->end(), [](const auto& m) { return m.machine.last_poll > 0; });
      if (polled == n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss = relay.rssKiB();
    const double cpu0 = relay.cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = (relay.cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    std::printf("held polls: %zu open; relay RSS %.1f MB (%.1f MB before them); CPU while they wait %.2f%% of one core\n",
                fds.size(), static_cast<double>(rss) / 1024, static_cast<double>(idle_rss) / 1024, cpu);
    for (int fd : fds) ::close(fd);
    kep::fs::mkdirAll(dir, 0700);
    std::system(("rm -rf " + dir).c_str());
  }
  // Event latency, in-process: the bench appends the event itself. The access log would
  // write 10,000 lines here; it is not what is measured.
  kep::log::setSink([](std::string_view) {});
  std::string dir = tempDir();
  auto ids = seed(dir + "/relay.sqlite", n);
  config::Config cfg;
  cfg.data_dir = dir;
  cfg.sqlite_path = dir + "/relay.sqlite";
  cfg.secret_key_file = dir + "/secret.key";
  cfg.listen_port = 0;
  cfg.poll_hold = std::chrono::seconds(120);
  auto relay = Relay::start(cfg);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().message().c_str());
    std::exit(1);
  }
  const int port = std::stoi((*relay)->address().substr((*relay)->address().rfind(':') + 1));
  auto fds = holdPolls(port, n);
  for (int i = 0; i < 600 && (*relay)->service().hub().parked() < fds.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::mt19937 rng(42);
  std::vector<double> lat;
  auto org = (*relay)->service().store().machines(0, false)->front().machine.org_id;
  for (int s = 0; s < 200; ++s) {
    const std::size_t i = rng() % fds.size();
    protocol::Event ev;
    ev.Kind = "delegated";
    ev.Issue = "BEN-" + std::to_string(s);
    const auto t0 = Clock::now();
    auto id = (*relay)->service().appendEvent(org, ids[i], ev);
    if (!id) break;
    std::string buf, body;
    if (!readResponse(fds[i], buf, &body)) break;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Park it again, past the event it got.
    std::string req = request("GET", "/v1/events?after=" + std::to_string(*id), tokenFor(static_cast<int>(i)));
    ::send(fds[i], req.data(), req.size(), MSG_NOSIGNAL);
  }
  std::printf("event to held poll (%zu polls held): median %.2f ms, p99 %.2f ms over %zu events\n", fds.size(),
              median(lat), pct(lat, 0.99), lat.size());
  for (int fd : fds) ::close(fd);
  (*relay)->stop();
  std::system(("rm -rf " + dir).c_str());
}

void leases(int clients, int refs) {
  std::string dir = tempDir();
  seed(dir + "/relay.sqlite", clients);
  Spawned relay(dir, freePort(), "25s");
  std::vector<std::map<std::string, int>> wins(clients);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      int fd = connectTo(relay.port);
      std::vector<int> order(refs);
      for (int r = 0; r < refs; ++r) order[r] = r;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(c)));
      while (!go) std::this_thread::yield();
      std::string buf;
      for (int r : order) {
        std::string req = request("POST", "/v1/leases/BEN-" + std::to_string(r), tokenFor(c), "{}");
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string body;
        int status = 0;
        if (!readResponse(fd, buf, &body, &status) || status != 200) {
          ++failures;
          continue;
        }
        if (body.find("\"granted\":true") != std::string::npos) wins[c]["BEN-" + std::to_string(r)]++;
      }
      ::close(fd);
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::map<std::string, int> total;
  for (auto& w : wins) {
    for (auto& [ref, n] : w) total[ref] += n;
  }
  int once = 0;
  for (auto& [ref, n] : total) once += n == 1 ? 1 : 0;
  std::printf("leases: %d clients x %d refs: %d refs granted exactly once (of %d), %d failed requests, %.0f claims/s\n",
              clients, refs, once, refs, failures.load(), clients * refs / secs);
  std::system(("rm -rf " + dir).c_str());
}

void me(int conns, int seconds) {
  std::string dir = tempDir();
  seed(dir + "/relay.sqlite", conns);
  Spawned relay(dir, freePort(), "25s");
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([&, c] {
      int fd = connectTo(relay.port);
      const std::string req = request("GET", "/v1/me", tokenFor(c));
      std::string buf;
      while (!stop) {
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        int status = 0;
        if (!readResponse(fd, buf, nullptr, &status) || status != 200) break;
        ++done;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  std::printf("GET /v1/me on %d kept-alive connections: %.0f requests/s\n", conns,
              static_cast<double>(done.load()) / seconds);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  signal(SIGPIPE, SIG_IGN);
  kep::http::GlobalInit();
  if (what == "polls" || what == "all") polls(argc > 2 ? std::atoi(argv[2]) : 5000);
  if (what == "leases" || what == "all") leases(50, 100);
  if (what == "me" || what == "all") me(argc > 2 && what == "me" ? std::atoi(argv[2]) : 4, 5);
  return 0;
}
