/*
 * Runs one HTTP transfer through libcurl's multi interface on the calling thread, feeding the
 * answer's head and body to a Sink as they arrive. A process-wide Pool hands out multi and easy
 * handle pairs and keeps up to eight idle ones, so later transfers can reuse their connections.
 * transfer() builds the header list and options, then loops over curl_multi_perform and
 * curl_multi_poll. Each pass checks the context, the total deadline, the sink's full() for
 * pausing, and the idle clock that the callbacks keep in Transfer. A Waker lets another thread
 * interrupt the poll. The handle goes back to the pool only after options pointing into the
 * transfer's stack frame are cleared.
 */
#include "relay/service/proxy_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "kep/base/text.h"

namespace kep::relayd::service::upstream {

namespace {

// A multi handle with its easy handle: the multi handle's connection cache is what lets the
// next transfer to Linear reuse the connection (and its TLS session).
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class Pool {
 public:
  // Closes only the slots resting in the pool.
  ~Pool() {
    for (auto& s : idle_) close(s);
  }
  static void close(Slot& s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
    // Reset so a closed slot reads as empty: take() returns such a slot when init failed, and
    // transfer() checks easy for it.
    s = Slot{};
  }
  // Idle slots are reused last-in first-out; new handles are created outside the lock.
  Slot take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    Slot s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) close(s);
    return s;
  }
  void closeIdle() {
    std::vector<Slot> idle;
    {
      std::lock_guard lock(mu_);
      // Swapped out under the lock and closed outside it, so cleanup does not hold up other
      // threads' take() or give().
      idle.swap(idle_);
    }
    for (auto& s : idle) close(s);
  }
  void give(Slot s) {
    // Options are reset before reuse; past kMaxIdle resting slots, the slot is closed instead.
    curl_easy_reset(s.easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(s);
      return;
    }
    close(s);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<Slot> idle_;
};

Pool& pool() {
  static Pool p;
  return p;
}

// What one transfer's callbacks share with its loop.
struct Transfer {
  Sink* sink = nullptr;
  int status = 0;
  std::vector<server::Header> headers;
  bool head_done = false;
  bool stopped = false;
  // The idle clock: every header or body callback moves it forward.
  Clock::time_point last = Clock::now();
};

// Called once per header line, line ending included; returning anything but len makes libcurl
// abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  t->last = Clock::now();
  if (text::startsWith(line, "HTTP/")) {
    // A new status line (after an interim 1xx answer) starts the head over.
    t->headers.clear();
    line = text::trim(line);
    const auto sp = line.find(' ');
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : text::trim(line.substr(sp + 1));
    // The code is the first three characters after the version: "HTTP/1.1 200 OK" gives 200 and
    // "HTTP/2 404" gives 404; anything unparsable gives 0.
    auto code = text::parseInt(rest.substr(0, std::min<std::size_t>(3, rest.size())));
    t->status = code ? static_cast<int>(*code) : 0;
    return len;
  }
  line = text::trim(line);
  // The blank line ends a head; only a final head reaches the sink.
  if (line.empty()) {
    if (t->status < 200) return len;  // the end of an interim answer
    t->head_done = true;
    if (!t->sink->head(t->status, std::move(t->headers))) {
      t->stopped = true;
      // Zero makes libcurl fail the transfer; stopped lets transfer() report Stopped instead of
      // Failed.
      return 0;
    }
    return len;
  }
  const auto colon = line.find(':');
  // Lines with no name before a colon are skipped.
  if (colon == std::string_view::npos || colon == 0) return len;
  t->headers.push_back({std::string(text::trim(line.substr(0, colon))), std::string(text::trim(line.substr(colon + 1)))});
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last = Clock::now();
  if (!t->sink->body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  return len;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Rounded up and never negative, so a 1.2 ms gap gives 2 ms and the poll does not wake just short
// of the limit.
long millisUntil(Clock::time_point t, Clock::time_point now) {
  return static_cast<long>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(t - now).count()));
}

}  // namespace

struct Waker::State {
  std::mutex mu;
  CURLM* multi = nullptr;  // while a transfer runs
};

Waker::Waker() : state(std::make_shared<State>()) {}

// Under the lock, so it cannot race transfer() clearing multi before the slot returns to the pool.
void Waker::wake() const {
  std::lock_guard lock(state->mu);
  if (state->multi) curl_multi_wakeup(state->multi);
}

void closeIdle() { pool().closeIdle(); }

