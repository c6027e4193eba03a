// Processes known by an entry of their environment. A child's descendants inherit what it was
// given, also those that leave its process group (`setsid`, a daemon's double fork), so an
// entry given to the agent finds every process the agent started, wherever it went.

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/child.h"
#include "kep/shell/shell.h"

namespace kep::shell {

namespace {

// The most of one process's environment read; the kernel allows a few MiB at most.
constexpr size_t kEnvironLimit = 16 << 20;
// How often a wait for signalled processes looks again.
constexpr auto kPoll = std::chrono::milliseconds(10);
// Between the two looks for marked processes (see endAll).
constexpr auto kExecSettle = std::chrono::milliseconds(25);
// How long a SIGKILLed process is given to disappear before the call returns anyway.
constexpr auto kKillSettle = std::chrono::seconds(1);

struct ActiveMarks {
  std::mutex mu;
  std::vector<std::string> entries;  // of the streams running now; one per stream
};

ActiveMarks& activeMarks() {
  static auto* a = new ActiveMarks;  // never destroyed: a shutdown may read it while exiting
  return *a;
}

using Matcher = std::function<bool(std::string_view entry)>;

// Does the NUL-separated environment hold an entry that matches?
bool carries(std::string_view environ_block, const Matcher& match) {
  size_t pos = 0;
  while (pos < environ_block.size()) {
    size_t end = environ_block.find('\0', pos);
    if (end == std::string_view::npos) end = environ_block.size();
    if (match(environ_block.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

bool carries(pid_t pid, const Matcher& match) {
  // Zombies and processes of other users read as empty or not at all: neither is ours to end.
  auto env = fs::readFile("/proc/" + std::to_string(pid) + "/environ", kEnvironLimit);
  return env && carries(*env, match);
}

// Every other process whose environment holds a matching entry.
std::vector<pid_t> marked(const Matcher& match) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto pid = text::parseInt(name);
    if (!pid || *pid <= 1 || *pid == self) continue;
    if (carries(static_cast<pid_t>(*pid), match)) out.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  return out;
}

// Running, sleeping or stopped: anything but gone or a zombie waiting for its parent.
bool running(pid_t pid) {
  auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits until none of pids runs or `until` passes; adopted orphans are reaped meanwhile.
void waitGone(const std::vector<pid_t>& pids, Clock::time_point until) {
  for (;;) {
    detail::reapAdopted();
    bool any = false;
    for (pid_t pid : pids) any = any || running(pid);
    if (!any || Clock::now() >= until) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// SIGTERM to each, SIGKILL after the grace to those still there and still marked (a number
// reused meanwhile no longer carries the mark), and to any marked process started since.
size_t endAll(const Matcher& match, Duration grace) {
  auto pids = marked(match);
  // A process in the middle of exec shows an empty environment for that moment (a child's
  // `cmd &` just before it exits, on a busy machine): a second look a moment later sees it.
  std::this_thread::sleep_for(kExecSettle);
  for (pid_t pid : marked(match)) {
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  if (pids.empty()) return 0;
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  waitGone(pids, Clock::now() + grace);
  std::vector<pid_t> killed;
  for (pid_t pid : marked(match)) {
    if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  waitGone(killed, Clock::now() + kKillSettle);
  return pids.size();
}

Matcher matcher(std::string entry, bool prefix) {
  if (prefix) return [entry = std::move(entry)](std::string_view e) { return e.starts_with(entry); };
  return [entry = std::move(entry)](std::string_view e) { return e == entry; };
}

}  // namespace

namespace detail {

void addActiveMark(const std::string& entry) {
  auto& a = activeMarks();
  std::lock_guard lock(a.mu);
  a.entries.push_back(entry);
}

void removeActiveMark(const std::string& entry) {
  auto& a = activeMarks();
  std::lock_guard lock(a.mu);
  auto it = std::find(a.entries.begin(), a.entries.end(), entry);
  if (it != a.entries.end()) a.entries.erase(it);
}

}  // namespace detail

size_t EndMarked(std::string_view entry, bool prefix, Duration grace) {
  if (entry.find('=') == std::string_view::npos) return 0;  // would match far too much
  return endAll(matcher(std::string(entry), prefix), grace);
}

Result<void> BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return failf("becoming the subreaper: {}", std::strerror(errno));
  detail::setSubreaper();
  return {};
}

void TerminateAll(Duration grace) {
  std::vector<std::string> entries;
  {
    auto& a = activeMarks();
    std::lock_guard lock(a.mu);
    entries = a.entries;
  }
  Matcher any = [&entries](std::string_view e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  auto until = Clock::now() + grace;
  std::vector<pid_t> pids = entries.empty() ? std::vector<pid_t>{} : marked(any);
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  detail::terminateAllGroups(grace);
  if (entries.empty()) return;
  waitGone(pids, until);
  for (pid_t pid : marked(any)) ::kill(pid, SIGKILL);
}

}  // namespace kep::shell
