#include "kep/cli/main.h"

#include <cstdio>

#include "kep/base/build_info.h"

namespace kep::cli {
int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("kep %s\n", kVersion);
  return 0;
}
}  // namespace kep::cli
