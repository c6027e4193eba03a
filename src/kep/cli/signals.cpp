#include "kep/cli/signals.h"

#include <csignal>
#include <pthread.h>

#include <thread>

namespace kep::cli {

Context cancelOnSignals() {
  static const Context ctx = [] {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [c, cancel] = withCancel(Context::background());
    // Detached on purpose: it lives as long as the process and exits with it.
    std::thread([set, cancel = std::move(cancel)] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      cancel();
    }).detach();
    return c;
  }();
  return ctx;
}

}  // namespace kep::cli
