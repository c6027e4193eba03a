/*
 * Carries a machine's GraphQL or tool-server call upstream on a detached thread per call, putting
 * the organization's app token in place of the machine's credentials. graphql() and mcp() hand
 * work to spawn(), which counts running calls so the destructor can wait until every thread has
 * let go of the proxy. Each run builds an upstream::Request and tries it with the current token.
 * If the first answer is a 401, it renews the token and tries once more. Buffered collects a
 * GraphQL answer whole, while Streamed forwards a tool-server answer through the responder's body
 * stream. Every failure reaches the machine through refuse() as a linearErrorResponse.
 */
#include "relay/service/proxy.h"
#include "relay/service/metrics.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/base/thread_name.h"
#include "relay/service/proxy_client.h"

namespace kep::relayd::service {

namespace {

using server::Header;
using server::Response;

std::string lower(std::string_view s) { return text::lower(s); }

// Case-sensitive prefix test; its only caller lowers the name first.
bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text::startsWith(name, p); });
}

// Headers that belong to one connection, or to the machine's or the relay's own credentials:
// never passed on in either direction. Everything else of the tool server's protocol
// (Mcp-Session-Id, Mcp-Protocol-Version, Last-Event-ID, Accept, Content-Type, ...) is.
bool hopOrCredential(std::string_view name) {
  // Every entry is lowercase because the lookup lowers the name first; any header not listed here
  // passes through unchanged.
  static constexpr std::string_view kDropped[] = {
      "connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "host", "content-length",
      "expect", "authorization", "proxy-authorization", "proxy-authenticate", "proxy-connection", "cookie",
      "set-cookie", "www-authenticate", "accept-encoding"};
  const std::string n = lower(name);
  return std::find(std::begin(kDropped), std::end(kDropped), n) != std::end(kDropped);
}

// What of Linear's GraphQL answer a machine sees besides the body: its type and the rate
// limits. Linear names them X-RateLimit-Requests-*, X-RateLimit-Complexity-* and X-Complexity;
// the exact set is not documented, so every header of those families passes.
bool graphqlAnswerHeader(std::string_view name) {
  const std::string n = lower(name);
  // Only these survive from a GraphQL answer; retry-after keeps a throttled caller's back-off
  // hint.
  return n == "content-type" || n == "retry-after" || startsWithAny(n, {"x-ratelimit", "x-complexity"});
}

