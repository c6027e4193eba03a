#pragma once

#include <string>
#include <vector>

namespace kep::cli {

// The global options before the command word. Single or double dash, "name value" or
// "name=value"; parsing stops at the first word that is not an option, or after "--".
struct GlobalOptions {
  std::string home;               // --home DIR
  std::vector<std::string> rest;  // the command word and its arguments
  bool help = false;              // -h, -help, --help
  std::string complaint;          // non-empty: a bad option, said in one line
};

GlobalOptions parseGlobalOptions(const std::vector<std::string>& args);

}  // namespace kep::cli
