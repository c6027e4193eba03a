#include "kep/config/config.h"
#include "kep/runner/runner.h"

namespace kep::runner {

runner::Run Stage(const Context& ctx, const config::Config& cfg, std::string_view stage, const std::string& dir,
                  const std::map<std::string, std::string>& env, const std::string& token,
                  const std::string& prompt, const std::string& resume, const std::string& run_name,
                  const std::vector<std::string>& extra_tools, StepFunc step) {
  Request req;
  req.StateDir = cfg.StateDir;
  req.RelayURL = cfg.RelayURL;
  req.ClaudeBin = cfg.ClaudeBin;
  req.StageTimeout = cfg.StageTimeout;
  req.Stage = std::string(stage);
  req.Dir = dir;
  req.Env = env;
  req.Token = token;
  req.Prompt = prompt;
  req.Resume = resume;
  req.RunName = run_name;
  req.ExtraTools = extra_tools;
  req.MaxBudgetUSD = cfg.MaxBudgetUSD;
  req.Step = std::move(step);
  return Stage(ctx, req);
}

}  // namespace kep::runner
