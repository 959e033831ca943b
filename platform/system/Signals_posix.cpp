/*
 * Installs a handler through sigaction, first querying the current disposition when an ignored
 * signal must stay ignored.
 */
#include <signal.h>

#include "system/Signals.h"

namespace plat {
void CatchSignal(int sig, void (*handler)(int), bool keepIgnored) {
  struct sigaction was {};
  if (keepIgnored && ::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) return;
  struct sigaction a {};
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  a.sa_flags = SA_RESTART;
  ::sigaction(sig, &a, nullptr);
}
}  // namespace plat
