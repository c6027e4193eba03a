#pragma once

// `kep init [--no-input] [--force] [DIR]`: sets a repository up for kep. Works on the folder
// it is given and never loads the configuration.

#include <ostream>
#include <string>
#include <vector>

#include "kep/base/error.h"

namespace kep::cli {

struct InitFlags {
  bool NoInput = false;
  bool Force = false;
  std::string Dir = ".";
};

// Flags first (one or two dashes, "-flag" or "-flag=true|false"), stopping at the first other
// word or after "--"; that word is the folder and later words are ignored. A bad flag prints
// the flag set's usage to err and is returned as the error.
Result<InitFlags> parseInitFlags(const std::vector<std::string>& args, std::ostream& err);

// The command: the files written from the earlier answers and the repository scan, and the
// report of what was created, updated and kept.
Result<void> initProject(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kep::cli
