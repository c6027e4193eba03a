#include "kep/base/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace kep::text {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"VEL-12", R"("VEL-12")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nline\r", R"("tab\there\nline\r")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\a\b\f\v\x7f\x1b", R"("\a\b\f\v\x7f\x1b")"},
      {"héllo wörld ✓ 日本", "\"héllo wörld ✓ 日本\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"cut \xE2\x82", R"("cut \xe2\x82")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \xed\xa0\x80")"},
      {"overlong \xC0\xAF", R"("overlong \xc0\xaf")"},
      {"nbsp\xC2\xA0", R"("nbsp\u00a0")"},
      {"c1 \xC2\x85", R"("c1 \u0085")"},
      {"bom \xEF\xBB\xBF", R"("bom \ufeff")"},
      {"private \xF3\xB0\x80\x80", R"("private \U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Duration, MatchesGoFormatting) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1s, "1s"},           {4s, "4s"},           {60s, "1m0s"},
      {5min, "5m0s"},    {1h + 2min + 3s, "1h2m3s"}, {1500ms, "1.5s"}, {250ms, "250ms"},
      {1ns, "1ns"},      {3us, "3µs"},         {1200us, "1.2ms"},    {-2s, "-2s"},
      {100h, "100h0m0s"}, {61min + 1ns, "1h1m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.d), c.want) << c.d.count();
}

