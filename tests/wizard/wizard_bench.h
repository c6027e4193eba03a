#pragma once

// What `kep init` runs with in these tests: a search path holding only git and the gh
// stand-in (so no real `gh` or `claude` of this machine is ever run), a home folder, and the
// gh stand-in's answers for a signed-in owner with no webhooks yet.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kep::testing {

// The first of /usr/bin, /bin and /usr/local/bin holding an executable `name`; empty if none.
std::string ProgramOnPath(const std::string& name);

// Makes tmp/bin (git, gh), tmp/gh (the stand-in's answers) and tmp/home. False when git is
// not installed.
bool PrepareWizardBench(const TempDir& tmp);

// The whole environment of a `kep init` run against the relay (and its Linear) at relayURL.
std::vector<std::string> WizardEnv(const TempDir& tmp, const std::string& relayURL);

// A git repository at tmp/name whose origin is acme/<name> on GitHub and that holds nothing else.
std::string NewWizardRepo(const TempDir& tmp, const std::string& name);

}  // namespace kep::testing
