#include "relay/store/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::relayd::crypto {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::string> unbase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  std::size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr std::size_t kNonce = 12, kTag = 16;

}  // namespace

std::string randomHex(std::size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) std::abort();
  return hex(bytes(buf), n);
}

std::size_t randomBelow(std::size_t bound) {
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    if (v < limit) return static_cast<std::size_t>(v % bound);
  }
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(bytes(data), data.size(), md);
  return hex(md, sizeof md);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len);
  return hex(md, len);
}

std::string pkceChallenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(bytes(verifier), verifier.size(), md);
  std::string b = base64(md, sizeof md);
  for (char& c : b) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Sealer> Sealer::fromKey(std::string_view raw32) {
  if (raw32.size() != 32) return failf("the secret key must be 32 bytes");
  Sealer s;
  s.key_ = std::string(raw32);
  return s;
}

Result<Sealer> Sealer::fromKeyFile(const std::string& path) {
  auto data = fs::readFile(path, 4096);
  if (!data) {
    if (!is(data.error(), fs::ErrNotExist)) return fail(wrap(data.error(), "reading the secret key"));
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto r = fs::mkdirAll(path.substr(0, slash), 0700); !r) return fail(wrap(r.error(), "creating the secret key"));
    }
    // O_EXCL: two instances starting at once must not each write their own key.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return fromKeyFile(path);
      return failf("creating the secret key {}: {}", text::quote(path), std::strerror(errno));
    }
    std::string key = randomHex(32) + "\n";
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return failf("writing the secret key {}", text::quote(path));
    }
    data = key;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return failf("the secret key {} may be read by others (mode {:o}): chmod 600 it", text::quote(path), st.st_mode & 0777);
  }
  auto raw = unhex(text::trim(*data));
  if (!raw || raw->size() != 32) return failf("the secret key {} does not hold 64 hex digits", text::quote(path));
  return fromKey(*raw);
}

Result<std::string> Sealer::seal(std::string_view plain, std::string_view context) const {
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, kNonce) != 1) return failf("no random bytes for encryption");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + kNonce, o);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(context), static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) == 1;
  if (!ok) return failf("encrypting a token failed");
  return "v1:" + base64(o, out.size());
}

Result<std::string> Sealer::open(std::string_view sealed, std::string_view context) const {
  if (!text::startsWith(sealed, "v1:")) return failf("a stored token is not in a known format");
  auto raw = unbase64(sealed.substr(3));
  if (!raw || raw->size() < kNonce + kTag) return failf("a stored token is damaged");
  const auto* p = bytes(*raw);
  const std::size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char tag[kTag];
  std::copy(p + kNonce + n, p + kNonce + n + kTag, tag);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), p) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(context), static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, p + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return failf("a stored token does not open with this secret key");
  return plain;
}

std::string Sealer::derive(std::string_view label, std::string_view data) const {
  return hmacSha256Hex(key_, std::string(label) + ":" + std::string(data));
}

}  // namespace kep::relayd::crypto
