#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kep/base/error.h"

namespace kep::text {

// Double-quoted and escaped the way Go's %q prints a string: printable Unicode kept,
// \a \b \f \n \r \t \v \\ \" escaped, other control characters as \x.., \u.... or \U........,
// and every byte of invalid UTF-8 as \x...
std::string quote(std::string_view s);
// Text from outside made safe for a terminal: control characters and invalid UTF-8 escaped as
// quote does, everything else (quotes and backslashes too) kept, no surrounding quotes.
std::string printable(std::string_view s);
// s with the password of every URL in it ("scheme://user:password@host") replaced by "***",
// for showing a URL or a value that may hold one.
std::string redactURL(std::string_view s);
// Does a variable's name say its value is a secret? True when it holds, in any case, KEY,
// SECRET, TOKEN, PASSWORD, PASSWD, PASS or CREDENTIAL.
bool looksSecret(std::string_view name);
// printable on one line: line feeds, carriage returns and tabs each become one space.
std::string oneLine(std::string_view s);

// A duration the way Go prints one: "0s", "1.5s", "1m0s", "5m0s", "1h2m3s", "250ms", "3µs".
std::string duration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
// ("2026-12-15T06:30:08.5Z", "2026-12-15T06:30:08Z").
std::string rfc3339(std::chrono::system_clock::time_point t);
// Parses RFC 3339 with or without a fraction, "Z" or a numeric offset.
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

// ASCII case mapping (identifiers, keys and option words are ASCII).
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// White space trimmed from both ends (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);
bool isSpace(char c);
// The same with every Unicode White_Space character (U+00A0, U+3000, U+2028...) trimmed too:
// for text a person may have pasted from a web page or a word processor.
std::string_view trimUnicode(std::string_view s);

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

// A positive or negative decimal integer with an optional sign (leading zeros allowed).
std::optional<long long> parseInt(std::string_view s);

// Letters, digits, '-' and '_' only, not empty, not starting with '-': safe to use as a
// path component, branch name part or log file name.
bool isPlainIdentifier(std::string_view s);
// The check above as an error: "<what> %q is not a plain identifier".
Result<void> requirePlainIdentifier(std::string_view what, std::string_view s);

// Percent-encodes every byte except ASCII letters, digits, "-_.~" and the characters in
// `keep` (upper-case hex, as URLs are usually written).
std::string percentEncode(std::string_view s, std::string_view keep = "");

// Is s valid UTF-8?
bool validUTF8(std::string_view s);

// U+FFFD, which stands in for a byte of invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;
// The rune starting at s[i] (i < s.size()) and its width in bytes. An invalid, overlong,
// surrogate or truncated sequence gives (kRuneError, 1); a real U+FFFD has width 3.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
// Appends r (a Unicode scalar value) encoded as UTF-8.
void appendUTF8(std::string& out, char32_t r);

}  // namespace kep::text
