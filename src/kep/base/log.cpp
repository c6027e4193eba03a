#include "kep/base/log.h"

#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace kep::log {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(message.size() + 24);
  out += stamp;
  out += message;
  std::lock_guard lock(mu());
  if (sink()) {
    sink()(out);
    return;
  }
  out += '\n';
  // One write per line so lines from several threads or processes never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void setSink(Sink s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

}  // namespace kep::log
