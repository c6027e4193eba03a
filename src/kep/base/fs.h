#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "kep/base/error.h"

namespace kep::fs {

// Creates dir and any missing parents with mode (existing folders are left as they are).
Result<void> mkdirAll(const std::string& dir, mode_t mode);
// Most a file read whole may hold unless the caller says otherwise.
inline constexpr size_t kReadLimit = 64 * 1024 * 1024;
// The whole file; an error names the path. A file that is not there fails with an error that
// `is` ErrNotExist. Only a regular file is read (a FIFO or a device is refused without waiting
// on it), and one larger than `limit` bytes is refused before it can exhaust memory.
Result<std::string> readFile(const std::string& path, size_t limit = kReadLimit);
extern const Error ErrNotExist;
// Writes data to a temporary file in the same folder created with `mode` from the start,
// syncs it and renames it over path: readers see the old file or the new one, never half.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
bool exists(const std::string& path);
bool isDir(const std::string& path);
// path made absolute against the working directory (unchanged if that fails).
std::string absolute(const std::string& path);
std::string join(std::string_view a, std::string_view b);
// The user's home folder ($HOME, else the password database); empty when unknown.
std::string userHome();

}  // namespace kep::fs
