// What the commands on devices (update, verify, the single jobs) share beyond DeviceRun.h: the
// handshake, the run check, the traces and the record opened, the counting observer.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CliObserver.h"
#include "Options.h"
#include "Result.h"
#include "Session.h"
#include "Terminal.h"

class TRecord;
class TTrace;

// The handshake and the link. kExitOk with the link up, or the status with its reason said (and
// kept in why when asked for).
// sameRun: another attempt of the run (Connect's sameRun).
int Connect(TSession& session, const std::string& port, Terminal& term, TResult* why = nullptr,
            bool sameRun = false);

// The run check after the run request and the link's close: the answer said, or the reason.
// command: "update" or "verify"; holds: the comparison found the image in the device.
TResult CheckRunning(TSession& session, Terminal& term, const char* command, bool holds = true);

// A device's end as its summary line and the table say it.
std::string Outcome(int status, const TResult& r);

// A file the command reads or writes, which no trace may replace.
struct TOwnFile {
  std::string path;
  const char* what;  // "the firmware file", "the job's file"
};

// Looks at the traces before anything is created, emptied or sent: none may be a file of the
// command or a file of another port, and each must be a plain file or a new name. False with
// the one line said.
bool TracesUsable(const std::vector<std::string>& traces, const std::vector<TOwnFile>& own,
                  Terminal& term);
// Opens the trace a command asked for; false with the reason said when it cannot.
bool OpenTrace(const std::string& path, std::unique_ptr<TTrace>& trace, Terminal& term);
// The trace of a command on one port, looked at and opened; false with the reason said.
bool OpenOwnTrace(const std::string& path, const std::vector<TOwnFile>& own,
                  std::unique_ptr<TTrace>& trace, Terminal& term);

// --record as a command opens it: never the firmware file nor one of its traces; true without
// one asked for; false with the reason said.
bool OpenRecord(const TOptions& o, const std::vector<std::string>& traces,
                std::unique_ptr<TRecord>& record, Terminal& term);

// The terminal's observer that also adds up the failed tries of the blocks of every job of a
// run (write, read-back, each attempt), from the session's view: the view holds the running or
// last job's count, so each job's is taken as its phase ends.
class TCountingObserver : public TCliObserver {
 public:
  using TCliObserver::TCliObserver;
  void Attach(const TSession* session) { session_ = session; }
  void Phase(TPhase phase) override {
    Sample();
    if (phase != current_) {
      done_ += seen_;
      seen_ = 0;
    }
    current_ = phase;
    if (phase == TPhase::Link) linkReached_ = true;
    if (phase == TPhase::Handshake || phase == TPhase::Link) {
      reached_ = phase;
      write_ = read_ = {};
    } else if (phase != TPhase::Close && phase != TPhase::RunCheck) {
      reached_ = phase;
    }
    if (phase == TPhase::Write) wrote_ = true;
    TCliObserver::Phase(phase);
  }
  void Progress(int percent) override {
    Sample();
    TCliObserver::Progress(percent);
  }
  int Retried() {
    Sample();
    return done_ + seen_;
  }
  void Transfer(const TTransfer& bytes) override {
    if (current_ == TPhase::Write) write_ = bytes;
    if (current_ == TPhase::Read) read_ = bytes;
    TCliObserver::Transfer(bytes);
  }
  // The last phase of the device's memory a run reached (Protection, Write, Read, Compare,
  // Run), and how far the write and the read-back got: what a stopped run left.
  TPhase Reached() const { return reached_; }
  bool WroteBefore() const { return wrote_; }  // a write began in this run (an earlier attempt)
  const TTransfer& Written() const { return write_; }
  const TTransfer& ReadBack() const { return read_; }
  void Warning(const std::string& sentence) override {
    if (std::find(warnings_.begin(), warnings_.end(), sentence) == warnings_.end())
      warnings_.push_back(sentence);
  }
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // The bootloader answered: the worker was started.
  bool BootAnswered() const { return linkReached_; }
  void OnFollow(std::function<void(const std::string&)> f) { followed_ = std::move(f); }
  void PortFollowed(const std::string& entry) override {
    TCliObserver::PortFollowed(entry);
    if (followed_) followed_(entry);
  }

 private:
  void Sample() {
    if (session_ && (current_ == TPhase::Write || current_ == TPhase::Read))
      seen_ = std::max(seen_, static_cast<int>(session_->View().retried));
  }
  const TSession* session_ = nullptr;
  TPhase current_ = TPhase::Handshake;
  int seen_ = 0, done_ = 0;
  std::vector<std::string> warnings_;
  bool linkReached_ = false;
  TPhase reached_ = TPhase::Handshake;
  TTransfer write_, read_;
  bool wrote_ = false;
  std::function<void(const std::string&)> followed_;
};
