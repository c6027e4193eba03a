#pragma once

#include <chrono>
#include <string>

namespace kep::sandbox::server {

// How `kep-sandbox serve` behaves; every field has a flag.
struct Options {
  int port = 0;           // 0: any free port
  std::string stateFile;  // empty: memory only
  // How long the relay holds an events poll with nothing new before it answers with an empty
  // list; well under the client's 60-second time-out.
  std::chrono::milliseconds pollHold{20000};
  // A device sign-in is approved, as the sandbox's person, on this poll of the token
  // endpoint; 0 leaves approval to the control endpoint (`kep-sandbox approve`) or the relay's
  // device page.
  int approveAfterPolls = 1;
  int deviceInterval = 2;     // seconds between polls the client is told to keep
  int deviceExpiresIn = 600;  // seconds a device code lives
  // The token GitHub requests must carry; empty accepts any token of a machine signed in to
  // the relay instead.
  std::string githubToken;
  // When set, control endpoints need it as a bearer token.
  std::string controlToken;
  // The personal API key the direct Linear endpoint takes; empty accepts any "lin_api_..." key.
  std::string linearApiKey;
  // The agent's OAuth application at the Linear stand-in. Empty secrets are made at random
  // on the first start and kept in the state (`GET /sandbox/linear/app` tells them).
  std::string linearClientId = "kep-sandbox";
  std::string linearClientSecret;
  std::string linearWebhookSecret;
  // The one callback the application accepts; empty accepts any http URL on a loopback host.
  std::string linearRedirectURI;
  // How long an access token from /linear/oauth/token lives; short ones let a test see a refresh.
  std::chrono::seconds linearTokenTTL{86400};
  bool verbose = false;  // one log line per request (method, path, status; never headers)
};

}  // namespace kep::sandbox::server
