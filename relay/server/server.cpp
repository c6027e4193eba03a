// The only translation unit that sees Boost.Beast and Asio.

#include "relay/server/server.h"

#include <sys/resource.h>

#include <array>
#include <deque>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/base/thread_name.h"

namespace kep::relayd::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // On the session's strand: stop reading new requests; close now unless one is in hand.
  virtual void softStop() = 0;
  virtual void hardStop() = 0;
  // Runs softStop or hardStop on the session's strand.
  virtual void requestStop(bool hard) = 0;
};

std::string printablePath(std::string_view path) {
  std::string p = text::printable(path.substr(0, 200));
  if (path.size() > 200) p += "…";
  return p;
}

// A streamed answer's queue, between whoever produces the body (any thread) and the session
// that writes it (its strand).
class StreamState final : public BodyStream {
 public:
  // Set by the session before the stream is handed out: posts a pump onto its strand.
  std::function<void()> kick;

  bool write(std::string bytes) override {
    std::function<void()> k;
    {
      std::lock_guard lock(mu_);
      if (over_) return false;
      if (bytes.empty()) return true;
      queued_ += bytes.size();
      if (queued_ > kHighWater) high_ = true;
      q_.push_back(std::move(bytes));
      if (!scheduled_) {
        scheduled_ = true;
        k = kick;
      }
    }
    if (k) k();
    return true;
  }
  void end(bool complete) override {
    std::function<void()> k;
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      over_ = true;
      ended_ = true;
      complete_ = complete;
      if (!scheduled_) {
        scheduled_ = true;
        k = kick;
      }
    }
    if (k) k();
  }
  std::size_t queued() const override {
    std::lock_guard lock(mu_);
    return queued_;
  }
  void onDrained(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    drained_ = std::move(f);
  }
  void onGone(std::function<void()> f) override {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (gone_) now = true;
      else gone_cb_ = std::move(f);
    }
    if (now && f) f();
  }

  // The session's side, on its strand.
  struct Take {
    std::string bytes;
    bool end = false, complete = true;
  };
  Take take(std::size_t max) {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    Take t;
    while (!q_.empty() && (t.bytes.empty() || t.bytes.size() + q_.front().size() <= max)) {
      if (t.bytes.empty()) t.bytes = std::move(q_.front());
      else t.bytes += q_.front();
      q_.pop_front();
    }
    if (q_.empty() && ended_) {
      t.end = true;
      t.complete = complete_;
    }
    return t;
  }
  // After `n` taken bytes were written: the drained callback to run, if the queue has emptied
  // after being high.
  std::function<void()> wrote(std::size_t n) {
    std::lock_guard lock(mu_);
    queued_ -= std::min(n, queued_);
    if (high_ && queued_ == 0) {
      high_ = false;
      return drained_;
    }
    return {};
  }
  // The client went away (or the server stopped) before the end.
  void gone() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      gone_ = true;
      over_ = true;
      q_.clear();
      queued_ = 0;
      cb = std::move(gone_cb_);
      drained_ = nullptr;
    }
    if (cb) cb();
  }
  // Nothing more is taken (an answer without a body).
  void close() {
    std::lock_guard lock(mu_);
    over_ = true;
    q_.clear();
    queued_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> q_;
  std::size_t queued_ = 0;
  bool high_ = false, scheduled_ = false, over_ = false, ended_ = false, complete_ = true, gone_ = false;
  std::function<void()> drained_, gone_cb_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  Handler handler;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::vector<std::thread> threads;
  std::string address;
  std::uint16_t port = 0;

  std::mutex mu;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};
  // Set once the threads are gone: an answer that comes later has nowhere to go.
  std::mutex post_mu;
  bool stopped = false;
  bool stop_done = false;

  void log(std::string_view line) {
    if (opts.access_log) opts.access_log(line);
    else kep::log::line(line);
  }
  void accept();
  template <class Stream>
  void startSession(tcp::socket socket);
  std::size_t count() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<Server::Impl> srv, std::string remote, Args&&... args)
      : srv_(std::move(srv)), stream_(std::forward<Args>(args)...), remote_(std::move(remote)) {}

  ~Session() override {
    std::lock_guard lock(srv_->mu);
    srv_->sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(srv_->mu);
      srv_->sessions[this] = this->shared_from_this();
    }
    if constexpr (kTls) {
      lowest().expires_after(srv_->opts.header_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->readIdle();
      });
    } else {
      net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->readIdle(); });
    }
  }

  void softStop() override {
    stop_requested_ = true;
    if (phase_ == Phase::Idle || phase_ == Phase::Reading) close();
  }
  void hardStop() override { close(); }
  void requestStop(bool hard) override {
    net::post(stream_.get_executor(), [self = this->shared_from_this(), hard] {
      if (hard) self->hardStop();
      else self->softStop();
    });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  enum class Phase { Idle, Reading, Handling, Writing, Streaming, Closed };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void readIdle() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Idle;
    if (stop_requested_ || srv_->stopping) return close();
    if (buffer_.size() > 0) return readHeader();
    lowest().expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Reading;
    started_ = Clock::now();
    method_ = "-";
    path_ = "-";
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.header_limit));
    parser_->body_limit(srv_->opts.body_limit);
    lowest().expires_after(srv_->opts.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec, "headers");
    auto& msg = parser_->get();
    method_ = std::string(msg.method_string());
    std::string_view target = msg.target();
    path_ = printablePath(target.substr(0, target.find('?')));
    if (auto len = parser_->content_length(); len && *len > srv_->opts.body_limit) {
      return refuse(413, fmt::format("the request body is larger than {} bytes", srv_->opts.body_limit));
    }
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
      lowest().expires_after(srv_->opts.write_timeout);
      http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    lowest().expires_after(srv_->opts.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void readFailed(beast::error_code ec, std::string_view what) {
    if (ec == http::error::header_limit) return refuse(431, "the request headers are too large");
    if (ec == http::error::body_limit) {
      return refuse(413, fmt::format("the request body is larger than {} bytes", srv_->opts.body_limit));
    }
    if (ec == beast::error::timeout) {
      srv_->log(fmt::format("[http] {} {} timed out reading the request {} from {}", method_, path_, what, remote_));
      return close();
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == ssl::error::stream_truncated || phase_ == Phase::Closed) {
      return close();
    }
    refuse(400, "malformed HTTP request");
  }

  void onBody(beast::error_code ec) {
    if (ec) return readFailed(ec, "body");
    lowest().expires_never();
    phase_ = Phase::Handling;
    auto msg = parser_->release();
    keep_alive_ = msg.keep_alive();
    Request req;
    req.method = std::string(msg.method_string());
    std::string_view target = msg.target();
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(msg.body());
    req.remote = remote_;
    req.secure = kTls;
    std::weak_ptr<Session> weak = this->shared_from_this();
    Responder reply(
        [self = this->shared_from_this()](Response r) {
          std::lock_guard lock(self->srv_->post_mu);
          if (self->srv_->stopped) return;
          net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
        },
        [self = this->shared_from_this(), weak](Response head) -> std::shared_ptr<BodyStream> {
          auto st = std::make_shared<StreamState>();
          auto exec = self->stream_.get_executor();
          st->kick = [weak, exec] {
            net::post(exec, [weak] {
              if (auto s = weak.lock()) s->pump();
            });
          };
          std::lock_guard lock(self->srv_->post_mu);
          if (self->srv_->stopped) {
            st->gone();
            return st;
          }
          net::post(exec, [self, st, head = std::move(head)]() mutable { self->startStream(std::move(head), st); });
          return st;
        });
    srv_->handler(std::move(req), std::move(reply));
  }

  void refuse(int status, std::string message) {
    Response r = Response::text(status, fmt::format("{{\"error\": {}}}", text::quote(message)), "application/json");
    r.close = true;
    keep_alive_ = false;
    write(std::move(r));
  }

  void write(Response r) {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Writing;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    for (auto& h : r.headers) res->insert(h.name, h.value);
    res->body() = std::move(r.body);
    bool keep = keep_alive_ && !r.close && !stop_requested_ && !srv_->stopping;
    res->keep_alive(keep);
    res->prepare_payload();
    std::string who = std::move(r.log_machine);
    lowest().expires_after(srv_->opts.write_timeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res, keep, who = std::move(who)](beast::error_code ec, std::size_t) {
                        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->started_);
                        self->srv_->log(fmt::format("[http] {} {} {} {}B {}ms{}", self->method_, self->path_,
                                                    res->result_int(), res->body().size(), ms.count(),
                                                    who.empty() ? "" : " machine " + who));
                        if (ec) return self->close();
                        if (!keep) return self->lingerClose();
                        self->readIdle();
                      });
  }

  // A streamed answer: the head now, the body in chunks as the producer queues it. Meanwhile
  // one read watches the connection, so a client that goes away ends the stream (and its
  // producer) at once rather than at the next write.
  void startStream(Response head, std::shared_ptr<StreamState> st) {
    if (phase_ == Phase::Closed) return st->gone();
    phase_ = Phase::Streaming;
    body_ = std::move(st);
    streamed_ = 0;
    stream_status_ = head.status;
    stream_who_ = std::move(head.log_machine);
    auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(head.status), 11);
    for (auto& h : head.headers) res->insert(h.name, h.value);
    const bool bodyless = head.status == 204 || head.status == 304 || head.status < 200;
    stream_keep_ = keep_alive_ && !head.close && !stop_requested_ && !srv_->stopping;
    res->keep_alive(stream_keep_);
    if (bodyless) {
      res->content_length(0);
      body_->close();
    } else {
      res->chunked(true);
    }
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    writing_ = true;
    lowest().expires_after(srv_->opts.write_timeout);
    http::async_write_header(stream_, *sr, [self = this->shared_from_this(), res, sr, bodyless](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->streamGone();
      if (bodyless) return self->afterStream();
      self->watchClient();
      self->pump();
    });
  }

  void pump() {
    if (phase_ != Phase::Streaming || writing_ || !body_) return;
    auto t = body_->take(64u << 10);
    if (!t.bytes.empty()) {
      writing_ = true;
      auto data = std::make_shared<std::string>(std::move(t.bytes));
      lowest().expires_after(srv_->opts.write_timeout);
      net::async_write(stream_, http::make_chunk(net::buffer(*data)),
                       [self = this->shared_from_this(), data](beast::error_code ec, std::size_t) {
                         self->writing_ = false;
                         if (ec) return self->streamGone();
                         self->streamed_ += data->size();
                         if (self->body_) {
                           if (auto drained = self->body_->wrote(data->size())) drained();
                         }
                         self->pump();
                       });
      return;
    }
    if (!t.end) return;
    if (!t.complete) {
      logStream("cut short by the upstream");
      body_.reset();
      return close();
    }
    writing_ = true;
    lowest().expires_after(srv_->opts.write_timeout);
    net::async_write(stream_, http::make_chunk_last(), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->streamGone();
      self->afterStream();
    });
  }

  void watchClient() {
    if (watching_ || phase_ != Phase::Streaming) return;
    // Bytes of a pipelined next request wait in the buffer; past a header's worth, stop
    // reading until this answer is done.
    if (buffer_.size() >= srv_->opts.header_limit) return;
    watching_ = true;
    lowest().expires_never();
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->watching_ = false;
      if (self->phase_ == Phase::Closed) return;
      if (self->phase_ == Phase::Streaming) {
        if (ec) return self->streamGone();
        self->buffer_.commit(n);
        return self->watchClient();
      }
      // The stream ended while this read waited: it was cancelled to start the idle wait.
      if (ec && ec != net::error::operation_aborted) return self->close();
      if (!ec) self->buffer_.commit(n);
      self->readIdle();
    });
  }

  void afterStream() {
    logStream("");
    body_.reset();
    if (!stream_keep_ || kTls) {
      // A TLS read cannot be cancelled safely mid-record, so a TLS stream ends its connection.
      if (watching_ || kTls) return close();
      return lingerClose();
    }
    phase_ = Phase::Idle;
    if (watching_) {
      // Its completion starts the wait for the next request, with the idle time-out.
      beast::error_code ec;
      lowest().socket().cancel(ec);
      return;
    }
    readIdle();
  }

  void streamGone() {
    if (body_) {
      logStream("client gone");
      auto st = std::move(body_);
      st->gone();
    }
    close();
  }

  void logStream(std::string_view how) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    srv_->log(fmt::format("[http] {} {} {} streamed {}B {}ms{}{}", method_, path_, stream_status_, streamed_, ms.count(),
                          stream_who_.empty() ? "" : " machine " + stream_who_, how.empty() ? "" : fmt::format(" ({})", how)));
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it (a refused 2 MiB body is still arriving). So: stop
  // sending, read and drop what still comes for a short while, then close.
  void lingerClose() {
    if (phase_ == Phase::Closed) return;
    beast::error_code ec;
    if constexpr (kTls) {
      return close();
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      phase_ = Phase::Idle;  // nothing in hand: a stopping server closes it at once
      lowest().expires_after(std::chrono::seconds(2));
      drain(0);
    }
  }
  void drain(std::size_t so_far) {
    if (phase_ == Phase::Closed) return;
    auto scratch = std::make_shared<std::array<char, 16384>>();
    lowest().async_read_some(net::buffer(*scratch), [self = this->shared_from_this(), scratch, so_far](
                                                        beast::error_code ec, std::size_t n) {
      if (ec || so_far + n > (8u << 20)) return self->close();
      self->drain(so_far + n);
    });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    if (body_) {
      auto st = std::move(body_);
      st->gone();
    }
    beast::error_code ec;
    if (!(watching_ && writing_)) lowest().expires_never();
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::Idle;
  // A streamed answer in progress.
  std::shared_ptr<StreamState> body_;
  bool writing_ = false, watching_ = false, stream_keep_ = false;
  std::size_t streamed_ = 0;
  int stream_status_ = 0;
  std::string stream_who_;
  bool stop_requested_ = false;
  bool keep_alive_ = true;
  Clock::time_point started_ = Clock::now();
  std::string method_ = "-", path_ = "-";
};

}  // namespace

