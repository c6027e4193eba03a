#pragma once

// What the tests of `kep check` and of the remembered relay share: a sandbox on loopback and a
// readable account of a finished run.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kep/shell/shell.h"
#include "sandbox/server/server.h"

namespace kep::cli::testing {

inline std::string describe(const shell::Output& o) {
  return "exit " + std::to_string(o.exit_code) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

// A started sandbox answering event polls within 200 ms; null (and a test failure) when it
// could not start.
inline std::unique_ptr<sandbox::server::Server> startSandbox() {
  sandbox::server::Options opts;
  opts.pollHold = std::chrono::milliseconds(200);
  auto server = std::make_unique<sandbox::server::Server>(opts);
  if (auto started = server->Start(); !started) {
    ADD_FAILURE() << "the sandbox did not start: " << started.error().message();
    return nullptr;
  }
  return server;
}

}  // namespace kep::cli::testing
