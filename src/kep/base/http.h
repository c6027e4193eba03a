#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"

namespace kep::http {

struct Request {
  std::string method{};  // "GET", "POST", "DELETE"
  std::string url{};
  // Exactly the headers to send: the client adds none of its own (no Accept, no User-Agent
  // beyond libcurl's being suppressed, no Content-Type without a body).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
};

struct Response {
  int status = 0;
  std::string status_line;  // "502 Bad Gateway"
  std::string body;
};

// Answers larger than this are refused rather than buffered.
inline constexpr std::size_t kMaxBody = 32u << 20;

// One HTTP client with a total time-out per request. A cancelled or expired context
// aborts a transfer in progress at once. Any status is a response, not an error; errors are
// transport failures ("Post \"http://host/v1/x\": <cause>"), keeping the context's
// ErrCanceled / ErrDeadlineExceeded identity when the context ended the transfer.
// Safe for concurrent use; copies share one small pool of reusable connections.
class Client {
 public:
  explicit Client(Duration timeout, std::size_t max_body = kMaxBody);
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  struct Pool;
  Duration timeout_;
  std::size_t max_body_;
  std::shared_ptr<Pool> pool_;
};

// Loads libcurl now (it is otherwise loaded by the first request); network commands call it
// before their threads start.
void GlobalInit();

}  // namespace kep::http
