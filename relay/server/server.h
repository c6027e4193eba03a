#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "relay/server/http.h"

namespace kep::relayd::server {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Both set: serve HTTPS with these PEM files.
  std::string tls_cert, tls_key;
  // From the first byte of a request to its last header; a slow client is cut off after it.
  Duration header_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(75);
  // The body after the headers, and writing an answer.
  Duration body_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(60);
  std::size_t body_limit = 1u << 20;
  std::size_t header_limit = 16u << 10;
  int threads = 1;
  // What its threads are called in ps and top.
  std::string thread_name = "relay-io";
  // One line per request (and per refused one); defaults to the log.
  std::function<void(std::string_view)> access_log;
};

// The event-driven HTTP/1.1 server: keep-alive, limits and time-outs as Options says, every
// request handed to the handler on an event-loop thread. A handler answers through its
// Responder whenever it likes (a held poll answers seconds later) without holding a thread.
class Server {
 public:
  static Result<std::unique_ptr<Server>> start(Options options, Handler handler);
  // The same in two steps: bind and listen (connections queue), then serve them. Lets a
  // caller learn the bound address before it builds the handler.
  static Result<std::unique_ptr<Server>> listen(Options options);
  void serve(Handler handler);
  ~Server();

  // The bound address, "127.0.0.1:7870" or "[::1]:7870".
  std::string address() const;
  std::uint16_t port() const;
  // Connections open now.
  std::size_t connections() const;

  // Stops accepting and closes idle connections at once; a request being read or handled
  // may finish and be answered for up to `grace`, then everything left is closed. Returns
  // once the server's threads are gone. Safe to call more than once.
  void stop(Duration grace);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  // Shared with the connections: one still answering a request keeps it alive.
  std::shared_ptr<Impl> impl_;
};

// Raises this process's soft limit on open files to its hard limit (each connection is one).
// Returns the limit now in force.
std::uint64_t raiseOpenFilesLimit();

// The status line's reason phrase ("Not Found").
std::string_view reason(int status);

}  // namespace kep::relayd::server
