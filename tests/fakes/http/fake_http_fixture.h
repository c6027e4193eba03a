#pragma once

// What the tests against the fake server share. Include this and write
// `using namespace kep::testing;` in the test's namespace.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

#include "fakes/http/fake_http_server.h"

namespace kep::testing {

// A reply with a JSON body.
inline Reply json(std::string body, int status = 200) { return Reply{.status = status, .body = std::move(body)}; }

// Waits (bounded: about five seconds) until the server has seen n requests to method + path.
inline bool waitForRequests(const FakeHTTPServer& srv, const std::string& method, const std::string& path,
                            size_t n) {
  for (int i = 0; i < 2500; ++i) {
    if (srv.count(method, path) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace kep::testing
