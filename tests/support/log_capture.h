#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kep::testing {

// Captures log lines (without the time stamp) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kep::testing
