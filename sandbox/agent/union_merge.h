#pragma once

#include <string>
#include <string_view>

namespace kep::sandbox::agent {

// Resolves git's conflict blocks in a file's text so that both sides survive: for every
// block, the incoming side's lines (main) and then our side's lines (the branch), with the
// markers and any merge-base section dropped. Text outside conflict blocks, and a block that is never closed, is unchanged.
std::string unionResolve(std::string_view text);

}  // namespace kep::sandbox::agent