template <class Stream>
void Server::Impl::startSession(tcp::socket socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? "-" : ep.address().to_string();
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    std::make_shared<Session<Stream>>(shared_from_this(), std::move(remote), std::move(socket))->start();
  } else {
    std::make_shared<Session<Stream>>(shared_from_this(), std::move(remote), std::move(socket), *tls)->start();
  }
}

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of file descriptors and the like: wait a little rather than spin.
      self->log(fmt::format("[http] accepting a connection: {}", ec.message()));
      self->accept_retry.expires_after(std::chrono::milliseconds(100));
      self->accept_retry.async_wait([self](beast::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (self->tls) self->startSession<beast::ssl_stream<beast::tcp_stream>>(std::move(socket));
    else self->startSession<beast::tcp_stream>(std::move(socket));
    self->accept();
  });
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(std::chrono::seconds(0)); }

std::string Server::address() const { return impl_->address; }
std::uint16_t Server::port() const { return impl_->port; }
std::size_t Server::connections() const { return impl_->count(); }

void Server::stop(Duration grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.post_mu);
    if (s.stop_done) return;
  }
  s.stopping = true;
  net::post(s.ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_retry.cancel();
  });
  auto each = [&s](bool hard) {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(s.mu);
      for (auto& [_, w] : s.sessions) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
    }
    for (auto& p : live) p->requestStop(hard);
  };
  each(false);
  const auto deadline = Clock::now() + grace;
  while (s.count() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  each(true);
  s.work.reset();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(s.post_mu);
  s.stopped = true;
  s.stop_done = true;
  // Whatever was posted between the threads' end and now runs here, against closed sockets.
  s.ioc.restart();
  s.ioc.poll();
}

