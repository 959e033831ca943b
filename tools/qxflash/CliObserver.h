// How a session shows itself on the terminal: the log lines on stdout, each device's live line
// (or plain progress lines), with -v the phases' times and the retried blocks, and Ctrl-C as
// the wish to quit.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Session.h"
#include "Terminal.h"

// Set by Ctrl-C, SIGHUP and SIGTERM (Stop.h); read by every device's thread (a lock-free atomic,
// so the handler may store it).
extern std::atomic<bool> gInterrupted;

constexpr int kCliPassMs = 100;

// The port as a user names it: "ttyACM0" for /dev/ttyACM0, "pts/3", "COM3".
std::string PortShown(const std::string& entry);

class TCliObserver : public TSessionObserver {
 public:
  // name: the port the live line and the summary name.
  TCliObserver(Terminal& term, std::string name = {});
  void Log(const std::string& line) override { term_.Line(line); }
  void Phase(TPhase phase) override;
  void Transfer(const TTransfer& bytes) override;
  void Progress(int percent) override;
  void Ended(TActivity what, const TResult& result) override;
  bool QuitWanted() override { return gInterrupted.load(); }
  // The terminal has no messages to pump: a wait for a job looks at its progress and at Ctrl-C
  // ten times a second, and wakes at once when the job ends (128 devices at 100 passes a second
  // each cost more than their transfers).
  int PassMs() const override { return kCliPassMs; }
  // "no answer for 11 s at 0x08280, try 2 of 3": a device that hangs shows before it is given up.
  void SilentWait(const TSilentNote& note) override;
  void PortFollowed(const std::string& entry) override;
  void NameOnly(const std::string& entry) override;
  // The name under which a single job's progress shows; bar: it has a range of bytes.
  void SetJobName(std::string name, bool bar = true) {
    jobName_ = std::move(name);
    jobBar_ = bar;
  }
  // The device's last line: its live line gone, then what it came to with the rate of each
  // transfer ("ttyACM0: ok in 15.4 s; write 3.5 KiB/s, read 5.0 KiB/s (19.5 KiB)").
  void Summary(const std::string& outcome, double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  struct TMoved {
    std::string what;
    int64_t bytes = 0;
    double seconds = 0;
  };
  void EndPhase();
  void ShowPhase(const std::string& words);
  std::string Named(const std::string& text) const;

  Terminal& term_;
  std::string name_;
  bool inPhase_ = false;
  TPhase phase_ = TPhase::Handshake;
  Clock::time_point phaseStart_{};
  std::string what_;  // empty: no bar
  std::string jobName_;
  bool jobBar_ = true;
  TTransfer last_;
  Clock::time_point lastMoved_{};  // when done last grew
  std::vector<TMoved> moved_;      // the transfers ended
};
