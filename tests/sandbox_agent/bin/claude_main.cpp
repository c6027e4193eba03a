// The agent stand-in as a program of its own, for tests that run it the way kep runs `claude`.
#include "sandbox/agent/agent.h"

int main(int argc, char** argv) { return kep::sandbox::agent::Main(argc, argv); }
