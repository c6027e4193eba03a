#pragma once

// Long-running programs the relay's tests start (kep-relay serve, kep start, kep login) and
// what starting them needs.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kep/base/context.h"

namespace kep::relayd::testing {

// A loopback port nothing listens on at the moment.
int freePort();
// This process's environment with `extra` (NAME=VALUE) added; a later entry wins.
std::vector<std::string> environment(const std::vector<std::string>& extra);

// A long-running child with its output lines kept. Ended (SIGTERM, then SIGKILL) by stop()
// or after 3 minutes at the latest.
class Child {
 public:
  void start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& dir, const std::string& log);
  // The first output line holding `part`, waiting for it (bounded); empty when none came.
  std::string waitLine(const std::string& part);
  std::string output();
  // Waits for the child to end by itself; its exit code.
  int wait();
  void stop();
  // SIGKILL, as a crash or the OOM killer would: no chance to answer or clean up. True when
  // the process was found and killed.
  bool kill9();
  bool ended();
  ~Child() { stop(); }

 private:
  std::optional<std::pair<Context, CancelFunc>> run_;
  std::thread thread_;
  std::string mark_;  // in the child's environment, to find its pid
  std::mutex mu_;
  std::vector<std::string> lines_;
  int exit_ = -1;
  bool ended_ = false;
};

}  // namespace kep::relayd::testing
