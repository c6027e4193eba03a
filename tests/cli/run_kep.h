#pragma once

#include <map>
#include <string>
#include <vector>

namespace kep::testing {

struct Ran {
  int code = -1;  // exit code; -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs the built kep with args in cwd, with a clean environment: PATH, HOME=home and the
// given variables only. Killed after 60 s so a hang fails instead of stalling the suite.
Ran runKep(const std::vector<std::string>& args, const std::string& cwd, const std::string& home,
           const std::map<std::string, std::string>& env = {});

}  // namespace kep::testing