void globalInit() {
  static std::once_flag once;
  // Concurrent first calls wait for the single init.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outcome transfer(const Context& ctx, const Request& req, const Limits& limits, Sink& sink, const Waker& waker) {
  globalInit();
  Slot slot = pool().take();
  if (!slot.easy) return Outcome{End::Failed, "cannot start an HTTP transfer"};

  HeaderList headers;
  bool ok = true;
  // ok short-circuits, so no append is tried after the first one fails.
  for (const auto& h : req.headers) ok = ok && headers.add(h.name + ": " + h.value);
  // Nothing the caller did not ask for: no Accept of libcurl's, no Expect: 100-continue.
  ok = ok && headers.add("Expect:");
  // An empty Accept: removes libcurl's default only when the caller sent none.
  if (std::none_of(req.headers.begin(), req.headers.end(), [](const server::Header& h) { return text::lower(h.name) == "accept"; })) {
    ok = ok && headers.add("Accept:");
  }
  if (!ok) {
    pool().give(slot);
    return Outcome{End::Failed, "out of memory"};
  }

  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = slot.easy;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // No signals are used, since transfers run on many threads; only http and https are allowed,
  // redirects are not followed, and connecting gets 10 seconds whatever the limits.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // GET sends no body even if one was given; any other method with a body posts it under its own
  // name. POSTFIELDS does not copy, so req.body must outlive the transfer.
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const auto start = Clock::now();
  const bool has_total = limits.total > Duration::zero();
  const bool has_idle = limits.idle > Duration::zero();
  // Used only behind has_total.
  const auto deadline = start + limits.total;
  t.last = start;

  Outcome out;
  bool finished = false, paused = false;
  CURLcode code = CURLE_OK;
  curl_multi_add_handle(slot.multi, h);
  {
    std::lock_guard lock(waker.state->mu);
    // Published so a wake() from another thread interrupts this transfer's curl_multi_poll.
    waker.state->multi = slot.multi;
  }
  {
    // A cancelled context wakes the poll, so the cancel is seen at once rather than after up to a
    // second.
    auto reg = ctx.onCancel([&waker] { waker.wake(); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        out = Outcome{End::Failed, "the HTTP transfer failed"};
        break;
      }
      // Zero running means libcurl finished the transfer, by success, by failure, or by a callback
      // returning short.
      if (running == 0) {
        finished = true;
        break;
      }
      if (ctx.done()) {
        out.end = End::Cancelled;
        break;
      }
      const auto now = Clock::now();
      if (has_total && now >= deadline) {
        out.end = End::TimedOut;
        break;
      }
      // A consumer that cannot keep up holds the transfer; its slowness is not the upstream's.
      const bool full = sink.full();
      if (full != paused) {
        curl_easy_pause(h, full ? CURLPAUSE_RECV : CURLPAUSE_CONT);
        paused = full;
        if (!paused) continue;  // resuming may have delivered held bytes: look again now
      }
      // While paused, the idle clock is held at now, so waiting for the consumer never counts as
      // upstream silence.
      if (paused) t.last = now;
      if (has_idle && now - t.last >= limits.idle) {
        out.end = End::Idle;
        break;
      }
      // Waits at most a second and no longer than the nearest limit, but at least 1 ms.
      long wait = 1000;
      if (has_total) wait = std::min(wait, millisUntil(deadline, now));
      if (has_idle) wait = std::min(wait, millisUntil(t.last + limits.idle, now));
      if (curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(std::max(1L, wait)), nullptr) != CURLM_OK) {
        out = Outcome{End::Failed, "the HTTP transfer failed"};
        break;
      }
    }
    int left = 0;
    // The transfer's result code is only available from its done message.
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  {
    std::lock_guard lock(waker.state->mu);
    waker.state->multi = nullptr;
  }
  curl_multi_remove_handle(slot.multi, h);
  // Both point at this frame; cleared before the handle rests in the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // errbuf holds libcurl's specific wording when set; otherwise the generic text for the code is
  // used.
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  pool().give(slot);

  // An exit by cancel, timeout, idle or poll failure keeps its own outcome, even if a callback
  // also stopped.
  if (!finished) return out;
  // A sink's stop takes precedence over the write error libcurl reported for it.
  if (t.stopped) return Outcome{End::Stopped, ""};
  if (code == CURLE_OK) return Outcome{End::Complete, ""};
  return Outcome{End::Failed, text::oneLine(detail)};
}

}  // namespace kep::relayd::service::upstream
