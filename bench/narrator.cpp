// The narrator's costs on the agent stream's reading thread.
//
//   BM_Redact: redaction of 10 MB of mixed command text with 20 secrets (bytes/s; the goal
//     is at least 50 MB/s), beside BM_RedactReference, a plain search for the same 20
//     values over the same text, to read the figure against.
//   BM_StepFullQueue: one step (describe, redact, queue) with the queue full of 50
//     activities and the posting task idle; `median_ns` is the median of per-call times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kep/orchestrator/describe.h"
#include "kep/orchestrator/narrator.h"

#include "rng.h"

namespace {

using kep::orchestrator::Activity;
using kep::orchestrator::Narrator;

using kep::bench::Rng;

std::vector<std::string> secrets() {
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) out.push_back("vel-" + std::to_string(100 + i) + "-secret-value-" + std::to_string(i * 7919));
  return out;
}

// Command lines as agents run them: mostly ordinary, some carrying secrets of every kind.
std::string commandText(size_t bytes) {
  const auto values = secrets();
  const std::vector<std::string> plain = {
      "npm run test -- --watch=false src/components/Button.test.tsx",
      "git -C /home/dev/worktrees/vel-12 status --porcelain",
      "grep -rn \"useEffect\" src/ | head -50",
      "ls -la build/ && make -j4 all",
      "python3 -m pytest tests/unit -k 'not slow' -q",
      "cat package.json | jq '.dependencies'",
      "docker compose up -d db && sleep 2",
      "sed -i 's/foo/bar/g' src/config.ts",
  };
  const std::vector<std::string> risky = {
      "export GITHUB_TOKEN=ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
      "curl -H \"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig\" https://api.example.com/v1",
      "git clone https://deploy:hunter2hunter2@git.example.com/acme/app.git",
      "DB_PASSWORD='correct horse battery' ./migrate",
      "echo lin_api_0123456789abcdef | linear login",
  };
  Rng rng;
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    size_t pick = rng.below(20);
    if (pick < 14) {
      out += plain[rng.below(plain.size())];
    } else if (pick < 17) {
      out += risky[rng.below(risky.size())];
    } else {
      out += "git push origin " + values[rng.below(values.size())] + " --force-with-lease";
    }
    out += '\n';
  }
  return out;
}

void BM_Redact(benchmark::State& state) {
  const std::string text = commandText(10u << 20);
  const auto values = secrets();
  for (auto _ : state) {
    std::string out = kep::orchestrator::redact(text, values);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);

void BM_RedactReference(benchmark::State& state) {
  const std::string text = commandText(10u << 20);
  const auto values = secrets();
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& v : values) {
      for (size_t p = text.find(v); p != std::string::npos; p = text.find(v, p + v.size())) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactReference)->Unit(benchmark::kMillisecond);

void BM_StepFullQueue(benchmark::State& state) {
  Narrator narrator("VEL-12", "/home/dev/worktrees/vel-12", secrets(),
                    [](const kep::Context&, const Activity&) -> kep::Result<void> { return {}; },
                    std::chrono::hours(1));
  auto stop = narrator.start(kep::Context::background());
  const std::vector<std::string> names = {"Read", "Bash", "", "Grep"};
  const std::vector<std::string> inputs = {
      R"({"file_path":"/home/dev/worktrees/vel-12/src/components/Button.tsx"})",
      R"({"command":"git push origin vel-105-secret-value-39595 && npm test","description":"push"})", "",
      R"({"pattern":"useEffect\\(","path":"src"})"};
  const std::string thought = "Now I will update the button component so that it reads the theme from context.";
  for (int i = 0; i < 60; ++i) narrator.step(names[static_cast<size_t>(i) % 4], inputs[static_cast<size_t>(i) % 4], thought);

  std::vector<double> ns;
  ns.reserve(1u << 20);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % names.size();
    auto t0 = std::chrono::steady_clock::now();
    narrator.step(names[k], inputs[k], thought);
    auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  stop();
  if (!ns.empty()) {
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(ns.size() / 2), ns.end());
    state.counters["median_ns"] = ns[ns.size() / 2];
  }
  state.counters["queued"] = static_cast<double>(narrator.queued().size());
}
BENCHMARK(BM_StepFullQueue);

}  // namespace
