#pragma once

#include <chrono>
#include <string>

namespace kep::sandbox::server {

// How `kep-sandbox serve` behaves; every field has a flag.
struct Options {
  int port = 0;           // 0: any free port
  std::string stateFile;  // empty: memory only
  // How long an events poll with nothing new is held before it answers with an empty list;
  // well under the client's 60-second time-out.
  std::chrono::milliseconds pollHold{20000};
  // A device code is approved on this poll of the token endpoint; 0 leaves approval to the
  // control endpoint.
  int approveAfterPolls = 1;
  int deviceInterval = 2;     // seconds between polls the client is told to keep
  int deviceExpiresIn = 600;  // seconds a device code lives
  // The token GitHub requests must carry; empty accepts any signed-in machine token instead.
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
  // Where Linear's webhooks go (delegations, prompts, comments, projects, uninstalls); empty:
  // none are sent.
  std::string linearWebhookURL;
  // The relay the GitHub stand-in's hooks point at by default: <relayURL>/webhooks/github/<owner>/<name>.
  std::string relayURL;
  bool verbose = false;  // one log line per request (method, path, status; never headers)
};

}  // namespace kep::sandbox::server