std::uint64_t raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur;
}

std::string_view reason(int status) { return http::obsolete_reason(static_cast<http::status>(status)); }

Result<std::unique_ptr<Server>> Server::start(Options options, Handler handler) {
  auto s = listen(std::move(options));
  if (s) (*s)->serve(std::move(handler));
  return s;
}

void Server::serve(Handler handler) {
  auto& impl = impl_;
  if (!impl->threads.empty()) return;
  impl->handler = std::move(handler);
  impl->work.emplace(net::make_work_guard(impl->ioc));
  impl->accept();
  for (int i = 0; i < std::max(1, impl->opts.threads); ++i) impl->threads.emplace_back([impl] {
    nameThisThread(impl->opts.thread_name.c_str());
    impl->ioc.run();
  });
}

Result<std::unique_ptr<Server>> Server::listen(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  const Options& o = impl->opts;
  if (!o.tls_cert.empty()) {
    try {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      impl->tls->use_certificate_chain_file(o.tls_cert);
      impl->tls->use_private_key_file(o.tls_key, ssl::context::pem);
    } catch (const std::exception& e) {
      return failf("loading the TLS certificate and key: {}", e.what());
    }
  }
  beast::error_code ec;
  auto addr = net::ip::make_address(o.host, ec);
  if (ec) return failf("listening on {}:{}: {} is not an IP address", o.host, o.port, text::quote(o.host));
  tcp::endpoint ep(addr, o.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failf("listening on {}: {}", ep.address().is_v6() ? "[" + o.host + "]:" + std::to_string(o.port)
                                                                     : o.host + ":" + std::to_string(o.port),
                       ec.message());
  auto bound = impl->acceptor.local_endpoint(ec);
  impl->port = bound.port();
  impl->address = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                          : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace kep::relayd::server
