// Thread object: created without running, started once, asked to stop through a flag
// that Execute polls, and waited for when it is freed.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class TThread {
 public:
  TThread() = default;
  // Sets the terminate flag and waits for Execute to return. A derived class whose Execute
  // uses its own members must call TerminateAndWait() in its own destructor, before they go.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Runs Execute on a new thread; a second call does nothing. False when the system gives no
  // thread (a limit reached): Execute never runs, and StartError() says why.
  bool Start();
  const std::string& StartError() const { return startError_; }
  void Terminate();  // sets the flag and calls TerminatedSet()
  bool Terminated() const { return terminated_.load(); }
  void WaitFor();  // joins; harmless when never started or already joined
  void TerminateAndWait() {
    Terminate();
    WaitFor();
  }
  bool Started() const { return started_; }

 protected:
  virtual void Execute() = 0;
  // Called on the terminating thread after the flag is set: wake Execute if it sleeps.
  virtual void TerminatedSet() {}

 private:
  std::atomic<bool> terminated_{false};
  bool started_ = false;
  std::string startError_;
  std::thread thread_;
};
