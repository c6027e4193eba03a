// A scripted stand-in for the GitHub command-line tool. Everything it does is steered by
// files in the folder named by FAKE_GH_DIR:
//   calls   each run appends one line: its arguments joined by tabs
//   stdout  printed on standard output (when present)
//   stderr  printed on standard error (when present)
//   exit    the exit code as a decimal number (0 when absent)
// One kind of call can be answered differently from the rest: files named after the call
// (<call>.stdout, <call>.stderr, <call>.exit) win over the plain ones for that call, where
// <call> is
//   api-<METHOD>   for `gh api` (METHOD from -X/--method, GET when absent): api-GET,
//                  api-PATCH, api-POST, ... so a hook listing and a hook update differ
//   repo-create    for `gh repo create`
//   auth-token     for `gh auth token`
// The nth run of one kind of call (counted from 1 in <call>.count) takes <call>.<n>.stdout
// (.stderr, .exit) over the files for every run of that kind, so the pages of a listing can
// differ.
// Every run also appends the value of GH_TOKEN (empty when unset) as one line to
//   gh-token       so a test can see which token a call was given.
// A call given `--input -` reads its standard input whole and keeps it in <call>.input
// (replaced by each such call), so a test can see the document sent to the API.
// Without FAKE_GH_DIR it fails, so a test that forgot to set it up cannot pass by accident.

#include <cctype>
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

// The name of the per-call files for this argument list (empty when there are none).
std::string callName(int argc, char** argv) {
  if (argc < 2) return {};
  const std::string sub = argv[1];
  if (sub == "api") {
    std::string method = "GET";
    for (int i = 2; i + 1 < argc; ++i) {
      const std::string a = argv[i];
      if (a == "-X" || a == "--method") method = argv[i + 1];
    }
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "api-" + method;
  }
  if (argc >= 3 && (sub == "repo" || sub == "auth")) return sub + "-" + argv[2];
  return {};
}

// How many runs of this kind of call there have been, this one included.
int countRun(const std::string& dir, const std::string& call) {
  if (call.empty()) return 0;
  std::string text;
  int n = slurp(dir + "/" + call + ".count", text) ? std::atoi(text.c_str()) + 1 : 1;
  std::ofstream(dir + "/" + call + ".count", std::ios::binary | std::ios::trunc) << n;
  return n;
}

// <call>.<n>.<what> when it exists, else <call>.<what>, else the plain <what>.
bool slurpFor(const std::string& dir, const std::string& call, int n, const std::string& what, std::string& out) {
  if (!call.empty() && slurp(dir + "/" + call + "." + std::to_string(n) + "." + what, out)) return true;
  if (!call.empty() && slurp(dir + "/" + call + "." + what, out)) return true;
  return slurp(dir + "/" + what, out);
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
  {
    const char* token = std::getenv("GH_TOKEN");
    std::ofstream tokens(dir + "/gh-token", std::ios::app | std::ios::binary);
    tokens << (token != nullptr ? token : "") << '\n';
  }
  const std::string call = callName(argc, argv);
  const int run = countRun(dir, call);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--input" && std::string(argv[i + 1]) == "-") {
      std::ostringstream in;
      in << std::cin.rdbuf();
      std::ofstream(dir + "/" + (call.empty() ? std::string("call") : call) + ".input", std::ios::binary) << in.str();
      break;
    }
  }
  std::string content;
  if (slurpFor(dir, call, run, "stdout", content)) std::cout << content << std::flush;
  if (slurpFor(dir, call, run, "stderr", content)) std::cerr << content << std::flush;
  if (slurpFor(dir, call, run, "exit", content)) return std::atoi(content.c_str());
  return 0;
}
