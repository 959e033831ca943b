#include "CliObserver.h"

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores it");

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

void TCliObserver::SilentWait(const TSilentNote& note) {
  const int tenths = (note.waitMs + 50) / 100;
  const std::string secs = tenths % 10 == 0
                               ? std::to_string(tenths / 10)
                               : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  term_.Line("no answer for " + secs + " s at " + Hex(note.address, 5) + ", try " +
             std::to_string(note.tryNo) + " of " + std::to_string(note.ofTries));
}

void TCliObserver::PortFollowed(const std::string& entry) {
  const size_t cut = entry.find_last_of("/\\");
  term_.Line("the device came back as " +
             (cut == std::string::npos ? entry : entry.substr(cut + 1)));
}

void TCliObserver::Progress(int percent) {
  if (!what_.empty()) term_.Progress(what_, percent);
}
