// How a session shows itself on the terminal: the log lines on stdout, the running job's
// progress as a bar (or plain lines), and Ctrl-C as the wish to quit.
#pragma once

#include <atomic>
#include <string>

#include "Session.h"
#include "Terminal.h"

// Set by Ctrl-C, SIGHUP and SIGTERM (Stop.h); read by every device's thread (a lock-free atomic,
// so the handler may store it).
extern std::atomic<bool> gInterrupted;

class TCliObserver : public TSessionObserver {
 public:
  explicit TCliObserver(Terminal& term) : term_(term) {}
  void Log(const std::string& line) override { term_.Line(line); }
  void Phase(TPhase phase) override;
  void Progress(int percent) override;
  void Ended(TActivity, const TResult&) override { term_.EndProgress(); }
  bool QuitWanted() override { return gInterrupted.load(); }
  // "no answer for 11 s at 0x08280, try 2 of 3": a device that hangs shows before it is given up.
  void SilentWait(const TSilentNote& note) override;
  void PortFollowed(const std::string& entry) override;
  // The name under which a single job's progress shows.
  void SetJobName(std::string name) { jobName_ = std::move(name); }

 private:
  Terminal& term_;
  std::string what_;  // empty: no bar
  std::string jobName_;
};
