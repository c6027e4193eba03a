#pragma once

#include <string>
#include <string_view>

namespace kep::runner {

// A run log opened for appending (created 0600). Failing to open it is not an error: the
// run goes on without the log, and writes do nothing.
class LogFile {
 public:
  LogFile() = default;
  // An empty path opens nothing.
  explicit LogFile(const std::string& path, bool truncate = false);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool isOpen() const { return fd_ >= 0; }
  // Writes the line and a line feed in one call, so lines are whole in the file.
  void writeLine(std::string_view line);
  void write(std::string_view data);

 private:
  int fd_ = -1;
};

}  // namespace kep::runner
