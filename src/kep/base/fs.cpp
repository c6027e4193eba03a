#include "kep/base/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace kep::fs {

namespace {
Error sysErr(const std::string& what, const std::string& path, int err) {
  return errorf("{} {}: {}", what, path, std::strerror(err));
}
}  // namespace

const Error ErrNotExist = Error::sentinel("file does not exist");

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failf("mkdir {}: not a directory", dir);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = dir.substr(0, slash);
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(sysErr("mkdir", dir, errno));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failf("mkdir {}: not a directory", dir);
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  // Non-blocking so that opening a FIFO with no writer returns at once instead of waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return fail(ErrNotExist.withMessage(sysErr("open", path, e).message()));
    return fail(sysErr("open", path, e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(sysErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(sysErr("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return failf("read {}: not a regular file", path);
  auto tooLarge = [&] { return failf("read {}: larger than {} bytes", path, limit); };
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooLarge();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErr("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600: never readable by others
  if (fd < 0) return fail(sysErr("create", tmpl, errno));
  auto cleanup = [&](int err, const char* what) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(sysErr(what, path, err));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno, "chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno, "write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(errno, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysErr("close", path, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(sysErr("rename", path, e));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

namespace {
// Lexical clean of an absolute path: "." and ".." and repeated slashes resolved.
std::string clean(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}
}  // namespace

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return clean(join(buf, path));
}

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace kep::fs
