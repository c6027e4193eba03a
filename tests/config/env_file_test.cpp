#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kep/config/config.h"
#include "support/temp_dir.h"

namespace kep::config {
namespace {

TEST(ParseEnv, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    EnvMap want;
  } cases[] = {
      {"plain", "GITHUB_REPO=acme/app\n", {{"GITHUB_REPO", "acme/app"}}},
      {"trimmed key and value", "  MAX_PARALLEL =  2 \t\n", {{"MAX_PARALLEL", "2"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"carriage returns dropped", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"comments and blank lines", "# note\n   \n  # indented=comment\nA=1\n", {{"A", "1"}}},
      {"no equals sign ignored", "JUSTTEXT\nA=1\n", {{"A", "1"}}},
      {"only the first equals splits", "A==b=c\n", {{"A", "=b=c"}}},
      {"hash after equals is value", "A=x # not a comment\n", {{"A", "x # not a comment"}}},
      {"double quotes removed", "A=\"two words\"\n", {{"A", "two words"}}},
      {"single quotes removed", "A='two words'\n", {{"A", "two words"}}},
      {"inside quotes kept as is", "A=\" padded \"\n", {{"A", " padded "}}},
      {"no escapes", "A=\"a\\nb\"\n", {{"A", "a\\nb"}}},
      {"mismatched quotes kept", "A=\"mixed'\n", {{"A", "\"mixed'"}}},
      {"one quote alone kept", "A=\"\n", {{"A", "\""}}},
      {"empty quotes give empty", "A=\"\"\n", {{"A", ""}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"no export prefix handling", "export A=1\n", {{"export A", "1"}}},
      {"no expansion", "A=$HOME/x\n", {{"A", "$HOME/x"}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"multi-byte text", "A=héllo ✓\n", {{"A", "héllo ✓"}}},
      // Pasted from a web page: no-break and ideographic spaces are white space too.
      {"unicode white space trimmed", "LINEAR_ACTIVITY=milestones\u00a0\nMAX_PARALLEL=\u30002\n\u2003B\u202f=\u00a0'x'\u2028\n",
       {{"LINEAR_ACTIVITY", "milestones"}, {"MAX_PARALLEL", "2"}, {"B", "x"}}},
      {"unicode space inside a value kept", "A=a\u00a0b\n", {{"A", "a\u00a0b"}}},
  };
  for (const auto& c : cases) {
    auto got = parseEnv(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseEnv, LineLengthLimit) {
  std::string at_limit = "A=" + std::string(64 * 1024 - 2, 'x');
  auto ok = parseEnv("B=1\n" + at_limit + "\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("A").size(), 64u * 1024 - 2);

  auto too_long = parseEnv("B=1\n" + at_limit + "y\nC=2\n");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "line 2 is longer than 64 KiB");
  // A long comment counts too: the limit is on lines, not values.
  EXPECT_FALSE(parseEnv("# " + std::string(70000, 'c') + "\n"));
}

TEST(ParseEnv, RefusesANulByteWithItsLineNumber) {
  using namespace std::string_literals;
  for (const std::string& text : {"A=1\nKEP_STATE_DIR=/tmp/a\0b\n"s, "A=1\nKEP_\0STATE_DIR=/tmp/ab\n"s}) {
    auto got = parseEnv(text);
    ASSERT_FALSE(got) << ::testing::PrintToString(text);
    EXPECT_EQ(got.error().message(), "line 2 holds a NUL byte");
  }
  // A comment is never used, so a stray NUL there does no harm.
  auto comment = parseEnv("# a\0b\nA=1\n"s);
  ASSERT_TRUE(comment) << comment.error().message();
  EXPECT_EQ(comment->at("A"), "1");
}

TEST(ReadEnvFile, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // part of the error
  };
  std::vector<Case> cases;
  // A FIFO with no writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.env").c_str(), 0600), 0);
  cases.push_back({"fifo", dir / "fifo.env", "not a regular file"});
  // A link to an endless device would be read until memory runs out.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.env").c_str()), 0);
  cases.push_back({"link to /dev/zero", dir / "zero.env", "not a regular file"});
  cases.push_back({"too large", dir.write("big.env", "A=1\n" + std::string(5 * 1024 * 1024, '#')), "larger than"});
  for (const auto& c : cases) {
    auto r = ReadEnvFile(c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.path), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(ReadEnvFile, MissingFileIsEmptyOtherFailuresAreErrors) {
  testing::TempDir dir;
  auto missing = ReadEnvFile(dir / "nope/kep.env");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  ASSERT_EQ(::mkdir((dir / "folder.env").c_str(), 0700), 0);
  auto folder = ReadEnvFile(dir / "folder.env");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find(dir / "folder.env"), std::string::npos) << folder.error().message();

  auto file = dir.write("kep.env", "A=1\n");
  auto under_file = ReadEnvFile(file + "/kep.env");  // a path through a plain file
  ASSERT_FALSE(under_file);

  auto read = ReadEnvFile(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("A"), "1");
}

}  // namespace
}  // namespace kep::config
