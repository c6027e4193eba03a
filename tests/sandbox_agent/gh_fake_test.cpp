// The `gh` stand-in answers a hook listing, a hook update and a repository creation each in
// its own way, and records every argument list and the GH_TOKEN it was given.
#include <gtest/gtest.h>

#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/shell/shell.h"
#include "support/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kep::sandbox::agent {
namespace {

shell::Output gh(const kep::testing::TempDir& dir, const std::vector<std::string>& args, const std::string& token) {
  shell::Options opts;
  for (char** e = environ; *e != nullptr; ++e) opts.env.emplace_back(*e);
  opts.env.push_back("FAKE_GH_DIR=" + dir.path());
  opts.env.push_back("GH_TOKEN=" + token);
  opts.allow_exit = true;
  opts.timeout = std::chrono::seconds(30);
  return shell::Run(Context::background(), kep::testing::paths::kFakeGh, args, opts);
}

TEST(GhFakeTest, EachCallGetsItsOwnAnswer) {
  kep::testing::TempDir dir;
  dir.write("api-GET.stdout", R"([{"id":7,"config":{"url":"https://relay/hooks/x"}}])");
  dir.write("api-PATCH.stdout", R"({"id":7})");
  dir.write("repo-create.stdout", "https://github.com/acme/app\n");
  dir.write("repo-create.exit", "0");
  dir.write("stdout", "plain\n");
  dir.write("exit", "3");

  const auto list = gh(dir, {"api", "repos/acme/app/hooks"}, "tok1");
  EXPECT_EQ(list.out, R"([{"id":7,"config":{"url":"https://relay/hooks/x"}}])");
  EXPECT_EQ(list.exit_code, 3);  // no api-GET.exit: the plain exit file answers
  const auto patch = gh(dir, {"api", "-X", "PATCH", "repos/acme/app/hooks/7", "-f", "config[url]=u"}, "tok2");
  EXPECT_EQ(patch.out, R"({"id":7})");
  const auto post = gh(dir, {"api", "--method", "post", "repos/acme/app/hooks", "-f", "name=web"}, "");
  EXPECT_EQ(post.out, "plain\n");  // no api-POST.stdout
  const auto repo = gh(dir, {"repo", "create", "acme/app", "--private", "--source", "/x", "--remote", "origin"}, "");
  EXPECT_EQ(repo.out, "https://github.com/acme/app\n");
  EXPECT_EQ(repo.exit_code, 0);

  EXPECT_EQ(*fs::readFile(dir / "calls"),
            "api\trepos/acme/app/hooks\n"
            "api\t-X\tPATCH\trepos/acme/app/hooks/7\t-f\tconfig[url]=u\n"
            "api\t--method\tpost\trepos/acme/app/hooks\t-f\tname=web\n"
            "repo\tcreate\tacme/app\t--private\t--source\t/x\t--remote\torigin\n");
  EXPECT_EQ(*fs::readFile(dir / "gh-token"), "tok1\ntok2\n\n\n");
}

}  // namespace
}  // namespace kep::sandbox::agent