// Whole mebibytes, rounded down: kMaxAnswer, 32 << 20 bytes, shows as "32 MiB".
std::string sizeText(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// The first GraphQL error's code or message, for the log line of a refused call.
std::string firstProblem(std::string_view body) {
  // Parsing with exceptions off yields a discarded value on bad JSON, which fails is_object()
  // below, so a non-JSON error body gives an empty string.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("errors") || !j["errors"].is_array() || j["errors"].empty()) return {};
  const auto& e = j["errors"][0];
  if (!e.is_object()) return {};
  if (e.contains("extensions") && e["extensions"].is_object() && e["extensions"].contains("code") &&
      e["extensions"]["code"].is_string()) {
    // The code is preferred over the message; both are cut (100 and 200 characters) and made
    // printable to keep the log line short and on one line.
    return text::printable(e["extensions"]["code"].get<std::string>().substr(0, 100));
  }
  if (e.contains("message") && e["message"].is_string()) {
    return text::printable(text::oneLine(e["message"].get<std::string>().substr(0, 200)));
  }
  return {};
}

// A GraphQL answer, kept whole (they are small) up to the cap.
class Buffered final : public upstream::Sink {
 public:
  // stop_on_401 is true only on the first attempt, so a 401 on the retry is kept and reported
  // instead of retried.
  explicit Buffered(bool stop_on_401) : stop_on_401_(stop_on_401) {}
  // Status and answer time are recorded before any early return, so measure() and runGraphql see
  // them even when the transfer is stopped here.
  bool head(int status, std::vector<Header> headers) override {
    status_ = status;
    answered_ = Clock::now();
    headers_ = std::move(headers);
    if (status == 401 && stop_on_401_) return false;  // refreshed and asked again
    // A declared length over the cap stops the transfer at the head; an absent or unparsable
    // length falls to the running check in body().
    for (const auto& h : headers_) {
      if (lower(h.name) != "content-length") continue;
      // Refused before a byte of it is read.
      if (auto n = text::parseInt(h.value); n && *n > static_cast<long long>(LinearProxy::kMaxAnswer)) {
        too_large_ = true;
        return false;
      }
    }
    return true;
  }
  bool body(std::string_view bytes) override {
    // Checked against the running total, so an answer with no declared length is still capped; the
    // partial body is released since it will never be sent.
    if (body_.size() + bytes.size() > LinearProxy::kMaxAnswer) {
      too_large_ = true;
      body_.clear();
      body_.shrink_to_fit();
      return false;
    }
    body_.append(bytes);
    return true;
  }
  // These fields are read by runGraphql once transfer() has returned; answered_ keeps its zero
  // value if no final head arrived.
  int status_ = 0;
  Clock::time_point answered_{};
  std::vector<Header> headers_;
  std::string body_;
  bool too_large_ = false;

 private:
  bool stop_on_401_;
};

// A tool server's answer, passed on to the machine as it arrives.
class Streamed final : public upstream::Sink {
 public:
  // The waker and cancel come from the run, so the machine's side can resume or end the transfer
  // from its own thread.
  Streamed(const server::Responder& reply, std::string who, bool stop_on_401, upstream::Waker waker, CancelFunc cancel)
      : reply_(reply), who_(std::move(who)), stop_on_401_(stop_on_401), waker_(std::move(waker)), cancel_(std::move(cancel)) {}
  bool head(int status, std::vector<Header> headers) override {
    status_ = status;
    answered_ = Clock::now();
    // A first-attempt 401 stops before anything is streamed, which leaves the retry free to open
    // the response; a later 401 or any 403 is marked refused_ and never streamed.
    if (status == 401 && stop_on_401_) return false;
    if (status == 401 || status == 403) {
      refused_ = true;
      return false;
    }
    Response h;
    h.status = status;
    h.log_machine = who_;
    // Once out_ is set, the call is committed: runMcp ends this stream instead of sending a
    // refusal.
    for (auto& x : headers) {
      if (!hopOrCredential(x.name)) h.headers.push_back(std::move(x));
    }
    out_ = reply_.stream(std::move(h));
    // A null stream stops the transfer, and runMcp then finds no out_.
    if (!out_) return false;
    // The machine reads slower than Linear writes: stop reading Linear until it caught up.
    out_->onDrained([w = waker_] { w.wake(); });
    // The machine went away: so does the call to Linear.
    out_->onGone([c = cancel_] { c(); });
    return true;
  }
  // A write the stream refuses stops the transfer.
  bool body(std::string_view bytes) override { return out_ && out_->write(std::string(bytes)); }
  // Above the stream's high-water mark, transfer() pauses reading; the onDrained wake makes it ask
  // again.
  bool full() const override { return out_ && out_->queued() > server::BodyStream::kHighWater; }

  std::shared_ptr<server::BodyStream> out_;
  int status_ = 0;
  Clock::time_point answered_{};
  bool refused_ = false;

 private:
  server::Responder reply_;
  std::string who_;
  bool stop_on_401_;
  upstream::Waker waker_;
  CancelFunc cancel_;
};

}  // namespace

// ordered_json keeps "error" ahead of "errors"; invalid UTF-8 in the message is replaced rather
// than making dump() throw.
Response linearErrorResponse(int status, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = message;
  j["errors"] = nlohmann::ordered_json::array({{{"message", message}}});
  return Response::text(status, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        "application/json");
}

LinearProxy::LinearProxy(const config::Config& cfg, AppTokens& tokens, Context stop, Metrics* metrics)
    : cfg_(cfg), tokens_(tokens), stop_(std::move(stop)), metrics_(metrics) {
  // libcurl's global setup runs here, before any call thread exists.
  upstream::globalInit();
}

LinearProxy::~LinearProxy() {
  {
    std::unique_lock lock(mu_);
    // Blocks until every spawned thread has brought running_ down; idle connections are closed
    // only after that.
    idle_.wait(lock, [this] { return running_ == 0; });
  }
  upstream::closeIdle();
}

// Nothing is recorded without metrics; when no head arrived, answered is zero and the span runs to
// now.
void LinearProxy::measure(Clock::time_point began, Clock::time_point answered, int status) {
  if (!metrics_) return;
  // Until the answer began: a tool server's stream may then flow for as long as it likes.
  const auto took = (answered == Clock::time_point{} ? Clock::now() : answered) - began;
  metrics_->linearProxy(std::chrono::duration_cast<std::chrono::nanoseconds>(took), status);
}

// running_ is raised before the thread starts, so the destructor cannot see zero while a call is
// about to run; the detached thread reports back only through the counter.
void LinearProxy::spawn(std::function<void()> call) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, call = std::move(call)]() mutable {
    nameThisThread("relay-linear");
    try {
      call();
    } catch (const std::exception& e) {
      kep::log::printf("[proxy] {}", e.what());
    }
    call = nullptr;  // what it holds goes before the proxy may
    std::lock_guard lock(mu_);
    // Notifying under the lock keeps the destructor from returning and destroying mu_ between the
    // decrement and the notify.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void LinearProxy::graphql(const store::Principal& p, server::Request req, server::Responder reply) {
  // The org id and the machine id as text are captured by value, and the request and responder are
  // moved in, since the thread outlives this call.
  spawn([this, org = p.org.id, who = std::to_string(p.machine.id), req = std::move(req), reply = std::move(reply)] {
    runGraphql(org, who, req, reply);
  });
}

