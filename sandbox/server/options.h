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
  bool verbose = false;  // one log line per request (method, path, status; never headers)
};

}  // namespace kep::sandbox::server
