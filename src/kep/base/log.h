#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kep::log {

// Writes one whole line to standard error: "2026/12/15 06:30:08 <message>". Messages carry
// their component tag ("[scheduler] queued VEL-12 (cli)"). Safe from any thread.
void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where finished lines go (tests capture them); an empty function restores stderr.
// The sink receives the full line, time stamp included, without the line feed.
using Sink = std::function<void(std::string_view)>;
void setSink(Sink sink);

}  // namespace kep::log
