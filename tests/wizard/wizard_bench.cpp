/*
 * Builds the folders and environment that the wizard tests run `kep init` with. PrepareWizardBench
 * links git and the fake gh into tmp/bin and writes the reply files that the fake gh reads from
 * tmp/gh. WizardEnv points PATH, HOME and FAKE_GH_DIR at those same folders, so the bench has to
 * exist before a Pty is started with it. NewWizardRepo creates the repository that each run works
 * in.
 */
#include "support/paths.h"
#include "wizard_bench.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace kep::testing {

namespace stdfs = std::filesystem;

// Only fixed folders are searched, not PATH, so the result does not depend on the caller's
// environment.
std::string ProgramOnPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool PrepareWizardBench(const TempDir& tmp) {
  // create_symlink throws if the link already exists, so this runs once per TempDir.
  stdfs::create_directories(tmp / "bin");
  stdfs::create_directories(tmp / "gh");
  stdfs::create_directories(tmp / "home");
  const std::string git = ProgramOnPath("git");
  if (git.empty()) return false;
  stdfs::create_symlink(git, tmp / "bin/git");
  stdfs::create_symlink(kep::testing::paths::kFakeGh, tmp / "bin/gh");
  tmp.write("gh/auth-token.stdout", "gho_owner_token\n");
  tmp.write("gh/api-GET.stdout", "[]");
  tmp.write("gh/api-POST.stdout", "{\"id\": 7}");
  tmp.write("gh/api-PATCH.stdout", "{\"id\": 7}");
  return true;
}

std::vector<std::string> WizardEnv(const TempDir& tmp, const std::string& relayURL) {
  // This list is the child's entire environment; GIT_CONFIG_NOSYSTEM makes git ignore its
  // system-wide configuration.
  return {"PATH=" + (tmp / "bin"),
          "HOME=" + (tmp / "home"),
          "TERM=dumb",
          "LANG=C.UTF-8",
          "KEP_RELAY_URL=" + relayURL,
          "KEP_LINEAR_API_URL=" + relayURL + "/linear/graphql",
          "FAKE_GH_DIR=" + (tmp / "gh"),
          "GIT_CONFIG_NOSYSTEM=1"};
}

std::string NewWizardRepo(const TempDir& tmp, const std::string& name) {
  std::string dir = tmp / name;
  stdfs::create_directories(dir);
  // A failure is only an EXPECT, so the folder is returned even when git fails.
  EXPECT_EQ(std::system(("git -C '" + dir + "' init -q -b main && git -C '" + dir +
                         "' remote add origin https://github.com/acme/" + name + ".git")
                            .c_str()),
            0);
  return dir;
}

}  // namespace kep::testing
