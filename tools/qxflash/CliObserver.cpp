#include "CliObserver.h"

#include <cstdio>
#include <iterator>

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores it");

namespace {
std::string Secs(double s, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, s);
  return text;
}

std::string KiB(int64_t bytes) { return Secs(bytes / 1024.0, "%.1f") + " KiB"; }

// How each phase shows: its name in the times of -v, what the live line says while it runs, and
// for a transfer the word on its bar (a job's bar and words are the job's name).
struct TPhaseShown {
  TPhase phase;
  const char* word;
  const char* doing;   // nullptr: a transfer or a job
  const char* moving;  // the bar's word, nullptr: no bar
};
constexpr TPhaseShown kPhasesShown[] = {
    {TPhase::Handshake, "handshake", "asking the application, then the bootloader ...", nullptr},
    {TPhase::Link, "link", "opening the link ...", nullptr},
    {TPhase::Protection, "protection", "checking the protection ...", nullptr},
    {TPhase::Write, "write", nullptr, "write"},
    {TPhase::Read, "read-back", nullptr, "read"},
    {TPhase::Compare, "compare", "comparing ...", nullptr},
    {TPhase::Run, "run request", "starting the firmware ...", nullptr},
    {TPhase::Close, "close", "closing the link ...", nullptr},
    {TPhase::RunCheck, "run check", "waiting for the firmware to answer ...", nullptr},
    {TPhase::Job, "job", nullptr, nullptr},
};

const TPhaseShown& Shown(TPhase phase) {
  for (const TPhaseShown& p : kPhasesShown)
    if (p.phase == phase) return p;
  return kPhasesShown[std::size(kPhasesShown) - 1];
}
}  // namespace

std::string PortShown(const std::string& entry) {
  if (entry.rfind("/dev/", 0) == 0) return entry.substr(5);
  if (entry.find("://") != std::string::npos) return entry;
  const size_t cut = entry.find_last_of("/\\");
  return cut == std::string::npos ? entry : entry.substr(cut + 1);
}

TCliObserver::TCliObserver(Terminal& term, std::string name)
    : term_(term), name_(std::move(name)) {}

std::string TCliObserver::Named(const std::string& text) const {
  // With several devices every line has the port before it already.
  return term_.Prefix().empty() && !name_.empty() ? name_ + ": " + text : text;
}

void TCliObserver::ShowPhase(const std::string& words) {
  TLive live;
  live.name = name_;
  live.what = words;
  term_.Show(live);
}

void TCliObserver::EndPhase() {
  if (!inPhase_) return;
  inPhase_ = false;
  const double secs = std::chrono::duration<double>(Clock::now() - phaseStart_).count();
  if (!what_.empty() && last_.done > 0) {
    const double moving = std::chrono::duration<double>(lastMoved_ - phaseStart_).count();
    moved_.push_back({what_, last_.done, moving});
  }
  const std::string word =
      phase_ == TPhase::Job && !jobName_.empty() ? jobName_ : Shown(phase_).word;
  term_.Detail(word + " took " + Secs(secs, "%.2f") + " s");
  what_.clear();
}

void TCliObserver::Phase(TPhase phase) {
  EndPhase();
  inPhase_ = true;
  phase_ = phase;
  phaseStart_ = lastMoved_ = Clock::now();
  last_ = {};
  const TPhaseShown& shown = Shown(phase);
  if (shown.moving) what_ = shown.moving;
  if (phase == TPhase::Job && jobBar_) what_ = jobName_;
  if (!what_.empty()) {
    ShowPhase(what_ + " ...");  // the bar comes with the first block's count
  } else if (phase == TPhase::Job) {
    ShowPhase(jobName_ + " ...");
  } else if (phase == TPhase::Handshake && !Terminal::Live()) {
    // The handshake's pauses take seconds: said at once, before its first answer.
    term_.Line(Named(shown.doing));
  } else if (shown.doing) {
    ShowPhase(shown.doing);
  }
}

void TCliObserver::Transfer(const TTransfer& bytes) {
  if (what_.empty()) return;
  if (bytes.done > last_.done) lastMoved_ = Clock::now();
  // The count is the job's: a block sent or asked for again since the last look.
  if (bytes.retried > last_.retried)
    term_.Detail("block at " + Hex(bytes.address, 5) + " tried again (" +
                 std::to_string(bytes.retried) + " retried in this " + what_ + ")");
  last_ = bytes;
}

void TCliObserver::Progress(int percent) {
  if (what_.empty()) return;
  TLive live;
  live.name = name_;
  live.what = what_;
  live.transfer = true;
  live.percent = percent;
  live.done = last_.done;
  live.total = last_.total;
  live.seconds = std::chrono::duration<double>(Clock::now() - phaseStart_).count();
  // Over the phase so far: a device that stalls shows its rate falling and the time left growing.
  if (live.seconds > 0 && last_.done > 0)
    live.rate = static_cast<double>(last_.done) / live.seconds;
  term_.Show(live);
}

void TCliObserver::Ended(TActivity what, const TResult& result) {
  // A single job's last block is seen only as its end: one that ran to its end moved it all.
  if (what == TActivity::Job && result.Ok() && !what_.empty() && last_.done < last_.total) {
    last_.done = last_.total;
    lastMoved_ = Clock::now();
  }
  EndPhase();
  term_.EndShow();
}

void TCliObserver::Summary(const std::string& outcome, double seconds) {
  EndPhase();
  term_.EndShow();
  std::string text = outcome + " in " + Secs(seconds, "%.1f") + " s";
  // The bytes once when every transfer moved the same (the image written and read back).
  bool same = true;
  for (const TMoved& m : moved_) same = same && m.bytes == moved_.front().bytes;
  // Appended piece by piece: GCC 12 at -O3 warns falsely about " " + a temporary string.
  for (size_t i = 0; i < moved_.size(); ++i) {
    const TMoved& m = moved_[i];
    text.append(i == 0 ? "; " : ", ").append(m.what);
    if (m.seconds > 0)
      text.append(" ").append(KiB(static_cast<int64_t>(m.bytes / m.seconds))).append("/s");
    if (!same) text.append(" (").append(KiB(m.bytes)).append(")");
  }
  if (same && !moved_.empty()) text.append(" (").append(KiB(moved_.front().bytes)).append(")");
  term_.Result(Named(text));
}

void TCliObserver::SilentWait(const TSilentNote& note) {
  const int tenths = (note.waitMs + 50) / 100;
  const std::string secs = tenths % 10 == 0
                               ? std::to_string(tenths / 10)
                               : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  term_.Line("no answer for " + secs + " s at " + Hex(note.address, 5) + ", try " +
             std::to_string(note.tryNo) + " of " + std::to_string(note.ofTries));
}

void TCliObserver::NameOnly(const std::string& entry) {
  term_.Detail(entry +
               " gives no USB identity (not a USB port, a network port or a "
               "pseudo-terminal): the device is known by the port's name only");
}

void TCliObserver::PortFollowed(const std::string& entry) {
  const size_t cut = entry.find_last_of("/\\");
  term_.Line("the device came back as " +
             (cut == std::string::npos ? entry : entry.substr(cut + 1)));
}
