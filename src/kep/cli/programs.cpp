#include "kep/cli/programs.h"

#include "kep/base/text.h"

namespace kep::cli {

std::string lastLine(std::string_view output) {
  auto lines = text::split(text::trim(output), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!text::trim(*it).empty()) return text::oneLine(text::trim(*it));
  }
  return "";
}

std::string whyFailed(const shell::Output& r) {
  if (std::string said = lastLine(r.err); !said.empty()) return said;
  if (std::string said = lastLine(r.out); !said.empty()) return said;
  if (r.error) {
    // The runner's message ends with the program's standard error, empty here.
    std::string_view why = text::trim(r.error->message());
    while (why.ends_with(":")) why = text::trim(why.substr(0, why.size() - 1));
    return text::oneLine(why);
  }
  return r.exit_code < 0 ? "killed by a signal" : "exit status " + std::to_string(r.exit_code);
}

Result<std::string> agentVersion(const Context& ctx, const config::Config& cfg) {
  shell::Options opts;
  opts.dir = cfg.Repo;
  opts.allow_exit = true;
  opts.timeout = kProgramTimeout;
  opts.output_limit = 1024 * 1024;
  auto r = shell::Run(ctx, cfg.ClaudeBin, {"--version"}, opts);
  if (!r.ok() || r.exit_code != 0) return failf("{}", whyFailed(r));
  std::string version = lastLine(r.out);
  return version.empty() ? std::string("runs") : version;
}

}  // namespace kep::cli
