#pragma once

namespace kep {
// The source revision this binary was built from (seven hex digits).
extern const char* const kVersion;
// The relay used when KEP_RELAY_URL is not set.
extern const char* const kDefaultRelayURL;
}  // namespace kep
