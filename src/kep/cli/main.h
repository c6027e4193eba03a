#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kep::cli {
// The whole program: parses the global option, runs one command, returns the exit code.
int Main(int argc, char** argv);
// The same over the words after the program name, writing to the given streams.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// body's exit code, or 1 with one "kep: unexpected failure: ..." line on err when it throws.
int Guarded(const std::function<int()>& body, std::ostream& err);
}  // namespace kep::cli
