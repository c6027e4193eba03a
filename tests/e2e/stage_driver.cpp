#include "stage_driver.h"

#include <chrono>

#include "kep/brief/brief.h"
#include "kep/statemachine/transition.h"
#include "kep/workspace/workspace.h"

namespace kep::e2e {

StageReport DriveStage(const Context& ctx, const config::Config& cfg, linear::Client& linear,
                       const std::string& identifier, std::string_view stage,
                       const std::map<std::string, std::string>& extra_env) {
  StageReport rep;
  rep.Stage = std::string(stage);

  auto before = linear.Issue(ctx, identifier);
  if (!before) {
    rep.Err = "reading " + identifier + ": " + before.error().message();
    return rep;
  }
  auto ws = workspace::Ensure(ctx, cfg, identifier, before->Title, 1);
  if (!ws) {
    rep.Err = "workspace: " + ws.error().message();
    return rep;
  }
  rep.Branch = ws->Branch;
  rep.Dir = ws->Dir;

  brief::Input in;
  in.Identifier = identifier;
  in.Title = before->Title;
  in.Worktree = ws->Dir;
  in.Branch = ws->Branch;
  in.Reason = std::string(brief::kReasonFirst);
  in.Extra = workspace::Brief(cfg, *ws);
  std::string prompt = brief::For(stage, in);

  auto token = linear.Token(ctx);
  if (!token) {
    rep.Err = token.error().message();
    return rep;
  }
  auto env = ws->Env;
  for (const auto& [k, v] : extra_env) env[k] = v;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string run_name = ws->Key + "-" + rep.Stage + "-" + std::to_string(ms);
  rep.Run = runner::Stage(ctx, cfg, stage, ws->Dir, env, *token, prompt, "", run_name,
                          workspace::AllowedTools(cfg));
  if (!rep.Run.Result) {
    rep.Err = "agent: " + rep.Run.Err;
    return rep;
  }

  auto after = linear.Issue(ctx, identifier);
  if (!after) {
    rep.Err = "reading " + identifier + " again: " + after.error().message();
    return rep;
  }
  rep.Issue = *after;
  rep.Mismatch = statemachine::CheckTransition(stage, rep.Run.Result->Outcome, *after);
  return rep;
}

}  // namespace kep::e2e
