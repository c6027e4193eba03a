// kep-sandbox: a local stand-in for the relay, Linear and GitHub (serve), the agent command
// line (agent), and a small client to act as the people around kep (issue, delegate, ...).

#include <cstdio>
#include <string_view>

#include "sandbox/agent/agent.h"
#include "sandbox/cli/cli.h"
#include "sandbox/server/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    kep::sandbox::cli::PrintUsage(stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "serve") return kep::sandbox::server::ServeMain(argc - 2, argv + 2);
  // The agent stand-in sees the argument list exactly as the agent command would.
  if (command == "agent") return kep::sandbox::agent::Main(argc - 1, argv + 1);
  return kep::sandbox::cli::Main(argc - 1, argv + 1);
}
