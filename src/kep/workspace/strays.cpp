#include "kep/workspace/workspace.h"

#include <signal.h>
#include <unistd.h>

#include <climits>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"

namespace kep::workspace {

namespace {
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
  auto r = shell::Run(Context::background(), "ps", {"-eo", "pid=,args="});
  if (!r.ok()) return 0;
  const pid_t self = ::getpid();
  int count = 0;
  for (const auto& line : text::split(r.out, "\n")) {
    auto fields = blankFields(line);
    if (fields.size() < 2) continue;
    auto pid = text::parseInt(fields[0]);
    // 0 and negative ids would signal whole process groups, this one included.
    if (!pid || *pid <= 0 || *pid > INT_MAX || *pid == self) continue;
    std::string command = text::join(std::vector<std::string>(fields.begin() + 1, fields.end()), " ");
    if (!commandMentionsDir(command, ws.Dir) || text::startsWith(command, "claude")) continue;
    if (::kill(static_cast<pid_t>(*pid), SIGTERM) == 0) ++count;
  }
  if (count > 0) log::printf("[workspace] killed {} leftover process(es) in {}", count, ws.Key);
  return count;
}

}  // namespace kep::workspace
