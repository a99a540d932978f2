// The terminating signals' handler: removes the library's temporaries and the program's scratch
// files, then ends the process by the same signal.
#include "cli/signals.h"

#include <signal.h>

#include "cli/pipes.h"
#include "korvex/korvex.h"

namespace {

const int terminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void endBySignal(int signal) {
  korvex::removeTemporaryFiles();
  removeScratchFiles();
  // The signal's own action: the parent sees the run killed by it. It is
  // blocked while this handler runs, so it arrives once unblocked.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = endBySignal;
  // None of them interrupts the handler of another.
  sigemptyset(&action.sa_mask);
  for (int signal : terminating) sigaddset(&action.sa_mask, signal);
  for (int signal : terminating) {
    struct sigaction before;
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}
