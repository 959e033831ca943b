#include <signal.h>

#include <cerrno>

#include "Stop.h"

namespace {
void OnSignal(int sig) {
  const int saved = errno;
  NoteStop(sig == SIGHUP    ? TStopCause::TerminalClosed
           : sig == SIGTERM ? TStopCause::Terminated
                            : TStopCause::Interrupt);
  errno = saved;
}

void Catch(int sig) {
  struct sigaction a {};
  a.sa_handler = OnSignal;
  sigemptyset(&a.sa_mask);
  a.sa_flags = SA_RESTART;
  ::sigaction(sig, &a, nullptr);
}
}  // namespace

void CatchStops() {
  Catch(SIGINT);
  Catch(SIGTERM);
  // Started under nohup, SIGHUP stays ignored: the run is meant to outlive the terminal.
  struct sigaction was {};
  if (::sigaction(SIGHUP, nullptr, &was) != 0 || was.sa_handler != SIG_IGN) Catch(SIGHUP);
  ::signal(SIGPIPE, SIG_IGN);
}

int Finish(int status) { return status; }
