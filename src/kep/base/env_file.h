#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kep/base/error.h"

// KEY=VALUE settings files (kep.env, the relay's --config file): one rule for every program
// that reads them.
namespace kep::envfile {

using Map = std::map<std::string, std::string>;

// Blank lines, lines starting with '#' and lines without '=' are skipped; key and value are
// trimmed, and one pair of matching quotes around a value is removed. A later key wins. A line
// over 64 KiB or holding a NUL byte is an error naming the line.
Result<Map> parse(std::string_view text);
// The same over a file (at most 4 MiB, a regular file). A missing file is an empty map.
Result<Map> read(const std::string& path);

}  // namespace kep::envfile
