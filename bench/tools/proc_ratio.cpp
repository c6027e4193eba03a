// Whole-process timing: runs a subject command and a reference command alternately, RUNS
// times each (after a few warm-up runs), and prints both medians and their ratio.
//   kep_proc_ratio RUNS subject args... --vs reference args...
// Output: "<subject median µs> <reference median µs> <ratio>". Standard output and error of
// the commands go to /dev/null; a command that fails stops the measurement (exit 1).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double runOnce(std::vector<char*>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: kep_proc_ratio RUNS subject args... --vs reference args...\n");
    return 2;
  }
  int runs = std::max(1, std::atoi(argv[1]));
  std::vector<char*> subject, reference;
  bool vs = false;
  for (int i = 2; i < argc; ++i) {
    if (!vs && std::strcmp(argv[i], "--vs") == 0) {
      vs = true;
      continue;
    }
    (vs ? reference : subject).push_back(argv[i]);
  }
  if (subject.empty() || reference.empty()) return 2;
  subject.push_back(nullptr);
  reference.push_back(nullptr);

  for (int i = 0; i < 3; ++i) {
    runOnce(subject);
    runOnce(reference);
  }
  std::vector<double> s, r;
  for (int i = 0; i < runs; ++i) {
    s.push_back(runOnce(subject));
    r.push_back(runOnce(reference));
  }
  double ms = median(s), mr = median(r);
  std::printf("%.0f %.0f %.2f\n", ms, mr, ms / mr);
  return 0;
}
