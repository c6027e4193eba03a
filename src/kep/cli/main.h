#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kep::cli {
// The whole program: parses the global option, runs one command, returns the exit code.
int Main(int argc, char** argv);
// The same over the words after the program name, writing to the given streams.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace kep::cli
