#pragma once

// The relay's own view of HTTP: plain request and response records and a one-shot responder.
// Nothing outside relay/server sees the library the server is built on.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kep::relayd::server {

struct Header {
  std::string name;  // as sent; compared without regard to case
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // the target after '?', raw; empty when there is none
  std::vector<Header> headers;
  std::string body;
  std::string remote;  // the peer's address, without the port
  bool secure = false;  // arrived over TLS

  // The first header of that name (any case), or empty.
  std::string_view header(std::string_view name) const;
  // A query parameter, percent-decoded; none when absent.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Who asked, for the access log (a machine id); empty when nobody signed in.
  std::string log_machine;
  // Close the connection after this answer.
  bool close = false;

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  Response& with(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

// The body of an answer that is sent as it is made (chunked), for a proxy passing a stream on.
// Every call may come from any thread.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Queues bytes for the client. False once the stream is over (ended, or the client gone).
  virtual bool write(std::string bytes) = 0;
  // The end of the body. An incomplete end closes the connection without the final chunk, so
  // the client sees the answer cut short instead of a clean end.
  virtual void end(bool complete = true) = 0;
  // Bytes queued and not yet written to the client: a producer stops reading while this is
  // high and resumes from on_drained.
  virtual std::size_t queued() const = 0;
  // Runs (on an I/O thread; must not block) when the queue has emptied after having held
  // more than kHighWater bytes.
  virtual void onDrained(std::function<void()> f) = 0;
  // Runs (on an I/O thread; must not block) once if the client goes away or the server stops
  // before the stream ended.
  virtual void onGone(std::function<void()> f) = 0;

  static constexpr std::size_t kHighWater = 256u << 10;
};

// Answers one request, once, from any thread: later calls are ignored. A request whose last
// responder is dropped unanswered gets a 500, so no connection waits for ever on a lost handler.
class Responder {
 public:
  using Send = std::function<void(Response)>;
  using Open = std::function<std::shared_ptr<BodyStream>(Response head)>;
  explicit Responder(Send send, Open open = {});
  void operator()(Response r) const;
  // Answers with head's status and headers now and a body that follows through the stream
  // (head's body is ignored). Null when already answered or when this connection cannot
  // stream; then the caller answers the plain way.
  std::shared_ptr<BodyStream> stream(Response head) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(Request req, Responder reply)>;

// Percent-decodes a path segment or query value ('+' stays '+' in paths, is a space in forms).
std::optional<std::string> percentDecode(std::string_view s, bool plus_is_space = false);
// application/x-www-form-urlencoded fields.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body);

}  // namespace kep::relayd::server
