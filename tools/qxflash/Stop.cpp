/*
 * Keeps the first stop cause in one lock-free atomic, written from the signal or console handler,
 * and turns it into the words of a stopped run's reason and station line.
 */
#include "Stop.h"

#include <atomic>

#include "CliObserver.h"

namespace {
std::atomic<int> gCause{static_cast<int>(TStopCause::None)};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores it");
}  // namespace

void NoteStop(TStopCause cause) {
  int none = static_cast<int>(TStopCause::None);
  // Only None is replaced, so SIGTERM after Ctrl-C leaves Interrupt. The cause goes in before the
  // flag, so code that sees gInterrupted set finds the cause too.
  gCause.compare_exchange_strong(none, static_cast<int>(cause));
  gInterrupted.store(true);
}

TStopCause StopCause() { return static_cast<TStopCause>(gCause.load()); }

std::string StopWords() {
  switch (StopCause()) {
    case TStopCause::TerminalClosed:
      return "stopped (terminal closed)";
    case TStopCause::Terminated:
      return "stopped (terminated)";
    case TStopCause::None:
    case TStopCause::Interrupt:
      break;
  }
  return "interrupted";
}

std::string StoppedLine() {
  return StopCause() == TStopCause::TerminalClosed || StopCause() == TStopCause::Terminated
             ? StopWords()
             : "stopped by Ctrl-C";
}

void MarkStop(TResult& r) {
  if (r.reason != TReason::Cancelled) return;
  if (StopCause() == TStopCause::TerminalClosed || StopCause() == TStopCause::Terminated)
    r.detail = StopWords();
}
