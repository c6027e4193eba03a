#include "kep/base/http.h"

#include "kep/base/curl_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "kep/base/text.h"

namespace kep::http {

namespace {

// Only called once Do has loaded the library successfully.
const CurlAPI& capi() { return **curl(); }

// Transfers are driven through a multi handle so that a cancel can wake the wait at once
// (curl_multi_wakeup) instead of waiting for libcurl's next progress tick, which comes only
// about once a second on an idle long poll. Each pooled slot keeps its multi handle, whose
// connection cache is what lets the next request reuse the connection.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

constexpr size_t kMaxIdleSlots = 4;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Everything one transfer's callbacks touch.
struct Transfer {
  size_t max_body = 0;
  bool too_large = false;
  int status = 0;
  std::string status_line;
  std::string body;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body.append(data, len);
  return len;
}

// Picks the status line out of the header stream. A new "HTTP/" line (after an interim 1xx
// answer) starts over, so the final answer's line wins.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (text::startsWith(line, "HTTP/")) {
    line = text::trim(line);
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : text::trim(line.substr(sp + 1));
    auto code = text::parseInt(rest.substr(0, std::min<size_t>(3, rest.size())));
    t->status = code ? static_cast<int>(*code) : 0;
    std::string_view reason = rest.size() > 3 ? text::trim(rest.substr(3)) : std::string_view();
    // HTTP/2 carries no reason phrase: supply the usual one so callers always see "502 Bad Gateway".
    t->status_line = std::string(rest.substr(0, std::min<size_t>(3, rest.size())));
    std::string_view phrase = reason.empty() ? std::string_view(reasonPhrase(t->status)) : reason;
    if (!phrase.empty()) t->status_line += " " + std::string(phrase);
    t->body.clear();
  }
  return len;
}

// "Post" for POST, the way Go names a request's method in its transport errors.
std::string methodWord(std::string_view method) {
  std::string m = text::lower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

bool hasHeader(const Request& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return text::lower(h.first) == text::lower(name); });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { capi().slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = capi().slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct Client::Pool {
  std::mutex mu;
  std::vector<Slot> idle;

  ~Pool() {
    for (auto& s : idle) close(s);
  }

  static void close(Slot& s) {
    if (s.easy) capi().easy_cleanup(s.easy);
    if (s.multi) capi().multi_cleanup(s.multi);
    s = Slot{};
  }

  Slot take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s{capi().multi_init(), capi().easy_init()};
    if (!s.multi || !s.easy) close(s);
    return s;
  }

  void give(Slot s) {
    capi().easy_reset(s.easy);
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) {
      idle.push_back(s);
      return;
    }
    close(s);
  }
};

Client::Client(Duration timeout, size_t max_body)
    : timeout_(timeout), max_body_(max_body), pool_(std::make_shared<Pool>()) {}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  // A password in the URL (http://user:pw@host) never reaches an error message.
  const std::string where = fmt::format("{} {}", methodWord(req.method), text::quote(text::redactURL(req.url)));
  if (auto e = ctx.err()) return fail(wrap(*e, "{}", where));
  if (auto loaded = curl(); !loaded) return fail(wrap(loaded.error(), "{}", where));

  // The tighter of our own limit and the context's deadline bounds the whole transfer.
  Duration limit = timeout_;
  bool context_bound = false;
  if (auto left = ctx.remaining()) {
    // The deadline's timer may not have ended the context yet; a request must not go out
    // after its deadline all the same.
    if (*left <= Duration::zero()) return fail(wrap(ErrDeadlineExceeded, "{}", where));
    if (*left <= limit) {
      limit = *left;
      context_bound = true;
    }
  }
  // Rounded up: a transfer cut short of its deadline would let the next call start with a
  // millisecond left and reach the server.
  auto limit_ms = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count());

  Slot slot = pool_->take();
  if (!slot.easy) return failf("{}: cannot start an HTTP transfer", where);

  Transfer t;
  t.max_body = max_body_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  bool ok = true;
  for (const auto& [name, value] : req.headers) ok = ok && headers.add(name + ": " + value);
  // Say nothing the caller did not ask for: no default Accept, no Expect: 100-continue, and
  // no form Content-Type on a body whose type the caller left unset.
  ok = ok && (hasHeader(req, "Accept") || headers.add("Accept:"));
  ok = ok && headers.add("Expect:");
  if (req.body && !hasHeader(req, "Content-Type")) ok = ok && headers.add("Content-Type:");
  if (!ok) {
    pool_->give(slot);
    return failf("{}: out of memory", where);
  }

  CURL* h = slot.easy;
  capi().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  capi().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  capi().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  capi().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  capi().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
  capi().easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  capi().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  capi().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  capi().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  capi().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  capi().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.body) {
    capi().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    capi().easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") capi().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    capi().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    capi().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode code = CURLE_OK;
  std::atomic<bool> cancelled{false};
  bool multi_failed = false;
  capi().multi_add_handle(slot.multi, h);
  {
    CURLM* multi = slot.multi;
    // Destroyed before the slot goes back to the pool: the callback never sees a reused handle.
    auto reg = ctx.onCancel([&cancelled, multi] {
      cancelled.store(true);
      capi().multi_wakeup(multi);
    });
    for (;;) {
      int running = 0;
      if (capi().multi_perform(slot.multi, &running) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      if (running == 0 || cancelled.load()) break;
      if (capi().multi_poll(slot.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      if (cancelled.load()) break;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = capi().multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (!finished && !multi_failed && !cancelled.load()) multi_failed = true;
  }
  capi().multi_remove_handle(slot.multi, h);
  // The option points at our stack; clear it before the handle rests in the pool.
  capi().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  capi().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(capi().easy_strerror(code));
  pool_->give(slot);

  if (cancelled.load()) {
    auto e = ctx.err();
    return fail(wrap(e ? *e : ErrCanceled, "{}", where));
  }
  if (multi_failed) return failf("{}: the HTTP transfer failed", where);
  if (t.too_large) return failf("{}: response body larger than {} bytes", where, max_body_);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (context_bound) return fail(wrap(ErrDeadlineExceeded, "{}", where));
    return failf("{}: no complete answer within {}", where, text::duration(timeout_));
  }
  if (code != CURLE_OK) return failf("{}: {}", where, detail);
  return Response{t.status, std::move(t.status_line), std::move(t.body)};
}

void GlobalInit() {
  (void)curl();
}

}  // namespace kep::http
