// kep-demo-stages VEL-1: runs the issue's architect, developer, qa and reviewer stages once,
// each the way the issue pipeline does, and prints every stage's outcome. Run it in the
// project folder (the configuration and the signed-in store are found from there). Exits 1
// at the first stage that fails or whose outcome Linear doesn't bear out.

#include <chrono>
#include <cstdio>
#include <string>

#include "kep/base/context.h"
#include "kep/base/text.h"
#include "kep/config/config.h"
#include "kep/linear/client.h"
#include "kep/statemachine/next.h"
#include "kep/store/store.h"
#include "stage_driver.h"

using namespace kep;

int main(int argc, char** argv) {
  if (argc != 2 || !text::isPlainIdentifier(argv[1])) {
    std::fprintf(stderr, "usage: kep-demo-stages VEL-1\n");
    return 2;
  }
  const std::string id = text::upper(argv[1]);
  auto cfg = config::Load("", false);
  if (!cfg) {
    std::fprintf(stderr, "kep-demo-stages: %s\n", cfg.error().message().c_str());
    return 1;
  }
  auto st = store::Store::Open(cfg->StateDir);
  if (!st) {
    std::fprintf(stderr, "kep-demo-stages: %s\n", st.error().message().c_str());
    return 1;
  }
  linear::Client linear(*cfg, [&st](const std::string& key) { return st->Get(key); });
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(5));

  for (const char* stage : {"architect", "developer", "qa", "reviewer"}) {
    auto issue = linear.Issue(ctx, id);
    if (!issue) {
      std::fprintf(stderr, "kep-demo-stages: %s\n", issue.error().message().c_str());
      return 1;
    }
    auto step = statemachine::Next(*issue, "");
    if (step.Kind != statemachine::StepRun || step.Stage != stage) {
      std::fprintf(stderr, "kep-demo-stages: %s is %s; expected the %s stage next\n", id.c_str(),
                   issue->State.c_str(), stage);
      return 1;
    }
    std::printf("  %-9s running…\n", stage);
    std::fflush(stdout);
    auto rep = e2e::DriveStage(ctx, *cfg, linear, id, stage);
    if (!rep.Err.empty()) {
      std::fprintf(stderr, "kep-demo-stages: %s: %s (logs in %s/logs)\n", stage, rep.Err.c_str(),
                   cfg->StateDir.c_str());
      return 1;
    }
    std::printf("  %-9s %-7s → %s%s%s\n", stage, rep.outcome().c_str(), rep.Issue.State.c_str(),
                rep.Run.Result->PRURL.empty() ? "" : "  ", rep.Run.Result->PRURL.c_str());
    if (!rep.Mismatch.empty()) {
      std::fprintf(stderr, "kep-demo-stages: %s reported %s but Linear disagrees: %s\n", stage,
                   rep.outcome().c_str(), rep.Mismatch.c_str());
      return 1;
    }
    std::fflush(stdout);
  }
  return 0;
}
