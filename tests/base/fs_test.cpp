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

TEST(ReadFile, OnlyARegularFileWithinTheLimitIsRead) {
  testing::TempDir dir;
  auto file = dir.write("a.txt", std::string(1000, 'x'));
  auto at_limit = readFile(file, 1000);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->size(), 1000u);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: an ordinary open waits for ever
  struct Case {
    std::string path;
    size_t limit;
    std::string err;
  } cases[] = {
      {file, 999, "read " + file + ": larger than 999 bytes"},
      {dir / "fifo", kReadLimit, "read " + (dir / "fifo") + ": not a regular file"},
      {"/dev/zero", kReadLimit, "read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = readFile(c.path, c.limit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace kep::fs
