#pragma once

namespace kep::cli {
// The whole program: parses the global option, runs one command, returns the exit code.
int Main(int argc, char** argv);
}  // namespace kep::cli