void LinearProxy::mcp(const store::Principal& p, server::Request req, server::Responder reply) {
  // Methods are checked before a thread is spawned, so a 405 costs none.
  if (req.method != "POST" && req.method != "GET" && req.method != "DELETE") {
    Response r = linearErrorResponse(405, "the tool server takes POST, GET and DELETE");
    r.with("Allow", "POST, GET, DELETE");
    r.log_machine = std::to_string(p.machine.id);
    return reply(std::move(r));
  }
  spawn([this, org = p.org.id, who = std::to_string(p.machine.id), req = std::move(req), reply = std::move(reply)] {
    runMcp(org, who, req, reply);
  });
}

namespace {

// One refusal: its status for the machine and one log line.
void refuse(const server::Responder& reply, const std::string& who, std::string_view route, int status,
            const std::string& why) {
  // The same reason goes to the log and, as the message, to the machine.
  kep::log::printf("[proxy] {} for machine {}: {} {}", route, who, status, why);
  Response r = linearErrorResponse(status, why);
  r.log_machine = who;
  reply(std::move(r));
}

}  // namespace

void LinearProxy::runGraphql(store::Id org_id, const std::string& who, const server::Request& req,
                             const server::Responder& reply) {
  // The body is only checked, never rewritten: it is sent upstream as received.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains("query") || !j["query"].is_string()) {
    return refuse(reply, who, "graphql", 400, "the body must be a GraphQL request: a JSON object with a query");
  }
  // The timeout context bounds fetching and renewing the token as well as the transfer.
  auto [ctx, cancel] = withTimeout(stop_, cfg_.linear_proxy_timeout);
  upstream::Request up;
  up.method = "POST";
  up.url = cfg_.linear_api_url + "/graphql";
  // The machine's Content-Type, or JSON by default, is the first header, which resize(1) keeps on
  // every try.
  std::string type(req.header("Content-Type"));
  up.headers.push_back({"Content-Type", type.empty() ? "application/json" : type});
  up.body = req.body;
  // A total limit with no idle limit: the whole GraphQL answer must arrive within the timeout.
  const upstream::Limits limits{cfg_.linear_proxy_timeout, Duration::zero()};

  auto token = tokens_.token(ctx, org_id);
  std::unique_ptr<Buffered> sink;
  upstream::Outcome out;
  // At most two tries. For example, a first 401 ends as Stopped with status 401 on attempt 0, so
  // the token is renewed and the request sent again; a second 401 completes and is refused below
  // with a 502.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!token) {
      cancel();
      return refuse(reply, who, "graphql", 503, token.error().message());
    }
    // Drops the previous try's Authorization so each try carries exactly one.
    up.headers.resize(1);
    up.headers.push_back({"Authorization", "Bearer " + *token});
    // A fresh sink per try keeps the first attempt's status and headers out of the second.
    sink = std::make_unique<Buffered>(attempt == 0);
    const auto began = Clock::now();
    out = upstream::transfer(ctx, up, limits, *sink);
    measure(began, sink->answered_, sink->status_);
    if (out.end != upstream::End::Stopped || sink->status_ != 401 || attempt > 0) break;
    // The token was revoked or expired early: one refresh, shared with every caller that saw it.
    token = tokens_.renew(ctx, org_id, *token);
  }
  // Tells a cancel caused by the relay stopping (503) apart from the timeout (504).
  const bool stopping = stop_.done();
  cancel();
  switch (out.end) {
    case upstream::End::Complete: break;
    case upstream::End::Stopped:
      if (sink->too_large_) {
        return refuse(reply, who, "graphql", 502,
                      fmt::format("Linear's answer is larger than {}: ask for less at a time", sizeText(kMaxAnswer)));
      }
      break;
    case upstream::End::TimedOut:
    case upstream::End::Cancelled:
      if (stopping) return refuse(reply, who, "graphql", 503, "the relay is stopping");
      return refuse(reply, who, "graphql", 504,
                    fmt::format("Linear did not answer within {}", text::duration(cfg_.linear_proxy_timeout)));
    case upstream::End::Idle:
    case upstream::End::Failed:
      return refuse(reply, who, "graphql", 502,
                    sink->status_ != 0 ? "Linear's answer broke off: " + out.detail
                                      : "Linear could not be reached: " + out.detail);
  }
  // kep reads 401 and 403 as its own sign-in failing: Linear refusing the app is something else.
  if (sink->status_ == 401 || sink->status_ == 403) {
    return refuse(reply, who, "graphql", 502, fmt::format("Linear refused the kep app's token (HTTP {})", sink->status_));
  }
  Response r;
  r.status = sink->status_;
  r.log_machine = who;
  // Status and body pass as received, with headers narrowed to the content type and rate-limit
  // families.
  r.body = std::move(sink->body_);
  for (auto& h : sink->headers_) {
    if (graphqlAnswerHeader(h.name)) r.headers.push_back(std::move(h));
  }
  // Upstream errors still reach the machine unchanged; only the log gains the first GraphQL
  // problem.
  if (r.status >= 400) {
    const std::string problem = firstProblem(r.body);
    kep::log::printf("[proxy] graphql for machine {}: Linear answered {}{}", who, r.status,
                     problem.empty() ? "" : ": " + problem);
  }
  reply(std::move(r));
}

