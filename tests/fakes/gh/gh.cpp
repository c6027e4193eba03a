// A scripted stand-in for the GitHub command-line tool. Everything it does is steered by
// files in the folder named by FAKE_GH_DIR:
//   calls   each run appends one line: its arguments joined by tabs
//   stdout  printed on standard output (when present)
//   stderr  printed on standard error (when present)
//   exit    the exit code as a decimal number (0 when absent)
// Without FAKE_GH_DIR it fails, so a test that forgot to set it up cannot pass by accident.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("FAKE_GH_DIR");
  if (dir_env == nullptr || *dir_env == '\0') {
    std::cerr << "fake gh: FAKE_GH_DIR is not set\n";
    return 97;
  }
  std::string dir = dir_env;
  {
    std::ofstream calls(dir + "/calls", std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) {
      if (i > 1) calls << '\t';
      calls << argv[i];
    }
    calls << '\n';
  }
  std::string content;
  if (slurp(dir + "/stdout", content)) std::cout << content << std::flush;
  if (slurp(dir + "/stderr", content)) std::cerr << content << std::flush;
  if (slurp(dir + "/exit", content)) return std::atoi(content.c_str());
  return 0;
}
