#pragma once

// The optional state file: one SQLite table holding one row, the JSON snapshot of the whole
// world, so a restarted sandbox carries on where it stopped.

#include <memory>
#include <optional>
#include <string>

#include "kep/base/error.h"

struct sqlite3;

namespace kep::sandbox::server {

class StateFile {
 public:
  // Opens (creating with mode 0600) the file and its table.
  static Result<std::unique_ptr<StateFile>> Open(const std::string& path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The stored snapshot; none when nothing was saved yet.
  Result<std::optional<std::string>> Load();
  Result<void> Save(const std::string& snapshot);

 private:
  explicit StateFile(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kep::sandbox::server
