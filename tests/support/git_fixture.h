#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kep::testing {

// A real git set-up in a fresh temp folder: a bare repository `origin.git` whose `main` has
// one commit (README.md), and a clone of it at `repo` with `main` checked out and a local
// committer identity. Git runs as a child process; a failing git call fails the test.
class GitFixture {
 public:
  GitFixture();

  const TempDir& dir() const { return tmp_; }
  std::string root() const { return tmp_.path(); }
  std::string origin() const { return tmp_ / "origin.git"; }
  std::string repo() const { return tmp_ / "repo"; }

  // `git -C <where> <args...>`; records a test failure when git exits non-zero. Returns stdout.
  std::string git(const std::string& where, const std::vector<std::string>& args) const;
  // The same, returning the exit code instead of failing (stdout into *out when given).
  int gitStatus(const std::string& where, const std::vector<std::string>& args, std::string* out = nullptr) const;

  // Writes path (relative to the work tree `where`), stages it and commits; returns the commit id.
  std::string commitFile(const std::string& where, const std::string& path, const std::string& content,
                         const std::string& message) const;
  // A second clone of origin at root()/name (another machine, or an agent's worktree stand-in).
  std::string clone(const std::string& name) const;

 private:
  TempDir tmp_;
};

}  // namespace kep::testing
