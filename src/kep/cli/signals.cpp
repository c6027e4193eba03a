#include "kep/cli/signals.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "kep/prompt/prompter.h"
#include "kep/shell/shell.h"

namespace kep::cli {

namespace {

// Long enough for git or a hook to clean up after itself, short enough for a person at Ctrl-C.
constexpr auto kChildGrace = std::chrono::seconds(2);

struct SignalState {
  std::mutex mu;
  std::optional<Context> ctx;  // set by cancelOnSignals
  CancelFunc cancel;
  bool cancelled = false;
};

SignalState& state() {
  static SignalState s;
  return s;
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Children kep starts have no terminal to ask on; without these, git over SSH stops on a
// passphrase or host-key question that nobody can answer.
void makeGitNonInteractive() {
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  const char* ssh_command = std::getenv("GIT_SSH_COMMAND");
  const char* ssh = std::getenv("GIT_SSH");
  if ((!ssh_command || !*ssh_command) && (!ssh || !*ssh)) ::setenv("GIT_SSH_COMMAND", "ssh -o BatchMode=yes", 1);
}

// Set once a signal has started ending the process.
std::atomic<bool> g_ending{false};

[[noreturn]] void endChildrenAndExit(int sig) {
  g_ending.store(true);
  shell::TerminateAll(kChildGrace);
  // A question reading a secret has echo off; the shell after us must get it back.
  prompt::restoreTerminal();
  // Die of the signal itself, so the shell that started kep sees what happened.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

void waitForSignals() {
  const sigset_t set = handledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    CancelFunc cancel;
    {
      std::lock_guard lock(state().mu);
      if (state().ctx && !state().cancelled) {
        state().cancelled = true;
        cancel = state().cancel;
      }
    }
    if (!cancel) endChildrenAndExit(sig);
    cancel();
  }
}

}  // namespace

void awaitSignalExit() {
  if (!g_ending.load()) return;
  // The signal thread raises the signal once the children are gone; nothing else to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void handleSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    makeGitNonInteractive();
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Detached on purpose: it lives as long as the process and exits with it.
    std::thread(waitForSignals).detach();
  });
}

Context cancelOnSignals() {
  handleSignals();
  std::lock_guard lock(state().mu);
  if (!state().ctx) {
    auto [c, cancel] = withCancel(Context::background());
    state().ctx = c;
    state().cancel = std::move(cancel);
  }
  return *state().ctx;
}

}  // namespace kep::cli
