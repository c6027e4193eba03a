#include "kep/config/config.h"

#include <cstdlib>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kep/base/fs.h"

namespace kep::config {

std::string FindProject() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "";
  std::string dir = buf;
  for (;;) {
    struct stat st{};
    // Any kind of entry counts, even a dangling link: the user meant a project here.
    if (::lstat(fs::join(dir, ".kep/local/kep.env").c_str(), &st) == 0) return dir;
    auto slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
    if (parent == dir) return "";
    dir = parent;
  }
}

std::string DefaultHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::join(xdg, "kep");
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::join(fs::join(home, ".config"), "kep");
  return ".kep-home";
}

}  // namespace kep::config