void LinearProxy::runMcp(store::Id org_id, const std::string& who, const server::Request& req,
                         const server::Responder& reply) {
  // A plain cancel context with no timeout: apart from the idle limit, only the relay stopping or
  // Streamed's onGone ends the call.
  auto [ctx, cancel] = withCancel(stop_);
  upstream::Request up;
  up.method = req.method;
  // The query string is passed on verbatim.
  up.url = cfg_.linear_mcp_url + (req.query.empty() ? "" : "?" + req.query);
  for (const auto& h : req.headers) {
    if (!hopOrCredential(h.name)) up.headers.push_back(h);
  }
  // own marks where the forwarded headers end, so each try cuts back to them before adding its
  // Authorization.
  const std::size_t own = up.headers.size();
  up.body = req.body;
  // A stream has no end of its own: only silence ends it.
  const upstream::Limits limits{Duration::zero(), cfg_.mcp_idle_timeout};
  // One waker is shared by every try and by the stream's onDrained callback.
  upstream::Waker waker;

  auto token = tokens_.token(ctx, org_id);
  std::unique_ptr<Streamed> sink;
  upstream::Outcome out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!token) {
      cancel();
      return refuse(reply, who, "mcp", 503, token.error().message());
    }
    up.headers.resize(own);
    up.headers.push_back({"Authorization", "Bearer " + *token});
    // Each try's sink gets the same responder; only one try can open a stream, since a first-try
    // 401 stops before streaming.
    sink = std::make_unique<Streamed>(reply, who, attempt == 0, waker, cancel);
    const auto began = Clock::now();
    out = upstream::transfer(ctx, up, limits, *sink, waker);
    measure(began, sink->answered_, sink->status_);
    if (out.end != upstream::End::Stopped || sink->status_ != 401 || attempt > 0) break;
    token = tokens_.renew(ctx, org_id, *token);
  }
  const bool stopping = stop_.done();
  cancel();
  // Once streaming has begun, no refusal can be sent; only the stream's end tells the machine
  // whether the answer was whole.
  if (sink->out_) {
    // Begun: whatever ends it now, the machine sees a clean end only for a complete answer.
    const bool complete = out.end == upstream::End::Complete;
    sink->out_->end(complete);
    // Cancelled is not logged: it comes from the machine leaving or the relay stopping.
    if (!complete && out.end != upstream::End::Cancelled) {
      kep::log::printf("[proxy] mcp for machine {}: the tool server's answer ended early ({})", who,
                       out.end == upstream::End::Idle ? "silent for " + text::duration(cfg_.mcp_idle_timeout)
                                                      : out.detail.empty() ? "stopped" : out.detail);
    }
    return;
  }
  // An upstream refusal becomes a 502 rather than a 401 or 403, which the machine's client would
  // read as its own sign-in failing.
  if (sink->refused_ || sink->status_ == 401) {
    return refuse(reply, who, "mcp", 502, fmt::format("Linear's tool server refused the kep app's token (HTTP {})", sink->status_));
  }
  switch (out.end) {
    case upstream::End::Cancelled:
      if (stopping) return refuse(reply, who, "mcp", 503, "the relay is stopping");
      return;  // the machine left
    case upstream::End::Idle:
      return refuse(reply, who, "mcp", 504,
                    fmt::format("Linear's tool server did not answer within {}", text::duration(cfg_.mcp_idle_timeout)));
    default:
      // Reached for a failure before any head, and for a stop when the stream could not be opened;
      // an empty detail reads "no answer".
      return refuse(reply, who, "mcp", 502, "Linear's tool server could not be reached: " + (out.detail.empty() ? "no answer" : out.detail));
  }
}

}  // namespace kep::relayd::service
