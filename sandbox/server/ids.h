#pragma once

#include <string>
#include <string_view>

namespace kep::sandbox::server {

// A random version-4 UUID text, the shape Linear gives its ids.
std::string newUUID();

// A random secret of `bytes` random bytes, hex encoded: machine tokens, device codes,
// webhook secrets.
std::string newSecret(std::size_t bytes);

// A short code a person can type: "ABCD-EFGH" (no look-alike letters).
std::string newUserCode();

// SHA-256 of the text, lower-case hex. Tokens are kept only as this digest, so a state file
// that leaks gives nobody a working token.
std::string sha256Hex(std::string_view data);

// HMAC-SHA256 of the message under the key, lower-case hex (GitHub's webhook signature).
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Compares two texts in time that depends only on their lengths, never on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kep::sandbox::server
