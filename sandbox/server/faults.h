#pragma once

// Faults a test can switch on to see how kep copes with a relay or GitHub that misbehaves:
// a dispatch that fails or answers something unexpected, and a pull request whose GitHub
// read takes as long as the test wants (GitHub computing mergeability).

#include <string>

namespace httplib {
struct Response;
}

namespace kep::sandbox::server {

class Core;

// Holds a GitHub read of the pull request while the test keeps it held (at most a minute,
// so a forgotten hold can't wedge a test run).
void waitWhileHeld(Core& core, int number);

}  // namespace kep::sandbox::server
