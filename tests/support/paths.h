#pragma once

// Where the programs the tests run, and the checkout's own files, are. Written by CMake into
// one generated source rather than passed as definitions: a definition that names the checkout
// would make every test file's compile depend on where the checkout lives, and a fresh clone
// elsewhere would then compile all of them again instead of reusing the compiler cache.
namespace kep::testing::paths {

extern const char* const kSourceDir;  // the checkout
extern const char* const kTestDir;    // its tests/ folder
extern const char* const kBuildDir;   // the build folder
extern const char* const kKep;        // the kep program
extern const char* const kSandbox;    // kep-sandbox
extern const char* const kFakeClaude; // the scripted stand-in for the agent command line
extern const char* const kFakeGh;     // the gh stand-in
extern const char* const kAgentClaude;  // the sandbox's agent stand-in, built as `claude`

}  // namespace kep::testing::paths
