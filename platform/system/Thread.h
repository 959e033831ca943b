// Thread object: created without running, started once, asked to stop through a flag
// that Execute polls, and waited for when it is freed.
#pragma once

#include <atomic>
#include <thread>

class TThread {
 public:
  TThread() = default;
  // Sets the terminate flag and waits for Execute to return. A derived class whose Execute
  // uses its own members must call TerminateAndWait() in its own destructor, before they go.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();      // runs Execute on a new thread; a second call does nothing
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
  std::thread thread_;
};
