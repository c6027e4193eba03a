#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/env_file.h"

namespace kep::relayd::config {

// Everything the relay is told: read once at start, read-only afterwards.
struct Config {
  std::string public_url;  // without a trailing slash
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 7870;
  std::string data_dir;
  std::string sqlite_path;  // from KEP_RELAY_DATABASE=sqlite:PATH (or the default)
  std::string postgres_url;  // from KEP_RELAY_DATABASE=postgres://…; then sqlite_path is empty
  std::string tls_cert, tls_key;
  std::string linear_client_id, linear_client_secret, linear_webhook_secret;
  std::string linear_url = "https://linear.app";
  std::string linear_api_url = "https://api.linear.app";
  std::string linear_mcp_url = "https://mcp.linear.app/mcp";
  Duration poll_hold = std::chrono::seconds(25);
  Duration lease_ttl = std::chrono::hours(24);
  std::string planned_status = "Planned";
  std::string secret_key_file;
  Duration header_timeout = std::chrono::seconds(30);
  std::string metrics_allow = "127.0.0.0/8,::1";  // checked by load() with parseAddressRanges
  // A machine token not used this long stops working (its machine must sign in again).
  Duration machine_token_ttl = std::chrono::days(90);

  // Not settings: fixed behaviour, here so tests can shorten them.
  Duration idle_timeout = std::chrono::seconds(75);  // a kept-alive connection with no request
  Duration shutdown_grace = std::chrono::seconds(5);
  Duration device_ttl = std::chrono::minutes(15);
  int device_interval_seconds = 5;
  Duration reconcile_every = std::chrono::minutes(5);  // agent sessions checked against events
  Duration linear_proxy_timeout = std::chrono::seconds(30);  // a machine's GraphQL call to Linear, whole
  Duration mcp_idle_timeout = std::chrono::minutes(5);  // a tool server answer with nothing new this long ends
  int io_threads = 2;
  int workers = 4;

  bool https() const { return public_url.rfind("https://", 0) == 0; }
  bool tls() const { return !tls_cert.empty(); }
};

// One entry of an address list: an address and how many of its leading bits must match.
// IPv4 addresses are kept as IPv4-mapped IPv6 ones, so one comparison serves both.
struct AddressRange {
  std::array<std::uint8_t, 16> address{};
  int prefix = 128;
};
// "127.0.0.0/8,::1,10.1.2.3": comma-separated addresses or CIDR ranges, spaces allowed around
// the commas. On a bad entry: none, and `bad` names it.
std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view list, std::string* bad = nullptr);
// Whether the address (as the server reports peers: "127.0.0.1", "::1", "::ffff:10.0.0.1")
// is in one of the ranges. An address that does not parse is in none.
bool inRanges(const std::vector<AddressRange>& ranges, std::string_view address);

// Where a setting's value is looked up: the environment first (non-empty), then the file.
using Lookup = std::function<std::optional<std::string>(const std::string& key)>;
Lookup environmentLookup();

// Which settings a command needs: `serve` everything, `admin` only where the database is.
enum class Need { Serve, Database };

// Reads and checks every setting; each problem is one line of the error list ("KEP_RELAY_POLL_HOLD:
// \"abc\" is not a duration (like 25s, 5m or 24h)"), none of them echoing a secret's value.
std::expected<Config, std::vector<std::string>> load(const Lookup& env, const envfile::Map& file, Need need);

// "25s", "1m30s", "24h", "500ms"; a plain number is seconds. Positive only.
std::optional<Duration> parseDuration(std::string_view s);

}  // namespace kep::relayd::config