TEST(RFC3339, FormatsAndParses) {
  using std::chrono::system_clock;
  auto base = system_clock::time_point(std::chrono::seconds(1797316208));  // 2026-12-15T06:30:08Z
  EXPECT_EQ(rfc3339(base), "2026-12-15T06:30:08Z");
  EXPECT_EQ(rfc3339(base + 500ms), "2026-12-15T06:30:08.5Z");
  EXPECT_EQ(rfc3339(base + 123456789ns), "2026-12-15T06:30:08.123456789Z");
  EXPECT_EQ(rfc3339(base + 120ms), "2026-12-15T06:30:08.12Z");
  EXPECT_EQ(rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");

  for (auto t : {base, base + 500ms, base + 123456789ns}) {
    auto back = parseRFC3339(rfc3339(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  auto off = parseRFC3339("2026-12-15T08:30:08.5+02:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, base + 500ms);
  for (const char* bad : {"", "2026-12-15", "2026-12-15T06:30:08", "2026-13-15T06:30:08Z", "2026-12-15T06:30:08.Z",
                          "2026-12-15T06:30:08Zjunk", "x026-12-15T06:30:08Z", "0001-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Text, Helpers) {
  EXPECT_EQ(upper("vel-12"), "VEL-12");
  EXPECT_EQ(lower("Milestones"), "milestones");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(join({"a", "b", "c"}, " → "), "a → b → c");
  EXPECT_EQ(parseInt("007"), 7);
  EXPECT_EQ(parseInt("-2"), -2);
  EXPECT_EQ(parseInt("+3"), 3);
  for (const char* bad : {"", "+", "two", "1.5", " 1", "99999999999999999999"}) EXPECT_FALSE(parseInt(bad)) << bad;
}

TEST(Text, TrimUnicodeTrimsEveryWhiteSpaceCharacterAtTheEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t x \r\n", "x"},
      {"\u00a0milestones\u00a0", "milestones"},
      {"\u3000\u2003 2 \u2028\u2029\u0085", "2"},
      {"a\u00a0b", "a\u00a0b"},           // inside: kept
      {"\u00a0\u3000", ""},               // all white space
      {"x\xc2", "x\xc2"},                 // a cut sequence is not white space
      {"\u00e9", "\u00e9"},               // a letter sharing the lead byte of U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicode(c.in), c.want) << quote(c.in);
}

TEST(Text, PlainIdentifiers) {
  for (const char* ok : {"VEL-12", "vel-12", "a_b", "x1"}) EXPECT_TRUE(isPlainIdentifier(ok)) << ok;
  for (const char* bad : {"", "-rf", "a/b", "..", "a b", "a\nb", "../x", "é"}) EXPECT_FALSE(isPlainIdentifier(bad)) << bad;
  auto r = requirePlainIdentifier("issue", "../x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(issue "../x" is not a plain identifier (letters, digits, - and _ only))");
}

TEST(UTF8, DecodeRuneReadsValidAndReplacesInvalidBytesOneAtATime) {
  struct Case {
    std::string in;
    std::vector<std::pair<char32_t, size_t>> want;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}}},
      {"\xEF\xBF\xBD", {{kRuneError, 3}}},                                   // a real U+FFFD
      {"\xC0\xAF", {{kRuneError, 1}, {kRuneError, 1}}},                       // overlong
      {"\xED\xA0\x80", {{kRuneError, 1}, {kRuneError, 1}, {kRuneError, 1}}},  // a surrogate
      {"\xF4\x90\x80\x80x", {{kRuneError, 1}, {kRuneError, 1}, {kRuneError, 1}, {kRuneError, 1}, {'x', 1}}},
      {"\xE2\x82", {{kRuneError, 1}, {kRuneError, 1}}},  // cut short
      {"\xFF", {{kRuneError, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<char32_t, size_t>> got;
    for (size_t i = 0; i < c.in.size();) {
      got.push_back(decodeRune(c.in, i));
      i += got.back().second;
    }
    EXPECT_EQ(got, c.want) << quote(c.in);
  }
}

TEST(UTF8, AppendUTF8RoundTripsAtEveryWidthBoundary) {
  for (char32_t r : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    appendUTF8(s, r);
    auto [got, width] = decodeRune(s, 0);
    EXPECT_EQ(got, r);
    EXPECT_EQ(width, s.size());
  }
}

}  // namespace
}  // namespace kep::text

namespace kep::text {
namespace {

// What reaches a terminal from outside: escape sequences, line feeds and invalid bytes are
// escaped; quotes, backslashes and other Unicode stay as they are.
TEST(Printable, EscapesControlsOnlyAndOneLineSpacesBreaks) {
  struct Case {
    std::string in, printable, one_line;
  } cases[] = {
      {"ann@acme.test", "ann@acme.test", "ann@acme.test"},
      {"say \"hi\" \\ ✓ 日本", "say \"hi\" \\ ✓ 日本", "say \"hi\" \\ ✓ 日本"},
      {"\x1b]0;owned\x07title", R"(\x1b]0;owned\atitle)", R"(\x1b]0;owned\atitle)"},
      {"\x1b[2J\x1b[Hclear", R"(\x1b[2J\x1b[Hclear)", R"(\x1b[2J\x1b[Hclear)"},
      {"fatal: one\n\tsecond\r\nthird", R"(fatal: one\n\tsecond\r\nthird)", "fatal: one  second  third"},
      {"c1 \xC2\x9B" "31m", R"(c1 \u009b31m)", R"(c1 \u009b31m)"},
      {"bad \xff byte", R"(bad \xff byte)", R"(bad \xff byte)"},
      {std::string("nul\0x", 5), R"(nul\x00x)", R"(nul\x00x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.printable) << quote(c.in);
    EXPECT_EQ(oneLine(c.in), c.one_line) << quote(c.in);
  }
}

TEST(RedactURL, MasksPasswordsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://bob:pw@127.0.0.1:8080/v1", "http://bob:***@127.0.0.1:8080/v1"},
      {"https://relay.test", "https://relay.test"},
      {"https://bob@relay.test/x", "https://bob@relay.test/x"},  // a user name alone is no secret
      {"postgres://app:s3cr:et@db:5432/app?ssl=1", "postgres://app:***@db:5432/app?ssl=1"},
      {"http://u:p@a@host/", "http://u:***@host/"},  // the last @ ends the user part
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"see http://a:b@h and redis://:pw@r:6379", "see http://a:***@h and redis://:***@r:6379"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(LooksSecret, NamesThatSayTheyHoldACredential) {
  for (const char* name : {"DB_PASSWORD", "AUTH_TOKEN", "GITHUB_TOKEN", "API_KEY", "KEYCLOAK", "aws_secret", "SMTP_PASS",
                           "MYSQL_PASSWD", "GCP_CREDENTIALS", "PassPhrase"}) {
    EXPECT_TRUE(looksSecret(name)) << name;
  }
  for (const char* name : {"PORT", "DATABASE_URL", "HOST", "APP_ENV", ""}) EXPECT_FALSE(looksSecret(name)) << name;
}

}  // namespace
}  // namespace kep::text
