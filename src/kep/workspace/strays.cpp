#include "kep/workspace/workspace.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <utility>

#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"

namespace kep::workspace {

namespace {

// A process id and its command line with single blanks between the words, as `ps -eo
// pid=,args=` shows it.
using CommandLines = std::vector<std::pair<long long, std::string>>;

std::vector<std::string> blankFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text::isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !text::isSpace(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// The kernel bounds a command line by a quarter of the stack limit (2 MiB by default).
constexpr size_t kMaxCommandLine = 16 << 20;

// The command lines of every process, read from /proc in this process: asking ps cost a fork,
// an exec and ps's own start-up after every stage. The words are split and joined the way
// ps's listing is read below (NUL-separated arguments, control characters shown as '?' as ps
// shows them). Kernel threads and zombies have no command line; ps shows them as a bracketed
// short name, which never names a folder, so they are left out. None when /proc can't be listed.
std::optional<CommandLines> procCommandLines() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  CommandLines out;
  while (const dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto pid = text::parseInt(name);
    if (!pid) continue;
    // A process that ended since the listing simply has nothing to read.
    auto raw = fs::readFile("/proc/" + std::string(name) + "/cmdline", kMaxCommandLine);
    if (!raw || raw->empty()) continue;
    for (char& c : *raw) {
      auto u = static_cast<unsigned char>(c);
      if (u == 0) {
        c = ' ';
      } else if (u < 0x20 || u == 0x7f) {
        c = '?';
      }
    }
    auto fields = blankFields(*raw);
    if (fields.empty()) continue;
    out.emplace_back(*pid, text::join(fields, " "));
  }
  ::closedir(proc);
  return out;
}

std::optional<CommandLines> psCommandLines() {
  auto r = shell::Run(Context::background(), "ps", {"-eo", "pid=,args="});
  if (!r.ok()) return std::nullopt;
  CommandLines out;
  for (const auto& line : text::split(r.out, "\n")) {
    auto fields = blankFields(line);
    if (fields.size() < 2) continue;
    auto pid = text::parseInt(fields[0]);
    if (!pid) continue;
    out.emplace_back(*pid, text::join(std::vector<std::string>(fields.begin() + 1, fields.end()), " "));
  }
  return out;
}

}  // namespace

bool commandMentionsDir(std::string_view command_line, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return false;
  for (size_t at = command_line.find(dir); at != std::string_view::npos; at = command_line.find(dir, at + 1)) {
    size_t end = at + dir.size();
    if (end == command_line.size() || command_line[end] == '/' || text::isSpace(command_line[end])) return true;
  }
  return false;
}

int KillStrays(const Workspace& ws) {
  // Without a folder every command line would match.
  if (ws.Dir.empty()) return 0;
  auto listed = procCommandLines();
  if (!listed) listed = psCommandLines();
  if (!listed) return 0;
  const pid_t self = ::getpid();
  int count = 0;
  for (const auto& [pid, command] : *listed) {
    // 0 and negative ids would signal whole process groups, this one included.
    if (pid <= 0 || pid > INT_MAX || pid == self) continue;
    if (!commandMentionsDir(command, ws.Dir) || text::startsWith(command, "claude")) continue;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) ++count;
  }
  if (count > 0) log::printf("[workspace] killed {} leftover process(es) in {}", count, ws.Key);
  return count;
}

}  // namespace kep::workspace
