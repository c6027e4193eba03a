#include "kep/base/text.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace kep::text {

namespace {

bool inRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Close to Go's unicode.IsPrint: graphic characters and the ASCII space; separators other
// than the space, format characters, private use and non-characters are not printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || inRange(r, 0x7F, 0x9F)) return false;
  if (r < 0x7F) return true;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || inRange(r, 0x2000, 0x200F) || inRange(r, 0x2028, 0x202F) ||
      inRange(r, 0x205F, 0x2064) || inRange(r, 0x2066, 0x206F) || r == 0x3000 || r == 0xFEFF ||
      inRange(r, 0xFFF9, 0xFFFB) || inRange(r, 0x600, 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x180E || inRange(r, 0xE000, 0xF8FF) || inRange(r, 0xFDD0, 0xFDEF) || (r & 0xFFFE) == 0xFFFE ||
      r >= 0xF0000 || inRange(r, 0xE0000, 0xE007F)) {
    return false;
  }
  return true;
}

void appendHex(std::string& out, unsigned long v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (i + need >= s.size()) return {kRuneError, 1};
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

namespace {

// The escaping shared by quote and the terminal-safe forms. quoted: surround with double
// quotes and escape them and backslashes; spaced: line breaks and tabs become one space.
std::string escape(std::string_view s, bool quoted, bool spaced) {
  std::string out;
  out.reserve(s.size() + 2);
  if (quoted) out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r == kRuneError && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += n;
    if (quoted && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      appendUTF8(out, r);
      continue;
    }
    if (spaced && (r == '\n' || r == '\r' || r == '\t')) {
      out += ' ';
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return escape(s, true, false); }

bool looksSecret(std::string_view name) {
  std::string up = upper(name);
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "PASS", "CREDENTIAL"}) {
    if (up.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redactURL(std::string_view s) {
  std::string out;
  size_t done = 0;
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at)) {
    size_t authority = at + 3;
    size_t end = s.find_first_of("/?#", authority);
    // The authority ends at the path; white space ends it too, for a URL inside longer text.
    size_t space = s.find_first_of(" \t\r\n", authority);
    if (end == std::string_view::npos || (space != std::string_view::npos && space < end)) end = space;
    if (end == std::string_view::npos) end = s.size();
    std::string_view host_part = s.substr(authority, end - authority);
    size_t atsign = host_part.rfind('@');
    if (atsign != std::string_view::npos) {
      size_t colon = host_part.substr(0, atsign).find(':');
      if (colon != std::string_view::npos) {
        out.append(s.substr(done, authority + colon + 1 - done));
        out.append("***");
        done = authority + atsign;
      }
    }
    at = end;
  }
  out.append(s.substr(done));
  return out;
}

namespace {

// Plain printable ASCII needs no escaping: the common case, and `status` prints thousands.
bool plainASCII(std::string_view s) {
  for (char ch : s) {
    if (ch < ' ' || ch > '~') return false;
  }
  return true;
}

}  // namespace

std::string printable(std::string_view s) { return plainASCII(s) ? std::string(s) : escape(s, false, false); }

std::string oneLine(std::string_view s) { return plainASCII(s) ? std::string(s) : escape(s, false, true); }

namespace {

// Writes the fraction of v/10^prec into the front of `tail` (built backwards), dropping
// trailing zeros and the point when nothing is left; returns v / 10^prec.
unsigned long long fmtFrac(std::string& rev, unsigned long long v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void fmtInt(std::string& rev, unsigned long long v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
  long long n = d.count();
  bool neg = n < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string rev;  // built from the end
  if (u < 1000000000ULL) {
    int prec;
    if (u == 0) return "0s";
    rev += 's';
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev += 's';
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

namespace {
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not RFC 3339", quote(s)); };
  int year, mon, day, hh, mm, ss;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hh) ||
      s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return bad();
  size_t i = 19;
  long long frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  long long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  long long secs = static_cast<long long>(timegm(&tm)) - offset;
  // The clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
  if (secs < -9'223'372'035LL || secs > 9'223'372'035LL) {
    return failf("parsing time {}: year out of range", quote(s));
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                       std::chrono::nanoseconds(frac)));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimUnicode(std::string_view s) {
  // UTF-8 of the Unicode White_Space characters beyond ASCII.
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  auto strip = [&](bool front) {
    if (s.empty()) return false;
    if (isSpace(front ? s.front() : s.back())) {
      front ? s.remove_prefix(1) : s.remove_suffix(1);
      return true;
    }
    for (std::string_view w : kWide) {
      if (front ? startsWith(s, w) : endsWith(s, w)) {
        front ? s.remove_prefix(w.size()) : s.remove_suffix(w.size());
        return true;
      }
    }
    return false;
  };
  while (strip(true)) {
  }
  while (strip(false)) {
  }
  return s;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::optional<long long> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  }
  return neg ? -static_cast<long long>(v) : static_cast<long long>(v);
}

std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || (c != 0 && keep.find(ch) != std::string_view::npos);
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool isPlainIdentifier(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> requirePlainIdentifier(std::string_view what, std::string_view s) {
  if (isPlainIdentifier(s)) return {};
  return failf("{} {} is not a plain identifier (letters, digits, - and _ only)", what, quote(s));
}

}  // namespace kep::text
