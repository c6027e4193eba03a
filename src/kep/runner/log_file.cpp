#include "kep/runner/log_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace kep::runner {

LogFile::LogFile(const std::string& path, bool truncate) {
  if (path.empty()) return;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  fd_ = ::open(path.c_str(), flags, 0600);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

void writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses log lines, never the run
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

void LogFile::writeLine(std::string_view line) {
  if (fd_ < 0) return;
  char lf = '\n';
  iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
  writeAll(fd_, iov, 2);
}

void LogFile::write(std::string_view data) {
  if (fd_ < 0 || data.empty()) return;
  iovec iov[1] = {{const_cast<char*>(data.data()), data.size()}};
  writeAll(fd_, iov, 1);
}

}  // namespace kep::runner
