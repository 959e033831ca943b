/*
 * Runs Execute on a std::thread and ends it in two steps, the flag and then a join.
 */
#include "system/Thread.h"

TThread::~TThread() { TerminateAndWait(); }

void TThread::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Execute(); });
}

void TThread::Terminate() {
  terminated_.store(true);
  TerminatedSet();
}

void TThread::WaitFor() {
  // A thread cannot join itself, so a call from inside Execute returns at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
