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

// Answers one request, once, from any thread: later calls are ignored. A request whose last
// responder is dropped unanswered gets a 500, so no connection waits for ever on a lost handler.
class Responder {
 public:
  using Send = std::function<void(Response)>;
  explicit Responder(Send send);
  void operator()(Response r) const;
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
