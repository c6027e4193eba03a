/*
 * Builds the relay's Config from the process environment, read through a Lookup, and an env-file
 * map; a non-empty environment value takes precedence over the file. load first settles storage:
 * the data folder, the database and the secret key file. For any need other than Serve it returns
 * at that point; for Serve it goes on to the public URL, listen address, TLS pair, Linear secrets,
 * durations and limits. Readers collect problem lines instead of stopping, so one failed load
 * reports every bad setting together. Address parsing and range matching store IPv4 in IPv6-mapped
 * form so that both families compare as 16 bytes.
 */
#include "relay/config/settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::relayd::config {
namespace {

// Holds references to load's locals and must not outlive them; every reader appends to the same
// problems list.
struct Reader {
  const Lookup& env;
  const envfile::Map& file;
  std::vector<std::string>& problems;

  std::string get(const std::string& key) const {
    // An empty environment value counts as unset and falls back to the file. A file value is
    // returned even when empty.
    if (auto v = env(key); v && !v->empty()) return *v;
    if (auto it = file.find(key); it != file.end()) return it->second;
    return {};
  }
  void problem(std::string line) const { problems.push_back(std::move(line)); }
};

// An http(s) base URL without query or fragment; trailing slashes removed.
std::optional<std::string> baseURL(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string_view rest;
  if (text::startsWith(s, "https://")) {
    rest = std::string_view(s).substr(8);
  } else if (text::startsWith(s, "http://")) {
    rest = std::string_view(s).substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return std::nullopt;
  for (char c : rest) {
    // Rejects a query, fragment, user info, whitespace, control bytes, quotes, angle brackets,
    // backslash and DEL anywhere after the scheme; a path is still allowed.
    if (c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' ||
        c == '\\' || c == 0x7f) {
      return std::nullopt;
    }
  }
  return s;
}

// An empty value is a problem only when required. Otherwise `out` keeps its default.
void readURL(const Reader& r, const char* key, std::string& out, bool required) {
  std::string v = r.get(key);
  if (v.empty()) {
    if (required) r.problem(fmt::format("{} is required (the base URL people, Linear and GitHub reach the relay at)", key));
    return;
  }
  auto url = baseURL(v);
  if (!url) {
    // The bad value goes through redactURL before it is quoted into the message.
    r.problem(fmt::format("{}: {} is not an http:// or https:// URL without a query", key, text::quote(text::redactURL(v))));
    return;
  }
  out = *url;
}

// An unset key leaves `out` at its default.
void readDuration(const Reader& r, const char* key, Duration& out) {
  std::string v = r.get(key);
  if (v.empty()) return;
  auto d = parseDuration(v);
  if (!d) {
    r.problem(fmt::format("{}: {} is not a duration (like 25s, 5m or 24h)", key, text::quote(v)));
    return;
  }
  out = *d;
}

// Overwrites `out` even with an empty value.
void readSecret(const Reader& r, const char* key, std::string& out, bool required) {
  out = r.get(key);
  if (out.empty() && required) r.problem(fmt::format("{} is required (from the Linear application's settings)", key));
}

// Accepts "host:port" with exactly one colon, or "[address]:port". For example "[::1]:7870" yields
// host "::1", while "::1:7870" is refused because it has more than one colon.
void readListen(const Reader& r, Config& c) {
  std::string v = r.get("KEP_RELAY_LISTEN");
  if (v.empty()) return;
  std::string host;
  std::string_view port;
  if (v.front() == '[') {
    auto close = v.find("]:");
    if (close == std::string::npos) return r.problem(fmt::format("KEP_RELAY_LISTEN: {} is not [address]:port", text::quote(v)));
    host = v.substr(1, close - 1);
    port = std::string_view(v).substr(close + 2);
  } else {
    auto colon = v.rfind(':');
    if (colon == std::string::npos || v.find(':') != colon) {
      return r.problem(fmt::format("KEP_RELAY_LISTEN: {} is not address:port (like 127.0.0.1:7870)", text::quote(v)));
    }
    host = v.substr(0, colon);
    port = std::string_view(v).substr(colon + 1);
  }
  auto p = text::parseInt(port);
  // A leading sign is refused on top of the range check; port 0 passes.
  if (host.empty() || !p || *p < 0 || *p > 65535 || port.empty() || port.front() == '+' || port.front() == '-') {
    return r.problem(fmt::format("KEP_RELAY_LISTEN: {} is not address:port (like 127.0.0.1:7870)", text::quote(v)));
  }
  c.listen_host = host;
  c.listen_port = static_cast<std::uint16_t>(*p);
}

// XDG_STATE_HOME counts only if it is absolute; otherwise the home folder is used. With neither,
// the result is empty, and load reports that.
std::string defaultDataDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::join(xdg, "kep-relay");
  std::string home = fs::userHome();
  if (home.empty()) return {};
  return fs::join(home, ".local/state/kep-relay");
}

// Returns 16 bytes. IPv4 is stored as ::ffff:a.b.c.d, with bytes 10 and 11 set to 0xff and the
// address in the last four. Text longer than 45 characters is refused before inet_pton.
std::optional<std::array<std::uint8_t, 16>> parseAddress(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  const std::string z(s);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// True for the ::ffff:0:0/96 form, whether it came from IPv4 text or from IPv6 text written that
// way.
bool isMappedV4(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[static_cast<std::size_t>(i)] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

// Parses a comma-separated list. A single bad or empty entry, such as one left by a trailing
// comma, fails the whole list, and the trimmed entry is stored in *bad when bad is non-null.
std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view list, std::string* bad) {
  std::vector<AddressRange> out;
  for (const auto& part : text::split(list, ",")) {
    const std::string_view entry = text::trim(part);
    auto refuse = [&] {
      if (bad != nullptr) *bad = std::string(entry);
      return std::nullopt;
    };
    if (entry.empty()) return refuse();
    const auto slash = entry.find('/');
    auto addr = parseAddress(entry.substr(0, slash));
    if (!addr) return refuse();
    const bool v4 = isMappedV4(*addr) && entry.substr(0, slash).find(':') == std::string_view::npos;
    // Without a slash the prefix is 128, meaning exactly one address.
    AddressRange r{*addr, 128};
    if (slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      auto n = text::parseInt(bits);
      if (bits.empty() || bits.front() == '+' || bits.front() == '-' || !n || *n < 0 || *n > (v4 ? 32 : 128)) return refuse();
      r.prefix = static_cast<int>(*n) + (v4 ? 96 : 0);
    }
    out.push_back(r);
  }
  return out;
}

// Compares whole bytes while at least 8 prefix bits remain, then masks the leftover bits. IPv4 /20
// becomes 116: 14 whole bytes, then 4 bits of byte 14. An unparsable address matches nothing.
bool inRanges(const std::vector<AddressRange>& ranges, std::string_view address) {
  auto a = parseAddress(address);
  if (!a) return false;
  for (const auto& r : ranges) {
    int bits = r.prefix;
    std::size_t i = 0;
    bool match = true;
    for (; bits >= 8; bits -= 8, ++i) {
      if ((*a)[i] != r.address[i]) {
        match = false;
        break;
      }
    }
    if (match && bits > 0) {
      // The shift is done in int and the cast keeps its low byte: 4 leftover bits give 0xff0,
      // which becomes 0xf0.
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
      match = ((*a)[i] & mask) == (r.address[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

// An unset variable gives nullopt. A set but empty one gives "", which Reader::get then treats as
// unset.
Lookup environmentLookup() {
  return [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// A bare integer means seconds, from 1 up to ten 365-day years. Anything else is a run of
// number-unit pairs summed in nanoseconds: "1m30s" gives 60e9 + 30e9 = 90e9.
std::optional<Duration> parseDuration(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  if (auto plain = text::parseInt(s)) {
    // Refuses "0" and "+5".
    if (*plain <= 0 || *plain > 10LL * 365 * 24 * 3600 || s.front() == '+') return std::nullopt;
    return std::chrono::seconds(*plain);
  }
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // Each pair must begin with a digit or dot, so "s5" is refused.
    if (i == 0) return std::nullopt;
    std::string number(s.substr(0, i));
    // Refuses a number with two dots or a lone dot; "1.5h" passes and gives 5400e9.
    if (number.find('.') != number.rfind('.') || number == ".") return std::nullopt;
    long double value = std::strtold(number.c_str(), nullptr);
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return std::nullopt;
    total += value * scale;
  }
  // The total must be at least 1ms: "0.5ms" is 500000 ns and is refused.
  if (total < 1e6L || total > 10.0L * 365 * 24 * 3600e9L) return std::nullopt;
  return Duration(static_cast<Duration::rep>(total));
}

std::expected<Config, std::vector<std::string>> load(const Lookup& env, const envfile::Map& file, Need need) {
  std::vector<std::string> problems;
  Reader r{env, file, problems};
  Config c;
  const bool serve = need == Need::Serve;

  c.data_dir = r.get("KEP_RELAY_DATA_DIR");
  // The default applies only when neither the environment nor the file names a folder.
  if (c.data_dir.empty()) c.data_dir = defaultDataDir();
  if (c.data_dir.empty()) {
    r.problem("KEP_RELAY_DATA_DIR is required here (no XDG_STATE_HOME and no home folder to default to)");
  } else {
    c.data_dir = fs::absolute(c.data_dir);
  }
  std::string db = r.get("KEP_RELAY_DATABASE");
  if (db.empty()) {
    // With no data folder, no database path is set; that problem was already reported above.
    if (!c.data_dir.empty()) c.sqlite_path = fs::join(c.data_dir, "relay.sqlite");
  } else if (text::startsWith(db, "sqlite:") && db.size() > 7) {
    c.sqlite_path = fs::absolute(db.substr(7));
  } else if (text::startsWith(db, "postgres://") || text::startsWith(db, "postgresql://")) {
    c.postgres_url = db;
  } else {
    // Not echoed: a mistyped database URL may carry a password.
    r.problem("KEP_RELAY_DATABASE: expected sqlite:PATH or a postgres:// URL");
  }
  c.secret_key_file = r.get("KEP_RELAY_SECRET_KEY_FILE");
  // Defaults to secret.key inside the data folder when one is known.
  if (c.secret_key_file.empty() && !c.data_dir.empty()) c.secret_key_file = fs::join(c.data_dir, "secret.key");
  if (!c.secret_key_file.empty()) c.secret_key_file = fs::absolute(c.secret_key_file);
  // Every need other than Serve stops here, with only the storage settings checked.
  if (!serve) {
    if (!problems.empty()) return std::unexpected(std::move(problems));
    return c;
  }

  readURL(r, "KEP_RELAY_PUBLIC_URL", c.public_url, true);
  readListen(r, c);
  c.tls_cert = r.get("KEP_RELAY_TLS_CERT");
  c.tls_key = r.get("KEP_RELAY_TLS_KEY");
  // Exactly one of the two being set is a problem. Existence is checked only when the pair is
  // consistent.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    r.problem("KEP_RELAY_TLS_CERT and KEP_RELAY_TLS_KEY go together: set both to serve HTTPS, or neither");
  } else {
    for (auto [key, path] : {std::pair{"KEP_RELAY_TLS_CERT", &c.tls_cert}, std::pair{"KEP_RELAY_TLS_KEY", &c.tls_key}}) {
      if (path->empty()) continue;
      *path = fs::absolute(*path);
      if (!fs::exists(*path)) r.problem(fmt::format("{}: {} does not exist", key, text::quote(*path)));
    }
  }
  readSecret(r, "LINEAR_CLIENT_ID", c.linear_client_id, true);
  readSecret(r, "LINEAR_CLIENT_SECRET", c.linear_client_secret, true);
  readSecret(r, "LINEAR_WEBHOOK_SECRET", c.linear_webhook_secret, true);
  readURL(r, "KEP_RELAY_LINEAR_URL", c.linear_url, false);
  readURL(r, "KEP_RELAY_LINEAR_API_URL", c.linear_api_url, false);
  {
    std::string mcp = r.get("KEP_RELAY_LINEAR_MCP_URL");
    if (!mcp.empty()) {
      if (auto u = baseURL(mcp)) c.linear_mcp_url = *u;
      else r.problem(fmt::format("KEP_RELAY_LINEAR_MCP_URL: {} is not an http:// or https:// URL", text::quote(mcp)));
    }
  }
  readDuration(r, "KEP_RELAY_POLL_HOLD", c.poll_hold);
  readDuration(r, "KEP_RELAY_LEASE_TTL", c.lease_ttl);
  readDuration(r, "KEP_RELAY_HEADER_TIMEOUT", c.header_timeout);
  // The limit applies to whatever poll_hold holds after reading, whether that came from the
  // settings or the default.
  if (c.poll_hold > std::chrono::minutes(10)) r.problem("KEP_RELAY_POLL_HOLD: at most 10m (kep gives up on a request after 60s)");
  if (std::string planned = r.get("KEP_RELAY_PLANNED_STATUS"); !planned.empty()) c.planned_status = planned;
  if (std::string days = r.get("KEP_RELAY_MACHINE_TOKEN_TTL"); !days.empty()) {
    auto n = text::parseInt(days);
    // Accepts whole days from 1 to 3650 and refuses a leading '+'.
    if (!n || *n <= 0 || *n > 3650 || days.front() == '+') {
      r.problem(fmt::format("KEP_RELAY_MACHINE_TOKEN_TTL: {} is not a number of days (1 to 3650)", text::quote(days)));
    } else {
      c.machine_token_ttl = std::chrono::days(*n);
    }
  }
  if (std::string allow = r.get("KEP_RELAY_METRICS_ALLOW"); !allow.empty()) {
    std::string bad;
    if (parseAddressRanges(allow, &bad)) {
      // The raw text is kept; parseAddressRanges here only validates it.
      c.metrics_allow = allow;
    } else {
      r.problem(fmt::format("KEP_RELAY_METRICS_ALLOW: {} is not an address or CIDR range (like 127.0.0.0/8 or ::1)",
                            text::quote(bad)));
    }
  }

  // Every problem from every reader comes back together.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return c;
}

}  // namespace kep::relayd::config
