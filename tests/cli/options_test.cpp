/*
 * Table-driven check of parseGlobalOptions: each case gives the arguments and the home, remaining
 * words, help flag and complaint expected back. Flags take one or two dashes and a value either
 * after "=" or as the next word. Parsing stops at the first plain word or after "--", and a lone
 * "-" counts as a word.
 */
#include "kep/cli/options.h"

#include <gtest/gtest.h>

namespace kep::cli {
namespace {

TEST(GlobalOptions, Forms) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string home;
    V rest;
    bool help;
    // An empty complaint means the arguments were accepted.
    std::string complaint;
  } cases[] = {
      {{"status"}, "", {"status"}, false, ""},
      {{"--home", "/h", "run", "VEL-1"}, "/h", {"run", "VEL-1"}, false, ""},
      {{"-home", "/h", "status"}, "/h", {"status"}, false, ""},
      {{"--home=/h", "status"}, "/h", {"status"}, false, ""},
      {{"-home=/h=x", "status"}, "/h=x", {"status"}, false, ""},
      {{"--home=", "status"}, "", {"status"}, false, ""},
      {{"--home", "/a", "--home", "/b", "status"}, "/b", {"status"}, false, ""},
      {{"status", "--home", "/h"}, "", {"status", "--home", "/h"}, false, ""},  // stops at the word
      {{"--", "--home"}, "", {"--home"}, false, ""},
      {{"-", "x"}, "", {"-", "x"}, false, ""},
      {{"-h"}, "", {}, true, ""},
      {{"--help=yes"}, "", {}, true, ""},
      {{"-x"}, "", {}, false, "flag provided but not defined: -x"},
      {{"--home"}, "", {}, false, "flag needs an argument: -home"},
      {{"--=a"}, "", {}, false, "bad flag syntax: --=a"},
  };
  for (const auto& c : cases) {
    auto got = parseGlobalOptions(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.complaint, c.complaint) << label;
    EXPECT_EQ(got.help, c.help) << label;
    // Home and rest are compared only for accepted, non-help parses; the other cases list empty
    // values that are not checked.
    if (c.complaint.empty() && !c.help) {
      EXPECT_EQ(got.home, c.home) << label;
      EXPECT_EQ(got.rest, c.rest) << label;
    }
  }
}

}  // namespace
}  // namespace kep::cli
