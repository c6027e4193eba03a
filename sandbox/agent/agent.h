#pragma once

// `kep-sandbox agent`: a stand-in for the agent command line. It accepts exactly the argument
// list kep's agent runner builds, plays the stage against the sandbox's Linear proxy, git and
// GitHub stand-in, and streams what it does as stream-JSON on standard output.

namespace kep::sandbox::agent {

// argv[0] is the program name; the arguments follow it as kep passes them to `claude`.
// Returns the process exit code: 0 after a run (whatever its outcome), 1 when the run
// could not be played, 2 for an argument list the agent command would refuse.
int Main(int argc, char** argv);

}  // namespace kep::sandbox::agent
