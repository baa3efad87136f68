// Taking the service signals on one thread.
#include "daemon/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.hpp"

namespace quorvel::daemon {
namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string_view Name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal";
  }
}

// Dies of `signal` as an unhandled one would.
[[noreturn]] void DieOf(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::raise(signal);  // pending: blocked in this thread
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(128 + signal);  // not reached
}

}  // namespace

void BlockServiceSignals() {
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleSignals(const SignalActions& actions) {
  const sigset_t set = ServiceSignals();
  bool stopping = false;
  for (;;) {
    siginfo_t info{};
    int signal = ::sigwaitinfo(&set, &info);
    if (signal < 0) continue;  // EINTR: another signal's handler ran
    if (signal == SIGHUP) {
      if (actions.hangUp) actions.hangUp();
      continue;
    }
    if (stopping) {
      log::Print(std::string(Name(signal)) + " again: stopping at once");
      DieOf(signal);
    }
    stopping = true;
    std::thread(actions.stop, Name(signal)).detach();
  }
}

}  // namespace quorvel::daemon
