#include "kep/base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace kep::fs {
namespace {

TEST(ReadFile, ReadsTheFileAndTellsAMissingOneApart) {
  testing::TempDir dir;
  auto file = dir.write("a.txt", std::string(70000, 'x') + "end");
  auto data = readFile(file);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, std::string(70000, 'x') + "end");

  auto missing = readFile(dir / "nope/a.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope/a.txt") + ": No such file or directory");

  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  auto folder = readFile(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(is(folder.error(), ErrNotExist));
  EXPECT_EQ(folder.error().message(), "read " + (dir / "folder") + ": Is a directory");

  auto through_file = readFile(file + "/b.txt");
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(is(through_file.error(), ErrNotExist));
}

}  // namespace
}  // namespace kep::fs
