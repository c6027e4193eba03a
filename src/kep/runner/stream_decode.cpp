// A decoder for the agent's stream lines that reads only the members the runner needs.
//
// Most of a long run's output is tool results nobody reads, so the whole line is validated
// but nothing is built from it except the event type and the content items' type, text and
// name; a tool input is kept as the raw JSON text it arrived as. Strings are scanned eight
// bytes at a time. Lenient where a typed JSON decoder is lenient: invalid UTF-8 and lone
// surrogate escapes read as U+FFFD; strict otherwise (RFC 8259 grammar, no trailing data).

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kep/base/text.h"
#include "kep/runner/json_text.h"
#include "kep/runner/stream.h"

namespace kep::runner {

namespace {

// The offset of the first byte in [p, end) that ends or interrupts a plain run of string
// text ('"', '\\' or a control byte), or end - p when there is none. Sixteen bytes at a
// time where SSE2 is there, eight otherwise.
size_t plainRun(const char* p, const char* end) {
  const char* s = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (end - s >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return static_cast<size_t>(s - p) + static_cast<size_t>(__builtin_ctz(mask));
    s += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  while (end - s >= 8) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    uint64_t q = v ^ (kOnes * '"');
    uint64_t b = v ^ (kOnes * '\\');
    // Exact in its lowest flagged byte, which is all that is used.
    uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((v - kOnes * 0x20) & ~v);
    hit &= kHighs;
    if (hit != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return static_cast<size_t>(s - p) + static_cast<size_t>(__builtin_ctzll(hit) / 8);
      } else {
        break;
      }
    }
    s += 8;
  }
  while (s < end) {
    auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++s;
  }
  return static_cast<size_t>(s - p);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s (already validated by the scanner).
uint32_t hex4(const char* s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<uint32_t>(hexValue(s[i]));
  return v;
}

// The text of a validated string body (between its quotes).
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t esc = raw.find('\\', i);
    if (esc == std::string_view::npos) esc = raw.size();
    out.append(raw.substr(i, esc - i));
    if (esc >= raw.size()) break;
    char c = raw[esc + 1];
    i = esc + 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4(raw.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
          uint32_t lo = hex4(raw.data() + i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
        text::appendUTF8(out, static_cast<char32_t>(cp));
        break;
      }
      default: out += c; break;  // '"', '\\', '/'
    }
  }
  return out;
}

class Decoder {
 public:
  explicit Decoder(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool event(StreamEvent& ev) {
    ws();
    if (literal("null")) return finish();
    if (!at('{')) return false;
    bool ok = object([&](std::string_view key) {
      if (key == "type") return stringField(ev.Type);
      if (key == "message") return message(ev);
      return skipValue();
    });
    return ok && finish();
  }

 private:
  bool finish() {
    ws();
    return p_ == end_;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // The escape at q (a backslash): its length, or 0 when it is not a valid escape.
  size_t escapeLength(const char* q) const {
    if (end_ - q < 2) return 0;
    char e = q[1];
    if (e == 'u') {
      if (end_ - q < 6) return 0;
      for (int k = 2; k < 6; ++k) {
        if (hexValue(q[k]) < 0) return 0;
      }
      return 6;
    }
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') return 2;
    return 0;
  }

  // At the opening quote; leaves p_ after the closing one and raw as the body. Text full of
  // escapes (source code: a newline every few dozen bytes) is the common case, so each
  // block's bit mask is walked escape by escape instead of being loaded again.
  bool scanString(std::string_view& raw, bool& escaped) {
    const char* start = ++p_;
    const char* s = p_;
    escaped = false;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i ctl = _mm_set1_epi8(0x1F);
    while (end_ - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                 _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      const char* next_block = s + 16;
      while (mask != 0) {
        const char* q = s + __builtin_ctz(mask);
        if (*q == '"') {
          raw = std::string_view(start, static_cast<size_t>(q - start));
          p_ = q + 1;
          return true;
        }
        if (*q != '\\') return false;  // a raw control byte
        size_t len = escapeLength(q);
        if (len == 0) return false;
        escaped = true;
        const char* after = q + len;
        if (after >= next_block) {
          next_block = after;
          break;
        }
        mask &= ~0u << static_cast<unsigned>(after - s);
      }
      s = next_block;
    }
#endif
    for (;;) {
      s += plainRun(s, end_);
      if (s >= end_) return false;
      if (*s == '"') {
        raw = std::string_view(start, static_cast<size_t>(s - start));
        p_ = s + 1;
        return true;
      }
      if (*s != '\\') return false;
      size_t len = escapeLength(s);
      if (len == 0) return false;
      escaped = true;
      s += len;
    }
  }

  bool string(std::string& out) {
    std::string_view raw;
    bool escaped = false;
    if (!scanString(raw, escaped)) return false;
    out = escaped ? unescape(raw) : std::string(raw);
    if (!text::validUTF8(out)) out = toValidUTF8(out);
    return true;
  }

  // A member read as text: a string, or null for empty; any other type fails the line.
  bool stringField(std::string& out) {
    if (at('"')) return string(out);
    if (literal("null")) {
      out.clear();
      return true;
    }
    return false;
  }

  bool number() {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (at('.')) {
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    return p_ > start;
  }

  bool skipValue() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return scanString(raw, escaped);
      }
      case '{':
        return object([&](std::string_view) { return skipValue(); });
      case '[':
        return array([&] { return skipValue(); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // At '{': calls member(key) with p_ at each member's value.
  template <class F>
  bool object(F&& member) {
    ++p_;
    if (++depth_ > kMaxJSONDepth) return false;
    ws();
    if (at('}')) {
      ++p_;
      --depth_;
      return true;
    }
    std::string key_buf;
    for (;;) {
      ws();
      if (!at('"')) return false;
      std::string_view key;
      bool escaped = false;
      if (!scanString(key, escaped)) return false;
      if (escaped) {
        key_buf = unescape(key);
        key = key_buf;
      }
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      if (!member(key)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // At '[': calls element() with p_ at each element.
  template <class F>
  bool array(F&& element) {
    ++p_;
    if (++depth_ > kMaxJSONDepth) return false;
    ws();
    if (at(']')) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      ws();
      if (!element()) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool message(StreamEvent& ev) {
    if (literal("null")) {
      ev.Content.clear();
      return true;
    }
    if (!at('{')) return false;
    return object([&](std::string_view key) {
      if (key != "content") return skipValue();
      ev.Content.clear();
      if (literal("null")) return true;
      if (!at('[')) return false;
      return array([&] {
        ContentItem item;
        if (literal("null")) {
          ev.Content.push_back(std::move(item));
          return true;
        }
        if (!at('{')) return false;
        bool ok = object([&](std::string_view k) {
          if (k == "type") return stringField(item.Type);
          if (k == "text") return stringField(item.Text);
          if (k == "name") return stringField(item.Name);
          if (k == "input") {
            const char* start = p_;
            if (!skipValue()) return false;
            item.Input.assign(start, static_cast<size_t>(p_ - start));
            return true;
          }
          return skipValue();
        });
        if (ok) ev.Content.push_back(std::move(item));
        return ok;
      });
    });
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<StreamEvent> decodeStreamLine(std::string_view line) {
  StreamEvent ev;
  Decoder d(line);
  if (!d.event(ev)) return std::nullopt;
  return ev;
}

}  // namespace kep::runner
