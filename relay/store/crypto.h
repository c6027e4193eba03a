#pragma once

#include <string>
#include <string_view>

#include "kep/base/error.h"

// The relay's few cryptographic needs, over OpenSSL: random tokens, hashes, HMAC and the
// authenticated encryption of the Linear tokens it keeps.
namespace kep::relayd::crypto {

// n random bytes from the system's generator, as lower-case hex (2n characters).
std::string randomHex(std::size_t n);
// A random index below `bound` (no modulo bias).
std::size_t randomBelow(std::size_t bound);
std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// RFC 7636's S256: base64url(SHA-256(verifier)) without padding.
std::string pkceChallenge(std::string_view verifier);
// Equal contents, compared in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with a 32-byte key. The sealed text is "v1:" + base64(nonce | ciphertext | tag);
// `context` is bound in as associated data, so a token sealed for one organization does not
// open as another's.
class Sealer {
 public:
  // Reads the key file, or creates it (mode 0600, its folder 0700) with a new random key when it
  // does not exist. The file holds the key as 64 hex digits.
  static Result<Sealer> fromKeyFile(const std::string& path);
  static Result<Sealer> fromKey(std::string_view raw32);

  Result<std::string> seal(std::string_view plain, std::string_view context) const;
  Result<std::string> open(std::string_view sealed, std::string_view context) const;
  // A key derived for another purpose (HMAC of the label): PKCE verifiers, CSRF tokens.
  std::string derive(std::string_view label, std::string_view data) const;

 private:
  std::string key_;
};

}  // namespace kep::relayd::crypto
