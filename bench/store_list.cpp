// What `kep status` costs inside the process: reading 10,000 jobs and laying out the table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "kep/cli/tabwriter.h"
#include "kep/store/store.h"

namespace {

// Builds a temporary store of 10,000 jobs, each enqueued and then moved to in-PR at the reviewer
// stage with three history entries. Every job whose index is divisible by 3 also gets a note.
struct Fixture {
  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/kep-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, which is why data() is passed.
    dir = ::mkdtemp(tmpl.data());
    auto s = kep::store::Store::Open(dir + "/state");
    // Without a store no benchmark can run.
    if (!s) std::abort();
    store = std::make_unique<kep::store::Store>(std::move(*s));
    for (int i = 0; i < 10000; ++i) {
      auto j = store->Enqueue(kep::store::kIssue, "VEL-" + std::to_string(i), "");
      store->Update(j->ID, kep::store::JobChange{
                               .Status = std::string(kep::store::kInPR),
                               .Stage = "reviewer",
                               .Note = i % 3 ? "" : "waiting for the owner",
                               .History = std::vector<std::string>{"architect:ready", "developer:built", "qa:passed"}});
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::unique_ptr<kep::store::Store> store;
};

Fixture& fixture() {
  // A function-local static is built once on first use and shared by every benchmark iteration. It
  // is destroyed at exit, which removes the temporary folder.
  static Fixture f;
  return f;
}

void BM_List10k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->List());
}
BENCHMARK(BM_List10k)->Unit(benchmark::kMillisecond);

void BM_AlignColumns10k(benchmark::State& state) {
  std::string text;
  // The input text is built once, outside the timed loop, so only alignColumns is measured.
  for (int i = 0; i < 10000; ++i) {
    text += "VEL-" + std::to_string(i) + "\tin_pr\treviewer\treturns=0\tarchitect:ready → developer:built\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(kep::cli::alignColumns(text, 0, 2));
}
BENCHMARK(BM_AlignColumns10k)->Unit(benchmark::kMillisecond);

}  // namespace
