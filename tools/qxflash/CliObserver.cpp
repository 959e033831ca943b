#include "CliObserver.h"

volatile std::sig_atomic_t gInterrupted = 0;

namespace {
void OnSignal(int) { gInterrupted = 1; }
}  // namespace

void CatchInterrupts() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

void TCliObserver::Phase(TPhase phase) {
  switch (phase) {
    case TPhase::Write:
      what_ = "write";
      break;
    case TPhase::Read:
      what_ = "read";
      break;
    case TPhase::Job:
      what_ = jobName_;
      break;
    default:
      what_.clear();
      term_.EndProgress();
      break;
  }
}

void TCliObserver::Progress(int percent) {
  if (!what_.empty()) term_.Progress(what_, percent);
}
