#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "relay/store/store.h"

namespace kep::relayd {

// `kep-relay admin <command> [args]` against the store: the exit code (0, 1 on a failure,
// 2 on a usage error). Tables go to out, errors (one "kep-relay: " line) to err.
int admin(store::Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

inline constexpr const char* kAdminUsage =
    "usage: kep-relay admin machines | revoke MACHINE | suspend EMAIL | unsuspend EMAIL | leases | release REF |\n"
    "                       events [--machine M] [--last N] | repos | deliveries [--last N]\n";

}  // namespace kep::relayd
