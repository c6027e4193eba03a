#pragma once

// Which relay a command talks to. A relay token is only good at the relay that issued it, so
// the relay is remembered with the sign-in (relay.url) and a token never goes anywhere else.

#include <string>
#include <string_view>

#include "kep/base/error.h"

namespace kep::cli {

struct RelayChoice {
  std::string url;        // the relay to talk to; empty when none is known
  std::string signed_in;  // the relay the stored token belongs to, when `url` is another one
  bool record = false;    // a token from before relays were remembered: `url` is its relay now
};

// `env_url`: KEP_RELAY_URL (empty when unset); `built_in`: the build's default (usually empty);
// `remembered`: relay.url; `has_token`: whether a relay token is stored. KEP_RELAY_URL wins,
// then the remembered relay, then the built-in one.
RelayChoice chooseRelay(std::string_view env_url, std::string_view built_in, std::string_view remembered,
                        bool has_token);

// "KEP_RELAY_URL names <url>, but this machine is signed in to <signed_in>: ..." (one line).
Error otherRelayError(const RelayChoice& choice);

}  // namespace kep::cli
