#include "kep/cli/tabwriter.h"

#include <gtest/gtest.h>

namespace kep::cli {
namespace {

TEST(AlignColumns, MatchesElasticTabstops) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"one block", "a\tbb\tc\naaa\tb\tc\n", "a    bb  c\naaa  b   c\n"},
      {"a line without cells ends the run", "a\tb\nx\nccc\td\n", "a  b\nx\nccc  d\n"},
      {"runs are per column", "a\tb\tc\naaaa\tb\na\tbbbbbb\tc\n", "a     b  c\naaaa  b\na     bbbbbb  c\n"},
      {"characters, not bytes", "é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"empty cells are padded", "\t\tz\nab\tc\td\n", "       z\nab  c  d\n"},
      {"last cell is never padded", "a\tlong last cell\nbbb\tx\n", "a    long last cell\nbbb  x\n"},
      {"no final line feed", "a\tb", "a  b"},
      {"form feed ends the runs", "a\tb\fcccc\td\n", "a  b\ncccc  d\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.in, 0, 2), c.want) << c.name;
  EXPECT_EQ(alignColumns("a\tb\n", 5, 1), "a    b\n");
}

}  // namespace
}  // namespace kep::cli
