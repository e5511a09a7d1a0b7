#include "lib/run.hpp"

#include <csignal>
#include <pthread.h>

namespace app_lib::lib {

// Stand-in until the shell is assembled here: waits for SIGINT or SIGTERM and ends cleanly.
int run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return 0;
}

}  // namespace app_lib::lib
