#include "relay/server/http.h"

#include <strings.h>

namespace kep::relayd::server {

struct Responder::State {
  State(Send s, Open o) : send(std::move(s)), open(std::move(o)) {}
  ~State() {
    if (!done.exchange(true)) {
      send(Response::text(500, "{\"error\": \"the relay dropped this request\"}", "application/json"));
    }
  }
  Send send;
  Open open;
  std::atomic<bool> done{false};
};

Responder::Responder(Send send, Open open) : state_(std::make_shared<State>(std::move(send), std::move(open))) {}

void Responder::operator()(Response r) const {
  if (state_->done.exchange(true)) return;
  state_->send(std::move(r));
}

std::shared_ptr<BodyStream> Responder::stream(Response head) const {
  if (!state_->open || state_->done.exchange(true)) return nullptr;
  return state_->open(std::move(head));
}

bool Responder::answered() const { return state_->done.load(); }

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  }
  return {};
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (auto& [k, v] : parseForm(query)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = percentDecode(part.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace kep::relayd::server
