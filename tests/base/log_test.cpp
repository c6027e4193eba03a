#include "kep/base/log.h"

#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/temp_dir.h"

namespace kep {
namespace {

std::string stampNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST(Log, LineIsLocalTimeThenMessage) {
  std::vector<std::string> got;
  log::setSink([&](std::string_view line) { got.emplace_back(line); });
  std::string before = stampNow();
  log::printf("[scheduler] queued {} ({})", "VEL-12", "cli");
  std::string after = stampNow();
  log::setSink(nullptr);

  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(got[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[scheduler\] queued VEL-12 \(cli\))"))
      << got[0];
  std::string stamp = got[0].substr(0, 19);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;
}

TEST(Log, WritesOneWholeLineToStandardError) {
  testing::TempDir dir;
  std::string path = dir / "stderr";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  log::line("[kep] shutting down");
  log::printf("[relay] {}", "second");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);

  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  EXPECT_TRUE(RE2::FullMatch(text,
                             "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[kep\\] shutting down\n"
                             "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[relay\\] second\n"))
      << text;
}

}  // namespace
}  // namespace kep
