#pragma once

#include <string>

namespace kep::testing {

// A fresh folder for one test, removed afterwards unless the test failed (then its path is
// printed so the files can be looked at).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the folder, creating parents; returns its full path.
  std::string write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace kep::testing
