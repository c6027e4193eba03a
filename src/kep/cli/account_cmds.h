#pragma once

// The machine's sign-in with the relay: `kep login`, `kep whoami`, `kep logout`, and the two
// helpers `start` and `check` share with them.

#include <ostream>
#include <string>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"
#include "kep/protocol/records.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"

namespace kep::cli {

// Remembers who the relay says we are: relay.linearId, relay.linearUrl, relay.email (empty
// values included), all three or none.
Result<void> saveMe(store::Store& store, const protocol::Me& me);

// "<host name>:<last element of Repo>", e.g. "devbox:app"; ":app" when the host name cannot be
// read.
std::string machineName(const config::Config& cfg);

// The device-code sign-in. ctx should end on SIGINT/SIGTERM: an interrupted sign-in returns
// the context's error and stores nothing. On approval stores relay.token with the relay that
// issued it (relay.url, the client's base URL), empties relay.cursor, hands the token to
// `client` and saves the Me record when one came.
Result<void> login(const Context& ctx, store::Store& store, relay::Client& client, std::ostream& out);

// Prints "<email> in <tenant> (Linear: <name>) on <relay URL>". Fails with ErrNotSignedIn
// without a token; the relay is given 15 seconds.
Result<void> whoami(const Context& ctx, const config::Config& cfg, const relay::Client& client, std::ostream& out);

// Tells the relay (when signed in; its answer is ignored), forgets the sign-in locally and
// prints "Signed out.". Fails only when the local sign-in cannot be forgotten.
Result<void> logout(const Context& ctx, store::Store& store, const relay::Client& client, std::ostream& out);

}  // namespace kep::cli
