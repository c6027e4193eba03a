#include "child.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kep/shell/shell.h"
#include "world.h"

extern char** environ;

namespace kep::relayd::testing {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void Child::start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& dir, const std::string& log) {
  static std::atomic<int> next{0};
  mark_ = "KEP_TEST_CHILD=" + std::to_string(::getpid()) + "-" + std::to_string(++next);
  run_.emplace(withTimeout(Context::background(), std::chrono::minutes(3)));
  thread_ = std::thread([this, program, args, env, dir, log, ctx = run_->first] {
    shell::StreamOptions o;
    o.dir = dir;
    o.env = env;
    o.env.push_back(mark_);
    o.stderr_path = log;
    o.grace = std::chrono::seconds(10);
    o.on_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    auto r = shell::Stream(ctx, program, args, o);
    std::lock_guard lock(mu_);
    exit_ = r.exit_code;
    ended_ = true;
  });
}

std::string Child::waitLine(const std::string& part) {
  std::string found;
  waitUntil([&] {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return ended_;
  }, std::chrono::seconds(60));
  return found;
}

std::string Child::output() {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all;
}

int Child::wait() {
  if (thread_.joinable()) thread_.join();
  run_.reset();
  return exit_;
}

void Child::stop() {
  if (run_) run_->second();
  wait();
}

bool Child::kill9() {
  if (mark_.empty()) return false;
  bool killed = false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* d = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + d->d_name + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(f)), {});
    // Entries are NUL-separated: the mark as a whole entry, not a prefix of another.
    std::size_t at = 0;
    while ((at = env.find(mark_, at)) != std::string::npos) {
      const bool whole = (at == 0 || env[at - 1] == '\0') &&
                         (at + mark_.size() == env.size() || env[at + mark_.size()] == '\0');
      if (whole) {
        killed = ::kill(pid, SIGKILL) == 0 || killed;
        break;
      }
      at += mark_.size();
    }
  }
  ::closedir(proc);
  return killed;
}

bool Child::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace kep::relayd::testing
