// The file that lists the process groups of the running children, so a process killed
// without a chance to end them (kill -9, a crash) leaves behind what the next one must end.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/child.h"
#include "kep/shell/shell.h"

namespace kep::shell {

namespace {

struct Record {
  std::mutex mu;
  std::string path;
};

Record& record() {
  static auto* r = new Record;  // never destroyed: children may outlive static destruction
  return *r;
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and ')'.
std::vector<std::string> statFields(pid_t pid) {
  auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return {};
  auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  for (auto part : text::split(std::string_view(*stat).substr(close + 1), " ")) {
    if (!part.empty()) fields.emplace_back(part);
  }
  return fields;  // [0] state (field 3), [2] pgrp (field 5), [19] starttime (field 22)
}

std::string startTime(pid_t pid) {
  auto f = statFields(pid);
  return f.size() > 19 ? f[19] : std::string();
}

// True while a process of the group is alive (zombies waiting for a parent do not count).
bool groupAlive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool alive = false;
  std::string wanted = std::to_string(pgid);
  while (dirent* e = ::readdir(dir)) {
    auto pid = text::parseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    auto f = statFields(static_cast<pid_t>(*pid));
    if (f.size() > 2 && f[2] == wanted && f[0] != "Z" && f[0] != "X") {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

// Written in place of the old list by a rename; not synced: a machine that goes down takes
// the children with it, and a process that dies leaves its written pages to the kernel.
void writeList(const std::string& path, const std::set<pid_t>& groups) {
  std::string data;
  for (pid_t pgid : groups) data += fmt::format("{} {}\n", pgid, startTime(pgid));
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

namespace detail {

void groupsChanged(const std::set<pid_t>& groups) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  if (!r.path.empty()) writeList(r.path, groups);
}

}  // namespace detail

void RecordGroups(const std::string& path) {
  {
    auto& r = record();
    std::lock_guard lock(r.mu);
    r.path = path;
  }
  detail::groupsChanged(detail::liveGroupSet());
}

size_t EndRecordedGroups(const std::string& path, Duration grace) {
  auto list = fs::readFile(path, 1 << 20);
  if (!list) return 0;
  std::vector<pid_t> mine;
  for (auto line : text::split(*list, "\n")) {
    auto fields = text::split(line, " ");
    if (fields.size() != 2) continue;
    auto pgid = text::parseInt(fields[0]);
    if (!pgid || *pgid <= 1) continue;
    auto id = static_cast<pid_t>(*pgid);
    // A leader still there with another start time is a new process that reused the number:
    // the old group is gone (its number stays taken while any member lives). With the leader
    // gone, whatever still carries the group id is the old group's.
    std::string now = startTime(id);
    if (!now.empty() && now != fields[1]) continue;
    if (groupAlive(id)) mine.push_back(id);
  }
  for (pid_t pgid : mine) ::kill(-pgid, SIGTERM);
  auto until = Clock::now() + grace;
  auto anyAlive = [&] {
    for (pid_t pgid : mine) {
      if (groupAlive(pgid)) return true;
    }
    return false;
  };
  while (anyAlive() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (pid_t pgid : mine) ::kill(-pgid, SIGKILL);
  // A killed process lingers for a moment while the kernel tears it down.
  for (int i = 0; i < 100 && anyAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return mine.size();
}

}  // namespace kep::shell
