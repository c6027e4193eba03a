#pragma once

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kep::testing {

// The state letter of /proc/<pid>/stat ('S', 'R', 'Z', ...), or 0 when the process is gone.
inline char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// The parent's process id from /proc/<pid>/stat, or 0 when the process is gone.
inline pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

// Waits (at most about ten seconds) until no trace of the process is left, not even a
// zombie: its parent has reaped it.
inline bool waitReaped(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (procState(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline bool alive(pid_t pid) {
  char s = procState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Waits (at most about ten seconds) for a process to be gone or a zombie.
inline bool waitDead(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kep::testing
