// fake-claude: a scripted stand-in for the agent command line.
//
// It is as strict about its arguments as the real one: an unknown option, a missing value, a
// repeated option, --resume together with --session-id, a malformed session id or JSON
// argument make it print an error and exit 2 before anything else happens.
//
// Environment:
//   FAKE_CLAUDE_RECORD   file that gets one JSON line per invocation, written first:
//                        {"argv": [...], "cwd": "...", "env": {...}}
//   FAKE_CLAUDE_SCRIPTS  script files separated by ':'; invocation n (counted by the lines
//                        already in the record file) plays the n-th, the last one repeats.
//
// Script lines (one directive each; `{session}` in text becomes the session id argument):
//   print <text>        <text> and a line feed on standard output
//   printn <text>       <text> without a line feed
//   stderr <text>       <text> and a line feed on standard error
//   cat <path>          the file's bytes on standard output
//   sleep <ms>          sleep
//   ignore-term         ignore SIGTERM from now on
//   grandchild <ms>     fork a child that keeps standard output open for <ms>, then exits
//   detached <ms>       fork a child that leaves our process group and session (setsid), lets
//                       go of our output and lives <ms>: a daemon the agent left behind
//   pidfile <path>      write our pid (and, after grandchild or detached, the child's) to <path>
//   exit <code>         exit at once with <code>
// A script that ends without exit exits 0.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "error: %s\n", msg.c_str());
  std::exit(2);
}

bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

struct Args {
  std::map<std::string, std::string> single;
  std::vector<std::string> allowed, disallowed;
};

Args parseArgs(int argc, char** argv) {
  static const std::set<std::string> with_value = {"-p",           "--agents",          "--agent",
                                                   "--output-format", "--json-schema",  "--permission-mode",
                                                   "--permission-prompts", "--mcp-config", "--resume",
                                                   "--session-id"};
  static const std::set<std::string> flags = {"--verbose", "--strict-mcp-config"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (with_value.count(arg)) {
      if (i + 1 >= argc) usageError("option '" + arg + "' argument missing");
      if (a.single.count(arg)) usageError("option '" + arg + "' given twice");
      a.single[arg] = argv[++i];
    } else if (flags.count(arg)) {
      if (a.single.count(arg)) usageError("option '" + arg + "' given twice");
      a.single[arg] = "";
    } else if (arg == "--allowedTools" || arg == "--disallowedTools") {
      if (a.single.count(arg)) usageError("option '" + arg + "' given twice");
      a.single[arg] = "";
      auto& list = arg == "--allowedTools" ? a.allowed : a.disallowed;
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) list.push_back(argv[++i]);
      if (list.empty()) usageError("option '" + arg + "' argument missing");
    } else {
      usageError("unknown option '" + arg + "'");
    }
  }
  auto need = [&](const char* opt) {
    if (!a.single.count(opt)) usageError(std::string("missing ") + opt);
  };
  need("-p");
  need("--output-format");
  need("--verbose");
  if (a.single["--output-format"] != "stream-json") usageError("--output-format must be stream-json");
  if (a.single.count("--resume") && a.single.count("--session-id")) {
    usageError("--session-id cannot be used with --resume");
  }
  if (a.single.count("--session-id") && !isUUIDv4(a.single["--session-id"])) usageError("invalid session id");
  if (a.single.count("--resume") && a.single["--resume"].empty()) usageError("empty --resume");
  for (const char* opt : {"--agents", "--json-schema"}) {
    if (a.single.count(opt) && !nlohmann::json::accept(a.single[opt])) usageError(std::string("bad JSON for ") + opt);
  }
  if (a.single.count("--agent")) {
    if (!a.single.count("--agents")) usageError("--agent without --agents");
    auto agents = nlohmann::json::parse(a.single["--agents"]);
    if (!agents.is_object() || !agents.contains(a.single["--agent"])) usageError("unknown agent");
  }
  if (a.single.count("--mcp-config")) {
    std::ifstream in(a.single["--mcp-config"]);
    if (!in) usageError("cannot read MCP config");
  }
  return a;
}

std::string sessionOf(Args& a) {
  if (a.single.count("--session-id")) return a.single["--session-id"];
  if (a.single.count("--resume")) return a.single["--resume"];
  return "";
}

// Appends our record; returns how many invocations came before this one.
size_t record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_CLAUDE_RECORD");
  if (path == nullptr || *path == '\0') return 0;
  size_t before = 0;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) ++before;
  }
  nlohmann::json rec;
  rec["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  char cwd[4096];
  rec["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  rec["env"] = nlohmann::json::object();
  rec["dups"] = nlohmann::json::array();  // names that appear more than once
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (rec["env"].contains(name)) {
      rec["dups"].push_back(name);
    } else {
      rec["env"][name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
  }
  std::string line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return before;
}

std::string scriptFor(size_t n) {
  const char* list = std::getenv("FAKE_CLAUDE_SCRIPTS");
  if (list == nullptr || *list == '\0') return "";
  std::vector<std::string> paths;
  std::stringstream ss(list);
  std::string p;
  while (std::getline(ss, p, ':')) paths.push_back(p);
  if (paths.empty()) return "";
  return paths[std::min(n, paths.size() - 1)];
}

void writeOut(int fd, const char* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    ssize_t w = ::write(fd, data + off, size - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::exit(3);  // the reader went away
    }
    off += static_cast<size_t>(w);
  }
}

void writeOut(int fd, const std::string& s) { writeOut(fd, s.data(), s.size()); }

std::string substitute(std::string text, const std::string& session) {
  const std::string key = "{session}";
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + session.size())) {
    text.replace(pos, key.size(), session);
  }
  return text;
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Args args = parseArgs(argc, argv);
  size_t n = record(argc, argv);
  std::string session = sessionOf(args);
  std::string script_path = scriptFor(n);
  if (script_path.empty()) return 0;
  std::ifstream script(script_path);
  if (!script) usageError("cannot read script " + script_path);

  std::string pidfile;
  pid_t grandchild = 0;
  std::string line;
  while (std::getline(script, line)) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "print") {
      writeOut(1, substitute(rest, session) + "\n");
    } else if (cmd == "printn") {
      writeOut(1, substitute(rest, session));
    } else if (cmd == "stderr") {
      writeOut(2, substitute(rest, session) + "\n");
    } else if (cmd == "cat") {
      int fd = ::open(rest.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) usageError("cannot open " + rest);
      static char buf[1 << 20];
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        writeOut(1, buf, static_cast<size_t>(r));
      }
      ::close(fd);
    } else if (cmd == "sleep") {
      sleepMs(std::atol(rest.c_str()));
    } else if (cmd == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (cmd == "grandchild") {
      long ms = std::atol(rest.c_str());
      grandchild = fork();
      if (grandchild == 0) {
        sleepMs(ms);
        _exit(0);
      }
    } else if (cmd == "detached") {
      long ms = std::atol(rest.c_str());
      grandchild = fork();
      if (grandchild == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        sleepMs(ms);
        _exit(0);
      }
    } else if (cmd == "pidfile") {
      pidfile = rest;
    } else if (cmd == "exit") {
      return std::atoi(rest.c_str());
    } else if (!cmd.empty() && cmd[0] != '#') {
      usageError("bad script line: " + line);
    }
    if (!pidfile.empty()) {
      std::ofstream out(pidfile, std::ios::trunc);
      out << getpid() << "\n";
      if (grandchild > 0) out << grandchild << "\n";
    }
  }
  return 0;
}
