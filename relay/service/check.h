#pragma once

// `kep-relay check`: what an admin runs before (or instead of guessing why) `serve` fails.

#include <iosfwd>

#include "kep/base/context.h"
#include "relay/config/settings.h"

namespace kep::relayd {

// Checks the settings' consequences one by one, each on one line of `out` as it is known: the
// public URL's form, the database (reached, its schema), the secret key (it opens the stored
// tokens), and Linear's token and GraphQL endpoints. Changes nothing (a missing key file is
// not made). The number of problems found.
int check(const Context& ctx, const config::Config& cfg, std::ostream& out);

}  // namespace kep::relayd
