#pragma once

// The relay's side of a proxied call to Linear: one HTTP transfer whose answer's status,
// headers and body reach a consumer as they arrive (kep's own HTTP client returns neither
// headers nor a body before its end), with a total and an idle time limit, a consumer that
// may hold the transfer while it is full, and a cancel that ends it at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"
#include "relay/server/http.h"

namespace kep::relayd::service::upstream {

struct Request {
  std::string method;  // POST, GET, DELETE
  std::string url;
  std::vector<server::Header> headers;  // exactly these are sent, nothing of libcurl's own
  std::string body;                     // sent when the method is not GET
};

// Receives the answer on the transfer's thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // The final answer's status and headers (after any 1xx). False ends the transfer.
  virtual bool head(int status, std::vector<server::Header> headers) = 0;
  // Body bytes as they arrive. False ends the transfer.
  virtual bool body(std::string_view bytes) = 0;
  // True while the consumer can take nothing more: the transfer stops reading (and its idle
  // clock stands still) until this turns false; it is asked again after every wake().
  virtual bool full() const { return false; }
};

enum class End {
  Complete,   // the whole answer arrived
  Stopped,    // the sink said stop
  TimedOut,   // the total limit passed
  Idle,       // nothing arrived for the idle limit
  Cancelled,  // the context ended
  Failed,     // no connection, or it broke before the answer's end
};

struct Outcome {
  End end = End::Failed;
  std::string detail;  // libcurl's words for a failure
};

struct Limits {
  Duration total = Duration::zero();  // zero: none
  Duration idle = Duration::zero();   // zero: none
};

// Wakes a running transfer from any thread, so it looks at full() and its context again.
// Safe to call before the transfer starts and after it ended (then it does nothing).
class Waker {
 public:
  Waker();
  void wake() const;
  struct State;
  std::shared_ptr<State> state;
};

// Runs one transfer on the calling thread until it ends. Connections are kept for the next
// transfer to the same host.
Outcome transfer(const Context& ctx, const Request& req, const Limits& limits, Sink& sink, const Waker& waker = Waker());

// Loads libcurl once, before threads start using it.
void globalInit();

// Closes the connections kept open for reuse (a stopping relay leaves none behind).
void closeIdle();

}  // namespace kep::relayd::service::upstream
