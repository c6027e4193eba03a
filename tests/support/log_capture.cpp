#include "support/log_capture.h"

#include "kep/base/log.h"

namespace kep::testing {

LogCapture::LogCapture() {
  log::setSink([this](std::string_view line) {
    // "2026/12/15 06:30:08 " is 20 characters.
    std::lock_guard lock(mu_);
    lines_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
  });
}

LogCapture::~LogCapture() { log::setSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kep::testing
