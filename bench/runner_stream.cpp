// Stream throughput of the agent runner: one stage run whose agent (the scripted stand-in)
// prints a prepared file of stream-JSON lines, read with a step callback and the stream log
// as in production. bench/runner_stream.sh compares the time with `cat` of the same file
// into a file and reports the runner's peak memory.
//
//   runner_stream generate <path> <megabytes>   write a realistic stream of that size
//   runner_stream run <fake-claude> <stream-file> <work-folder>
//       prints: seconds=<wall> steps=<n> log_bytes=<n> maxrss_kb=<peak> result=<outcome|error>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/runner/runner.h"

#include "rng.h"

namespace {

using json = nlohmann::ordered_json;

using kep::bench::Rng;

// Pool of tokens that sourceText draws from: quotes, backslash sequences, a tab, multi-byte UTF-8
// letters and control bytes, so nearly every emitted JSON string needs escaping.
const char* kWords[] = {"const",  "return", "function", "import", "export", "await",  "if",     "else",
                        "{",      "}",      "(",        ")",      "=>",     "\"use strict\";", "user",
                        "session", "token", "résumé",   "naïve",  "value",  "\\n",    "\tindent", "// TODO",
                        "\x1b[32mok\x1b[0m"};

// Source-like text with newlines, quotes, tabs, non-ASCII and escape sequences, as tool
// results and file writes carry.
std::string sourceText(Rng& rng, size_t bytes) {
  // The loop stops only after a whole line, so output can run past `bytes`, and the reserve leaves
  // room for that overshoot.
  std::string out;
  out.reserve(bytes + 64);
  // Each pass appends one line of 3 to 11 words, because 3 + below(9) spans 3..11. The result is
  // at least `bytes` long, never exactly it, and is empty when `bytes` is zero.
  while (out.size() < bytes) {
    size_t words = 3 + rng.below(9);
    for (size_t i = 0; i < words; ++i) {
      // The sizeof ratio is the element count of kWords, so any entry can be picked.
      out += kWords[rng.below(sizeof kWords / sizeof kWords[0])];
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

// Every event carries this one session id, as a single session's stream does.
const char* kSession = "2b1c6a7e-3f0d-4a8e-9b5c-0d1e2f3a4b5c";

// Wraps a content array in an assistant event. Each call draws three more values from rng, for the
// message id and the two token counts, on top of whatever the caller drew to build the content.
json assistant(Rng& rng, json content) {
  return {{"type", "assistant"},
          {"message",
           {{"id", "msg_" + std::to_string(rng.next())},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-sonnet-4-5"},
            {"content", std::move(content)},
            {"stop_reason", nullptr},
            {"usage", {{"input_tokens", rng.below(5000)}, {"output_tokens", rng.below(2000)}}}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", kSession}};
}

// A user event holding one tool_result block whose content is the given text as a plain string.
json toolResult(Rng& rng, std::string content) {
  return {{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content",
             {{{"tool_use_id", "toolu_" + std::to_string(rng.next())}, {"type", "tool_result"}, {"content", content}}}}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", kSession}};
}

// Builds only a content block, not an event; callers wrap it in assistant().
json toolUse(Rng& rng, const char* name, json input) {
  return {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(rng.next())}, {"name", name}, {"input", std::move(input)}};
}

// Writes a system init line, then whole rounds of read, test, edit and an occasional write, then a
// success result line. Returns 1 if the file cannot be opened or any write failed.
int generate(const std::string& path, size_t megabytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return 1;
  Rng rng;
  // Mebibytes to bytes: 5 becomes 5,242,880. Zero yields a file with only the init and result
  // lines.
  size_t limit = megabytes << 20;
  size_t written = 0;
  // dump() gives compact JSON with newlines inside strings escaped, so each event is exactly one
  // line; the `+ 1` counts the line feed.
  auto emit = [&](const json& j) {
    std::string line = j.dump();
    out << line << '\n';
    written += line.size() + 1;
  };
  emit({{"type", "system"}, {"subtype", "init"}, {"session_id", kSession}, {"cwd", "/work/ws"},
        {"tools", {"Read", "Edit", "Write", "Bash", "Glob", "Grep"}}, {"model", "claude-sonnet-4-5"}});
  // The limit is checked only between rounds, so the file ends up larger than the limit by up to
  // one round.
  while (written < limit) {
    // One file name is shared by every event in the round, so the read, test, edit and write all
    // refer to it.
    std::string file = "src/module" + std::to_string(rng.below(400)) + ".ts";
    emit(assistant(rng, {{{"type", "text"}, {"text", sourceText(rng, 200 + rng.below(600))}}}));
    emit(assistant(rng, {toolUse(rng, "Read", {{"file_path", "/work/ws/" + file}})}));
    emit(toolResult(rng, sourceText(rng, 2000 + rng.below(18000))));
    emit(assistant(rng, {toolUse(rng, "Bash", {{"command", "npm test -- " + file}, {"description", "Run tests"}})}));
    emit(toolResult(rng, sourceText(rng, 1000 + rng.below(4000))));
    emit(assistant(rng, {toolUse(rng, "Edit",
                                 {{"file_path", "/work/ws/" + file},
                                  {"old_string", sourceText(rng, 300 + rng.below(1000))},
                                  {"new_string", sourceText(rng, 300 + rng.below(1500))}})}));
    emit(toolResult(rng, "The file /work/ws/" + file + " has been updated."));
    // Roughly one round in four also writes the whole file.
    if (rng.below(4) == 0) {
      emit(assistant(rng, {toolUse(rng, "Write", {{"file_path", "/work/ws/" + file},
                                                  {"content", sourceText(rng, 3000 + rng.below(12000))}})}));
      emit(toolResult(rng, "File created successfully."));
    }
  }
  // The stream ends with a success result whose structured_output carries an outcome and a
  // summary.
  emit({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"session_id", kSession},
        {"total_cost_usd", 1.5}, {"result", "done"},
        {"structured_output", {{"outcome", "built"}, {"summary", "Built it."}}}});
  // Stream errors stay set, so good() reports a failure from any earlier emit.
  return out.good() ? 0 : 1;
}

// Prepares a workspace holding an agent file for the stage and a script that cats the stream file.
// It then times one Stage call with the binary given as `fake` and prints the counts, peak memory
// and outcome.
int run(const std::string& fake, const std::string& stream, const std::string& work) {
  std::string ws = work + "/ws";
  // The agent file name matches req.Stage ("developer"). If any of the three writes fails, the run
  // stops before anything is timed.
  if (!kep::fs::mkdirAll(ws + "/.claude/agents", 0755) ||
      !kep::fs::writeFileAtomic(ws + "/.claude/agents/developer.md", "---\ndescription: d\n---\nBuild.\n", 0644) ||
      !kep::fs::writeFileAtomic(work + "/script", "cat " + stream + "\n", 0644)) {
    std::fprintf(stderr, "cannot prepare %s\n", work.c_str());
    return 1;
  }
  // An empty sink means log lines are neither printed nor stored during the run.
  kep::log::setSink([](std::string_view) {});

  size_t steps = 0;
  size_t step_bytes = 0;
  kep::runner::Request req;
  req.StateDir = work + "/state";
  req.RelayURL = "http://127.0.0.1:9";
  req.ClaudeBin = fake;
  req.Stage = "developer";
  req.Dir = ws;
  req.Env = {{"FAKE_CLAUDE_SCRIPTS", work + "/script"}};
  req.Token = "t";
  req.Prompt = "Build.";
  req.RunName = "bench";
  // Only counts. The views are read inside the call and never kept.
  req.Step = [&](std::string_view name, std::string_view input, std::string_view text) {
    ++steps;
    step_bytes += name.size() + input.size() + text.size();
  };

  // Only the Stage call is timed; setup before it and the log size check after it are excluded.
  auto start = std::chrono::steady_clock::now();
  auto result = kep::runner::Stage(kep::Context::background(), req);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // RUSAGE_SELF reports this process's own peak resident size, not that of the agent child it
  // starts.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto log = req.StateDir + "/logs/bench.stream.jsonl";
  // Opening at the end makes tellg() the file size; a missing log prints -1.
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  long long log_bytes = in ? static_cast<long long>(in.tellg()) : -1;
  std::printf("seconds=%.3f steps=%zu step_bytes=%zu log_bytes=%lld maxrss_kb=%ld result=%s\n", seconds, steps,
              step_bytes, log_bytes, ru.ru_maxrss, result.Result ? result.Result->Outcome.c_str() : result.Err.c_str());
  // Removing the log lets a later run in the same work folder measure a fresh one.
  std::remove(log.c_str());
  return result.Result ? 0 : 1;
}

}  // namespace

// Any other mode or argument count prints usage and exits with 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // strtoul returns 0 for text that is not a number, which produces a file with only the init and
  // result lines.
  if (mode == "generate" && argc == 4) return generate(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (mode == "run" && argc == 5) return run(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s generate <path> <MB> | run <fake-claude> <stream-file> <work-folder>\n", argv[0]);
  return 2;
}
