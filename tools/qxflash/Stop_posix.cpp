/*
 * Turns SIGINT, SIGTERM and SIGHUP into stop causes through one handler; Finish just hands the
 * status back.
 */
#include <signal.h>

#include <cerrno>

#include "Stop.h"
#include "system/Signals.h"

namespace {
void OnSignal(int sig) {
  // The interrupted code may be about to read errno, which calls made here could change.
  const int saved = errno;
  NoteStop(sig == SIGHUP    ? TStopCause::TerminalClosed
           : sig == SIGTERM ? TStopCause::Terminated
                            : TStopCause::Interrupt);
  errno = saved;
}
}  // namespace

void CatchStops() {
  plat::CatchSignal(SIGINT, OnSignal);
  plat::CatchSignal(SIGTERM, OnSignal);
  plat::CatchSignal(SIGHUP, OnSignal, true);  // under nohup the run outlives the terminal
  ::signal(SIGPIPE, SIG_IGN);
}

int Finish(int status) { return status; }
