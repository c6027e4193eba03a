#pragma once

#include <string>

#include "kep/config/config.h"
#include "support/git_fixture.h"

namespace kep::workspace::testing {

// A configuration over a GitFixture: the clone is the repository, state and worktrees sit
// beside it in the same temp folder.
inline config::Config configFor(const kep::testing::GitFixture& g) {
  config::Config c;
  c.Home = g.root() + "/home";
  c.StateDir = g.root() + "/state";
  c.Repo = g.repo();
  c.WorktreesDir = g.root() + "/worktrees";
  return c;
}

// Writes an executable hook script into the repository's .kep folder.
inline std::string writeHook(const kep::testing::GitFixture& g, const std::string& name, const std::string& body) {
  return g.dir().write("repo/.kep/" + name, "#!/bin/bash\n" + body, 0755);
}

}  // namespace kep::workspace::testing
