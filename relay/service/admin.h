#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "relay/store/store.h"

namespace kep::relayd {

// `kep-relay admin <command> [args]` against the store: the exit code (0, 1 on a failure,
// 2 on a usage error). Tables go to out, errors (one "kep-relay: " line) to err.
// `settings` gives the commands that need more than the database what they need.
struct AdminSettings {
  std::string secret_key_file;  // the key the stored tokens are sealed with now (rotate-key)
  std::string public_url;       // for the webhook URL rotate-hook names; may be empty
};
int admin(store::Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
          const AdminSettings& settings = {});

inline constexpr const char* kAdminUsage =
    "usage: kep-relay admin machines | revoke MACHINE | suspend EMAIL | unsuspend EMAIL | leases | release REF |\n"
    "                       events [--machine M] [--last N] | repos | deliveries [--last N] |\n"
    "                       rotate-hook OWNER/NAME | rotate-key NEWKEYFILE\n";

}  // namespace kep::relayd
